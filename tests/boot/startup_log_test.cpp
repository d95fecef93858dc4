// The start-up log. Whatever fixes LOG_PATH, installs the panic hook, reads
// the real environment or ends the process runs in a forked child; the rest
// works on files in a temp folder.
#include "boot/startup_log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <csignal>
#include <cstdlib>
#include <map>
#include <regex>
#include <source_location>
#include <thread>

#include "fixtures/child_process.hpp"
#include "fixtures/temp_dir.hpp"
#include "platform/build_target.hpp"
#include "util/panic.hpp"
#include "util/thread.hpp"

namespace kyv::boot {
namespace {

namespace fs = std::filesystem;
using kyv::testing::read_file;
using kyv::testing::run_in_child;
using kyv::testing::TempDir;
using kyv::testing::write_file;

// The last component of the log folder under each base directory. It is spelled out here instead
// of being taken from the code under test, so a changed folder name makes these tests fail.
const std::string kBundle = "com.vemar.kyv-agent";

// The banner text without its time stamp, as log_texts returns it. The version must match the one
// the child tests pass to init_startup_log; the architecture follows the build, so the expectation
// holds on other targets too.
std::string banner() {
    return fmt::format("── Kyv 0.8.1 starting ── linux {} ──", platform::kArchName);
}

// The texts of the log's lines with their time stamps checked and removed.
std::vector<std::string> log_texts(const fs::path& path) {
    // The text group may be empty: the separator line is a stamp, a space and nothing more, and
    // comes out as "".
    static const std::regex stamped(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\dZ (.*)$)");
    std::vector<std::string> texts;
    // Reads through read_log_tail, so at most kTailMaxLines lines come back. A read error is
    // returned as a line of its own, which makes the caller's comparison fail with the cause in
    // its message.
    const Result<std::vector<std::string>> lines = read_log_tail(path, kTailMaxLines);
    if (!lines) return {"<unreadable: " + lines.error() + ">"};
    for (const std::string& line : *lines) {
        std::smatch m;
        // A line without a stamp is kept and marked, not dropped, so it cannot go unnoticed in a
        // comparison.
        texts.push_back(std::regex_match(line, m, stamped) ? m[1].str() : "<no stamp> " + line);
    }
    return texts;
}

// status() follows links, so for a link this gives the mode of its target.
fs::perms perms_of(const fs::path& path) {
    return fs::status(path).permissions();
}

// In a child: an environment holding exactly `vars`.
void replace_environment(const std::map<std::string, std::string>& vars) {
    ::clearenv();
    // A name missing from `vars` is now truly unset, which is not the same as one mapped to "".
    // The cases below use both.
    for (const auto& [name, value] : vars) ::setenv(name.c_str(), value.c_str(), 1);
}

TEST(StartupLog, BannerNamesLinuxAndTheBuildArchitecture) {
#if defined(__x86_64__)
    // banner() takes the architecture from kArchName, so only this literal pins how the name is
    // spelled.
    EXPECT_EQ(banner(), "── Kyv 0.8.1 starting ── linux x86_64 ──");
#endif
    EXPECT_EQ(platform::kOsName, "linux");
    EXPECT_NE(platform::kArchName, "unknown");
}

// The order is APPDATA, XDG_DATA_HOME, HOME with .local/share, then the temp folder. An empty or
// relative value is passed over as if unset. The temp folder closes every list, as TMPDIR or else
// /tmp, and it alone carries the shared_temp mark.
TEST(StartupLog, CandidatesFollowTheVariablesInOrder) {
    struct Case {
        std::map<std::string, std::string> env;
        std::string expected;
    };
    const std::string B = kBundle;
    const std::vector<Case> cases = {
        {{{"APPDATA", "/a"}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}, {"TMPDIR", "/t"}},
         "/a/" + B + ";/x/" + B + ";/h/.local/share/" + B + ";/t/" + B + " (temp)"},
        {{{"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}},
         "/x/" + B + ";/h/.local/share/" + B + ";/tmp/" + B + " (temp)"},
        {{{"APPDATA", ""}, {"HOME", "/h"}}, "/h/.local/share/" + B + ";/tmp/" + B + " (temp)"},
        {{{"APPDATA", "relative/dir"}, {"XDG_DATA_HOME", "/x"}},
         "/x/" + B + ";/tmp/" + B + " (temp)"},
        {{{"XDG_DATA_HOME", ""}, {"HOME", "home"}}, "/tmp/" + B + " (temp)"},
        {{{"HOME", "/h"}}, "/h/.local/share/" + B + ";/tmp/" + B + " (temp)"},
        {{}, "/tmp/" + B + " (temp)"},
        {{{"TMPDIR", "t"}}, "/tmp/" + B + " (temp)"},
        {{{"TMPDIR", ""}}, "/tmp/" + B + " (temp)"},
    };
    for (const Case& c : cases) {
        // Keeps unset (nullopt) apart from set but empty (""), as the real environment does.
        const platform::EnvReader env = [&](const char* name) -> std::optional<std::string> {
            auto it = c.env.find(name);
            if (it == c.env.end()) return std::nullopt;
            return it->second;
        };
        // Joining the candidates checks their number, order and temp mark in one comparison.
        std::string got;
        for (const LogFolderCandidate& candidate : log_folder_candidates(env)) {
            if (!got.empty()) got += ";";
            got += candidate.folder.string() + (candidate.shared_temp ? " (temp)" : "");
        }
        EXPECT_EQ(got, c.expected);
    }
}

TEST(StartupLog, FirstFolderThatCanBeCreatedWins) {
    TempDir tmp;
    // A plain file where a parent folder is needed makes creation fail even for root, which
    // permission bits would not stop.
    write_file(tmp / "file", "not a folder");
    const fs::path second = tmp / "second" / "deep" / kBundle;
    const std::vector<LogFolderCandidate> candidates = {
        {tmp / "file" / kBundle}, {second}, {tmp / "third"}};
    EXPECT_EQ(create_log_folder(candidates), second);
    // The intermediate folder is checked as well as the last one: each folder made on the way must
    // be closed to other users. The third candidate must not appear, because the search stops at
    // the first success.
    EXPECT_EQ(perms_of(tmp / "second"), fs::perms::owner_all);
    EXPECT_EQ(perms_of(second), fs::perms::owner_all);
    EXPECT_FALSE(fs::exists(tmp / "third"));
    // An existing folder counts as created.
    EXPECT_EQ(create_log_folder(candidates), second);
}

TEST(StartupLog, TempCandidateMustBeAPrivateFolderOfOurs) {
    TempDir tmp;
    const fs::path fresh = tmp / "fresh";
    EXPECT_EQ(create_log_folder({{fresh, true}}), fresh);
    EXPECT_EQ(perms_of(fresh), fs::perms::owner_all);

    fs::create_directory(tmp / "elsewhere");
    fs::create_directory_symlink(tmp / "elsewhere", tmp / "link");
    // In a shared temp folder another user may have put the link there, so it is refused even
    // though its target is a usable folder.
    EXPECT_EQ(create_log_folder({{tmp / "link", true}}), std::nullopt);
    // The same link is fine where the folder is not in the shared temp folder.
    EXPECT_EQ(create_log_folder({{tmp / "link", false}}), tmp / "link");
}

TEST(StartupLog, RotatesOnlyALogAboveHalfAMebibyte) {
    struct Case {
        std::size_t size;
        bool rotated;
    };
    // The two sizes on either side of the limit: a log of exactly kRotateAboveBytes stays, one
    // byte more moves it.
    for (const Case c : {Case{kRotateAboveBytes, false}, Case{kRotateAboveBytes + 1, true}}) {
        TempDir tmp;
        const fs::path log = tmp / "startup.log";
        const std::string content(c.size, 'x');
        write_file(log, content);
        write_file(tmp / "startup.log.old", "older");
        rotate_log(log);
        EXPECT_EQ(fs::exists(log), !c.rotated) << c.size;
        // Rotation replaces an existing startup.log.old, so only one older log is kept. Without
        // rotation that file is left alone.
        EXPECT_EQ(read_file(tmp / "startup.log.old"), c.rotated ? content : "older") << c.size;
    }
    TempDir tmp;
    rotate_log(tmp / "startup.log");  // no log: nothing happens
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(StartupLog, AppendsOneStampedLinePerCall) {
    TempDir tmp;
    const fs::path log = tmp / "startup.log";
    append_log_line(log, "");
    // The byte 0xff cannot occur in UTF-8 and is written as U+FFFD. This matters because
    // read_log_tail refuses a whole log that is not valid UTF-8, so one raw byte would make the
    // log unreadable.
    append_log_line(log, "[db] opened \xff");
    const std::string content = read_file(log);
    EXPECT_TRUE(std::regex_match(content, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\dZ \n)"
                                                     R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\dZ )"
                                                     "\\[db\\] opened \uFFFD\n")))
        << content;
    EXPECT_EQ(perms_of(log), fs::perms::owner_read | fs::perms::owner_write);
    // A log that cannot be opened loses the line, silently.
    append_log_line(tmp / "missing" / "startup.log", "lost");
    // Appending does not create missing folders; that is left to create_log_folder.
    EXPECT_FALSE(fs::exists(tmp / "missing"));
}

// Lines written together are the same lines, each stamped, after what the
// log held, in order; none at all writes nothing.
TEST(StartupLog, AppendsLinesWrittenTogetherAsSeparateStampedLines) {
    TempDir tmp;
    const fs::path log = tmp / "startup.log";
    append_log_line(log, "before");
    // The regex below must match the whole content, so a stray stamp or line feed written for the
    // empty list would fail the test.
    append_log_lines(log, {});
    append_log_lines(log, std::array<std::string_view, 3>{"[db] one", "", "[db] \xff"});
    const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\dZ )";
    const std::string content = read_file(log);
    EXPECT_TRUE(std::regex_match(content, std::regex(stamp + "before\n" + stamp + "\\[db\\] one\n" +
                                                     stamp + "\n" + stamp + "\\[db\\] \uFFFD\n")))
        << content;
}

