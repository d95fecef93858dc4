#include "json/reader.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <optional>
#include <span>
#include <unordered_set>

#include <fmt/format.h>

#include "text/text.hpp"

namespace kyv::json {
namespace {

enum class OnDuplicate : std::uint8_t { Refuse, Report };

// The blanks JSON allows between tokens.
constexpr std::string_view kJsonBlanks = " \t\n\r";

// The text as the parser reads it, byte by byte, noting in `*read` how far it
// has come: a SAX event then knows where the token it reports ends.
struct CountingIterator {
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    const char* at = nullptr;
    const char** read = nullptr;

    const char& operator*() const { return *at; }
    CountingIterator& operator++() {
        *read = ++at;
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator before = *this;
        ++*this;
        return before;
    }
    friend bool operator==(const CountingIterator& a, const CountingIterator& b) {
        return a.at == b.at;
    }
};

// Where each value ends, while a located read runs.
struct Tracking {
    const char* begin = nullptr;
    const char* read = nullptr;  // moved on by the CountingIterator
    Locations* locations = nullptr;
    std::optional<std::size_t> duplicate_at;  // where a refused duplicate key ends
};

// A string value taken whole (reader.hpp): the document's `index`-th string
// value, keys not counted, in the order of the text, and its content as
// written there.
struct WholeString {
    std::size_t index = 0;
    std::string_view content;
};

// nlohmann's SAX events turned into a value, as its own DOM parser builds it,
// with the depth bound and the duplicate-key rule applied on the way; the
// string values in `whole` take their content from there (the text the
// parser reads has them emptied).
template <class Json>
class Builder {
  public:
    using number_integer_t = typename Json::number_integer_t;
    using number_unsigned_t = typename Json::number_unsigned_t;
    using number_float_t = typename Json::number_float_t;
    using string_t = typename Json::string_t;
    using binary_t = typename Json::binary_t;

    Builder(ReadOptions options, OnDuplicate on_duplicate, Tracking* tracking = nullptr,
            std::span<const WholeString> whole = {})
        : options_(options), on_duplicate_(on_duplicate), tracking_(tracking), whole_(whole) {}

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool value) { return put(Json(value)); }
    bool number_integer(number_integer_t value) { return put(Json(value), Token::Number); }
    bool number_unsigned(number_unsigned_t value) { return put(Json(value), Token::Number); }
    bool number_float(number_float_t value, const string_t& /*as_written*/) {
        return put(Json(value), Token::Number);
    }
    bool string(string_t& value) {
        if (next_whole_ < whole_.size() && whole_[next_whole_].index == strings_) {
            value.assign(whole_[next_whole_].content);
            ++next_whole_;
        }
        ++strings_;
        return put(Json(std::move(value)));
    }
    bool binary(binary_t& value) { return put(Json::binary(std::move(value))); }

    bool start_object(std::size_t /*elements*/) { return open(Json::object()); }
    bool end_object() { return close(); }
    bool start_array(std::size_t /*elements*/) { return open(Json::array()); }
    bool end_array() { return close(); }

    bool key(string_t& key) {
        Json& object = *open_.back();
        const bool at_root = open_.size() == 1;
        if (at_root) member_ = key;
        if (tracking_ != nullptr) key_pointer_ = pointers_.back() + pointer_step(key);
        if (object.contains(key)) {
            if (on_duplicate_ == OnDuplicate::Refuse) {
                error_ = ReadError::duplicate_key(key);
                if (tracking_ != nullptr) tracking_->duplicate_at = read_so_far();
                return false;
            }
            if (reported_.insert(member_).second) duplicates_.push_back({member_, key});
        }
        slot_ = &object[key];
        return true;
    }

    bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                     const nlohmann::detail::exception& e) {
        // what() is "[json.exception.parse_error.101] parse error at line 1, ...".
        std::string_view text = e.what();
        if (text.starts_with('[')) {
            const auto end = text.find("] ");
            if (end != std::string_view::npos) text.remove_prefix(end + 2);
        }
        error_ = ReadError::syntax(std::string(text));
        return false;
    }

    std::optional<ReadError>& error() { return error_; }
    Json& root() { return root_; }
    std::vector<Duplicate>& duplicates() { return duplicates_; }

  private:
    enum class Token : std::uint8_t { Other, Number };

