// The real binary and its data folder: one Kyv per folder, a folder and
// database that a start makes private, a clean exit that leaves every
// acknowledged write in the database file itself, and clients that send
// nothing to a port the Kyv named in the gateway file no longer holds.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/connection.hpp"
#include "fixtures/kyv_process.hpp"
#include "fixtures/temp_dir.hpp"

namespace kyv {
namespace {

namespace fs = std::filesystem;
using testing::KyvProcess;
using testing::read_file;
using testing::TempDir;

fs::path data_dir_of(const TempDir& home) {
    return home / ".local/share/com.vemar.kyv-agent";
}

unsigned mode_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 07777;
    return st.st_mode & 0777;
}

// A listening socket on 127.0.0.1 that only counts whether anyone called.
class Listener {
  public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), size) != 0 ||
            ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size) != 0)
            throw std::runtime_error("could not listen");
        port_ = ntohs(addr.sin_port);
    }
    ~Listener() { ::close(fd_); }
    std::uint16_t port() const { return port_; }
    // Whether a connection is waiting to be accepted.
    bool called() const {
        const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return false;
        ::close(fd);
        return true;
    }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

TEST(Instance, ASecondKyvOnTheSameFolderSaysWhereTheFirstRunsAndTouchesNothing) {
    TempDir home;
    KyvProcess first(home.path());
    const fs::path dir = first.data_dir();
    const std::string gateway_file = read_file(dir / "gateway.json");
    const std::string log = read_file(dir / "startup.log");

    const auto second = testing::run_kyv(home.path(), {});
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_TRUE(second.err.ends_with(fmt::format(" ERROR Kyv is already running in {} ({}/)\n",
                                                 dir.string(), first.gateway().origin())))
        << second.err;
    EXPECT_EQ(read_file(dir / "gateway.json"), gateway_file);
    EXPECT_EQ(read_file(dir / "startup.log"), log);
    EXPECT_TRUE(first.call("boot_health").starts_with("resolved")) << first.call("boot_health");
}

// The names in `folder`, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