TEST(StartupLog, TimeStampsAreUtcWithTheEpochAsFloor) {
    // The input is milliseconds since the epoch, cut to whole seconds: 1999 gives second 1.
    // Negative values, down to INT64_MIN, give the epoch itself. 4107542400000 is day 47541, which
    // is 1 March 2100; counting 2100 as a leap year would make it 29 February. From the year 10000
    // on, the year takes five digits.
    const std::vector<std::pair<std::int64_t, std::string>> cases = {
        {0, "1970-01-01 00:00:00Z"},
        {-1, "1970-01-01 00:00:00Z"},
        {INT64_MIN, "1970-01-01 00:00:00Z"},
        {1999, "1970-01-01 00:00:01Z"},
        {951782399999, "2000-02-28 23:59:59Z"},
        {951782400000, "2000-02-29 00:00:00Z"},
        {4107542400000, "2100-03-01 00:00:00Z"},  // 2100 is not a leap year
        {1733491845123, "2024-12-06 13:30:45Z"},
        {253402300799999, "9999-12-31 23:59:59Z"},
        {253402300800000, "10000-01-01 00:00:00Z"},
    };
    for (const auto& [ms, text] : cases) EXPECT_EQ(format_timestamp(ms), text) << ms;
}

TEST(StartupLog, TailReturnsTheLastLinesOldestFirst) {
    std::string many;
    // 600 lines exceed both the default and the cap. Without a count the last 50 come back (551 to
    // 600); asking for 2000 gives no more than 500 (101 to 600).
    for (int i = 1; i <= 600; ++i) many += fmt::format("line {}\n", i);
    auto last = [](int from, int to) {
        std::vector<std::string> lines;
        for (int i = from; i <= to; ++i) lines.push_back(fmt::format("line {}", i));
        return lines;
    };
    struct Case {
        std::string content;
        std::optional<std::uint64_t> lines;
        std::vector<std::string> expected;
    };
    // The small cases fix what a line is. LF ends it, and one CR directly before that LF goes with
    // it, so "x\r\r\n" leaves "x\r"; a CR with no LF after it stays. Text after the last LF counts
    // as a line, but a final LF starts no new one: "\n" is one empty line and "" is none.
    const std::vector<Case> cases = {
        {many, std::nullopt, last(551, 600)},
        {many, 2000, last(101, 600)},
        {many, 500, last(101, 600)},
        {many, 3, last(598, 600)},
        {many, 0, {}},
        {"a\r\nb\r\n", std::nullopt, {"a", "b"}},
        {"a\nlast without LF", std::nullopt, {"a", "last without LF"}},
        {"a\n\nb\n", std::nullopt, {"a", "", "b"}},
        {"cr only\r", std::nullopt, {"cr only\r"}},
        {"x\r\r\n", std::nullopt, {"x\r"}},
        {"\n", std::nullopt, {""}},
        {"", std::nullopt, {}},
    };
    TempDir tmp;
    const fs::path log = tmp / "startup.log";
    for (const Case& c : cases) {
        write_file(log, c.content);
        const auto got = read_log_tail(log, c.lines);
        ASSERT_TRUE(got.has_value()) << got.error();
        // Only the start of the content goes into the message, since the long case is thousands of
        // bytes.
        EXPECT_EQ(*got, c.expected) << c.content.substr(0, 20);
    }
}

