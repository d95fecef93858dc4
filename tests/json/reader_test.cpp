// The strict reader against nlohmann's own parser: the same values for the
// texts both accept, and the two rules on top (a key given twice, the
// nesting bound) with their texts.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "json/reader.hpp"

namespace kyv::json {
namespace {

std::string show(const Result<nlohmann::json, ReadError>& read) {
    return read ? "value " + read->dump() : "error " + read.error().text();
}

std::string nested_arrays(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(JsonReader, BuildsWhatNlohmannBuilds) {
    const std::vector<std::string> texts{
        R"({"b":1,"a":[true,false,null],"c":{"d":"e\u00e9\ud83d\ude00"}})",
        R"([0,-1,18446744073709551615,-9223372036854775808,18446744073709551616,1.5,-0.0,1e300])",
        R"("just a string")",
        R"(  42  )",
        R"({"":{"":[]}})",
    };
    for (const std::string& text : texts) {
        const auto read = json::read(text);
        ASSERT_TRUE(read) << text << ": " << read.error().text();
        const auto expected = nlohmann::json::parse(text);
        EXPECT_EQ(*read, expected) << text;
        EXPECT_EQ(read->dump(), expected.dump()) << text;  // number kinds included
    }
    // The ordered form keeps the members in the order written.
    const auto ordered = read_ordered(R"({"b":1,"a":{"z":2,"y":3}})");
    ASSERT_TRUE(ordered);
    EXPECT_EQ(ordered->dump(), R"({"b":1,"a":{"z":2,"y":3}})");
}

TEST(JsonReader, SyntaxErrors) {
    const std::vector<std::string> texts{"",      "{",        "[1,]",  "{} x",     "{'a':1}",
                                         "[1 2]", "\"\xff\"", "1e400", "/*c*/ {}", "[\"a\tb\"]"};
    for (const std::string& text : texts) {
        const auto read = json::read(text);
        ASSERT_FALSE(read) << text;
        EXPECT_EQ(read.error().kind(), ReadError::Kind::Syntax) << text;
    }
    // The description is nlohmann's, without its exception tag.
    EXPECT_EQ(show(json::read("[1,]")),
              "error invalid JSON: parse error at line 1, column 4: syntax error while parsing "
              "value - unexpected ']'; expected '[', '{', or a literal");
}

TEST(JsonReader, NestingIsBounded) {
    EXPECT_TRUE(json::read(nested_arrays(kDefaultMaxDepth)));
    EXPECT_EQ(show(json::read(nested_arrays(kDefaultMaxDepth + 1))),
              "error JSON nested deeper than 128 levels");
    // A text far deeper than any stack is refused at the bound, not read.
    const auto deep = json::read(std::string(1'000'000, '['));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error(), ReadError::too_deep(kDefaultMaxDepth));

    struct Case {
        const char* text;
        bool accepted;
    };
    const Case cases[]{
        {R"({"a":[1]})", true},   {R"({"a":[[1]]})", false},   {R"([{"a":1},{"b":2}])", true},
        {R"([{"a":{}}])", false}, {R"({"a":"[[[[[["})", true}, {R"(7)", true},
    };
    for (const Case& c : cases) {
        const auto read = json::read(c.text, {.max_depth = 2});
        EXPECT_EQ(read.has_value(), c.accepted) << c.text;
        if (!read) {
            EXPECT_EQ(read.error().text(), "JSON nested deeper than 2 levels") << c.text;
        }
    }
    EXPECT_TRUE(json::read_reporting_duplicates(nested_arrays(3), {.max_depth = 3}));
    EXPECT_EQ(json::read_reporting_duplicates(nested_arrays(4), {.max_depth = 3}).error(),
              ReadError::too_deep(3));
}

TEST(JsonReader, KeyGivenTwiceIsRefused) {
    struct Case {
        const char* text;
        const char* answer;
    };
    const Case cases[]{
        {R"({"a":1,"a":1})", "error duplicate field `a`"},
        {R"({"a":1,"b":{"c":1,"d":2,"c":3}})", "error duplicate field `c`"},
        {R"([1,{"x":[{"y":1,"y":2}]}])", "error duplicate field `y`"},
        // Escapes are read before keys are compared.
        {R"({"a":1,"\u0061":2})", "error duplicate field `a`"},
        // The same key in sibling objects is no duplicate; case matters.
        {R"({"a":{"x":1},"b":{"x":2},"c":[{"x":1},{"x":2}],"A":0})",
         R"(value {"A":0,"a":{"x":1},"b":{"x":2},"c":[{"x":1},{"x":2}]})"},
    };
    for (const Case& c : cases) EXPECT_EQ(show(json::read(c.text)), c.answer) << c.text;
    const auto ordered = read_ordered(R"({"a":{"k":1,"k":2}})");
    ASSERT_FALSE(ordered);
    EXPECT_EQ(ordered.error(), ReadError::duplicate_key("k"));
}

TEST(JsonReader, ReportsTheFirstDuplicateOfEachMemberOfTheRoot) {
    const auto read = read_reporting_duplicates(
        R"({"value":"a","value":"b","other":{"x":1,"y":[{"z":1,"z":2}],"x":2},)"
        R"("fine":{"x":1},"late":{"p":1,"p":2,"q":1,"q":2},"other":3})");
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->duplicates,
              (std::vector<Duplicate>{{"value", "value"}, {"other", "z"}, {"late", "p"}}));
    // Where a key is given twice the last value stands.
    EXPECT_EQ(read->value.dump(), R"({"fine":{"x":1},"late":{"p":2,"q":2},"other":3,"value":"b"})");

    // The members of a root array are named by their index.
    const auto list = read_reporting_duplicates(R"([{"a":1},{"b":{"c":1,"c":1}}])");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->duplicates, (std::vector<Duplicate>{{"1", "c"}}));

    const auto clean = read_reporting_duplicates(R"({"a":{"b":1},"c":[1,1]})");
    ASSERT_TRUE(clean);
    EXPECT_TRUE(clean->duplicates.empty());
    EXPECT_EQ(read_reporting_duplicates("{").error().kind(), ReadError::Kind::Syntax);
}

TEST(JsonReader, EmptyObjectsReadAsTheParserReadsThem) {
    // Texts at and around "{}", which a reporting read takes without its
    // parser: what it makes of each is what the parser makes of it.
    const std::vector<std::string> texts{
        "{}",
        " {}",
        "{}\r\n",
        "{ \t\n}",
        "{}}",
        "{}x",
        "{",
        "}",
        "{} {}",
        "\v{}",
        "{\f}",
        "{ ,}",
        "[]",
        "{\"\"}",
        "",
        " ",
        std::string("{}\0", 3),
    };
    for (const std::string& text : texts) {
        const auto reported = read_reporting_duplicates(text);
        const auto parsed = json::read(text);
        ASSERT_EQ(reported.has_value(), parsed.has_value()) << text;
        if (parsed) {
            EXPECT_EQ(reported->value, *parsed) << text;
            EXPECT_TRUE(reported->duplicates.empty()) << text;
        } else {
            EXPECT_EQ(reported.error(), parsed.error()) << text;
        }
    }
    EXPECT_EQ(read_reporting_duplicates("{}", {.max_depth = 0}).error(), ReadError::too_deep(0));
}

// Long string values are taken whole instead of through the parser; with
// the length lowered to none, every text reads as it reads byte by byte:
// the same value, the same duplicates, the same error.
TEST(JsonReader, StringsTakenWholeReadAsTheParserReadsThem) {
    const std::string lead = "\xe2\x80\x94";  // an em dash
    const std::vector<std::string> texts{
        R"({"a":"xyz","b":["hello","\u00e9t\u00e9","caf\u00e9"],"c":"x\"y","d":"\\"})",
        "[\"" + lead + "\", \"ok\xf0\x9f\x98\x80\", \"\x7f\", \"\"]",
        R"("root")",
        R"({"k" : "v", "k2": { "k3" :"w" }, "k4":["x", {"k5":"y"}]})",
        R"({"a":"b","a":"c"})",
        R"({"a":{"k":"v","k":"w"},"b":"x"})",
        // Refused, each for its own reason, where a value is taken whole.
        R"({"a":"b" "c"})",
        R"({"a":"x"}:)",
        R"("a":"b")",
        R"(["a", "b",])",
        R"({"a":"unterminated)",
        R"(["a\q"])",
        "[\"a\x01\"]",
        "[\"\xff\"]",
        "[\"\xed\xa0\x80\"]",      // a surrogate
        "[\"\xf4\x90\x80\x80\"]",  // past U+10FFFF
        "[\"\xc0\xaf\"]",          // an overlong form
        "[\"\xe2\x80\"]",          // a sequence cut short
        std::string("[\"a\"]\0", 6),
        std::string(200, '[') + "\"deep\"" + std::string(200, ']'),
    };
    ReadOptions whole;
    whole.whole_string_bytes = 0;
    ReadOptions bytewise;
    bytewise.whole_string_bytes = std::numeric_limits<std::size_t>::max();
    for (const std::string& text : texts) {
        const auto taken = json::read(text, whole);
        EXPECT_EQ(show(taken), show(json::read(text, bytewise))) << text;
        const auto plain = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
        if (taken) {
            EXPECT_EQ(taken->dump(), plain.dump()) << text;
        }
        const auto ordered = read_ordered(text, whole);
        const auto ordered_bytewise = read_ordered(text, bytewise);
        ASSERT_EQ(ordered.has_value(), ordered_bytewise.has_value()) << text;
        if (ordered) {
            EXPECT_EQ(ordered->dump(), ordered_bytewise->dump()) << text;
        }
        const auto reported = read_reporting_duplicates(text, whole);
        const auto reported_bytewise = read_reporting_duplicates(text, bytewise);
        ASSERT_EQ(reported.has_value(), reported_bytewise.has_value()) << text;
        if (reported) {
            EXPECT_EQ(reported->value, reported_bytewise->value) << text;
            EXPECT_EQ(reported->duplicates, reported_bytewise->duplicates) << text;
        } else {
            EXPECT_EQ(reported.error(), reported_bytewise.error()) << text;
        }
    }
    // At the default length: a recording's worth of Base64 beside short
    // members, and the same value once a byte of it is one the parser refuses.
    const std::string long_text(3 * kWholeStringBytes + 5, 'A');
    const std::string call = R"({"audioBase64":")" + long_text + R"(","sampleRate":16000})";
    const auto read = read_reporting_duplicates(call);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->value, nlohmann::json::parse(call));
    std::string broken = call;
    broken[20 + kWholeStringBytes] = '\t';
    const auto refused = json::read(broken);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), json::read(broken, bytewise).error());
}

