// The IPC gateway's connections, end to end in process: the input is the
// bytes a client sends on one connection (requests one after another, and
// after an upgrade WebSocket frames), cut into reads by its first byte
// (fuzz::reads_of), served by the real server core's HTTP session and, after
// an upgrade, its WebSocket session (HttpServer::serve_in_memory), with the
// gateway's own handlers over the application's front end (lib::app_config).
// The markers "@T" and "@P" stand for the gateway's token and port. Commands go through the
// application's loop to a handler that runs each row's probe (its argument
// readers, short of the body), so no command acts on the machine.
//
// What the gateway wrote must be whole answers, one after another, and
// nothing after one that closes the connection; without the token no command
// is called and no WebSocket opened; the connection is let go within the
// deadline.
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "fuzz_input.hpp"
#include "fuzz_session.hpp"
#include "lib/app_config.hpp"
#include "lib/command_table.hpp"
#include "lib/dispatch.hpp"
#include "net/http_server.hpp"
#include "shell/app.hpp"
#include "shell/gateway.hpp"

namespace {

using namespace kyv;

std::atomic<int> g_calls{0};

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
                             const ipc::CommandRow* row = lib::find_command(call.command);
                             if (row == nullptr) return false;
                             ++g_calls;
                             lib::run_command(*row, std::move(call), row->probe);
                             return true;
                         })
                         .build(lib::app_config());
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

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)gateway_under_test();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace std::chrono_literals;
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
    const int calls_before = g_calls.load();
    const auto written = under_test.gateway.server().serve_in_memory(fuzz::reads_of(sent), 5s);
    if (!written) std::abort();  // the connection was never let go
    const auto answers = fuzz::read_written(*written, sent.find("HEAD") != std::string::npos);
    for (std::size_t i = 0; i + 1 < answers.answers.size(); ++i)
        if (answers.answers[i].close) std::abort();
    if (!shows_token) {
        if (g_calls.load() != calls_before) std::abort();
        if (!answers.answers.empty() && answers.answers.back().status == 101) std::abort();
    }
    return 0;
}