TEST(StartupLog, TailFailsOnAMissingOrNonUtf8Log) {
    TempDir tmp;
    EXPECT_EQ(read_log_tail(tmp / "startup.log", std::nullopt).error(),
              "No such file or directory");
    // 0xC0 0x80 is an overlong form of NUL, which UTF-8 forbids. The valid first line is not
    // returned on its own; the whole read fails.
    write_file(tmp / "startup.log", "ok\n\xc0\x80\n");
    EXPECT_EQ(read_log_tail(tmp / "startup.log", std::nullopt).error(),
              "the startup log is not valid UTF-8 text");
}

TEST(StartupLog, HealthSerialisesMembersInOrder) {
    const BootHealth broken{false,
                            {{"db.journal", "The journal could not be read", "disk I/O error"},
                             {"agents.install", "Agents were not installed", "locked"}},
                            "/data/startup.log"};
    // ordered_json keeps the members in the order they were added. Plain json would sort them by
    // name and put "failures" before "healthy", so the order could not be tested with it.
    EXPECT_EQ(nlohmann::ordered_json(broken).dump(),
              R"({"healthy":false,"failures":[)"
              R"({"kind":"db.journal","summary":"The journal could not be read",)"
              R"("technical":"disk I/O error"},)"
              R"({"kind":"agents.install","summary":"Agents were not installed",)"
              R"("technical":"locked"}],"logPath":"/data/startup.log"})");
    EXPECT_EQ(nlohmann::ordered_json(BootHealth{}).dump(),
              R"({"healthy":true,"failures":[],"logPath":null})");
}