TEST(JsonReader, LocatedReadsKnowWhereEachValueEnds) {
    // Lines and columns of each value's last byte; a number's end is not the
    // byte after it.
    const std::string text = "{\"a\": [1, 22,\n  {\"b/c\": true}],\n \"d\": \"x\"}";
    const auto read = read_located(text);
    ASSERT_TRUE(read) << read.error();
    const Locations& at = read->locations;
    EXPECT_EQ(at.at("/a/0"), " at line 1 column 8");
    EXPECT_EQ(at.at("/a/1"), " at line 1 column 12");
    EXPECT_EQ(at.at("/a/2/b~1c"), " at line 2 column 14");
    EXPECT_EQ(at.at("/a/2"), " at line 2 column 15");
    EXPECT_EQ(at.at("/a"), " at line 2 column 16");
    EXPECT_EQ(at.at("/d"), " at line 3 column 9");
    EXPECT_EQ(at.at(""), " at line 3 column 10");
    EXPECT_EQ(at.at("/missing"), " at line 3 column 10");
    EXPECT_EQ(read->value, nlohmann::json::parse(text));
    EXPECT_EQ(pointer_step("a~/b"), "/a~0~1b");

    EXPECT_EQ(read_located(R"({"a":1,"a":2})").error(), "duplicate field `a` at line 1 column 10");
    EXPECT_EQ(read_located("[\n[[1]]]", {.max_depth = 2}).error(),
              "JSON nested deeper than 2 levels at line 2 column 2");
    EXPECT_TRUE(read_located("[1,]").error().starts_with("invalid JSON: "))
        << read_located("[1,]").error();
}

}  // namespace
}  // namespace kyv::json
