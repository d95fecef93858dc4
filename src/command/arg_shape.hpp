// What an argument holds beyond its JSON type, as the command line explains
// it (`kyv help NAME`, `kyv commands --json`): the members of a named record,
// the words of an enumeration, the variants of a record tagged by one of its
// members, and the fixed words a text argument takes (and, where its reader
// takes any other text too, what becomes of one).
//
// A module writes the shape of each record or enumeration it reads next to
// that reader, from the constants the reader uses (its word arrays, its
// member keys), as
//   const command::ArgShape& arg_shape(std::type_identity<T>);
// found by argument-dependent lookup like `parse_arg`. The command table takes
// a record argument's shape from the body's own parameter type (a record
// without one does not compile), so the help describes exactly what the
// reader reads; a test builds a sample from every shape of the table and reads
// it back through the command's own argument reader. A text argument with
// fixed words names its word set in its row (`text("capability",
// capability_words)`), made from the array its body parses the word with.
//
// Shapes are built once, on first use, and live as long as the process.
#pragma once

#include <string_view>
#include <vector>

namespace kyv::command {

struct ArgShape;
// The shape, through a function, so that the constant table can name it.
using ShapeOf = const ArgShape& (*)();

// A member's type word when it is no named shape: "text", "bool", "i32",
// "i64", "u64", "f64", "list of text", "map of f64".
struct MemberShape {
    std::string_view key;
    std::string_view type;
    bool required = true;
    ShapeOf shape = nullptr;  // set: the member is this record or word set
};

// One variant of a tagged record: the tag's word, and the members beside it.
struct VariantShape {
    std::string_view tag;
    std::vector<MemberShape> members;
};

struct ArgShape {
    std::string_view name;
    // An enumeration, or a text of fixed words: its words, in order.
    std::vector<std::string_view> words;
    // A text whose reader takes any other text too: a sentence saying what
    // becomes of one ("Any other text adds nothing to the query."), or of
    // every text when there are no words. Empty: only the words are read.
    // A record whose reader takes what it cannot use: what becomes of that.
    std::string_view others;
    // A record: its members, in order.
    std::vector<MemberShape> members;
    // A tagged record: the member whose word says which variant it is.
    std::string_view tag_key;
    std::vector<VariantShape> variants;

    bool is_words() const { return members.empty() && variants.empty(); }
};

// The word set `name` of `words` (any range of texts), or of each value's
// word `to_word(value)` for a range of values.
template <class Words>
ArgShape word_shape(std::string_view name, const Words& words) {
    ArgShape shape{.name = name};
    for (const auto& word : words) shape.words.emplace_back(word);
    return shape;
}
// The same, for a reader that takes any other text and does what `others` says.
template <class Words>
ArgShape open_word_shape(std::string_view name, const Words& words, std::string_view others) {
    ArgShape shape = word_shape(name, words);
    shape.others = others;
    return shape;
}
template <class Values, class ToWord>
ArgShape word_shape(std::string_view name, const Values& values, ToWord to_word) {
    ArgShape shape{.name = name};
    for (const auto& value : values) shape.words.emplace_back(to_word(value));
    return shape;
}

// A member's type as the help shows it: its shape's name, or its type word.
inline std::string_view member_type(const MemberShape& member) {
    return member.shape != nullptr ? member.shape().name : member.type;
}

}  // namespace kyv::command
