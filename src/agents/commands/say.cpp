#include "agents/commands/say.hpp"

#include <utility>

#include "agents/assistant.hpp"
#include "json/write.hpp"
#include "reasoning/ollama.hpp"
#include "shell/event_message.hpp"

namespace kyv::agents::commands {
namespace {

using kyv::agents::TurnOutcome;

// What both say commands set up before the turn: the assistant's row made
// sure of, the reasoning client.
struct TurnFrame {
    reasoning::ollama::ReasoningClient reasoner;
};

Result<TurnFrame> open_frame(const std::filesystem::path& path,
                             const std::optional<std::string>& model) {
    auto reasoner = TRY(assistant::assistant_frame(path, model, assistant::kTurnTimeout));
    return TurnFrame{std::move(reasoner)};
}

// The turn's runtime on `turn_frame`, with its own connection; an open's
// error text when it fails.
Result<kyv::agents::AgentRuntime> runtime_on(TurnFrame& turn_frame,
                                             const std::filesystem::path& path) {
    auto store = TRY(assistant::open_db(path));
    return kyv::agents::AgentRuntime{turn_frame.reasoner, std::move(store)};
}

// Emits the "done" event of `thought` under `stream_id`. The reply moves
// into the message: however long, it is not held twice while the event goes
// out.
void emit_done(const shell::AppHandle& app, std::string_view stream_id, TurnOutcome thought) {
    const net::SharedText message = done_message(stream_id, std::move(thought));
    app.emit_message(kStreamEvent, message);  // listeners' failures stay with them
}

}  // namespace

StreamEvent StreamEvent::thinking(std::string stream_id) {
    return {Kind::Thinking, std::move(stream_id), {}, {}};
}

StreamEvent StreamEvent::response(std::string stream_id, std::string text) {
    return {Kind::Response, std::move(stream_id), std::move(text), {}};
}

StreamEvent StreamEvent::done(std::string stream_id, TurnOutcome thought) {
    return {Kind::Done, std::move(stream_id), {}, std::move(thought)};
}

std::string_view to_string(StreamEvent::Kind kind) {
    switch (kind) {
        case StreamEvent::Kind::Thinking:
            return "thinking";
        case StreamEvent::Kind::Response:
            return "response";
        case StreamEvent::Kind::Done:
            return "done";
    }
    return "done";
}

void to_json(nlohmann::ordered_json& j, const StreamEvent& event) {
    j = nlohmann::ordered_json::object();
    j["kind"] = to_string(event.kind);
    j["streamId"] = event.stream_id;
    if (event.kind == StreamEvent::Kind::Response) j["text"] = event.text;
    if (event.kind == StreamEvent::Kind::Done) j["thought"] = event.thought;
}

void write_piece_message(std::string& out, std::string_view stream_id,
                         const reasoning::StreamChunk& chunk) {
    const bool response = chunk.kind == reasoning::StreamChunk::Kind::Response;
    out.clear();
    shell::begin_event_message(out, kStreamEvent);
    out += R"({"kind":")";
    out += to_string(response ? StreamEvent::Kind::Response : StreamEvent::Kind::Thinking);
    out += R"(","streamId":)";
    json::append_string(out, stream_id);
    if (response) {
        out += R"(,"text":)";
        json::append_string(out, chunk.text);
    }
    out += '}';
    shell::end_event_message(out);
}