// The real environment, in a child per case: the log lands in the first
// usable folder, and the start writes the separator and the banner.
TEST(StartupLogInChild, PicksTheFolderFromTheProcessEnvironment) {
    TempDir tmp;
    write_file(tmp / "file", "not a folder");
    const std::string t = tmp.path().string();
    struct Case {
        std::map<std::string, std::string> env;
        std::string expected;  // the log path, "" for no log
    };
    // Each case that yields a log ends in a different folder, so no case finds the log of an
    // earlier one. In the last case every variable leads under a plain file; TMPDIR has to be
    // among them, or the search would fall back to /tmp and succeed.
    const std::vector<Case> cases = {
        {{{"APPDATA", t + "/appdata"}, {"XDG_DATA_HOME", t + "/xdg"}, {"HOME", t + "/home"}},
         t + "/appdata/" + kBundle + "/startup.log"},
        {{{"APPDATA", ""}, {"XDG_DATA_HOME", t + "/xdg"}, {"HOME", t + "/home"}},
         t + "/xdg/" + kBundle + "/startup.log"},
        {{{"HOME", t + "/home"}, {"TMPDIR", t + "/tmp"}},
         t + "/home/.local/share/" + kBundle + "/startup.log"},
        {{{"APPDATA", "relative"}, {"TMPDIR", t}}, t + "/" + kBundle + "/startup.log"},
        {{{"APPDATA", t + "/file"}, {"HOME", t + "/file"}, {"TMPDIR", t + "/file"}}, ""},
    };
    for (const Case& c : cases) {
        const fs::path answer = tmp / "answer";
        const auto outcome = run_in_child([&] {
            replace_environment(c.env);
            const auto path = init_startup_log("0.8.1");
            // The child's memory is gone when it ends, so the result comes back through a file,
            // with "" standing for no log.
            write_file(answer, path ? path->string() : "");
            return 0;
        });
        ASSERT_EQ(outcome.exit_code, 0) << outcome.stderr_text;
        EXPECT_EQ(read_file(answer), c.expected);
        if (!c.expected.empty()) {
            // Exactly two lines, because this was the first start in this folder.
            EXPECT_EQ(log_texts(c.expected), (std::vector<std::string>{"", banner()}));
            EXPECT_EQ(perms_of(fs::path(c.expected).parent_path()), fs::perms::owner_all);
        }
    }
}

