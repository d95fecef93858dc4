// The office commands through the dispatcher, as the front end calls them,
// on a database in a temp folder: the layout bundle, argument errors raised
// before anything is opened, refusals passed on as their message, and the
// by-id commands' answers for unknown ids.
#include "office/commands.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>

#include "db/migrations.hpp"
#include "fixtures/command_harness.hpp"
#include "fixtures/temp_dir.hpp"
#include "office_db.hpp"

namespace kyv::office {
namespace {

using nlohmann::json;

// Runs the office commands by name with JSON arguments and checks the text or value that comes
// back. SetUp only hands the database path to the harness; a test that needs tables calls
// start_database first, which runs the migrations on that same path. After that, call gives an
// answer as text, for refusals and exact output, while value unwraps a resolved answer so that its
// fields can be read. Commands share nothing but the file, so a test can also change rows through
// a connection of its own and see the effect in the next command.
class OfficeCommandsTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(harness_.handle().manage(command::DbPath{path_})); }

    // The answer as "resolved {json}" or "rejected {text}".
    std::string call(const std::string& command, json args = json::object()) {
        return kyv::testing::show(harness_.call(command, std::move(args)));
    }
    // The database as the start leaves it (the argument tests need none).
    void start_database() {
        auto conn = db::Connection::open(path_).value();
        // ASSERT_TRUE inside a helper returns from the helper alone, so a failed migration is
        // recorded here while the calling test still goes on.
        ASSERT_TRUE(db::migrations::bring_up_to_date(conn, path_));
    }
    json value(const std::string& command, json args = json::object()) {
        auto answer = harness_.call(command, std::move(args));
        EXPECT_TRUE(answer) << command << ": " << kyv::testing::show(answer);
        // A rejected answer has already been recorded as a failure above; the null json just
        // avoids dereferencing an answer that holds no value.
        return answer ? json(*answer) : json();
    }

    kyv::testing::TempDir dir_;
    // Built from dir_, so it has to be declared after it. Members are destroyed in reverse order,
    // which means the harness goes before the folder that holds its database.
    std::filesystem::path path_ = dir_ / "kyv.db";
    kyv::testing::CommandHarness harness_;
};

TEST_F(OfficeCommandsTest, TheCataloguesComeWhole) {
    // Seventeen is also the number of kind words listed in the refusal of the next test; a new
    // kind changes both.
    EXPECT_EQ(value("office_kinds").size(), 17u);
    // Reads the theme by position, so this also fails when the themes are reordered.
    EXPECT_EQ(value("office_themes")[4]["surfaceOpacity"], 0.6);
}

