// Crash safety of identity_set: a helper process sets identities in a loop
// and is killed with SIGKILL at a random moment, twenty times over on one
// file. After each kill the file passes PRAGMA integrity_check and every row
// loads as one whole profile the helper set, with its columns agreeing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <span>

#include "fixtures/crash_helper.hpp"
#include "fixtures/identity_documents.hpp"
#include "fixtures/temp_db.hpp"
#include "identity/store.hpp"

namespace kyv::identity {
namespace {

using nlohmann::json;

constexpr int kKills = 20;

TEST(IdentityCrash, KilledWhileSettingLeavesWholeProfiles) {
    testing::SchemaDb db;
    const testing::TempDb& file = db;  // what the helper runs on
    std::vector<profile::IdentityProfile> possible;
    for (const json& d : kyv::testing::identity_trial_documents()) {
        possible.push_back(profile::parse_settings(d, profile::default_profile()));
    }
    std::mt19937_64 rng = kyv::testing::crash_rng();

    for (int kill_no = 0; kill_no < kKills; ++kill_no) {
        ASSERT_TRUE(kyv::testing::kill_at_random_moments("set_identities", std::span(&file, 1),
                                                         std::chrono::milliseconds(20), rng));

        auto conn = db.connect();
        EXPECT_EQ(
            *conn.query_one("PRAGMA integrity_check", [](const db::Row& r) { return r.text(0); }),
            "ok");
        const auto rows = conn.query_all(
            "SELECT agent_id, profile_id, assistant_name, settings FROM agent_identity",
            [](const db::Row& r) {
                return std::vector<std::string>{r.text(0), r.text(1), r.text(2), r.text(3)};
            });
        ASSERT_TRUE(rows) << rows.error();
        ASSERT_FALSE(rows->empty());
        for (const auto& row : *rows) {
            const auto loaded = store::load(conn, row[0]);
            ASSERT_TRUE(loaded && loaded->has_value()) << row[0];
            const profile::IdentityProfile& p = **loaded;
            EXPECT_NE(std::find(possible.begin(), possible.end(), p), possible.end()) << row[3];
            EXPECT_EQ(row[1], profile::to_string(p.profile_id));
            EXPECT_EQ(row[2], p.assistant_name);
            EXPECT_EQ(row[3], profile::to_settings_text(p));
        }
    }
}

}  // namespace
}  // namespace kyv::identity
