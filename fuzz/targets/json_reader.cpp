// The strict JSON reader every call's arguments and every strictly read
// document go through, in its four forms. It accepts what nlohmann's own
// parser accepts, no more and no less, and builds the same value, except
// that it refuses a key given twice, nesting beyond its bound and a NUL byte.
#include <cstdlib>

#include "fuzz_input.hpp"
#include "json/reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kyv;
    const std::string_view text = fuzz::text_of(data, size);
    const auto strict = json::read(text);
    const auto plain = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (text.find('\0') != std::string_view::npos) {
        // nlohmann's parser takes a NUL byte for the end of the text (so it
        // reads "1\0" as 1); the reader refuses the byte wherever it is.
        if (strict || strict.error().kind() != json::ReadError::Kind::Syntax) std::abort();
    } else if (strict) {
        if (plain.is_discarded() || *strict != plain) std::abort();
    } else if (strict.error().kind() == json::ReadError::Kind::Syntax) {
        if (!plain.is_discarded()) std::abort();
    }
    const auto ordered = json::read_ordered(text);
    if (ordered.has_value() != strict.has_value()) std::abort();
    const auto reported = json::read_reporting_duplicates(text);
    if (strict && (!reported || !reported->duplicates.empty() || reported->value != *strict))
        std::abort();
    // Every string value taken whole reads as the parser reads it.
    json::ReadOptions whole;
    whole.whole_string_bytes = 0;
    const auto taken = json::read(text, whole);
    if (taken.has_value() != strict.has_value()) std::abort();
    if (taken ? *taken != *strict : taken.error() != strict.error()) std::abort();
    const auto taken_reported = json::read_reporting_duplicates(text, whole);
    if (taken_reported.has_value() != reported.has_value()) std::abort();
    if (taken_reported && (taken_reported->value != reported->value ||
                           taken_reported->duplicates != reported->duplicates))
        std::abort();
    const auto located = json::read_located(text);
    if (located.has_value() != strict.has_value()) std::abort();
    if (located) {
        (void)located->locations.at("");
        (void)located->locations.at("/0");
        (void)located->locations.at_offset(text.size());
    }
    return 0;
}
