// The IPC gateway's connections, end to end in process: the input is the
// bytes a client sends on one connection (requests one after another, and
// after an upgrade WebSocket frames), cut into at most kMostReads reads by
// its first byte (fuzz::reads_of; each read costs the session a turn, far
// more than parsing a byte), served by the real server core's HTTP session and, after
// an upgrade, its WebSocket session (HttpServer::serve_in_memory), with the
// gateway's own handlers over the application's front end (app::app_config).
// The markers "@T" and "@P" stand for the gateway's token and port. Commands go through the
// application's loop to a handler that runs each row's probe (its argument
// readers, short of the body), so no command acts on the machine.
//
// What the gateway wrote must be whole answers, one after another, and
// nothing after one that closes the connection; without the token no command
// is called and no WebSocket opened; the connection is let go within the
// deadline. Each input is sent twice, whole in one read and cut: the calls
// that reach the application (each command with its arguments) are the same
// both times, and so are the answers and the frames written, but for what
// the peer's end may cut short.
//
// Its mutations (LLVMFuzzerCustomMutator) cut the input into reads anew, or
// change the body of one request (its JSON as command_args does, or its
// bytes) and restate its length, so that a body that grew still arrives
// whole, and in pieces where the reads end.
//
// Inputs of up to 200000 bytes: a head of up to 64 KiB, an events message
// of up to 64 KiB.
// libFuzzer: -max_len=200000
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "app/app_config.hpp"
#include "app/command_table.hpp"
#include "app/dispatch.hpp"
#include "fuzz_input.hpp"
#include "fuzz_mutate.hpp"
#include "fuzz_session.hpp"
#include "net/http_server.hpp"
#include "shell/app.hpp"
#include "shell/call.hpp"
#include "shell/gateway.hpp"

namespace {

using namespace kyv;

constexpr std::size_t kMostReads = 1024;

// The calls that reached the application's command handler, one line each:
// the command, its arguments as JSON (or bytes) and the keys given twice.
std::mutex g_calls_mutex;
std::string g_calls;

void note_call(const shell::Call& call) {
    const shell::Payload& args = call.args;
    std::string line = fuzz::shown(call.command) + " ";
    line += args.json() != nullptr
                ? fuzz::shown(
                      args.json()->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
                : fuzz::shown(std::string(args.bytes()->begin(), args.bytes()->end()));
    for (const json::Duplicate& duplicate : args.duplicates())
        line += " twice " + fuzz::shown(duplicate.member) + "." + fuzz::shown(duplicate.key);
    std::lock_guard lock(g_calls_mutex);
    g_calls += line + "\n";
}

std::string calls_taken() {
    std::lock_guard lock(g_calls_mutex);
    return std::exchange(g_calls, {});
}

// The application with its loop on a thread of its own and the gateway over
// it, made before the first input and stopped when the process exits
// (before any of the library's own statics go).
struct GatewayUnderTest {
    shell::App app;
    shell::Gateway gateway;
    std::thread loop;

    static GatewayUnderTest* make() {
        auto built = shell::Builder()
                         .invoke_handler([](shell::Call call) {
                             note_call(call);
                             const command::CommandRow* row = app::find_command(call.command);
                             if (row == nullptr) return false;
                             app::run_command(*row, std::move(call), row->probe);
                             return true;
                         })
                         .build(app::app_config());
        if (!built) std::abort();
        auto gateway = shell::Gateway::start(built->handle(), fuzz::private_folder());
        if (!gateway) std::abort();
        static GatewayUnderTest made{std::move(*built), std::move(*gateway), {}};
        made.loop = std::thread([] { (void)made.app.run(); });
        std::atexit([] {
            made.gateway.stop();
            made.app.handle().exit(0);
            made.loop.join();
        });
        return &made;
    }
};

GatewayUnderTest& gateway_under_test() {
    static GatewayUnderTest* const made = GatewayUnderTest::make();
    return *made;
}

// What one connection that sends `reads` came to, as text, after the checks
// above: the calls it made, and what the gateway wrote.
struct Served {
    std::string calls;
    std::string written;
};

Served gateway_served(GatewayUnderTest& under_test, std::vector<std::string> reads,
                      bool shows_token, bool head_request_seen) {
    const auto written =
        under_test.gateway.server().serve_in_memory(std::move(reads), fuzz::kLetGoDeadline);
    if (!written) std::abort();  // the connection was never let go
    // Each call is answered before the connection is let go: it came first.
    Served served{calls_taken(), {}};
    const auto answers = fuzz::read_written(*written, head_request_seen);
    for (std::size_t i = 0; i + 1 < answers.answers.size(); ++i)
        if (answers.answers[i].close) std::abort();
    if (!shows_token) {
        if (!served.calls.empty()) std::abort();
        if (!answers.answers.empty() && answers.answers.back().status == 101) std::abort();
    }
    served.written =
        fuzz::written_shown(answers, [](const std::string& payload) { return payload; });
    return served;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)gateway_under_test();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    GatewayUnderTest& under_test = gateway_under_test();
    std::string sent(fuzz::text_of(data, size));
    const bool shows_token = sent.find("@T") != std::string::npos;
    const shell::GatewayInfo& info = under_test.gateway.info();
    for (const auto& [marker, value] : {std::pair<std::string_view, std::string>{"@T", info.token},
                                        {"@P", std::to_string(info.port)}}) {
        for (auto at = sent.find(marker); at != std::string::npos;
             at = sent.find(marker, at + value.size()))
            sent.replace(at, marker.size(), value);
    }
    const bool head_request_seen = sent.find("HEAD") != std::string::npos;
    auto [whole, cut] = fuzz::whole_and_cut(sent, kMostReads);
    const Served read_whole =
        gateway_served(under_test, std::move(whole), shows_token, head_request_seen);
    const Served read_cut =
        gateway_served(under_test, std::move(cut), shows_token, head_request_seen);
    fuzz::require_same(read_whole.calls, read_cut.calls);
    fuzz::require_same_but_end(read_whole.written, read_cut.written);
    return 0;
}

// Half the time libFuzzer's own mutation; else a new cut (the first byte),
// or one request's body changed, as JSON or as bytes, its length restated.
extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size,
                                               std::size_t max_size, unsigned seed) {
    fuzz::Random random(seed);
    const auto choice = fuzz::below(random, 6);
    if (choice < 3 || size < 2) return LLVMFuzzerMutate(data, size, max_size);
    if (choice == 3) {
        data[0] = static_cast<std::uint8_t>(1 + fuzz::below(random, 255));
        return size;
    }
    const std::string_view sent = fuzz::text_of(data, size);
    const auto bodies = fuzz::sent_bodies(sent.substr(1));
    if (bodies.empty()) return LLVMFuzzerMutate(data, size, max_size);
    const fuzz::SentBody& body = bodies[fuzz::below(random, bodies.size())];
    const std::string_view was = sent.substr(1 + body.body_at, body.body_size);
    const auto now = choice == 4 ? fuzz::mutate_json(was, {}, random)
                                 : fuzz::mutated_bytes(was, was.size() * 2 + 64);
    if (!now) return LLVMFuzzerMutate(data, size, max_size);
    return fuzz::put_mutated(
        std::string(sent.substr(0, 1)) + fuzz::with_body(sent.substr(1), body, *now), data, size,
        max_size);
}
