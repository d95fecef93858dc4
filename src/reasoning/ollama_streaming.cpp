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

namespace {

// What a stream takes of one line, read without building the line's JSON
// value (nlohmann's SAX interface): whether it is an object, and of its own
// members "thinking" and "response" when they are strings and "done" when it
// is true, each the last of its name, as the parsed value would keep them.
class LineMembers {
  public:
    bool object = false;
    std::optional<std::string> thinking;
    std::optional<std::string> response;
    bool done = false;

    bool null() { return take(nullptr); }
    bool boolean(bool value) {
        take(nullptr);
        if (at_member() && member_ == Member::Done) done = value;
        return true;
    }
    bool number_integer(json::number_integer_t) { return take(nullptr); }
    bool number_unsigned(json::number_unsigned_t) { return take(nullptr); }
    bool number_float(json::number_float_t, const std::string&) { return take(nullptr); }
    bool string(std::string& value) { return take(&value); }
    bool binary(json::binary_t&) { return take(nullptr); }
    bool start_object(std::size_t) {
        if (depth_ == 0) object = true;
        return open();
    }
    bool start_array(std::size_t) { return open(); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(std::string& name) {
        if (!at_member()) return true;
        member_ = name == "thinking"   ? Member::Thinking
                  : name == "response" ? Member::Response
                  : name == "done"     ? Member::Done
                                       : Member::Other;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }

  private:
    enum class Member { Other, Thinking, Response, Done };

    // An object or an array begins (a value of the member it is in) or ends.
    bool open() {
        take(nullptr);
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }

    // A value comes as a member of the line's own object.
    bool at_member() const { return depth_ == 1 && object; }

    // A value of the current member: a string (`text`) or another value,
    // either of which unsets what an earlier one of the name set.
    bool take(std::string* text) {
        if (!at_member()) return true;
        const auto keep = [text](std::optional<std::string>& into) {
            if (text == nullptr) return into.reset();
            into = std::move(*text);
        };
        if (member_ == Member::Thinking) keep(thinking);
        if (member_ == Member::Response) keep(response);
        if (member_ == Member::Done) done = false;
        return true;
    }

    int depth_ = 0;
    Member member_ = Member::Other;
};

}  // namespace

Result<bool> StreamAssembly::take(std::string_view line) {
    const std::string_view trimmed = text::trim(line);
    if (trimmed.empty()) return false;
    LineMembers members;
    if (!json::sax_parse(trimmed, &members)) return fail(not_json_error());
    if (!members.object) return false;
    if (!thinking_sent_ && members.thinking && !members.thinking->empty()) {
        thinking_sent_ = true;
        sink_(StreamChunk::thinking());
    }
    if (members.response && !members.response->empty()) {
        text_ += *members.response;
        sink_(StreamChunk::response(std::move(*members.response)));
    }
    if (!members.done) return false;
    // The final line, once a stream: its counters are read from its value.
    final_ = json::parse(trimmed);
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
