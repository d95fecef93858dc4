// The office's two fixed vocabularies: the 17 kinds of object that can stand
// on the floor (with their sizes and behaviour flags) and the 6 visual
// themes a layout can wear. Both are constant tables; nothing here is stored
// or changes at run time. Floor units: the room is 100 x 60.
//
// The store reads three things of them: the kind parser, the theme check and
// the size clamp. `office_kinds` and `office_themes` hand the tables to the
// front end as they stand.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace kyv::command {
struct ArgShape;
}

namespace kyv::office {

// In catalogue order; the slug is each kind's text form everywhere.
enum class ObjectKind : std::uint8_t {
    Desk,
    Chair,
    Cubicle,
    ConferenceTable,
    Whiteboard,
    Monitor,
    FilingCabinet,
    Bookshelf,
    Plant,
    Lamp,
    Storage,
    Door,
    Window,
    Divider,
    Decorative,
    Workstation,
    TeamArea,
};
inline constexpr std::size_t kKindCount = 17;

struct ObjectSize {
    double w = 0;
    double h = 0;
};

struct ObjectSpec {
    std::string_view slug;
    std::string_view label;
    std::string_view group;  // "furniture", "infrastructure" or "agent"; for the front end only
    ObjectSize default_size;
    ObjectSize min_size;
    ObjectSize max_size;
    bool resizable = false;
    bool rotatable = false;
    bool binds_agent = false;
    bool blocks_movement = false;  // for the front end only
};

// The catalogue entry of a kind.
const ObjectSpec& spec_of(ObjectKind kind);
std::string_view slug_of(ObjectKind kind);

// The command argument "kind": a JSON string equal to one of the slugs; any
// other value fails with the reader's unknown-variant text listing them all.
Result<ObjectKind> parse_arg(std::type_identity<ObjectKind>, const nlohmann::json& value);
const command::ArgShape& arg_shape(std::type_identity<ObjectKind>);

// Synchronous commands: the whole tables, in catalogue order.
nlohmann::ordered_json office_kinds();
nlohmann::ordered_json office_themes();

namespace catalogue {

// The kind whose slug is exactly `text` (no trimming, no case folding).
std::optional<ObjectKind> parse_kind(std::string_view text);
// True when `slug` is exactly one of the six theme slugs.
bool is_known_theme(std::string_view slug);
// The six slugs, as a text argument's fixed words.
const command::ArgShape& theme_words();
// The size an object of `kind` may have: the default size for a kind that is
// not resizable; otherwise each axis clamped into [min, max], an axis that
// is not finite taking its minimum. No rounding.
ObjectSize clamp_size(ObjectKind kind, double w, double h);

}  // namespace catalogue
}  // namespace kyv::office