// Without its lock a start could share the database with another Kyv: it
// stops, says which file is in the way and what to do, and writes nothing.
TEST(Instance, AStartThatCannotTakeItsLockStopsAndWritesNothing) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& lock)> plant;
        const char* why;
    };
    std::vector<Case> cases = {
        {"a folder in its place", [](const fs::path& lock) { fs::create_directory(lock); },
         "Is a directory"},
        {"a link in its place",
         [](const fs::path& lock) { fs::create_symlink(lock.parent_path() / "elsewhere", lock); },
         "Too many levels of symbolic links"},
    };
    // Root may write any file, so only another user meets this one.
    if (::geteuid() != 0) {
        cases.push_back({"a file this user may not write",
                         [](const fs::path& lock) {
                             testing::write_file(lock, "");
                             fs::permissions(lock, fs::perms::owner_read);
                         },
                         "Permission denied"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        const fs::path dir = data_dir_of(home);
        fs::create_directories(dir);
        const fs::path lock = dir / "kyv.lock";
        c.plant(lock);
        const auto planted = names_in(dir);

        const auto run = testing::run_kyv(home.path(), {});
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(run.err.ends_with(
            fmt::format(" ERROR Kyv cannot start: could not open {0}: {1}. Kyv locks that file so "
                        "that only one Kyv uses this data folder. Make sure {0} is a file "
                        "this user may write (remove whatever else is in its place, such "
                        "as a folder or a file left by another user) and that its folder "
                        "is writable, then start Kyv again.\n",
                        lock.string(), c.why)))
            << run.err;
        EXPECT_EQ(names_in(dir), planted);
    }
}

TEST(Instance, AStartMakesTheFolderAndTheDatabasePrivate) {
    for (const bool loose_before : {false, true}) {
        SCOPED_TRACE(loose_before ? "left open by an earlier start" : "a first start");
        TempDir home;
        const fs::path dir = data_dir_of(home);
        if (loose_before) {
            fs::create_directories(dir);
            ASSERT_TRUE(db::Connection::open(dir / "kyv.db"));
            ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
            ASSERT_EQ(::chmod((dir / "kyv.db").c_str(), 0644), 0);
        }
        KyvProcess kyv(home.path());
        // A write makes SQLite create the side files.
        ASSERT_EQ(kyv.call("set_context", R"({"key":"k","value":"v"})"), "resolved null");
        EXPECT_EQ(mode_of(dir), 0700u);
        for (const char* file : {"kyv.db", "kyv.db-wal", "kyv.db-shm"})
            EXPECT_EQ(mode_of(dir / file), 0600u) << file;
    }
}

// What a run killed while it wrote a file leaves (a temp file that was never
// renamed, one holding a copy of a private key) is gone after the next start;
// files of the same look that Kyv did not write that way stay.
TEST(Instance, AStartRemovesTheTemporaryFilesAKilledRunLeft) {
    TempDir home;
    const fs::path dir = data_dir_of(home);
    fs::create_directories(dir);
    const std::vector<std::string> stale{
        ".remote-leaf-key.pem.0123456789abcdef0123456789abcdef.tmp",
        ".remote-ca.der.fedcba9876543210fedcba9876543210.tmp",
        ".kyv.db.recovered.00112233445566778899aabbccddeeff.tmp-wal",
    };
    const std::vector<std::string> kept{
        "notes.tmp",
        ".remote-leaf-key.pem.tmp",
        ".remote-leaf-key.pem.0123456789ABCDEF0123456789ABCDEF.tmp",
        ".remote-leaf-key.pem.0123456789abcdef0123456789abcde.tmp",
    };
    for (const auto& name : stale) testing::write_file(dir / name, "-----BEGIN PRIVATE KEY-----");
    for (const auto& name : kept) testing::write_file(dir / name, "the operator's");
    // A link of that look is left alone, and so is what it points to.
    const fs::path target = home / "elsewhere.pem";
    testing::write_file(target, "not Kyv's");
    const std::string link = ".gateway.json.0123456789abcdef0123456789abcdef.tmp";
    fs::create_symlink(target, dir / link);

    KyvProcess kyv(home.path());
    for (const auto& name : stale) EXPECT_FALSE(fs::exists(dir / name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir / name)) << name;
    EXPECT_TRUE(fs::is_symlink(dir / link));
    EXPECT_EQ(read_file(target), "not Kyv's");
    EXPECT_EQ(kyv.stop(SIGTERM).exit_code, 0);
}

TEST(Instance, AfterSigtermTheDatabaseFileAloneHoldsEveryAcknowledgedWrite) {
    TempDir home;
    KyvProcess kyv(home.path());
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(kyv.call("set_context", fmt::format(R"({{"key":"k{}","value":"v{}"}})", i, i))
                        .starts_with("resolved"));
    }
    ASSERT_TRUE(kyv.call("settings_set", R"({"key":"runtime.vision_model","value":"seen:1b"})")
                    .starts_with("resolved"));
    const auto run = kyv.stop(SIGTERM);
    ASSERT_EQ(run.exit_code, 0) << run.err;

    // The file alone, as a backup would take it.
    TempDir elsewhere;
    fs::copy_file(kyv.data_dir() / "kyv.db", elsewhere / "copy.db");
    auto conn = db::Connection::open(elsewhere / "copy.db");
    ASSERT_TRUE(conn) << conn.error();
    const auto count = [&](std::string_view sql) {
        return conn->query_one(sql, [](const db::Row& r) { return r.int64(0); }).value_or(-1);
    };
    EXPECT_EQ(count("SELECT COUNT(*) FROM context WHERE key LIKE 'k%'"), 20);
    EXPECT_EQ(count("SELECT COUNT(*) FROM app_settings WHERE key = 'runtime.vision_model' AND "
                    "value = 'seen:1b'"),
              1);
}

// The gateway file of a Kyv that was killed stays behind; whoever listens on
// its port now must get neither the token nor the arguments.
TEST(Instance, ClientsSendNothingToAPortTheNamedKyvNoLongerHolds) {
    TempDir home;
    shell::GatewayInfo killed;
    {
        KyvProcess kyv(home.path());
        killed = kyv.gateway();
        kyv.stop(SIGKILL);
    }
    const fs::path file = data_dir_of(home) / "gateway.json";
    ASSERT_TRUE(fs::exists(file));
    Listener squatter;
    struct Case {
        const char* name;
        std::int64_t pid;
    };
    const Case cases[] = {
        {"a process that has ended", killed.pid},
        {"a live process that does not listen there", ::getppid()},
        {"no process", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shell::GatewayInfo stale = killed;
        stale.port = squatter.port();
        stale.pid = c.pid;
        testing::write_file(file, shell::gateway_file_text(stale));
        const std::vector<std::vector<std::string>> clients{{"call", "boot_health"}, {"events"}};
        for (const auto& args : clients) {
            const auto client = testing::run_kyv(home.path(), args);
            EXPECT_EQ(client.exit_code, 69) << args[0];
            EXPECT_EQ(client.err,
                      fmt::format("no running Kyv was found (the Kyv that {} names has ended)\n",
                                  file.string()));
            EXPECT_FALSE(squatter.called()) << args[0];
        }
    }

    // The next start takes the folder over and replaces the file.
    KyvProcess next(home.path());
    EXPECT_NE(next.gateway().token, killed.token);
    EXPECT_EQ(read_file(file), shell::gateway_file_text(next.gateway()));
    const auto client = testing::run_kyv(home.path(), {"call", "boot_health"});
    EXPECT_EQ(client.exit_code, 0) << client.err;
}

}  // namespace
}  // namespace kyv
