// The dispatcher and the wrapper: misses, threads, the reply of each kind of
// body, work left for after the reply, managed state, and a body that throws.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "app/command_table.hpp"
#include "app/run.hpp"
#include "command/after_reply.hpp"
#include "command/managed_state.hpp"
#include "fixtures/command_harness.hpp"
#include "office/catalogue.hpp"
#include "util/panic.hpp"

namespace kyv::app {
using namespace kyv::command;
namespace {

using kyv::testing::CommandHarness;
using kyv::testing::show;
using nlohmann::json;
using namespace std::chrono_literals;

TEST(Dispatch, IsTheApplicationsCommandHandler) {
    using Handler = bool (*)(shell::Call);
    const RunParts parts = default_parts();
    // std::function::target gives a pointer only when the stored callable has exactly this type. A
    // lambda that forwards to dispatch_command would give null here, even though it behaved the
    // same.
    const Handler* handler = parts.dispatch.target<Handler>();
    ASSERT_NE(handler, nullptr);
    EXPECT_EQ(*handler, &dispatch_command);
}

TEST(Dispatch, UnknownNamesAreLeftToTheShell) {
    CommandHarness harness;
    // Near misses and the empty name must all come back as a rejection with the name quoted
    // unchanged, trailing space included.
    for (const char* name : {"kyv_sa", "Kyv_say", "kyv_say ", "office_themes_", ""}) {
        EXPECT_EQ(show(harness.call(name)), fmt::format("rejected Command {} not found", name));
    }
}

TEST(Dispatch, SynchronousCommandHasRepliedWhenDispatchReturns) {
    CommandHarness harness;
    // A default-constructed id stands for no thread, so if the reply never ran, the comparison
    // with this thread's id below would fail too.
    std::thread::id answered_on;
    shell::Answer answer;
    shell::Call call{"office_themes", shell::Payload(json::object()), harness.handle(), "main",
                     shell::Reply("office_themes", [&](shell::Answer a) {
                         answered_on = std::this_thread::get_id();
                         answer = std::move(a);
                     })};
    EXPECT_TRUE(dispatch_command(std::move(call)));
    // No wait comes before this line: the answer must already have been given, on the calling
    // thread, by the time dispatch returns.
    EXPECT_EQ(answered_on, std::this_thread::get_id());
    EXPECT_EQ(show(answer), "resolved " + office::office_themes().dump());
}

TEST(Dispatch, AsynchronousCommandReadsItsArgumentsAfterDispatchReturned) {
    CommandHarness harness;
    // The state is there, so the missing argument is what rejects the call
    // (before the body could touch the path).
    harness.handle().manage(DbPath{"never-opened.db"});
    std::promise<void> returned;
    // The reply waits on this future, which becomes ready only after dispatch_command has returned
    // to the test.
    std::shared_future<void> dispatch_done = returned.get_future().share();
    struct Seen {
        shell::Answer answer;
        bool after_return;
        std::thread::id thread;
    };
    std::promise<Seen> seen;
    // The payload has `model` but not `text`, so the arguments are refused while being read and
    // the body never starts.
    shell::Call call{"kyv_say", shell::Payload(json{{"model", "m"}}), harness.handle(), "main",
                     shell::Reply("kyv_say", [&](shell::Answer a) {
                         // Were the task run inside dispatch, this wait would time out.
                         const bool after =
                             dispatch_done.wait_for(30s) == std::future_status::ready;
                         // The wait's outcome is stored rather than asserted here, since this runs
                         // on another thread; the test checks it once the value has arrived.
                         seen.set_value({std::move(a), after, std::this_thread::get_id()});
                     })};
    auto result = seen.get_future();
    EXPECT_TRUE(dispatch_command(std::move(call)));
    // This releases the reply waiting on the other thread. Set before the dispatch call, it would
    // make after_return true even for a command run inside dispatch.
    returned.set_value();
    // The reply holds references to the promises on this stack frame, so the test must not leave
    // before the answer has come.
    Seen got = testing::wait_for_value(result, "the answer to kyv_say");
    EXPECT_TRUE(got.after_return);
    EXPECT_NE(got.thread, std::this_thread::get_id());
    EXPECT_EQ(show(got.answer),
              "rejected invalid args `text` for command `kyv_say`: command kyv_say missing "
              "required key text");
}

// Bodies of every return shape, bound to rows outside the table.
struct Point {
    double x = 0;
    double y = 0;
};
// The type_identity argument carries no data. It selects the overload for Point, since C++ cannot
// overload on the return type alone.
Result<Point> parse_arg(std::type_identity<Point>, const json& value) {
    // The order matters: contains runs before operator[], because indexing a const json object
    // with a missing key is undefined behaviour.
    if (!value.is_object() || !value.contains("x") || !value.contains("y") ||
        !value["x"].is_number() || !value["y"].is_number()) {
        return fail("expected a point {x, y}");
    }
    // Integers pass is_number as well and become doubles here, which is why an x of 1 is written
    // back as 1.0.
    return Point{value["x"].get<double>(), value["y"].get<double>()};
}
const command::ArgShape& arg_shape(std::type_identity<Point>) {
    // The function returns a reference, so the shape is static and outlives the call.
    static const command::ArgShape shape{.name = "Point", .members = {{"x", "f64"}, {"y", "f64"}}};
    return shape;
}
void to_json(nlohmann::ordered_json& out, const Point& p) {
    // y is put first on purpose: ordered_json keeps insertion order, while plain json would sort x
    // before y. The expected replies below thus show whether the order survives.
    out = nlohmann::ordered_json{{"y", p.y}, {"x", p.x}};
}

void nothing() {}
Result<void> refuse() {
    return fail("the body's own text, as it is");
}
Result<void> succeed() {
    return {};
}
std::optional<std::string> absent() {
    return std::nullopt;
}
bool yes() {
    return true;
}
Result<Point> mirror(Point p, std::optional<std::uint32_t> scale) {
    // A scale left out counts as 1. With the point (1, 2) and scale 3 the result is (3, 6),
    // written as {"y":6.0,"x":3.0}.
    const double s = scale.value_or(1);
    return Point{p.x * s, p.y * s};
}
std::string not_utf8() {
    // Three valid bytes, 'o', 'k' and a space, come before 0xFF, so the reported index is 3.
    return "ok \xff";
}
int throws_error() {
    throw std::runtime_error("boom");
}
int throws_number() {
    // An int has no what(), so the wrapper needs a path for exceptions that do not derive from
    // std::exception.
    throw 42;
}

constexpr CommandRow kNothing = row("test_nothing", CommandKind::Sync, {}, {}, bind<nothing>);
constexpr CommandRow kRefuse = row("test_refuse", CommandKind::Sync, {}, {}, bind<refuse>);
constexpr CommandRow kSucceed = row("test_succeed", CommandKind::Sync, {}, {}, bind<succeed>);
constexpr CommandRow kAbsent = row("test_absent", CommandKind::Sync, {}, {}, bind<absent>);
constexpr CommandRow kYes = row("test_yes", CommandKind::Sync, {}, {}, bind<yes>);
// The argument list follows the parameter order of mirror: the point first, then the optional
// scale.
constexpr CommandRow kMirror = row("test_mirror", CommandKind::Sync, {},
                                   {record("point", "Point"), u32_opt("scale")}, bind<mirror>);
constexpr CommandRow kNotText = row("test_not_text", CommandKind::Sync, {}, {}, bind<not_utf8>);
constexpr CommandRow kThrows = row("test_throws", CommandKind::Sync, {}, {}, bind<throws_error>);
constexpr CommandRow kThrowsNumber =
    row("test_throws_number", CommandKind::Sync, {}, {}, bind<throws_number>);

TEST(Wrapper, ReplyFollowsWhatTheBodyReturns) {
    struct Case {
        // A reference is enough because the rows are namespace-scope constants that outlive the
        // vector of cases.
        const CommandRow& row;
        json args;
        std::string answer;
    };
    const std::vector<Case> cases{
        {kNothing, json::object(), "resolved null"},
        {kSucceed, json::object(), "resolved null"},
        {kRefuse, json::object(), "rejected the body's own text, as it is"},
        {kAbsent, json::object(), "resolved null"},
        {kYes, json::object(), "resolved true"},
        {kMirror, {{"point", {{"x", 1}, {"y", 2.5}}}}, R"(resolved {"y":2.5,"x":1.0})"},
        {kMirror, {{"point", {{"x", 1}, {"y", 2}}}, {"scale", 3}}, R"(resolved {"y":6.0,"x":3.0})"},
        {kMirror,
         {{"point", {{"x", 1}}}},
         "rejected invalid args `point` for command `test_mirror`: expected a point {x, y}"},
        {kMirror,
         {{"point", {{"x", 1}, {"y", 2}}}, {"scale", -3}},
         "rejected invalid args `scale` for command `test_mirror`: invalid value: integer `-3`, "
         "expected u32"},
        {kNotText, json::object(), "rejected invalid UTF-8 byte at index 3: 0xFF"},
    };
    CommandHarness harness;
    for (const Case& c : cases) {
        auto answers = harness.run(c.row, c.args, c.row.run);
        // run hands back the answers it collected, so a size of one rules out both a missing reply
        // and a second one. ASSERT also guards the index on the next line.
        ASSERT_EQ(answers.size(), 1u) << c.row.name;
        EXPECT_EQ(show(answers[0]), c.answer) << c.row.name;
    }
}

// Records every panic report while it lives.
class PanicRecorder {
  public:
    // The old hook is read in the initializer list, before the body replaces it; the other way
    // round, the destructor would put this recorder's own hook back.
    PanicRecorder() : previous_(util::current_panic_hook()) {
        // The hook keeps a pointer to this object, so the recorder must stay where it is until its
        // destructor has taken the hook out.
        util::set_panic_hook([this](const util::PanicInfo& info) { seen.push_back(info); });
    }
    ~PanicRecorder() { util::set_panic_hook(previous_); }
    std::vector<util::PanicInfo> seen;