    // Bytes the parser has read. After a number it has read one byte more
    // (the one that ended it), which does not belong to the value.
    std::size_t read_so_far(Token token = Token::Other) const {
        std::size_t read = static_cast<std::size_t>(tracking_->read - tracking_->begin);
        if (token == Token::Number && read > 0) {
            const char after = tracking_->begin[read - 1];
            if (after != '.' && after != '+' && after != '-' && (after < '0' || after > '9') &&
                after != 'e' && after != 'E') {
                --read;
            }
        }
        return read;
    }

    // Places `value` where the parser stands: the root, the slot of the last
    // key, or the end of the open array. Returns where it now lives.
    Json* place(Json&& value) {
        if (open_.empty()) {
            if (tracking_ != nullptr) pointer_.clear();
            root_ = std::move(value);
            return &root_;
        }
        Json& parent = *open_.back();
        if (parent.is_array()) {
            if (open_.size() == 1) member_ = std::to_string(parent.size());
            if (tracking_ != nullptr)
                pointer_ = pointers_.back() + "/" + std::to_string(parent.size());
            parent.push_back(std::move(value));
            return &parent.back();
        }
        if (tracking_ != nullptr) pointer_ = key_pointer_;
        *slot_ = std::move(value);
        return slot_;
    }

    bool put(Json&& value, Token token = Token::Other) {
        place(std::move(value));
        if (tracking_ != nullptr)
            tracking_->locations->record(std::move(pointer_), read_so_far(token));
        return true;
    }

    bool open(Json&& container) {
        if (open_.size() >= options_.max_depth) {
            error_ = ReadError::too_deep(options_.max_depth);
            return false;
        }
        // A parent never grows while a child is open, so the pointers into
        // it stay valid until the child closes.
        open_.push_back(place(std::move(container)));
        if (tracking_ != nullptr) pointers_.push_back(std::move(pointer_));
        return true;
    }

    bool close() {
        open_.pop_back();
        if (tracking_ != nullptr) {
            tracking_->locations->record(std::move(pointers_.back()), read_so_far());
            pointers_.pop_back();
        }
        return true;
    }

    ReadOptions options_;
    OnDuplicate on_duplicate_;
    Json root_;
    std::vector<Json*> open_;  // the open containers, the root first
    Json* slot_ = nullptr;     // where the value of the last key goes
    std::string member_;       // the member of the root being read
    std::unordered_set<std::string> reported_;
    std::vector<Duplicate> duplicates_;
    std::optional<ReadError> error_;
    // Located reads only: the pointers of the open containers, of the last
    // key's value, and of the value being placed.
    Tracking* tracking_;
    std::vector<std::string> pointers_;
    std::string key_pointer_;
    std::string pointer_;
    // The string values taken whole, how many string values came so far,
    // and the next of `whole_` to come.
    std::span<const WholeString> whole_;
    std::size_t strings_ = 0;
    std::size_t next_whole_ = 0;
};

// ---- long strings taken whole ----

// From `at` on, the first byte that a string's content cannot hold as it
// stands in plain ASCII: a quote, a backslash, a control character or a byte
// of 0x80 and above (the end of the text when there is none). Eight bytes are
// looked at a time while none of them is such a byte.
std::size_t plain_ascii_end(std::string_view text, std::size_t at) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    // Each byte's high bit is set where the byte is zero (and perhaps in the
    // bytes after one that is): enough to stop the fast loop.
    const auto zero_in = [](std::uint64_t w) { return (w - kOnes) & ~w & kHighs; };
    while (at + 8 <= text.size()) {
        std::uint64_t word = 0;
        std::memcpy(&word, text.data() + at, sizeof word);
        const std::uint64_t stop = (word & kHighs) | ((word - 0x20 * kOnes) & ~word & kHighs) |
                                   zero_in(word ^ ('"' * kOnes)) | zero_in(word ^ ('\\' * kOnes));
        if (stop != 0) break;
        at += 8;
    }
    for (; at < text.size(); ++at) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
    }
    return at;
}

// The string whose opening quote stands at `open`: where its closing quote
// is (npos: nowhere), and whether its content is plain, that is what the
// parser takes as it stands: no escape, no control character, well-formed
// UTF-8.
struct StringToken {
    std::size_t close = std::string_view::npos;
    bool plain = true;
};

