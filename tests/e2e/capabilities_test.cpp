// Capabilities in the real binary, through its gateway: env_grant tests the
// capability word, then the agent, then READ_FILES's scope; a grant to the
// assistant's own agent then holds, and the trail shows it.
#include <gtest/gtest.h>

#include "db/connection.hpp"
#include "fixtures/kyv_process.hpp"
#include "fixtures/temp_dir.hpp"

namespace kyv {
namespace {

TEST(Capabilities, GrantRefusalsThenAGrantThatHolds) {
    testing::TempDir home;
    testing::KyvProcess kyv(home.path());
    EXPECT_EQ(
        kyv.call("env_grant", R"({"agentId":"nobody","capability":"read_files","scope":" "})"),
        "rejected `read_files` is not a capability");
    EXPECT_EQ(
        kyv.call("env_grant", R"({"agentId":"nobody","capability":"READ_FILES","scope":" "})"),
        "rejected no such agent");
    EXPECT_EQ(kyv.call("env_grant", R"({"agentId":"kyv","capability":"READ_FILES","scope":" "})"),
              "rejected READ_FILES must be limited to a folder");
    EXPECT_EQ(kyv.call("env_audit"), "resolved []");

    EXPECT_EQ(kyv.call("env_grant",
                       R"({"agentId":"kyv","capability":"READ_FILES","scope":"/home/me/Docs"})"),
              "resolved null");
    const std::string check =
        kyv.call("env_check",
                 R"({"agentId":"kyv","capability":"READ_FILES","scope":"/home/me/docs/a.txt"})");
    EXPECT_NE(check.find(R"("verdict":{"verdict":"ALLOWED","expiresAt":null})"), std::string::npos)
        << check;
    const std::string audit = kyv.call("env_audit");
    EXPECT_NE(audit.find(R"("agentId":"kyv","kind":"GRANT","capability":"READ_FILES",)"
                         R"("scope":"/home/me/Docs","decision":"EVENT","detail":"granted"})"),
              std::string::npos)
        << audit;
}

// One observation row of the wrong type (left by another program or an
// older build) fails the listing that meets it with its id, as a memory
// listing does, so it can be found; mended, the listing answers again. A
// listing that does not read it is not affected.
TEST(Capabilities, AnObservationRowOfTheWrongTypeFailsItsListingWithItsId) {
    testing::TempDir home;
    testing::KyvProcess kyv(home.path());
    const auto db_path = kyv.data_dir() / "kyv.db";
    const auto run_sql = [&](std::string_view sql) {
        auto conn = db::Connection::open(db_path);
        ASSERT_TRUE(conn) << conn.error();
        ASSERT_TRUE(conn->exec_batch(sql)) << sql;
    };
    run_sql(
        "INSERT INTO agent_observations (capture_id, agent_id, at, display, width, height, "
        "image_path) VALUES ('first', 'kyv', 1, 0, 2, 2, '/f.png'), "
        "('second', 'kyv', 2, 0, 2, 2, '/s.png'), ('other', 'cleo', 3, 0, 'wide', 2, '/o.png')");
    const std::string listing = R"({"agentId":"kyv"})";
    struct Damage {
        const char* set;
        std::string error;
    } damages[] = {
        {"width = 'wide'",
         "rejected observation second: Invalid column type Text at index: 4, name: width"},
        {"at = 2.5, app = X'00'",
         "rejected observation second: Invalid column type Real at index: 2, name: at"},
        {"capture_id = X'07'",
         "rejected observation at rowid 2: Invalid column type Blob at index: 0, name: capture_id"},
    };
    for (const auto& d : damages) {
        SCOPED_TRACE(d.set);
        run_sql(std::string("UPDATE agent_observations SET ") + d.set + " WHERE rowid = 2");
        EXPECT_EQ(kyv.call("env_recent_observations", listing), d.error);
        run_sql(
            "UPDATE agent_observations SET capture_id = 'second', at = 2, width = 2, app = NULL "
            "WHERE rowid = 2");
        // Mended, it lists again; cleo's damaged row is not kyv's listing's.
        const auto listed =
            kyv.call_resolved("env_recent_observations", nlohmann::json{{"agentId", "kyv"}});
        ASSERT_EQ(listed.size(), 2u) << listed.dump();
        EXPECT_EQ(listed[0]["captureId"], "second");
    }
    EXPECT_EQ(kyv.call("env_recent_observations", R"({"agentId":"cleo"})"),
              "rejected observation other: Invalid column type Text at index: 4, name: width");
}

}  // namespace
}  // namespace kyv