TEST(StartupLogInChild, EachStartRotatesThenAppendsSeparatorAndBanner) {
    TempDir tmp;
    const fs::path folder = tmp / "appdata" / kBundle;
    fs::create_directories(folder);
    const std::string big(kRotateAboveBytes + 1, 'x');
    write_file(folder / "startup.log", big);
    write_file(folder / "startup.log.old", "older");
    // Only the first start finds a log above the limit. The second finds two short lines and
    // appends to them, so startup.log.old still holds the big log instead of what the first start
    // wrote.
    for (int start = 0; start < 2; ++start) {
        const auto outcome = run_in_child([&] {
            replace_environment({{"APPDATA", (tmp / "appdata").string()}});
            return init_startup_log("0.8.1") ? 0 : 1;
        });
        ASSERT_EQ(outcome.exit_code, 0) << outcome.stderr_text;
    }
    EXPECT_EQ(read_file(folder / "startup.log.old"), big);
    EXPECT_EQ(log_texts(folder / "startup.log"),
              (std::vector<std::string>{"", banner(), "", banner()}));
}

TEST(StartupLogInChild, BootCommandsReportTheLogAndTheFailures) {
    TempDir tmp;
    const fs::path log = tmp / kBundle / "startup.log";
    // All steps share one child, because the log path and the recorded failures live in the
    // process. The order matters: the healthy report must be taken before the first
    // record_failure, and the tail after the last.
    const auto outcome = run_in_child([&] {
        replace_environment({{"APPDATA", tmp.path().string()}});
        init_startup_log("0.8.1");
        write_file(tmp / "healthy.json", nlohmann::ordered_json(boot_health()).dump());
        record_failure("db.journal", "The database journal could not be set", "disk I/O error");
        record_failure("agents.install", "Agent tables were not installed", "database is locked");
        write_file(tmp / "broken.json", nlohmann::ordered_json(boot_health()).dump());
        write_file(tmp / "path.txt", boot_log_path().value_or("<null>"));
        write_file(tmp / "tail.json", nlohmann::json(boot_log_tail(2).value()).dump());
        return 0;
    });
    ASSERT_EQ(outcome.exit_code, 0) << outcome.stderr_text;
    // Quoted by the JSON library, so a character in the temp path that needs escaping is escaped
    // the same way on both sides.
    const std::string quoted_log = nlohmann::json(log.string()).dump();
    EXPECT_EQ(read_file(tmp / "healthy.json"),
              R"({"healthy":true,"failures":[],"logPath":)" + quoted_log + "}");
    EXPECT_EQ(read_file(tmp / "broken.json"),
              R"({"healthy":false,"failures":[)"
              R"({"kind":"db.journal","summary":"The database journal could not be set",)"
              R"("technical":"disk I/O error"},)"
              R"({"kind":"agents.install","summary":"Agent tables were not installed",)"
              R"("technical":"database is locked"}],"logPath":)" +
                  quoted_log + "}");
    EXPECT_EQ(read_file(tmp / "path.txt"), log.string());
    // A recorded failure also goes to the log, as "[kind] summary: technical".
    const std::vector<std::string> expected = {
        "", banner(), "[db.journal] The database journal could not be set: disk I/O error",
        "[agents.install] Agent tables were not installed: database is locked"};
    EXPECT_EQ(log_texts(log), expected);
    const auto tail = nlohmann::json::parse(read_file(tmp / "tail.json"));
    ASSERT_EQ(tail.size(), 2u);
    // boot_log_tail returns lines with their stamps, so only the ending is compared; the leading
    // space is the one between stamp and text.
    EXPECT_TRUE(tail[1].get<std::string>().ends_with(" " + expected[3]));
}

