// The phone's command server connections, end to end in process: the input
// is the bytes a phone sends on one connection (the upgrade request, then
// masked WebSocket frames), cut into reads by its first byte
// (fuzz::reads_of), served by the real server core's HTTP and WebSocket
// sessions (HttpServer::serve_in_memory, as after the TLS handshake) with
// the command server's own handlers and connection threads
// (remote::server::start), the native app's request gate and a bridge that
// answers at once, against the phone path's database (phone_db.hpp: its
// secrets and tokens are fixed, so an input can carry them).
//
// The server's frames must be whole and unmasked; a connection is admitted
// (a Paired or Authed reply) only by a first frame that shows an open
// offer's secret or a paired device's right token; the connection is let go
// within the deadline, and then no connection holds the device slot.
#include <cstdlib>
#include <string>

#include "fuzz_input.hpp"
#include "fuzz_session.hpp"
#include "mobile/native_app.hpp"
#include "net/http_server.hpp"
#include "phone_db.hpp"
#include "remote/ca.hpp"
#include "remote/server.hpp"
#include "shell/app.hpp"

namespace {

using namespace kyv;

// The database, the application whose listeners hear the web client's
// frames, and the server, made before the first input; the server stops
// when the process exits (before any of the library's own statics go).
struct ServerUnderTest {
    fuzz::PhoneDatabase phone;
    std::optional<shell::App> app;
    std::optional<remote::server::ServerHandle> server;

    static ServerUnderTest* make() {
        static ServerUnderTest made;
        auto app = shell::Builder().build({});
        auto identity = remote::ca::load_or_create(fuzz::private_folder(), {"127.0.0.1"});
        if (!app || !identity) std::abort();
        made.app.emplace(std::move(*app));
        auto server = remote::server::start(
            *identity, made.phone.db(), {"127.0.0.1", 0}, {}, made.app->handle(),
            std::make_shared<fuzz::ReadyBridge>(), mobile::native_app());
        if (!server) std::abort();
        made.server.emplace(std::move(*server));
        std::atexit([] {
            made.server.reset();
            made.app.reset();
        });
        return &made;
    }
};

ServerUnderTest& server_under_test() {
    static ServerUnderTest* const made = ServerUnderTest::make();
    return *made;
}

bool shows_a_secret(std::string_view sent) {
    for (const std::string_view secret : {fuzz::kWebSecret, fuzz::kAppSecret, fuzz::kTokenA})
        if (sent.find(secret) != std::string_view::npos) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)server_under_test();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace std::chrono_literals;
    ServerUnderTest& under_test = server_under_test();
    under_test.phone.reset();
    const std::string_view sent = fuzz::text_of(data, size);
    const auto written = under_test.server->http_server().serve_in_memory(fuzz::reads_of(sent), 5s);
    if (!written) std::abort();  // the connection was never let go
    if (under_test.server->is_connected()) std::abort();
    const auto answers = fuzz::read_written(*written, false);
    if (answers.answers.empty() || answers.answers.back().status != 101) return 0;
    const auto frames = fuzz::server_frames(answers.after_upgrade);
    for (const auto& frame : frames) {
        if (frame.opcode != 1) continue;
        const bool admitted = frame.payload.find("\"PAIRED\"") != std::string::npos ||
                              frame.payload.find("\"AUTHED\"") != std::string::npos ||
                              frame.payload.find("\"t\":\"Paired\"") != std::string::npos ||
                              frame.payload.find("\"t\":\"Authed\"") != std::string::npos;
        if (admitted && !shows_a_secret(sent)) std::abort();
        break;  // only the first reply speaks of admission
    }
    return 0;
}
