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
// within the deadline, and then no connection holds the device slot. Each
// input is sent twice, whole in one read and cut, each time against the
// rows as seeded: the answers and the frames written are the same both times
// (fresh tokens, ids and times aside), but for what the peer's end may cut
// short.
//
// Markers stand for what a phone could not send without knowing it: "@W",
// "@N", "@A" and "@B" for the offers' secrets and the devices' tokens
// (phone_db.hpp), "@U" for the upgrade request the phone page sends, and "@F"
// with four bytes for a masked frame of any length, its payload the bytes up
// to the next marker (fuzz::with_frames), so that small inputs reach every
// length form of a message. Its mutations (LLVMFuzzerCustomMutator) put the
// markers in.
//
// Inputs of up to 1200000 bytes: a first message of up to 64 KiB and later
// ones of up to 1 MiB, each with its frame heads. A message of 1 MiB, read
// twice, takes about half a second of processor time, and many times that
// on a machine whose cores are all busy.
// libFuzzer: -max_len=1200000 -timeout=30
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

#include "fuzz_input.hpp"
#include "fuzz_mutate.hpp"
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

// Whether `sent` shows a secret, as sent or in a frame's unmasked payload.
bool shows_a_secret(std::string_view sent) {
    const auto head_end = sent.find("\r\n\r\n");
    const std::string payloads = head_end == std::string_view::npos
                                     ? std::string()
                                     : fuzz::client_payloads(sent.substr(head_end + 4));
    for (const std::string_view secret : {fuzz::kWebSecret, fuzz::kAppSecret, fuzz::kTokenA})
        if (sent.find(secret) != std::string_view::npos ||
            payloads.find(secret) != std::string::npos)
            return true;
    return false;
}

// `payload` with what differs from one connection to the next hidden: runs
// of eight or more hex digits and dashes (tokens, ids) and of digits (times).
std::string steady_payload(const std::string& payload) {
    std::string out;
    for (std::size_t i = 0; i < payload.size();) {
        std::size_t end = i;
        while (end < payload.size() &&
               (std::isxdigit(static_cast<unsigned char>(payload[end])) || payload[end] == '-'))
            ++end;
        if (end - i >= 8) {
            out += "<hex>";
            i = end;
        } else if (std::isdigit(static_cast<unsigned char>(payload[i]))) {
            while (i < payload.size() && std::isdigit(static_cast<unsigned char>(payload[i]))) ++i;
            out += "<n>";
        } else {
            out += payload[i++];
        }
    }
    return out;
}

// One connection that sends `reads`, against the rows as seeded: what the
// server wrote, as text, after the checks above.
std::string phone_served(std::vector<std::string> reads, bool shows_secret) {
    ServerUnderTest& under_test = server_under_test();
    under_test.phone.reset();
    const auto written =
        under_test.server->http_server().serve_in_memory(std::move(reads), fuzz::kLetGoDeadline);
    if (!written) std::abort();  // the connection was never let go
    if (under_test.server->is_connected()) std::abort();
    const auto answers = fuzz::read_written(*written, false);
    if (answers.answers.empty() || answers.answers.back().status != 101)
        return fuzz::written_shown(answers, steady_payload);
    for (const auto& frame : fuzz::server_frames(answers.after_upgrade)) {
        if (frame.opcode != 1) continue;
        const bool admitted = frame.payload.find("\"PAIRED\"") != std::string::npos ||
                              frame.payload.find("\"AUTHED\"") != std::string::npos ||
                              frame.payload.find("\"t\":\"Paired\"") != std::string::npos ||
                              frame.payload.find("\"t\":\"Authed\"") != std::string::npos;
        if (admitted && !shows_secret) std::abort();
        break;  // only the first reply speaks of admission
    }
    return fuzz::written_shown(answers, steady_payload);
}

// The upgrade request the phone page sends.
constexpr std::string_view kUpgrade =
    "GET / HTTP/1.1\r\nHost: 192.168.1.20:44211\r\nUpgrade: websocket\r\n"
    "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Sec-WebSocket-Version: 13\r\n\r\n";

// The frames the markers make add up to at most this many bytes: a message
// over the later ones' limit, and one more.
constexpr std::size_t kMostFrameBytes = 2 * 1024 * 1024;

// What the phone sends: `input` with its markers replaced, its first byte
// (the cut) as it is.
std::string phone_sent(std::string_view input) {
    if (input.empty()) return {};
    std::string rest = fuzz::PhoneDatabase::with_secrets(input.substr(1));
    for (auto at = rest.find("@U"); at != std::string::npos;
         at = rest.find("@U", at + kUpgrade.size()))
        rest.replace(at, 2, kUpgrade);
    return std::string(input.substr(0, 1)) + fuzz::with_frames(rest, kMostFrameBytes);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)server_under_test();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string sent = phone_sent(fuzz::text_of(data, size));
    auto [whole, cut] = fuzz::whole_and_cut(sent);
    const bool shows = shows_a_secret(sent);
    fuzz::require_same_but_end(phone_served(std::move(whole), shows),
                               phone_served(std::move(cut), shows));
    return 0;
}

// Half the time libFuzzer's own mutation; else the upgrade request's marker
// put first, or a frame marker put after it: mostly a whole text message
// right after it.
extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size,
                                               std::size_t max_size, unsigned seed) {
    fuzz::Random random(seed);
    const auto choice = fuzz::below(random, 4);
    if (choice < 2 || size == 0) return LLVMFuzzerMutate(data, size, max_size);
    std::string input(fuzz::text_of(data, size));
    if (choice == 2 && !input.substr(1).starts_with("@U")) {
        input.insert(1, "@U");
    } else {
        // Mostly a whole text message, masked, its length in its shortest
        // form (fuzz::with_frames), of any length class; else any frame.
        const bool whole_text = fuzz::below(random, 4) != 0;
        std::string marker = "@F";
        marker += static_cast<char>(whole_text ? 0 : random());
        marker += static_cast<char>(whole_text ? random() & 3 : random());
        marker += static_cast<char>(random());
        marker += static_cast<char>(random());
        // Half the time first after the upgrade request, else anywhere after it.
        const auto upgrade = input.find("@U");
        const std::size_t from = upgrade == std::string::npos ? 1 : upgrade + 2;
        const std::size_t at =
            fuzz::below(random, 2) == 0
                ? from
                : from + fuzz::below(random, input.size() - std::min(from, input.size()) + 1);
        input.insert(std::min(at, input.size()), marker);
    }
    return fuzz::put_mutated(input, data, size, max_size);
}