TEST(StartupLogInChild, WithoutAFolderThereIsNoLogAndNoHook) {
    TempDir tmp;
    write_file(tmp / "file", "not a folder");
    const auto outcome = run_in_child([&] {
        const std::string blocked = (tmp / "file").string();
        // All three are blocked, TMPDIR included, so that the default /tmp cannot provide a
        // folder.
        replace_environment({{"APPDATA", blocked}, {"HOME", blocked}, {"TMPDIR", blocked}});
        if (init_startup_log("0.8.1")) return 1;
        // Failures are kept for boot_health even when there is no log to write them to.
        record_failure("db.migration", "Migrations failed", "no such table");
        write_file(tmp / "answers.txt", nlohmann::ordered_json(boot_health()).dump() + "\n" +
                                            boot_log_path().value_or("<null>") + "\n" +
                                            boot_log_tail(std::nullopt).error() + "\n");
        // Ends the child with SIGABRT, so the answers have to be written before it. With no log
        // there is no stop record, but the message still reaches stderr.
        util::panic("no hook to write this down");
    });
    EXPECT_EQ(outcome.signal, SIGABRT);
    EXPECT_EQ(read_file(tmp / "answers.txt"),
              R"({"healthy":false,"failures":[{"kind":"db.migration","summary":)"
              R"("Migrations failed","technical":"no such table"}],"logPath":null})"
              "\n<null>\nno startup log on this machine\n");
    EXPECT_NE(outcome.stderr_text.find("no hook to write this down"), std::string::npos);
    EXPECT_FALSE(fs::exists(tmp / "file" / kBundle));
}

// A panic leaves the stop record as the last two lines of the log and then
// reaches the hook that was there before (the default one prints to stderr).
TEST(StartupLogInChild, PanicsLeaveTheStopRecord) {
    // Taken up front and handed to panic(), so the expected record can name the very same
    // location.
    const std::source_location here = std::source_location::current();
    struct Case {
        std::function<void()> panic;
        std::string record;
    };
    // Only a direct panic() knows its location; an exception that escapes a thread carries none.
    // The text of a std::exception is kept, while a thrown int has no text and gets the fixed
    // phrase. The thread name is the one in force when the panic happens, whether given at spawn
    // or set later from inside.
    const std::vector<Case> cases = {
        {[&] { util::spawn_named("worker", [&] { util::panic("boom", here); }).join(); },
         "PANIC in thread 'worker' at " + util::location_text(here) + ": boom"},
        {[] { std::thread([] { throw 42; }).join(); },
         "PANIC in thread 'unnamed' at an unknown location: "
         "(a panic payload that is not a string)"},
        {[] {
             std::thread([] {
                 util::set_current_thread_name("config");
                 throw std::runtime_error("it broke");
             }).join();
         },
         "PANIC in thread 'config' at an unknown location: it broke"},
    };
    for (const Case& c : cases) {
        TempDir tmp;
        const auto outcome = run_in_child([&]() -> int {
            replace_environment({{"APPDATA", tmp.path().string()}});
            // Turns an exception that escapes a thread into a panic. The two cases that throw
            // depend on it: without it the process would abort with no record in the log.
            util::install_terminate_handler();
            init_startup_log("0.8.1");
            // Does not return when all is well. If it did, the child would exit with 0 and the
            // SIGABRT check would fail.
            c.panic();
            return 0;
        });
        EXPECT_EQ(outcome.signal, SIGABRT) << outcome.stderr_text;
        const std::vector<std::string> expected = {"", banner(), c.record,
                                                   std::string(kStopRecordText)};
        EXPECT_EQ(log_texts(tmp / kBundle / "startup.log"), expected);
        // Shows that the earlier hook still ran after the log's own.
        EXPECT_NE(outcome.stderr_text.find("panicked at"), std::string::npos)
            << outcome.stderr_text;
    }
}

}  // namespace
}  // namespace kyv::boot