  private:
    util::PanicHook previous_;
};

TEST(Wrapper, ThrowingBodyWritesThePanicRecordAndRejectsOnce) {
    CommandHarness harness;
    PanicRecorder panics;
    auto answers = harness.run(kThrows, json::object(), kThrows.run);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(show(answers[0]),
              "rejected command `test_throws` stopped on an internal error: boom");
    // The same harness and recorder serve a second throw, this time of a number, whose reply and
    // report use a fixed text in place of a message.
    answers = harness.run(kThrowsNumber, json::object(), kThrowsNumber.run);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(show(answers[0]),
              "rejected command `test_throws_number` stopped on an internal error: (a panic "
              "payload that is not a string)");
    // One report for each throwing call: the rejection sent to the caller does not replace the
    // panic record.
    ASSERT_EQ(panics.seen.size(), 2u);
    EXPECT_EQ(panics.seen[0].message, "boom");
    // The process goes on: the next call is served as usual.
    EXPECT_EQ(show(harness.run(kYes, json::object(), kYes.run).at(0)), "resolved true");
}

// What the body below and the work it leaves for after its reply did, in order.
std::vector<std::string>& after_reply_log() {
    // A function-local static lets the captureless lambdas below and the reply write to the same
    // log.
    static std::vector<std::string> log;
    return log;
}
std::string leaves_work() {
    // The three pieces are registered before the body logs itself. Work run at once would
    // therefore appear ahead of "the body" in the log.
    command::after_reply([] { after_reply_log().push_back("the work left first"); });
    // The throwing piece sits between two others, so the last entry in the log proves that a
    // failure does not stop the work after it.
    command::after_reply([]() { throw std::runtime_error("work that throws"); });
    command::after_reply([] { after_reply_log().push_back("the work left last"); });
    after_reply_log().push_back("the body");
    return "done";
}
constexpr CommandRow kLeavesWork =
    row("test_leaves_work", CommandKind::Sync, {}, {}, bind<leaves_work>);

// The work runs once the call is answered (a restart stops the gateway its
// answer goes out on), in the order it was left; what throws is reported.
TEST(Wrapper, WorkLeftForAfterTheReplyRunsOnceTheCallIsAnswered) {
    CommandHarness harness;
    PanicRecorder panics;
    shell::Call call{std::string(kLeavesWork.name), json::object(), harness.handle(), "main",
                     shell::Reply(std::string(kLeavesWork.name), [](shell::Answer answer) {
                         // The reply logs itself too, which fixes its place between the body and
                         // the work left behind.
                         after_reply_log().push_back("answered " + show(answer));
                     })};
    run_command(kLeavesWork, std::move(call), kLeavesWork.run);
    // No wait is needed: the body, the reply and the work left behind have all run when
    // run_command returns.
    EXPECT_EQ(after_reply_log(),
              (std::vector<std::string>{"the body", "answered resolved \"done\"",
                                        "the work left first", "the work left last"}));
    ASSERT_EQ(panics.seen.size(), 1u);
    EXPECT_EQ(panics.seen[0].message, "work that throws");
}

// State parameters come first and arguments after them, matching the two lists of the row below.
std::string describe_state(shell::AppHandle app, const DbPath& db, std::string name) {
    return fmt::format("{} {} {}", app.config().product_name, db.path.string(), name);
}
constexpr CommandRow kState =
    row("test_state", CommandKind::Sync, {state_kind_of<shell::AppHandle>, state_kind_of<DbPath>},
        {text("name")}, bind<describe_state>);

TEST(Wrapper, StateIsTakenByTypeBeforeTheArguments) {
    CommandHarness harness;
    // Unregistered state is reported before any argument is read.
    auto answers = harness.run(kState, json::object(), kState.run);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(show(answers[0]), "rejected " + shell::state_not_registered_text("db", "test_state"));
    // Probing reads the arguments only: no state, no body.
    EXPECT_EQ(show(harness.run(kState, json{{"name", "n"}}, kState.probe).at(0)),
              R"(resolved ["n"])");

    // With the state registered, the same empty arguments now fail on `name` instead, and
    // supplying it lets the body run.
    ASSERT_TRUE(harness.handle().manage(DbPath{"/data/kyv.db"}));
    EXPECT_EQ(show(harness.run(kState, json::object(), kState.run).at(0)),
              "rejected invalid args `name` for command `test_state`: command test_state missing "
              "required key name");
    EXPECT_EQ(show(harness.run(kState, json{{"name", "n"}}, kState.run).at(0)),
              R"(resolved "Kyv /data/kyv.db n")");
}

}  // namespace
}  // namespace kyv::app
