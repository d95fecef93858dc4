/*
 * Looks up one trait, applying to the name the same trimming and lower-casing that put_trait
 * applies to its keys.
 */
#include "agents/runtime.hpp"

#include "text/text.hpp"

namespace kyv::agents::runtime {

std::optional<double> trait_value(const Personality& map, std::string_view name) {
    const auto it = map.find(text::to_unicode_lower(text::trim(name)));
    if (it == map.end()) return std::nullopt;
    return it->second;
}

}  // namespace kyv::agents::runtime
