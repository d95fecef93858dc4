// The office catalogue: the two tables as the front end receives them, and
// the kind parser, theme check and size clamp the store relies on.
#include "office/catalogue.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kyv::office {
namespace {

// The first and last entries are compared as whole JSON texts, so key order and number format
// count too. The compact table then covers the labels, groups and flags of all kinds.
TEST(OfficeCatalogue, KindsAsTheFrontEndReadsThem) {
    const auto kinds = office_kinds();
    // An assertion that stops the test, because the fixed indexes and the 17-row table below rely
    // on this count.
    ASSERT_EQ(kinds.size(), 17u);
    EXPECT_EQ(kinds[0].dump(), R"({"kind":"desk","slug":"desk","label":"Desk","group":"furniture",)"
                               R"("defaultSize":{"w":10.0,"h":4.0},"minSize":{"w":4.0,"h":2.0},)"
                               R"("maxSize":{"w":30.0,"h":12.0},"resizable":true,"rotatable":true,)"
                               R"("bindsAgent":false,"blocksMovement":true})");
    EXPECT_EQ(kinds[16].dump(),
              R"({"kind":"team_area","slug":"team_area","label":"Team area","group":"agent",)"
              R"("defaultSize":{"w":24.0,"h":18.0},"minSize":{"w":10.0,"h":8.0},)"
              R"("maxSize":{"w":100.0,"h":60.0},"resizable":true,"rotatable":false,)"
              R"("bindsAgent":false,"blocksMovement":false})");
    // slug, label, group, resizable, rotatable, bindsAgent, blocksMovement of every kind
    const char* expected[] = {
        "desk|Desk|furniture|1101",
        "chair|Chair|furniture|0100",
        "cubicle|Cubicle|furniture|1101",
        "conference_table|Conference table|furniture|1101",
        "whiteboard|Whiteboard|furniture|1101",
        "monitor|Monitor|furniture|0100",
        "filing_cabinet|Filing cabinet|furniture|1101",
        "bookshelf|Bookshelf|furniture|1101",
        "plant|Plant|furniture|1001",
        "lamp|Lamp|furniture|0000",
        "storage|Storage|infrastructure|1101",
        "door|Door|infrastructure|1100",
        "window|Window|infrastructure|1100",
        "divider|Divider|infrastructure|1101",
        "decorative|Decoration|infrastructure|1100",
        "workstation|Workstation|agent|1111",
        "team_area|Team area|agent|1000",
    };
    // Rows are matched by position, so a reordered catalogue fails even if every entry is right.
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        const auto& k = kinds[i];
        EXPECT_EQ(k["kind"], k["slug"]);
        // Turns a flag into one digit. A desk gives 1101: resizable, rotatable, not bound to an
        // agent, blocking movement.
        auto bit = [&](const char* key) { return k[key].get<bool>() ? "1" : "0"; };
        EXPECT_EQ(k["slug"].get<std::string>() + "|" + k["label"].get<std::string>() + "|" +
                      k["group"].get<std::string>() + "|" + bit("resizable") + bit("rotatable") +
                      bit("bindsAgent") + bit("blocksMovement"),
                  expected[i]);
    }
}

TEST(OfficeCatalogue, ThemesAsTheFrontEndReadsThem) {
    const auto themes = office_themes();
    // Must hold before the third theme is indexed below.
    ASSERT_EQ(themes.size(), 6u);
    EXPECT_EQ(
        themes[2].dump(),
        R"({"slug":"cyberpunk","label":"Cyberpunk","summary":"Lit grid, hard edges, )"
        R"(everything outlined in the signal colour.","floor":"--c-void",)"
        R"("surface":"--c-raised-hi","edge":"--c-ember","accent":"--c-ember-lit",)"
        R"("text":"--c-ember-lit","floorPattern":"grid","radiusPx":0,"surfaceOpacity":0.72})");
    // Joins all themes into one string, so a missing, extra or moved theme shows up in a single
    // comparison. Each entry ends in a space, hence the one at the end of the expected text. The
    // opacity goes through dump() so that a full one reads 1.0, which shows that it stays a
    // floating-point number.
    std::string order;
    for (const auto& t : themes)
        order += t["slug"].get<std::string>() + ":" + t["floorPattern"].get<std::string>() + ":" +
                 std::to_string(t["radiusPx"].get<int>()) + ":" + t["surfaceOpacity"].dump() + " ";
    EXPECT_EQ(order,
              "minimal:none:3:1.0 corporate:carpet:2:1.0 cyberpunk:grid:0:0.72 cozy:planks:8:1.0 "
              "futuristic:dots:6:0.6 industrial:planks:0:1.0 ");
}

// Input is matched against the slug, with no trimming or case folding. "decorative" is therefore
// accepted, but its label "Decoration" is not.
TEST(OfficeCatalogue, KindParserAndThemeCheckMatchExactly) {
    EXPECT_EQ(catalogue::parse_kind("team_area"), ObjectKind::TeamArea);
    EXPECT_EQ(catalogue::parse_kind("decorative"), ObjectKind::Decorative);
    for (const char* text : {"Desk", " desk", "desk ", "Decoration", ""})
        EXPECT_FALSE(catalogue::parse_kind(text)) << text;
    EXPECT_TRUE(catalogue::is_known_theme("cozy"));
    for (const char* text : {"Minimal", "minimal ", ""})
        EXPECT_FALSE(catalogue::is_known_theme(text));
}

TEST(OfficeCatalogue, SizeClamp) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Worked from the limits in the JSON above: a desk runs from 4 by 2 to 30 by 12, so 1 by 100
    // becomes 4 by 12. A team area of 200 by 5 becomes 100 by 8. Even positive infinity gives the
    // minimum, not the maximum. NaN needs a check of its own, because its comparisons are all
    // false and a plain clamp would let it through. A bad width leaves a good height alone, as in
    // the NaN row that keeps 5.
    struct Case {
        ObjectKind kind;
        double w, h, want_w, want_h;
    } cases[] = {
        {ObjectKind::Chair, 50, 1, 3, 3},              // not resizable: the default
        {ObjectKind::Lamp, 0.5, 0.5, 2, 2},            //
        {ObjectKind::Desk, 1, 100, 4, 12},             // per axis into [min, max]
        {ObjectKind::TeamArea, 200, 5, 100, 8},        //
        {ObjectKind::Desk, nan, 5, 4, 5},              // not finite: the minimum
        {ObjectKind::Desk, inf, -inf, 4, 2},           //
        {ObjectKind::Desk, 12.345, 3.3, 12.345, 3.3},  // no rounding
    };
    for (const Case& c : cases) {
        const ObjectSize got = catalogue::clamp_size(c.kind, c.w, c.h);
        // Exact comparison suits these doubles, since each result is either a catalogue limit or
        // default, or the input unchanged. A NaN that slipped through would fail here too, as it
        // equals nothing.
        EXPECT_EQ(got.w, c.want_w) << slug_of(c.kind) << " " << c.w;
        EXPECT_EQ(got.h, c.want_h) << slug_of(c.kind) << " " << c.h;
    }
}

}  // namespace
}  // namespace kyv::office