net::SharedText done_message(std::string_view stream_id, TurnOutcome thought) {
    std::string head;
    shell::begin_event_message(head, kStreamEvent);
    head += R"({"kind":")";
    head += to_string(StreamEvent::Kind::Done);
    head += R"(","streamId":)";
    json::append_string(head, stream_id);
    head += R"(,"thought":)";
    const auto end_message = [](std::string& out) {
        out += '}';
        shell::end_event_message(out);
    };
    if (thought.kind != TurnOutcome::Kind::Spoke || !json::is_plain_string(thought.text)) {
        append_outcome(head, thought);
        end_message(head);
        return net::SharedText::owning(std::move(head));
    }
    // The reply between its quotes, as it is.
    struct Parts {
        std::string head;
        std::string text;
        std::string tail;
    };
    auto parts = std::make_shared<Parts>(Parts{std::move(head), std::move(thought.text), {}});
    append_spoken_head(parts->head, thought);
    parts->head += '"';
    parts->tail += '"';
    append_spoken_tail(parts->tail, thought);
    end_message(parts->tail);
    return net::SharedText{{parts->head, parts->text, parts->tail}, parts};
}

namespace {

// The streamed turn of kyv_say_streaming, its pieces and its end going out as
// "kyv://stream" events; or, with `heard`, of say_streamed: each piece handed
// to `heard` alone, and the outcome returned.
Result<TurnOutcome> streamed_turn(const shell::AppHandle& app, const command::DbPath& db,
                                  std::string text, std::optional<std::string> model,
                                  std::string stream_id, const PieceHeard& heard) {
    const std::string said = assistant::clean_text(text);
    command::StreamRegistration stream(assistant_streams(), stream_id);  // removed on every way out
    if (said.empty()) {
        stream.end();
        if (heard) return TurnOutcome::nothing_to_do();
        emit_done(app, stream_id, TurnOutcome::nothing_to_do());
        return TurnOutcome{};
    }

    auto turn_frame = TRY(open_frame(db.path, model));
    auto runtime = runtime_on(turn_frame, db.path);
    if (!runtime) return fail(std::string(kAgentDatabaseUnavailable));

    // The sink only relays; a stop request alone stops the generation. Each
    // piece's message is written once, into the same buffer.
    std::string message;
    const reasoning::ChunkSink sink = [&app, &stream_id, &message,
                                       &heard](reasoning::StreamChunk chunk) {
        if (heard) return heard(chunk);
        write_piece_message(message, stream_id, chunk);
        app.emit_message(kStreamEvent, message);  // listeners' failures stay with them
    };
    auto outcome = kyv::agents::turn::say_streaming(
        *runtime, assistant::kAssistantId, said, sink,
        [token = stream.token()] { return token.stop_requested(); });
    TurnOutcome thought =
        outcome ? std::move(*outcome) : TurnOutcome::unavailable(std::move(outcome).error());

    stream.end();
    if (heard) return thought;
    emit_done(app, stream_id, std::move(thought));
    return TurnOutcome{};
}

}  // namespace

Result<void> kyv_say_streaming(const shell::AppHandle& app, const command::DbPath& db,
                               std::string text, std::optional<std::string> model,
                               std::string stream_id) {
    auto thought =
        streamed_turn(app, db, std::move(text), std::move(model), std::move(stream_id), nullptr);
    if (!thought) return fail(std::move(thought).error());
    return {};
}

Result<TurnOutcome> say_streamed(const shell::AppHandle& app, const command::DbPath& db,
                                 std::string text, std::optional<std::string> model,
                                 std::string stream_id, const PieceHeard& heard) {
    return streamed_turn(app, db, std::move(text), std::move(model), std::move(stream_id), heard);
}

Result<TurnOutcome> kyv_say(const command::DbPath& db, std::string text,
                            std::optional<std::string> model) {
    const std::string said = assistant::clean_text(text);
    if (said.empty()) return fail(std::string(kSaySomething));

    auto turn_frame = TRY(open_frame(db.path, model));
    auto runtime = TRY(runtime_on(turn_frame, db.path));
    return kyv::agents::turn::say(runtime, assistant::kAssistantId, said);
}

bool kyv_cancel_stream(std::string stream_id) {
    return assistant_streams().cancel(stream_id);
}

// Never destroyed: a task still running while the process exits may touch it.
command::StreamRegistry& assistant_streams() {
    static auto* registry = new command::StreamRegistry;
    return *registry;
}

}  // namespace kyv::agents::commands
