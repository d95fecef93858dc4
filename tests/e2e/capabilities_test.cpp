// Capabilities in the real binary, through its gateway: env_grant tests the
// capability word, then the agent, then READ_FILES's scope; a grant to the
// assistant's own agent then holds, and the trail shows it.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kyv
