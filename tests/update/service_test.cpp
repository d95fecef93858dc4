// Checks and installs against a loopback HTTPS update service, with packages
// signed by the real minisign tool; the offline check in a network namespace
// of its own; the restart into the installed program.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "agents/store.hpp"
#include "app/app_config.hpp"
#include "command/managed_state.hpp"
#include "fixtures/build_paths.hpp"
#include "fixtures/child_process.hpp"
#include "fixtures/command_harness.hpp"
#include "fixtures/fake_update_service.hpp"
#include "fixtures/temp_db.hpp"
#include "settings/store.hpp"
#include "shell/app.hpp"
#include "shell/restart.hpp"
#include "update/commands.hpp"
#include "util/clock.hpp"

namespace kyv::update::commands {
namespace {

using kyv::testing::CommandHarness;
using kyv::testing::FakeUpdateService;
using kyv::testing::MinisignKey;
using kyv::testing::Reply;
using kyv::testing::SchemaDb;
using kyv::testing::TempDir;
using nlohmann::json;

constexpr std::string_view kSignatureSentence =
    "The update downloaded but its signature did not verify, so Kyv did not install it. This "
    "means the file is not the one Quelmar published. (";
constexpr const char* kOldProgram = "#!/bin/sh\necho old\n";

// The application with its database, the fake service and the program file
// an install replaces.
class UpdateServiceTest : public ::testing::Test {
  protected:
    UpdateServiceTest() {
        kyv::testing::write_file(program_, kOldProgram);
        std::filesystem::permissions(program_, std::filesystem::perms(0755));
        harness_.handle().manage(command::DbPath{db_.path()});
        harness_.handle().manage(service_.updater(key_, program_));
    }

    std::string call(std::string command, json args) {
        return kyv::testing::show(harness_.call(std::move(command), std::move(args)));
    }
    std::string check(bool force = true) { return call("update_check", {{"force", force}}); }
    std::string install() { return call("update_install", {{"operatorAsked", true}}); }

    // Publishes `version` on the Stable endpoint with `package` signed for
    // `signed_for`, served at /pkg.
    void release(const std::string& version, const std::string& package,
                 const std::string& signed_for) {
        service_.publish("/kyv/latest.json", version, service_.url("/pkg"),
                         key_.sign(package, "version:" + signed_for));
        service_.serve("/pkg", package);
    }
    std::optional<std::string> stored(std::string_view key) {
        auto conn = db_.connect();
        return settings::get(conn, key);
    }
    // The files beside the program: the program alone unless something was left behind.
    std::vector<std::string> folder() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
            names.push_back(e.path().filename().string());
        return names;
    }

    SchemaDb db_;
    TempDir dir_;
    std::filesystem::path program_ = dir_ / "kyv";
    MinisignKey key_;
    FakeUpdateService service_;
    CommandHarness harness_;
};

TEST_F(UpdateServiceTest, CheckJudgesTheOfferedVersion) {
    const std::pair<const char*, const char*> cases[] = {
        {"0.8.1.0", R"(resolved {"status":"upToDate","currentVersion":"0.8.1"})"},
        {"0.9", R"(resolved {"status":"available","version":"0.9","currentVersion":"0.8.1",)"
                R"("notes":"","publishedAt":null})"},
        {" 0.8.2 ", R"(resolved {"status":"available","version":" 0.8.2 ","currentVersion":)"
                    R"("0.8.1","notes":"","publishedAt":null})"},
        {"0.8.0", R"(resolved {"status":"refused","verdict":{"verdict":"downgrade","current":)"
                  R"("0.8.1","offered":"0.8.0"},"because":"The update server offered 0.8.0 and )"
                  R"(this is 0.8.1. Kyv does not install an older version over a newer one."})"},
        {"v0.9.0", R"(resolved {"status":"refused","verdict":{"verdict":"unreadable","current":)"
                   R"("0.8.1","offered":"v0.9.0"},"because":"The update server offered a )"
                   R"(version Kyv could not read (\"v0.9.0\")."})"},
    };
    for (const auto& [offered, outcome] : cases) {
        service_.publish("/kyv/latest.json", offered, service_.url("/pkg"), "sig");
        EXPECT_EQ(check(), outcome) << offered;
    }
    service_.publish("/kyv/latest.json", "1.0.0", service_.url("/pkg"), "sig", "Faster looks.",
                     "2025-06-01T09:30:00Z");
    EXPECT_EQ(check(), R"(resolved {"status":"available","version":"1.0.0","currentVersion":)"
                       R"("0.8.1","notes":"Faster looks.","publishedAt":"2025-06-01 9:30:00.0 )"
                       R"(+00:00:00"})");
    // Nothing published (204), an empty channel (404), a reply that is no document.
    service_.reply("/kyv/latest.json", Reply::text("", 204));
    EXPECT_EQ(check(), R"(resolved {"status":"upToDate","currentVersion":"0.8.1"})");
    EXPECT_EQ(check(),
              "resolved {\"status\":\"failed\",\"because\":\"The update server has no "
              "releases published for this channel yet. (the update server answered "
              "with status 404 (" +
                  service_.url("/kyv/latest.json") + "))\"}");
    service_.reply("/kyv/latest.json", Reply::json("<html>"));
    EXPECT_TRUE(check().starts_with(
        R"(resolved {"status":"failed","because":"The update server's reply was not something )"
        R"(Kyv could read. (could not parse the release document: invalid JSON)"));
}

