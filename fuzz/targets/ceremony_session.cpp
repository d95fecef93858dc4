// The pairing ceremony server's connections, end to end in process: the
// input is the bytes a phone sends on one connection, cut into reads by its
// first byte, served by the real server core's exchange session
// (HttpServer::serve_in_memory, as after the TLS handshake) with the
// ceremony's own handler (remote::ceremony::start). The session reads at most
// kReadChunk bytes at a time and shows the handler all it received after
// each read: what it writes must be exactly the reply reply_to gives for the
// bytes received at the first read after which it gives one, or nothing when
// the bytes end first. Each input is sent twice, whole in one read and cut.
//
// Inputs of up to 16384 bytes: a head past the 8 KiB limit.
// libFuzzer: -max_len=16384
#include <cstdlib>
#include <optional>
#include <string>

#include "fuzz_input.hpp"
#include "fuzz_session.hpp"
#include "net/http_server.hpp"
#include "remote/ca.hpp"
#include "remote/ceremony.hpp"

namespace {

using namespace kyv;
namespace ceremony = remote::ceremony;

const ceremony::CeremonyPages& pages() {
    static const ceremony::CeremonyPages kPages{"<?xml version=\"1.0\"?><plist/>\n",
                                                "<!doctype html><title>Pair</title>"};
    return kPages;
}

// The ceremony server, made before the first input, stopped when the
// process exits (before any of the library's own statics go).
ceremony::CeremonyHandle& ceremony_under_test() {
    static ceremony::CeremonyHandle* const made = [] {
        auto identity = remote::ca::load_or_create(fuzz::private_folder(), {"127.0.0.1"});
        if (!identity) std::abort();
        auto handle = ceremony::start(*identity, pages(), "127.0.0.1");
        if (!handle) std::abort();
        static ceremony::CeremonyHandle kept(std::move(*handle));
        std::atexit([] { kept.stop(); });
        return &kept;
    }();
    return *made;
}

// What the server must write for `reads`: the reply to the bytes received
// after the first read that draws one, a read taking at most kReadChunk bytes
// and never bytes of two of the peer's reads.
std::string expected_reply(const std::vector<std::string>& reads) {
    std::string received;
    for (const std::string& piece : reads) {
        for (std::size_t at = 0; at < piece.size();) {
            const std::size_t n = std::min(ceremony::kReadChunk, piece.size() - at);
            received.append(piece, at, n);
            at += n;
            if (auto reply = ceremony::reply_to(received, pages())) return *reply;
        }
    }
    return {};
}

void serve_and_check(std::vector<std::string> reads) {
    const std::string expected = expected_reply(reads);
    const auto written =
        ceremony_under_test().http_server().serve_in_memory(std::move(reads), fuzz::kLetGoDeadline);
    if (!written) std::abort();  // the connection was never let go
    if (*written != expected) fuzz::require_same(expected, *written);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)ceremony_under_test();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto [whole, cut] = fuzz::whole_and_cut(fuzz::text_of(data, size));
    serve_and_check(std::move(whole));
    serve_and_check(std::move(cut));
    return 0;
}
