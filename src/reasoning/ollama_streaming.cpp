// Streamed generation: the generation request with "stream" on, its NDJSON
// reply read line by line through the HTTP client's 8192-byte buffer while the
// model is still writing, each line taken by the stream assembly
// (StreamAssembly in ollama.hpp says what a line may carry). The cancel check runs before the
// request and before every line, and while the exchange waits (for the server, the reply head or
// the next piece of a line) it is asked every net::kInterruptPoll: a cancel closes the connection
// and the call ends "cancelled" at once, however long the server stalls or slowly it drips.
#include <fmt/format.h>

#include "reasoning/ollama.hpp"
#include "text/text.hpp"

namespace kyv::reasoning::ollama {

using nlohmann::json;

Result<bool> StreamAssembly::take(std::string_view line) {
    const std::string_view trimmed = text::trim(line);
    if (trimmed.empty()) return false;
    json message = json::parse(trimmed, nullptr, false);
    if (message.is_discarded()) return fail(not_json_error());
    if (!message.is_object()) return false;
    if (!thinking_sent_) {
        const auto thinking = message.find("thinking");
        if (thinking != message.end() && thinking->is_string() &&
            !thinking->get_ref<const std::string&>().empty()) {
            thinking_sent_ = true;
            sink_(StreamChunk::thinking());
        }
    }
    if (const auto response = message.find("response");
        response != message.end() && response->is_string()) {
        std::string& piece = response->get_ref<std::string&>();
        if (!piece.empty()) {
            text_ += piece;
            sink_(StreamChunk::response(std::move(piece)));
        }
    }
    const auto done = message.find("done");
    if (done == message.end() || !done->is_boolean() || !done->get<bool>()) return false;
    final_ = std::move(message);
    return true;
}

Result<GenerationResult> StreamAssembly::finish(std::string_view client_model) && {
    if (!final_) return fail(prefixed("the stream ended without a final message"));
    if (text::is_blank(text_)) return fail(prefixed("the runtime returned no text"));
    return read_result(*final_, std::move(text_), client_model);
}

Result<GenerationResult> read_generation_stream(net::Response& reply, const ChunkSink& sink,
                                                const CancelCheck& cancelled,
                                                std::string_view model) {
    // A failure that a cancel caused is the cancel.
    const auto failed = [&](std::string_view detail) {
        return fail(cancelled() ? std::string(kCancelled) : prefixed(detail));
    };
    if (reply.status() < 200 || reply.status() > 299) {
        auto refusal = reply.read_body();
        if (!refusal) return failed(refusal.error());
        return fail(http_error(reply.status(), *refusal));
    }
    StreamAssembly stream(sink);
    for (;;) {
        if (cancelled()) return fail(std::string(kCancelled));
        auto line = reply.read_line();
        if (!line) return failed(line.error());
        if (!*line) break;
        if (TRY(stream.take(**line))) break;
    }
    return std::move(stream).finish(model);
}

Result<GenerationResult> ReasoningClient::generate_streaming(const GenerateOptions& options,
                                                             const ChunkSink& sink,
                                                             const CancelCheck& cancelled) const {
    const auto server = settings::check_loopback_endpoint(endpoint_);
    if (!server) return fail(prefixed(kMustBeLocal));
    if (cancelled()) return fail(std::string(kCancelled));

    const std::string body = generate_body(model_, options, Delivery::Streamed).dump();
    net::Timeouts timeouts = net::Timeouts::all(timeout_);
    timeouts.interrupt = cancelled;
    auto reply = send_to_server(*server, "POST", "/api/generate", body, timeouts);
    if (!reply)
        return fail(cancelled() ? std::string(kCancelled)
                                : prefixed(transport_cause(reply.error())));
    return read_generation_stream(*reply, sink, cancelled, model_);
}

}  // namespace kyv::reasoning::ollama