TEST_F(UpdateServiceTest, CooldownSkipsAndEveryCheckStamps) {
    ASSERT_EQ(call("update_set_auto_check", {{"enabled", false}}), "resolved false");
    EXPECT_EQ(check(false), R"(resolved {"status":"skipped","decision":{"decision":"disabled"}})");
    EXPECT_EQ(stored("update.last_checked_ms"), std::nullopt);
    EXPECT_TRUE(service_.requests().empty());

    // A forced check goes on, and a failed one is stamped too.
    const std::int64_t before = util::now_ms();
    EXPECT_TRUE(check(true).find("The update server has no releases") != std::string::npos);
    const auto stamp = stored("update.last_checked_ms");
    ASSERT_TRUE(stamp);
    EXPECT_GE(std::stoll(*stamp), before);
    EXPECT_LE(std::stoll(*stamp), util::now_ms());

    ASSERT_EQ(call("update_set_auto_check", {{"enabled", true}}), "resolved true");
    const std::string skipped = check(false);
    EXPECT_TRUE(skipped.starts_with(R"(resolved {"status":"skipped","decision":{"decision":)"
                                    R"("tooSoon","sinceMs":)"))
        << skipped;
    EXPECT_EQ(service_.requests().size(), 1u);
}

TEST_F(UpdateServiceTest, BetaAsksTheBetaDocument) {
    ASSERT_TRUE(call("update_set_channel", {{"channel", "beta"}}).starts_with("resolved"));
    service_.publish("/kyv/beta/latest.json", "0.9.0-beta", service_.url("/pkg"), "sig");
    EXPECT_TRUE(check().find(R"("verdict":"unreadable")") != std::string::npos);
    ASSERT_EQ(service_.requests().size(), 1u);
    EXPECT_EQ(service_.requests()[0].target, "/kyv/beta/latest.json");
}

TEST_F(UpdateServiceTest, InstallReplacesTheProgramWithTheVerifiedPackage) {
    const std::string package = "#!/bin/sh\necho new\n";
    release("0.9.0", package, "0.9.0");
    EXPECT_EQ(install(), R"(resolved {"result":"installed","version":"0.9.0"})");
    EXPECT_EQ(kyv::testing::read_file(program_), package);
    struct stat st {};
    ASSERT_EQ(::stat(program_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(folder(), std::vector<std::string>{"kyv"});
    EXPECT_EQ(stored("update.last_checked_ms"), std::nullopt);
}

TEST_F(UpdateServiceTest, InstallRefusesWhatDoesNotVerify) {
    const std::string package = "#!/bin/sh\necho new\n";
    const MinisignKey stranger;
    auto edit = [](std::string signature, const std::string& from, const std::string& to) {
        signature.replace(signature.find(from), from.size(), to);
        return signature;
    };
    struct Case {
        const char* what;
        std::string signature;
        std::string served;
        std::string detail;  // how the sentence's parentheses begin
    };
    const Case cases[] = {
        {"tampered", key_.sign(package, "version:0.9.0"), package + " ",
         "the minisign signature does not verify"},
        {"another key", stranger.sign(package, "version:0.9.0"), package,
         "the signature was made with the key"},
        {"signed for 0.8.0", key_.sign(package, "version:0.8.0"), package,
         "the signature's trusted comment does not name version:0.9.0"},
        {"comment edited to the offered version",
         edit(key_.sign(package, "version:0.8.0"), "version:0.8.0", "version:0.9.0"), package,
         "the signature's trusted comment does not verify: it was altered"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string path = "/pkg/" + std::to_string(n++);
        service_.publish("/kyv/latest.json", "0.9.0", service_.url(path), c.signature);
        service_.serve(path, c.served);
        const std::string outcome = install();
        EXPECT_TRUE(outcome.starts_with(R"(resolved {"result":"failed","because":")" +
                                        std::string(kSignatureSentence) + c.detail))
            << c.what << ": " << outcome;
        EXPECT_EQ(kyv::testing::read_file(program_), kOldProgram) << c.what;
        EXPECT_EQ(folder(), std::vector<std::string>{"kyv"}) << c.what;
    }
}

TEST_F(UpdateServiceTest, InstallOnlyNewerReleases) {
    service_.publish("/kyv/latest.json", "0.8.1", service_.url("/pkg"), "sig");
    EXPECT_EQ(install(), R"(resolved {"result":"failed","because":"The server offered 0.8.1 )"
                         R"(against the running 0.8.1. Kyv installs only newer versions."})");
    service_.publish("/kyv/latest.json", "v1", service_.url("/pkg"), "sig");
    EXPECT_EQ(install(), R"(resolved {"result":"failed","because":"The server offered v1 )"
                         R"(against the running 0.8.1. Kyv installs only newer versions."})");
    service_.reply("/kyv/latest.json", Reply::text("", 204));
    EXPECT_EQ(install(), R"(resolved {"result":"upToDate","currentVersion":"0.8.1"})");
    EXPECT_EQ(service_.requests().size(), 3u);  // no package was asked for
}