TEST_F(OfficeCommandsTest, ArgumentErrorsComeBeforeTheDatabaseIsOpened) {
    // The coordinates are valid, which leaves the capital letter in Desk as the sole reason to
    // refuse: kind words are matched exactly.
    EXPECT_EQ(call("office_object_add", {{"kind", "Desk"}, {"x", 1}, {"y", 1}}),
              "rejected invalid args `kind` for command `office_object_add`: unknown variant "
              "`Desk`, expected one of `desk`, `chair`, `cubicle`, `conference_table`, "
              "`whiteboard`, `monitor`, `filing_cabinet`, `bookshelf`, `plant`, `lamp`, "
              "`storage`, `door`, `window`, `divider`, `decorative`, `workstation`, `team_area`");
    // A number written as a string is not converted, even when its text is a plain 1.
    EXPECT_EQ(call("office_zone_add", {{"name", "Z"}, {"x", "1"}, {"y", 0}, {"w", 1}, {"h", 1}}),
              "rejected invalid args `x` for command `office_zone_add`: invalid type: string "
              "\"1\", expected f64");
    // start_database was not called here, so a file at this path could only come from a command
    // that opened the database before reading its arguments.
    EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(OfficeCommandsTest, PatchesAcceptTheirTwoFormsAndRefuseEverythingElse) {
    start_database();
    // One desk serves every case below, and each accepted patch leaves its values for the next
    // case to start from.
    const std::string id =
        value("office_object_add", {{"kind", "desk"}, {"x", 10}, {"y", 20}})["objectId"]
            .get<std::string>();
    auto update = [&](const std::string& patch_text) {
        // The payload is made from raw text because a json object cannot hold the same key twice,
        // and the last case needs both x entries to reach the command.
        auto payload = shell::Payload::from_json_text(R"({"objectId":")" + id + R"(","patch":)" +
                                                      patch_text + "}");
        EXPECT_TRUE(payload) << patch_text;
        return kyv::testing::show(harness_.call("office_object_update", std::move(*payload)));
    };
    const std::string refused =
        "rejected invalid args `patch` for command `office_object_update`: ";
    // Order matters, since outcomes build up on one row. Null means unchanged and the unknown key
    // z is ignored, so the second case alters only the label, trimmed to Main. Then 55.555 becomes
    // 55.56 and -90 becomes 270. In the array form the second and third places are x and y, so
    // [null,1,2,null,null,null] moves the desk to 1,2 and keeps the rest.
    struct Case {
        const char* patch;
        const char* outcome;  // "x,y,w,h,rotation,label" after the call, or the error's tail
    } cases[] = {
        {"{}", "10,20,10,4,0,"},
        {R"({"x":null,"z":5,"label":"  Main  "})", "10,20,10,4,0,Main"},
        {R"({"x":55.555,"rotation":-90})", "55.56,20,10,4,270,Main"},
        {R"([null,1,2,null,null,null])", "1,2,10,4,270,Main"},
        {R"({"x":"1"})", "invalid type: string \"1\", expected f64"},
        {R"({"rotation":45.5})", "invalid type: floating point `45.5`, expected i64"},
        {R"({"label":5})", "invalid type: integer `5`, expected a string"},
        {R"([null,1,2])", "invalid length 3, expected struct ObjectPatch with 6 elements"},
        {"null", "invalid type: null, expected struct ObjectPatch"},
        {"7", "invalid type: integer `7`, expected struct ObjectPatch"},
        {R"({"x":1,"x":2})", "duplicate field `x`"},
    };
    for (const Case& c : cases) {
        const std::string got = update(c.patch);
        if (got.starts_with("resolved ")) {
            // Nine is the length of "resolved " with its space, so the JSON text starts right
            // after it.
            const json o = json::parse(got.substr(9));
            EXPECT_EQ(fmt::format("{},{},{},{},{},{}", o["x"].get<double>(), o["y"].get<double>(),
                                  o["w"].get<double>(), o["h"].get<double>(),
                                  o["rotation"].get<int>(), o["label"].get<std::string>()),
                      c.outcome)
                << c.patch;
        } else {
            EXPECT_EQ(got, refused + c.outcome) << c.patch;
        }
    }
    // The patch itself is valid, so this passes the argument checks and fails on the missing row
    // instead.
    EXPECT_EQ(call("office_object_update", {{"objectId", "nope"}, {"patch", json::object()}}),
              "rejected Query returned no rows");
}

TEST_F(OfficeCommandsTest, LayoutBundleSeatsFreesAndResets) {
    start_database();
    auto conn = db::Connection::open(path_).value();
    // Both agents must exist before the first office_layout call, because that call creates the
    // default layout and seats the agents it finds.
    testing::add_agent(conn, "a1", "Ann");
    testing::add_agent(conn, "a2", "Bob");
    const json first = value("office_layout");
    ASSERT_EQ(first["objects"].size(), 2u);
    EXPECT_EQ(first["zones"], json::array());
    EXPECT_EQ(first["freedOrphans"], 0);
    EXPECT_EQ(first["layout"]["name"], "Default");
    // Key order is checked on the raw text, because value returns a json whose objects sort their
    // keys and would hide a change of order.
    EXPECT_TRUE(call("office_layout").starts_with(R"(resolved {"layout":{"layoutId":)"));
    EXPECT_TRUE(call("office_layout").ends_with(R"(,"zones":[],"freedOrphans":0})"));

    const std::string layout_id = first["layout"]["layoutId"];
    EXPECT_EQ(value("office_layout")["layout"]["layoutId"], layout_id);

    // A zone answers without agentIds; inside the bundle it has them.
    const json zone =
        value("office_zone_add", {{"name", "Lab"}, {"x", 0}, {"y", 0}, {"w", 9}, {"h", 9}});
    EXPECT_FALSE(zone.contains("agentIds"));
    // Seats made at the same moment come in order of random ids, so Ann's is found by its agentId
    // and not by its position.
    const json& ann = first["objects"][first["objects"][0]["agentId"] == "a1" ? 0 : 1];
    const std::string seat = ann["objectId"];
    value("office_object_set_zone", {{"objectId", seat}, {"zoneId", zone["zoneId"]}});
    EXPECT_EQ(value("office_layout")["zones"][0]["agentIds"], json::array({"a1"}));
    // An empty zoneId is looked up like any other id and refused; leaving the key out is what
    // takes the object out of its zone.
    EXPECT_EQ(call("office_object_set_zone", {{"objectId", seat}, {"zoneId", ""}}),
              "rejected no such zone");
    EXPECT_EQ(value("office_object_set_zone", {{"objectId", seat}})["zoneId"], nullptr);

    // The agent's row goes: the next bundle frees its seat and counts it.
    ASSERT_TRUE(conn.execute("DELETE FROM agents WHERE agent_id = 'a1'"));
    const json after = value("office_layout");
    EXPECT_EQ(after["freedOrphans"], 1);
    // Freeing clears the agentId but keeps the object, so Ann's seat is still listed with null and
    // Bob's is untouched.
    for (const json& o : after["objects"])
        EXPECT_EQ(o["agentId"], o["objectId"] == seat ? json(nullptr) : json("a2"));
    EXPECT_EQ(after["objects"].size(), 2u);

    const json reset = value("office_reset");
    // The reset replaces the layout instead of emptying it, so an id kept from before no longer
    // names the active one.
    EXPECT_NE(reset["layout"]["layoutId"], layout_id);
    EXPECT_EQ(reset["objects"].size(), 1u);  // only Bob is left to seat
    EXPECT_EQ(reset["zones"], json::array());
}

TEST_F(OfficeCommandsTest, ByIdCommandsOnUnknownAndKnownRows) {
    start_database();
    const json desk = value("office_object_add", {{"kind", "desk"}, {"x", 1}, {"y", 1}});
    const std::string id = desk["objectId"];
    const json copy = value("office_object_duplicate", {{"objectId", id}});
    EXPECT_NE(copy["objectId"], id);
    // A copy is shifted by 3, so the desk at x 1 gives 4.
    EXPECT_EQ(copy["x"], 4.0);

    // Even clearing the agent is refused on a desk, as the kind is checked whether or not an agent
    // is given.
    EXPECT_EQ(call("office_assign_agent", {{"objectId", id}, {"agentId", nullptr}}),
              "rejected that kind of object does not belong to an agent");
    EXPECT_EQ(call("office_set_theme", {{"theme", "Cozy"}}), "rejected no such office theme");
    EXPECT_EQ(value("office_set_theme", {{"theme", "cozy"}})["theme"], "cozy");
    EXPECT_EQ(call("office_zone_add", {{"name", " "}, {"x", 0}, {"y", 0}, {"w", 1}, {"h", 1}}),
              "rejected a zone needs a name");
    EXPECT_EQ(call("office_zone_rename", {{"zoneId", "nope"}, {"name", "N"}}),
              "rejected Query returned no rows");
    // Deleting an unknown id answers false, while rename and duplicate reject it because they have
    // a row to return.
    EXPECT_EQ(call("office_zone_delete", {{"zoneId", "nope"}}), "resolved false");
    EXPECT_EQ(call("office_object_duplicate", {{"objectId", "nope"}}),
              "rejected Query returned no rows");

    EXPECT_EQ(call("office_object_delete", {{"objectId", id}}), "resolved true");
    EXPECT_EQ(call("office_object_delete", {{"objectId", id}}), "resolved false");
    EXPECT_EQ(call("office_object_delete", {{"objectId", "never"}}), "resolved false");
}

}  // namespace
}  // namespace kyv::office
