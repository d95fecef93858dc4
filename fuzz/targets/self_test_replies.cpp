// The phone self-test's reading of the command server's replies, as the
// probe reads each text message the WebSocket client hands it (UTF-8, as the
// client checks): the reply to the invalid gate frame (is_acceptance), to a
// pairing offer (read_paired_reply), to the credential (an AUTHED in it) and
// to HELLO (check_welcome), then the report the command returns, written as
// JSON. The input is one reply, judged as each of them. A PAIRED reply read
// as such names a device and a token; the report always holds its ten layers.
#include <chrono>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "fuzz_input.hpp"
#include "mobile/diagnostics.hpp"
#include "text/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kyv::mobile::diagnostics;
    const std::string_view reply = kyv::fuzz::text_of(data, size);
    if (!kyv::text::is_valid_utf8(reply)) return 0;
    Layers layers;
    push_layer(layers,
               is_acceptance(reply) ? LayerState::fail(std::string(reply)) : LayerState::ok(), "",
               {});
    if (const auto paired = read_paired_reply(reply)) {
        if (paired->first.empty() || paired->second.empty()) std::abort();
        push_layer(layers, LayerState::ok(), paired->first, {});
    } else {
        push_layer(layers, LayerState::fail(paired.error()), "", {});
    }
    push_layer(layers,
               reply.find("AUTHED") == std::string_view::npos ? LayerState::fail(std::string(reply))
                                                              : LayerState::ok(),
               "", {});
    check_welcome(layers, reply, std::chrono::milliseconds(3));
    skip_remaining(layers, "the rest was not run");
    if (layers.size() != kLayers.size()) std::abort();
    const auto report = build_report("127.0.0.1:44211", {"127.0.0.1"}, {}, std::move(layers), {});
    (void)nlohmann::ordered_json(report).dump();
    return 0;
}