StringToken scan_string(std::string_view text, std::size_t open) {
    StringToken token;
    for (std::size_t at = open + 1;;) {
        at = plain_ascii_end(text, at);
        if (at >= text.size()) return {std::string_view::npos, false};
        const auto c = static_cast<unsigned char>(text[at]);
        if (c == '"') {
            token.close = at;
            return token;
        }
        if (c == '\\' || c < 0x20) {
            token.plain = false;
            at += c == '\\' ? 2 : 1;  // an escaped quote does not end the string
            continue;
        }
        // A run of bytes of 0x80 and above: ASCII never belongs to a
        // sequence, so the run is well-formed exactly when each of its
        // sequences is.
        std::size_t end = at;
        while (end < text.size() && static_cast<unsigned char>(text[end]) >= 0x80) ++end;
        if (token.plain && !text::is_valid_utf8(text.substr(at, end - at))) token.plain = false;
        at = end;
    }
}

// `text` with each plain string value of at least `whole_bytes` bytes
// emptied, and those values; nothing when there is none. Where `text` is
// JSON, its strings are where the scan finds them (outside a string, every
// quote opens one) and its keys are the strings followed by a colon, so the
// parser meets the emptied values, in order, as the string values they are;
// a text that is no JSON is no JSON emptied either.
struct Shortened {
    std::string text;
    std::vector<WholeString> strings;
};

std::optional<Shortened> shortened(std::string_view text, std::size_t whole_bytes) {
    Shortened out;
    std::size_t copied = 0;
    std::size_t values = 0;
    for (std::size_t at = 0;;) {
        const std::size_t open = text.find('"', at);
        if (open == std::string_view::npos) break;
        const StringToken token = scan_string(text, open);
        if (token.close == std::string_view::npos) break;
        at = token.close + 1;
        const std::size_t next = text.find_first_not_of(kJsonBlanks, at);
        if (next != std::string_view::npos && text[next] == ':') continue;  // a key
        const std::size_t index = values++;
        const std::size_t length = token.close - open - 1;
        if (!token.plain || length < whole_bytes) continue;
        out.text.append(text.substr(copied, open + 1 - copied));
        out.strings.push_back({index, text.substr(open + 1, length)});
        copied = token.close;
    }
    if (out.strings.empty()) return std::nullopt;
    out.text.append(text.substr(copied));
    return out;
}

// True when `text` is an empty object between blanks ("{}", as a call
// without arguments sends), which needs no parser to read.
bool is_empty_object(std::string_view text) {
    const std::size_t open = text.find_first_not_of(kJsonBlanks);
    if (open == std::string_view::npos || text[open] != '{') return false;
    const std::size_t close = text.find_first_not_of(kJsonBlanks, open + 1);
    return close != std::string_view::npos && text[close] == '}' &&
           text.find_first_not_of(kJsonBlanks, close + 1) == std::string_view::npos;
}

// The parser takes a NUL byte for the end of the text, so a value followed by
// one and anything at all would pass; JSON has no place for the byte (a
// string holds it escaped).
std::optional<ReadError> nul_error(std::string_view text) {
    const std::size_t nul = text.find('\0');
    if (nul == std::string_view::npos) return std::nullopt;
    return ReadError::syntax(fmt::format("parse error{}: a NUL byte, which JSON holds nowhere",
                                         Locations(text).at_offset(nul + 1)));
}

template <class Json>
Result<Json, ReadError> run(Builder<Json>& builder, std::string_view text,
                            Tracking* tracking = nullptr) {
    if (auto nul = nul_error(text)) return std::unexpected(std::move(*nul));
    bool read = false;
    if (tracking != nullptr) {
        tracking->begin = tracking->read = text.data();
        read =
            Json::sax_parse(CountingIterator{text.data(), &tracking->read},
                            CountingIterator{text.data() + text.size(), &tracking->read}, &builder);
    } else {
        read = Json::sax_parse(text.begin(), text.end(), &builder);
    }
    if (!read) {
        if (builder.error()) return std::unexpected(std::move(*builder.error()));
        return std::unexpected(ReadError::syntax("the reader stopped"));
    }
    return std::move(builder.root());
}

// A value read with its long string values taken whole, and the duplicates
// its builder reported.
template <class Json>
struct WholeRead {
    Json value;
    std::vector<Duplicate> duplicates;
};

