/*
 * Keeps the object kinds and themes as two constant tables and answers lookups, limits and
 * listings from them. A kind's enum value is its row number in kCatalogue: parse_kind turns a slug
 * into that number, and spec_of turns the number back into a row, on which slug_of and clamp_size
 * rest. Rows and enumerators must therefore keep the same order. Themes have no enum and are known
 * by slug alone. The argument shapes are built from the same tables, so a new row reaches parser,
 * error text, shapes and listings together.
 */
#include "office/catalogue.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "command/command_args.hpp"

namespace kyv::office {
namespace {

using nlohmann::ordered_json;

constexpr std::string_view kFurniture = "furniture";
constexpr std::string_view kInfrastructure = "infrastructure";
constexpr std::string_view kAgent = "agent";

// slug, label, group, default, min, max, resizable, rotatable, bindsAgent, blocksMovement
constexpr std::array<ObjectSpec, kKindCount> kCatalogue = {{
    {"desk", "Desk", kFurniture, {10, 4}, {4, 2}, {30, 12}, true, true, false, true},
    {"chair", "Chair", kFurniture, {3, 3}, {2, 2}, {6, 6}, false, true, false, false},
    {"cubicle", "Cubicle", kFurniture, {14, 12}, {8, 6}, {40, 30}, true, true, false, true},
    {"conference_table",
     "Conference table",
     kFurniture,
     {20, 9},
     {10, 5},
     {50, 25},
     true,
     true,
     false,
     true},
    {"whiteboard", "Whiteboard", kFurniture, {12, 2}, {5, 1}, {35, 4}, true, true, false, true},
    {"monitor", "Monitor", kFurniture, {4, 3}, {2, 2}, {8, 6}, false, true, false, false},
    {"filing_cabinet",
     "Filing cabinet",
     kFurniture,
     {4, 5},
     {3, 3},
     {10, 12},
     true,
     true,
     false,
     true},
    {"bookshelf", "Bookshelf", kFurniture, {8, 3}, {4, 2}, {24, 6}, true, true, false, true},
    {"plant", "Plant", kFurniture, {3, 3}, {2, 2}, {8, 8}, true, false, false, true},
    {"lamp", "Lamp", kFurniture, {2, 2}, {1, 1}, {5, 5}, false, false, false, false},
    {"storage", "Storage", kInfrastructure, {6, 5}, {3, 3}, {20, 20}, true, true, false, true},
    {"door", "Door", kInfrastructure, {5, 2}, {3, 1}, {12, 3}, true, true, false, false},
    {"window", "Window", kInfrastructure, {10, 2}, {4, 1}, {40, 3}, true, true, false, false},
    {"divider", "Divider", kInfrastructure, {12, 1}, {4, 1}, {60, 3}, true, true, false, true},
    {"decorative",
     "Decoration",
     kInfrastructure,
     {4, 4},
     {1, 1},
     {20, 20},
     true,
     true,
     false,
     false},
    {"workstation", "Workstation", kAgent, {10, 6}, {6, 4}, {24, 16}, true, true, true, true},
    {"team_area", "Team area", kAgent, {24, 18}, {10, 8}, {100, 60}, true, false, false, false},
}};

// One row of the theme table. The five fields from floor to text hold names in the form of CSS
// custom properties, not colour values, and go out unchanged; the colours themselves are settled
// wherever those names are defined.
struct Theme {
    std::string_view slug;
    std::string_view label;
    std::string_view summary;
    std::string_view floor;
    std::string_view surface;
    std::string_view edge;
    std::string_view accent;
    std::string_view text;
    std::string_view floor_pattern;  // "none", "grid", "dots", "planks" or "carpet"
    std::uint32_t radius_px;
    double surface_opacity;
};

// The size is written by hand. A seventh row does not compile until it is raised, while a size
// larger than the number of rows leaves blank themes at the end, whose empty slug is_known_theme
// would then accept.
constexpr std::array<Theme, 6> kThemes = {{
    {"minimal", "Minimal", "Bare floor, thin lines, nothing that is not an object.", "--c-deck",
     "--c-raised", "--c-hairline", "--c-ember-low", "--c-ghost", "none", 3, 1.0},
    {"corporate", "Corporate",
     "Carpet tiles, panelled dividers, a room that has a facilities budget.", "--c-panel",
     "--c-raised", "--c-steel-dim", "--c-steel", "--c-trace", "carpet", 2, 1.0},
    {"cyberpunk", "Cyberpunk", "Lit grid, hard edges, everything outlined in the signal colour.",
     "--c-void", "--c-raised-hi", "--c-ember", "--c-ember-lit", "--c-ember-lit", "grid", 0, 0.72},
    {"cozy", "Cozy", "Warm surfaces, rounded corners, wide boards underfoot.", "--c-raised",
     "--c-raised-hi", "--c-steel", "--c-caution", "--c-silver", "planks", 8, 1.0},
    {"futuristic", "Futuristic", "Floating surfaces on a dotted field, edges that barely touch.",
     "--c-deck", "--c-ember-dim", "--c-ember-low", "--c-ember-lit", "--c-bone", "dots", 6, 0.6},
    {"industrial", "Industrial", "Concrete, steel and right angles. Nothing is rounded.",
     "--c-void", "--c-steel-dim", "--c-steel", "--c-caution", "--c-trace", "planks", 0, 1.0},
}};

// Each inner brace pairs a string with a value, so the JSON library makes an object of them and
// not an array of pairs.
ordered_json size_json(ObjectSize size) {
    return ordered_json{{"w", size.w}, {"h", size.h}};
}

// Clamps a finite value into [lo, hi]; a value that is not finite gives lo.
double clamp_axis(double v, double lo, double hi) {
    // The finite test comes first because std::clamp hands NaN back unchanged. Infinity takes the
    // minimum too, not the nearer limit: an infinite desk width becomes 4, not 30.
    return std::isfinite(v) ? std::clamp(v, lo, hi) : lo;
}

}  // namespace

const ObjectSpec& spec_of(ObjectKind kind) {
    // at() checks the index, so a value cast from outside the enum throws std::out_of_range and
    // does not read past the table.
    return kCatalogue.at(static_cast<std::size_t>(kind));
}

std::string_view slug_of(ObjectKind kind) {
    return spec_of(kind).slug;
}

Result<ObjectKind> parse_arg(std::type_identity<ObjectKind>, const nlohmann::json& value) {
    if (!value.is_string()) return fail(command::invalid_type_text(value, "enum ObjectKind"));
    // The string check has to come first, as get_ref throws when the value holds another type. The
    // reference also spares a copy of the text.
    const auto& text = value.get_ref<const std::string&>();
    if (auto kind = catalogue::parse_kind(text)) return *kind;
    std::string expected;
    for (const ObjectSpec& spec : kCatalogue)
        expected += fmt::format("{}`{}`", expected.empty() ? "" : ", ", spec.slug);
    return fail(fmt::format("unknown variant `{}`, expected one of {}", text, expected));
}

const command::ArgShape& arg_shape(std::type_identity<ObjectKind>) {
    // Built on the first call and kept for the life of the program, which is what lets the
    // function return a reference.
    static const command::ArgShape shape = command::word_shape(
        "ObjectKind", kCatalogue, [](const ObjectSpec& spec) { return spec.slug; });
    return shape;
}

ordered_json office_kinds() {
    ordered_json out = ordered_json::array();
    for (const ObjectSpec& spec : kCatalogue) {
        // kind and slug carry the same text. ordered_json keeps the keys in the order written
        // here.
        out.push_back({{"kind", spec.slug},
                       {"slug", spec.slug},
                       {"label", spec.label},
                       {"group", spec.group},
                       {"defaultSize", size_json(spec.default_size)},
                       {"minSize", size_json(spec.min_size)},
                       {"maxSize", size_json(spec.max_size)},
                       {"resizable", spec.resizable},
                       {"rotatable", spec.rotatable},
                       {"bindsAgent", spec.binds_agent},
                       {"blocksMovement", spec.blocks_movement}});
    }
    return out;
}

ordered_json office_themes() {
    ordered_json out = ordered_json::array();
    for (const Theme& theme : kThemes) {
        // The fields are named one by one, so a field added to Theme does not reach the front end
        // until it is listed here too.
        out.push_back({{"slug", theme.slug},
                       {"label", theme.label},
                       {"summary", theme.summary},
                       {"floor", theme.floor},
                       {"surface", theme.surface},
                       {"edge", theme.edge},
                       {"accent", theme.accent},
                       {"text", theme.text},
                       {"floorPattern", theme.floor_pattern},
                       {"radiusPx", theme.radius_px},
                       {"surfaceOpacity", theme.surface_opacity}});
    }
    return out;
}

namespace catalogue {

std::optional<ObjectKind> parse_kind(std::string_view text) {
    // The row index becomes the enum value: chair is found at i = 1, which is ObjectKind::Chair. A
    // row moved without its enumerator would still compile, but its slug would give the wrong
    // kind.
    for (std::size_t i = 0; i < kCatalogue.size(); ++i)
        if (kCatalogue[i].slug == text) return static_cast<ObjectKind>(i);
    return std::nullopt;
}

bool is_known_theme(std::string_view slug) {
    return std::ranges::any_of(kThemes, [&](const Theme& t) { return t.slug == slug; });
}

const command::ArgShape& theme_words() {
    // The words come from kThemes, the table is_known_theme searches, so the shape and the check
    // agree on the slugs.
    static const command::ArgShape shape =
        command::word_shape("Theme", kThemes, [](const Theme& t) { return t.slug; });
    return shape;
}

ObjectSize clamp_size(ObjectKind kind, double w, double h) {
    const ObjectSpec& spec = spec_of(kind);
    // A fixed kind ignores both arguments, even those within its limits: a chair asked for at 5 x
    // 5 stays 3 x 3, although its row has a maximum of 6 x 6.
    if (!spec.resizable) return spec.default_size;
    // Each axis is held on its own, without regard to proportions: a desk asked for at 50 x 1
    // becomes 30 x 2. std::clamp needs a minimum no greater than the maximum, so a new row has to
    // keep that on both axes.
    return {clamp_axis(w, spec.min_size.w, spec.max_size.w),
            clamp_axis(h, spec.min_size.h, spec.max_size.h)};
}

}  // namespace catalogue
}  // namespace kyv::office
