// The WebSocket client as `kyv events` runs it (shell::follow_events): it
// connects to a peer on 127.0.0.1 standing for the gateway, upgrades, and
// reads messages until the connection ends. The input is the peer's answer
// to the upgrade request and the frames after it ("@K" stands for the
// Sec-WebSocket-Accept value the request's key calls for), cut into reads by
// its first byte that the client meets one by one (fuzz::LoopbackPeer). The
// answer is read twice, whole and cut: the events handed on and the outcome
// are the same both times.
//
// Inputs of up to 200000 bytes: messages of every length form, past 64 KiB.
// libFuzzer: -max_len=200000
#include <openssl/sha.h>

#include <cstdlib>
#include <string>

#include "fuzz_input.hpp"
#include "fuzz_loopback.hpp"
#include "shell/gateway.hpp"
#include "shell/gateway_client.hpp"
#include "util/crypto.hpp"

namespace {

using namespace kyv;

fuzz::LoopbackPeer& peer() {
    static fuzz::LoopbackPeer kPeer;
    return kPeer;
}

// The Sec-WebSocket-Accept value for the key in `request`.
std::string accept_value(std::string_view request) {
    constexpr std::string_view kName = "Sec-WebSocket-Key: ";
    const auto at = request.find(kName);
    if (at == std::string_view::npos) return {};
    const auto from = at + kName.size();
    std::string key(request.substr(from, request.find("\r\n", from) - from));
    key += "258EAFA5-E914-47DA-95CA-C5AB0DC11D85";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
    return util::base64(digest);
}

// What one following of the events gave, `whole` or cut as the input's first
// byte says, as text.
std::string events_read_from(std::string_view input, bool whole) {
    const auto answer = [&](std::string_view request) -> std::optional<std::vector<std::string>> {
        if (request.find("\r\n\r\n") == std::string_view::npos) return std::nullopt;
        std::string sent(input);
        const std::string accept = accept_value(request);
        for (auto at = sent.find("@K", 1); at != std::string::npos; at = sent.find("@K", at))
            sent.replace(at, 2, accept);
        return fuzz::whole_and_cut(sent)[whole ? 0 : 1];
    };
    return peer().serve(answer, [&](std::uint16_t port) {
        shell::GatewayInfo info;
        info.port = port;
        info.token = std::string(64, 'a');
        std::string seen;
        int events = 0;
        const auto followed = shell::follow_events(
            info,
            [&](const std::string& event) {
                seen += "event " + fuzz::shown(event) + "\n";
                return ++events < 100;
            },
            [&] { seen += "subscribed\n"; });
        // Which text a failure has may depend on how much of the upgrade's
        // answer one read brought (the HTTP parser judges a field only once
        // it has what follows), so only that it failed is compared.
        return seen + (followed ? "ended" : "failed");
    });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)peer();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::text_of(data, size);
    fuzz::require_same(events_read_from(input, true), events_read_from(input, false));
    return 0;
}
