// The strict JSON reader: the arguments of a call that arrive as text, and any
// document that must be read strictly, go through here instead of nlohmann's
// own parse.
//
// It accepts exactly what nlohmann's parser accepts (RFC 8259: no comments, no
// trailing commas, no text after the value, UTF-8 strings only) and builds the
// same value, the text read to its length (the parser alone stops at a NUL
// byte, which JSON holds nowhere: here it is a syntax error), with two rules
// on top:
//   - a key given twice in one object is refused ("duplicate field `{key}`");
//     nlohmann alone keeps the last value silently, so a second "type" could
//     replace the one a check looked at;
//   - containers nest at most `max_depth` levels (the root object or array is
//     level 1; scalars add none), so a hostile text cannot make every later
//     walk over the value recurse without bound.
//
// `read` refuses a duplicate like any other error. `read_reporting_duplicates`
// reads on and reports, for each member of the root that holds a duplicate
// (or is itself given twice), the first one found; a reader that answers per
// member, like the command arguments, then fails only the member that holds
// it. Wherever a key is given twice the value read is the last one.
//
// `read_located` reads as `read` does and also keeps where each value ends in
// the text, so that a reader of a stored document can say where a value that
// does not fit its record stands (" at line 3 column 17").
//
// A long string value is taken whole: one whose text holds no escape and
// nothing the parser would refuse is copied into the value as it stands,
// instead of through the parser a byte at a time, which would cost a
// megabyte-long argument a second (read_located excepted, which must see
// every value pass). The value built and the errors given are the same.
//
// Errors are values: the kind, the detail and a display text. Nothing here
// throws but std::bad_alloc. Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace kyv::json {

// The nesting bound when a caller names none.
inline constexpr std::size_t kDefaultMaxDepth = 128;
// How long a string value's text must be to be taken whole (see above).
inline constexpr std::size_t kWholeStringBytes = 4096;

struct ReadOptions {
    std::size_t max_depth = kDefaultMaxDepth;
    // A test may lower it so that short texts take the same path.
    std::size_t whole_string_bytes = kWholeStringBytes;
};

class ReadError {
  public:
    enum class Kind : std::uint8_t {
        Syntax,        // not JSON at all
        TooDeep,       // nested deeper than the bound
        DuplicateKey,  // a key given twice in one object
    };

    static ReadError syntax(std::string description) {
        return {Kind::Syntax, std::move(description), 0};
    }
    static ReadError too_deep(std::size_t max_depth) { return {Kind::TooDeep, {}, max_depth}; }
    static ReadError duplicate_key(std::string key) {
        return {Kind::DuplicateKey, std::move(key), 0};
    }

    Kind kind() const { return kind_; }
    // Syntax: the parser's description ("syntax error while parsing value -
    // invalid literal; last read: 'tru,'" at line and column); DuplicateKey:
    // the key; TooDeep: empty.
    const std::string& detail() const { return detail_; }
    // TooDeep: the bound that was passed; otherwise 0.
    std::size_t max_depth() const { return max_depth_; }

    // "invalid JSON: {description}", "JSON nested deeper than {n} levels",
    // "duplicate field `{key}`".
    std::string text() const;

    friend bool operator==(const ReadError&, const ReadError&) = default;

  private:
    ReadError(Kind kind, std::string detail, std::size_t max_depth)
        : kind_(kind), detail_(std::move(detail)), max_depth_(max_depth) {}

    Kind kind_;
    std::string detail_;
    std::size_t max_depth_;
};

// The value of `text`, or why it cannot be read (a duplicate key included).
Result<nlohmann::json, ReadError> read(std::string_view text, ReadOptions options = {});
Result<nlohmann::ordered_json, ReadError> read_ordered(std::string_view text,
                                                       ReadOptions options = {});

// A key given twice somewhere under one member of the root.
struct Duplicate {
    // The member of the root that holds it: its key when the root is an
    // object (the duplicated key itself when the root's own key is given
    // twice), its index in decimal when the root is an array.
    std::string member;
    // The key that was given twice.
    std::string key;

    friend bool operator==(const Duplicate&, const Duplicate&) = default;
};

struct ReportedDocument {
    nlohmann::json value;
    // At most one per member of the root: the first duplicate found under it,
    // in the order they were found.
    std::vector<Duplicate> duplicates;
};

// The value of `text` with its duplicate keys reported instead of refused;
// syntax and depth errors as in `read`.
Result<ReportedDocument, ReadError> read_reporting_duplicates(std::string_view text,
                                                              ReadOptions options = {});

// Where the values of one document end in its text. Positions are as a
// reader of the text reports them: the line (from 1) and the column (bytes
// from the line's start, from 1) of the last byte of the value.
class Locations {
  public:
    Locations() = default;
    // For a document read from `text`, no value recorded yet.
    explicit Locations(std::string_view text);

    // " at line {L} column {C}" for the end of the value at `pointer` (a JSON
    // pointer: "" is the root, "/0/kind" the member "kind" of the first
    // item); for a pointer the document does not have, the end of the text.
    std::string at(std::string_view pointer) const;
    // The same for the position after `offset` bytes of the text.
    std::string at_offset(std::size_t offset) const;

    // Notes that the value at `pointer` ends after `offset` bytes (the reader's).
    void record(std::string pointer, std::size_t offset);

  private:
    std::vector<std::size_t> newlines_;                     // offsets of '\n', ascending
    std::map<std::string, std::size_t, std::less<>> ends_;  // pointer -> bytes read at its end
    std::size_t size_ = 0;
};

struct LocatedDocument {
    nlohmann::json value;
    Locations locations;
};

// The value of `text` with the end of every value in it; the error is the
// display text, a duplicate key's with its position ("duplicate field `x`
// at line 1 column 10").
Result<LocatedDocument, std::string> read_located(std::string_view text, ReadOptions options = {});

// `segment` as one step of a JSON pointer ("~" and "/" escaped).
std::string pointer_step(std::string_view segment);

}  // namespace kyv::json