// Reads `text` as `run` does, its long plain string values taken whole. A
// text the parser refuses once they are emptied is read again as it is, so
// that the error is the parser's own on the text it was given.
template <class Json>
Result<WholeRead<Json>, ReadError> run_whole(std::string_view text, ReadOptions options,
                                             OnDuplicate on_duplicate) {
    if (auto nul = nul_error(text)) return std::unexpected(std::move(*nul));
    if (text.size() >= options.whole_string_bytes) {
        if (const auto shorter = shortened(text, options.whole_string_bytes)) {
            Builder<Json> builder(options, on_duplicate, nullptr, shorter->strings);
            if (Json::sax_parse(shorter->text.begin(), shorter->text.end(), &builder))
                return WholeRead<Json>{std::move(builder.root()), std::move(builder.duplicates())};
        }
    }
    Builder<Json> builder(options, on_duplicate);
    auto value = run(builder, text);
    if (!value) return std::unexpected(std::move(value).error());
    return WholeRead<Json>{std::move(*value), std::move(builder.duplicates())};
}

}  // namespace

std::string ReadError::text() const {
    switch (kind_) {
        case Kind::Syntax:
            return fmt::format("invalid JSON: {}", detail_);
        case Kind::TooDeep:
            return fmt::format("JSON nested deeper than {} levels", max_depth_);
        case Kind::DuplicateKey:
            return fmt::format("duplicate field `{}`", detail_);
    }
    return detail_;
}

Result<nlohmann::json, ReadError> read(std::string_view text, ReadOptions options) {
    auto read = run_whole<nlohmann::json>(text, options, OnDuplicate::Refuse);
    if (!read) return std::unexpected(std::move(read).error());
    return std::move(read->value);
}

Result<nlohmann::ordered_json, ReadError> read_ordered(std::string_view text, ReadOptions options) {
    auto read = run_whole<nlohmann::ordered_json>(text, options, OnDuplicate::Refuse);
    if (!read) return std::unexpected(std::move(read).error());
    return std::move(read->value);
}

Result<ReportedDocument, ReadError> read_reporting_duplicates(std::string_view text,
                                                              ReadOptions options) {
    if (is_empty_object(text) && options.max_depth > 0)
        return ReportedDocument{nlohmann::json::object(), {}};
    auto read = run_whole<nlohmann::json>(text, options, OnDuplicate::Report);
    if (!read) return std::unexpected(std::move(read).error());
    return ReportedDocument{std::move(read->value), std::move(read->duplicates)};
}

Locations::Locations(std::string_view text) : size_(text.size()) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') newlines_.push_back(i);
    }
}

std::string Locations::at(std::string_view pointer) const {
    const auto it = ends_.find(pointer);
    return at_offset(it == ends_.end() ? size_ : it->second);
}

std::string Locations::at_offset(std::size_t offset) const {
    // The last byte read is at offset - 1; its line starts after the last
    // newline before it.
    const std::size_t last = offset == 0 ? 0 : offset - 1;
    const auto before = std::lower_bound(newlines_.begin(), newlines_.end(), last);
    const std::size_t line = static_cast<std::size_t>(before - newlines_.begin()) + 1;
    const std::size_t line_start = before == newlines_.begin() ? 0 : *std::prev(before) + 1;
    return fmt::format(" at line {} column {}", line, offset - line_start);
}

void Locations::record(std::string pointer, std::size_t offset) {
    ends_.insert_or_assign(std::move(pointer), offset);
}

std::string pointer_step(std::string_view segment) {
    std::string step = "/";
    for (const char c : segment) {
        if (c == '~') {
            step += "~0";
        } else if (c == '/') {
            step += "~1";
        } else {
            step += c;
        }
    }
    return step;
}

Result<LocatedDocument, std::string> read_located(std::string_view text, ReadOptions options) {
    LocatedDocument document{{}, Locations(text)};
    Tracking tracking{.locations = &document.locations};
    Builder<nlohmann::json> builder(options, OnDuplicate::Refuse, &tracking);
    auto value = run(builder, text, &tracking);
    if (!value) {
        std::string message = value.error().text();
        if (value.error().kind() != ReadError::Kind::Syntax) {
            const std::size_t at = tracking.duplicate_at.value_or(
                static_cast<std::size_t>(tracking.read - tracking.begin));
            message += document.locations.at_offset(at);
        }
        return fail(std::move(message));
    }
    document.value = std::move(*value);
    return document;
}

}  // namespace kyv::json