TEST_F(UpdateServiceTest, TheGateDefersOrFailsClosed) {
    {
        auto conn = db_.connect();
        ASSERT_TRUE(
            conn.execute("INSERT INTO agent_model_lease (id, holder, acquired_at, "
                         "expires_at) VALUES (1, 'kyv', 0, ?1)",
                         {util::now_ms() + 60'000}));
    }
    EXPECT_EQ(install(), R"(resolved {"result":"waiting","moment":{"moment":"wait","because":)"
                         R"("Kyv is in the middle of answering. The update will install once it )"
                         R"(finishes."}})");
    EXPECT_TRUE(service_.requests().empty());

    // A gate that cannot read its state installs nothing.
    CommandHarness unreadable;
    unreadable.handle().manage(command::DbPath{dir_.path()});  // a folder, not a database
    unreadable.handle().manage(service_.updater(key_, program_));
    const std::string outcome =
        kyv::testing::show(unreadable.call("update_install", json{{"operatorAsked", false}}));
    EXPECT_TRUE(outcome.starts_with(R"(resolved {"result":"failed","because":"Kyv could not )"
                                    R"(check whether it is busy, so it did not install the )"
                                    R"(update. ()"))
        << outcome;
    EXPECT_TRUE(service_.requests().empty());
    EXPECT_EQ(kyv::testing::read_file(program_), kOldProgram);
}

// Without any network the check fails with the sentence for an unreachable
// server, against the application's own configured endpoints (the last one
// tried speaks for all), and counts.
TEST(UpdateOffline, CheckWithoutANetwork) {
    SchemaDb db;
    const auto outcome = kyv::testing::run_in_child([&] {
        if (::unshare(CLONE_NEWNET) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return 77;
        auto app =
            shell::Builder().plugin(app::updater_plugin()).build(kyv::testing::harness_config());
        if (!app) return 98;
        const auto checked = update_check(app->handle(), command::DbPath{db.path()}, true);
        std::fputs(nlohmann::ordered_json(checked).dump().c_str(), stderr);
        return 0;
    });
    if (outcome.exit_code == 77) GTEST_SKIP() << "no network namespace can be made here";
    ASSERT_EQ(outcome.exit_code, 0) << outcome.stderr_text;
    EXPECT_TRUE(outcome.stderr_text.starts_with(
        R"({"status":"failed","because":"Kyv could not reach the update server. (could not )"
        R"(resolve updates-mirror.vemar.example: )"))
        << outcome.stderr_text;
    auto conn = db.connect();
    EXPECT_TRUE(settings::get(conn, settings::kUpdateLastCheckedKey));
}

// The restart answers first, ends the loop, and the installed program then
// starts with this process's arguments; a program that cannot be run is
// refused, with nothing stopped; once a restart is under way, another is
// refused as such.
TEST(UpdateRestart, AnswersThenStartsTheInstalledProgram) {
    TempDir dir;
    const auto program = dir / "kyv";
    const auto record = dir / "record";
    std::filesystem::copy_file(std::string(kyv::testing::fake_bin_dir()) + "/fake_kyv", program);
    const auto outcome = kyv::testing::run_in_child([&] {
        ::setenv("KYV_FAKE_KYV_RECORD", record.c_str(), 1);
        auto app = shell::Builder().build(kyv::testing::harness_config());
        if (!app) return 98;
        shell::UpdaterPlugin plugin;
        plugin.install_path = dir / "missing";
        app->handle().manage(plugin);
        const auto refused = update_restart(app->handle());
        if (refused || refused.error() != "Kyv did not restart: " + plugin.install_path.string() +
                                              " cannot be run (No such file or directory).")
            return 96;
        if (app->exit_code()) return 95;  // nothing stopped
        app->handle().try_state<shell::UpdaterPlugin>()->install_path = program;
        const auto said = update_restart(app->handle());
        if (!said || *said != "Kyv is restarting: it stops now and starts again from " +
                                  program.string() + ".")
            return 94;
        const auto again = update_restart(app->handle());
        if (again || again.error() != kAlreadyRestarting) return 92;
        if (app->run() != 0 || app->restart_target() == nullptr ||
            app->restart_target()->program != program)
            return 93;
        shell::restart_program(*app->restart_target(), {});
    });
    EXPECT_EQ(outcome.exit_code, 0) << outcome.stderr_text;
    EXPECT_TRUE(kyv::testing::read_file(record).starts_with("started\n"))
        << kyv::testing::read_file(record);
}

}  // namespace
}  // namespace kyv::update::commands
