// The IPC gateway's request admission: bytes as a connection sends them, read
// by the server core's parser under the gateway's limits (net::read_request),
// the head judged by the gateway (shell::admit_head: repeated headers, Host,
// Origin, token, method and path) before any body is read, and an admitted
// call's body read as its arguments (shell::invoke_arguments). Nothing
// without the token is ever admitted to a call or to the events.
#include <cstdlib>

#include "fuzz_input.hpp"
#include "net/http_server.hpp"
#include "shell/gateway.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kyv;
    static const shell::GatewayInfo kInfo{
        4711, "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff", 1};
    static const net::HttpServerOptions kOptions = [] {
        net::HttpServerOptions options;
        options.max_body_bytes = shell::kMaxRequestBodyBytes;
        return options;
    }();
    const std::string_view bytes = fuzz::text_of(data, size);
    std::optional<shell::HeadAdmission> admission;
    const auto read = net::read_request(bytes, kOptions, [&](const net::HttpRequest& head) {
        admission = shell::admit_head(kInfo, head);
        if (admission->kind == shell::HeadAdmission::Kind::Invoke)
            return net::HeadVerdict::read_body(/*admit=*/true);
        return net::HeadVerdict::respond({});
    });
    if (!read || !admission) return 0;
    const auto& request = read->request;
    const bool shows_token = request.header("Authorization").ends_with(kInfo.token) ||
                             request.header("Sec-WebSocket-Protocol").find(kInfo.token) !=
                                 std::string_view::npos;
    switch (admission->kind) {
        case shell::HeadAdmission::Kind::Invoke:
            if (!shows_token || admission->command.empty()) std::abort();
            (void)shell::invoke_arguments(request.body);
            break;
        case shell::HeadAdmission::Kind::Events:
            if (!shows_token) std::abort();
            break;
        case shell::HeadAdmission::Kind::Refuse:
            if (admission->status < 400 || admission->status > 499 || admission->text.empty())
                std::abort();
            break;
        case shell::HeadAdmission::Kind::Page:
            break;
    }
    return 0;
}
