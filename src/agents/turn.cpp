// The conversational turn (see runtime.hpp): the entry points' shared
// prelude (blank test, readiness, model lease), the core that records the
// operator's words and asks the model, the end that records the reply, and
// the two pure helpers that shape the prompt and clean the reply.
#include "agents/turn.hpp"

#include <utility>

#include <fmt/format.h>

#include "agents/context_block.hpp"
#include "agents/lease.hpp"
#include "agents/memory.hpp"
#include "agents/store.hpp"
#include "json/write.hpp"
#include "reasoning/ollama.hpp"
#include "text/text.hpp"

namespace kyv::agents {

TurnOutcome TurnOutcome::spoke(std::string text, std::string model, std::uint32_t completion_tokens,
                               double tokens_per_second) {
    // Fields that a kind does not use keep their defaults. The defaulted == compares every field,
    // so two outcomes of one kind differ only by what their factories were given.
    TurnOutcome outcome{.kind = Kind::Spoke};
    outcome.text = std::move(text);
    outcome.model = std::move(model);
    outcome.completion_tokens = completion_tokens;
    outcome.tokens_per_second = tokens_per_second;
    return outcome;
}

TurnOutcome TurnOutcome::unavailable(std::string reason) {
    TurnOutcome outcome{.kind = Kind::Unavailable};
    outcome.reason = std::move(reason);
    return outcome;
}

TurnOutcome TurnOutcome::no_answer(std::string reason) {
    TurnOutcome outcome{.kind = Kind::NoAnswer};
    outcome.reason = std::move(reason);
    return outcome;
}

TurnOutcome TurnOutcome::model_busy(std::string holder) {
    TurnOutcome outcome{.kind = Kind::ModelBusy};
    outcome.holder = std::move(holder);
    return outcome;
}

TurnOutcome TurnOutcome::nothing_to_do() {
    return TurnOutcome{.kind = Kind::NothingToDo};
}
TurnOutcome TurnOutcome::cancelled() {
    return TurnOutcome{.kind = Kind::Cancelled};
}

// The switch has no default label, so a compiler that warns about unhandled enumerators can point
// out a Kind added without a word. The return after it serves only a value outside the
// enumerators.
std::string_view to_string(TurnOutcome::Kind kind) {
    switch (kind) {
        case TurnOutcome::Kind::Spoke:
            return "SPOKE";
        case TurnOutcome::Kind::Unavailable:
            return "UNAVAILABLE";
        case TurnOutcome::Kind::NoAnswer:
            return "NO_ANSWER";
        case TurnOutcome::Kind::ModelBusy:
            return "MODEL_BUSY";
        case TurnOutcome::Kind::NothingToDo:
            return "NOTHING_TO_DO";
        case TurnOutcome::Kind::Cancelled:
            return "CANCELLED";
    }
    return "NOTHING_TO_DO";
}

// nlohmann finds this function by argument-dependent lookup when append_outcome builds an
// ordered_json from an outcome. That type keeps insertion order, so the order of these assignments
// is the key order in the output, and the hand-written spoken form must follow it.
void to_json(nlohmann::ordered_json& j, const TurnOutcome& outcome) {
    j = nlohmann::ordered_json::object();
    j["outcome"] = to_string(outcome.kind);
    switch (outcome.kind) {
        case TurnOutcome::Kind::Spoke:
            j["text"] = outcome.text;
            j["model"] = outcome.model;
            j["completionTokens"] = outcome.completion_tokens;
            j["tokensPerSecond"] = outcome.tokens_per_second;
            break;
        case TurnOutcome::Kind::Unavailable:
        case TurnOutcome::Kind::NoAnswer:
            j["reason"] = outcome.reason;
            break;
        case TurnOutcome::Kind::ModelBusy:
            j["holder"] = outcome.holder;
            break;
        case TurnOutcome::Kind::NothingToDo:
        case TurnOutcome::Kind::Cancelled:
            break;
    }
}

void append_outcome(std::string& out, const TurnOutcome& outcome) {
    if (outcome.kind != TurnOutcome::Kind::Spoke)
        return json::append_compact(out, nlohmann::ordered_json(outcome));
    // The word SPOKE, the keys and the punctuation around the values take 75 bytes, which leaves
    // 21 of the 96 for the two numbers. Longer numbers do no harm: the string just grows again.
    out.reserve(out.size() + json::string_bytes(outcome.text) + json::string_bytes(outcome.model) +
                96);
    append_spoken_head(out, outcome);
    json::append_string(out, outcome.text);
    append_spoken_tail(out, outcome);
}

// Stops right after the colon of "text". The caller must append a complete JSON string, quotes
// included, before it calls append_spoken_tail, or the object is malformed.
void append_spoken_head(std::string& out, const TurnOutcome& outcome) {
    out += R"({"outcome":")";
    out += to_string(outcome.kind);
    out += R"(","text":)";
}

void append_spoken_tail(std::string& out, const TurnOutcome& outcome) {
    out += R"(,"model":)";
    json::append_string(out, outcome.model);
    out += R"(,"completionTokens":)";
    // Both numbers go through ordered_json so that they are formatted just as in to_json's form.
    // Another formatter could print the double differently and break the promise of equal bytes.
    json::append_compact(out, nlohmann::ordered_json(outcome.completion_tokens));
    out += R"(,"tokensPerSecond":)";
    json::append_compact(out, nlohmann::ordered_json(outcome.tokens_per_second));
    out += '}';
}

namespace turn {
namespace {

constexpr std::string_view kOpenTag = "<think>";
constexpr std::string_view kCloseTag = "</think>";

// The entry points' shared prelude: blank text, an unreachable engine, a
// cancel (`cancelled` may be empty: nothing cancels) or another holder of the
// lease end the turn here with nothing written. Absent means the lease is now
// held by `agent_id` and the turn goes on.
Result<std::optional<TurnOutcome>> prelude(AgentRuntime& rt, std::string_view agent_id,
                                           std::string_view text,
                                           const reasoning::CancelCheck& cancelled) {
    // Testing for empty is enough to catch blank text because both entry points trim before they
    // call this.
    if (text.empty()) return TurnOutcome::nothing_to_do();
    const auto cancel_requested = [&] { return cancelled && cancelled(); };
    // The readiness check waits on the model server too: a cancel ends that wait.
    const auto status = rt.reasoner.status(cancelled);
    // The cancel is tested before the status is looked at, so a wait cut short by the operator
    // ends CANCELLED and is not reported as an unavailable engine.
    if (cancel_requested()) return TurnOutcome::cancelled();
    if (auto unready = unavailable(status)) return std::move(*unready);
    if (TRY(agents::lease::acquire_lease(rt.store, agent_id, kLeaseTtlMs))) return std::nullopt;
    // The holder is looked up in a second step, after the attempt failed. The lease may be gone by
    // then, and MODEL_BUSY then carries an empty holder.
    const auto lease = TRY(agents::lease::lease_holder(rt.store));
    return TurnOutcome::model_busy(lease ? lease->holder : std::string());
}

// What the core has set up before it asks the model.
struct Prepared {
    // Kept beyond the request because finish_turn appends the reply to the same session that
    // received the operator's words.
    ContextSession session;
    reasoning::GenerateOptions options;
};

// The core's first steps: the agent THINKING, its context loaded into the
// system text, its session opened and the operator's words appended to it.
Result<Prepared> prepare(AgentRuntime& rt, std::string_view agent_id, std::string_view text) {
    TRY(store::set_status(rt.store, agent_id, AgentStatus::Thinking));
    // The context is loaded before the operator's words are appended, so this turn's words are not
    // yet among the stored turns when it is read. They reach the model as the prompt instead.
    // Swapping the two steps could show them to the model twice.
    const auto context = TRY(context::load(rt.store, agent_id, text));
    std::string system = context_block::render(context) + "\n\n" + style_directives(context);
    auto session = TRY(context::open_session(rt.store, agent_id));
    TRY(context::append_turn(rt.store, session, ContextTurn{"user", std::string(text)}));
    reasoning::GenerateOptions options{
        .prompt = std::string(text),
        .system = std::move(system),
        .max_tokens = kMaxTokens,
        .temperature = kTemperature,
        .mode = reasoning::CognitionMode::Normal,
    };
    return Prepared{std::move(session), std::move(options)};
}

}  // namespace

// Only the kind Unavailable ends a turn here. Any other kind gives an absent value, and prelude
// goes on to the lease.
std::optional<TurnOutcome> unavailable(const reasoning::RuntimeStatus& status) {
    if (status.kind != reasoning::RuntimeStatus::Kind::Unavailable) return std::nullopt;
    // The client's own texts already name the engine; the loopback rule's
    // does not. The outcome names it once.
    const bool named = status.cause == reasoning::RuntimeStatus::Cause::Engine;
    return TurnOutcome::unavailable(named ? status.reason
                                          : reasoning::ollama::prefixed(status.reason));
}

Result<TurnOutcome> say_streaming(AgentRuntime& rt, std::string_view agent_id,
                                  std::string_view text, const reasoning::ChunkSink& sink,
                                  const reasoning::CancelCheck& cancelled) {
    const std::string_view trimmed = text::trim(text);
    if (auto early = TRY(prelude(rt, agent_id, trimmed, cancelled))) return std::move(*early);
    // Created only once prelude has obtained the lease, so a turn that ended early with MODEL_BUSY
    // never releases a lease held by someone else. As a local object it also covers the early
    // returns hidden in the TRY lines below.
    const agents::lease::LeaseRelease release(rt.store, agent_id);

    auto prepared = TRY(prepare(rt, agent_id, trimmed));
    auto generation = rt.reasoner.generate_streaming(prepared.options, sink, cancelled);
    // Both conditions are needed: a failure without a cancel goes on to finish_turn and ends
    // UNAVAILABLE with status ERROR, while a cancelled one puts the agent back to WORKING. The
    // operator's words, appended by prepare, stay in the session either way.
    if (!generation && cancelled()) {
        // The partial reply is neither stored nor remembered.
        TRY(store::set_status(rt.store, agent_id, AgentStatus::Working));
        return TurnOutcome::cancelled();
    }
    return finish_turn(rt, agent_id, prepared.session, std::move(generation));
}

Result<TurnOutcome> say(AgentRuntime& rt, std::string_view agent_id, std::string_view text) {
    const std::string_view trimmed = text::trim(text);
    // The empty cancel check means that nothing can stop this turn, so prelude never answers
    // CANCELLED here.
    if (auto early = TRY(prelude(rt, agent_id, trimmed, {}))) return std::move(*early);
    const agents::lease::LeaseRelease release(rt.store, agent_id);
    return turn(rt, agent_id, trimmed);
}

// Takes the same path as say_streaming after its lease, but with no sink and no cancel branch: a
// failed generation can only end UNAVAILABLE.
Result<TurnOutcome> turn(AgentRuntime& rt, std::string_view agent_id, std::string_view text) {
    auto prepared = TRY(prepare(rt, agent_id, text));
    return finish_turn(rt, agent_id, prepared.session, rt.reasoner.generate(prepared.options));
}

Result<TurnOutcome> finish_turn(AgentRuntime& rt, std::string_view agent_id,
                                const ContextSession& session,
                                Result<reasoning::GenerationResult> generation) {
    // A failed generation becomes an ordinary outcome, while a failing store call leaves through
    // TRY as the Result's error. Callers have to handle both.
    if (!generation) {
        TRY(store::set_status(rt.store, agent_id, AgentStatus::Error));
        return TurnOutcome::unavailable(std::move(generation).error());
    }
    // Only the text is moved out. The model name and the counters stay in generation and are read
    // for the outcome at the end.
    std::string reply = strip_think(std::move(generation->text));
    // Also true for a reply of nothing but whitespace, since strip_think trims. Neither a reply
    // turn nor a memory is written in this case.
    if (reply.empty()) {
        TRY(store::set_status(rt.store, agent_id, AgentStatus::Error));
        return TurnOutcome::no_answer(fmt::format(
            "the model used all {} tokens on hidden reasoning and never answered", kMaxTokens));
    }
    // The reply is stored whole as it goes on to the outcome, never copied.
    ContextTurn said{"agent", std::move(reply)};
    TRY(context::append_turn(rt.store, session, said));
    reply = std::move(said.content);
    // Must come before the reply is moved into the outcome, because the cut is taken from it. The
    // session keeps the whole reply; only the memory is shortened.
    TRY(memory::insert(rt.store,
                       NewMemory{
                           .agent_id = std::string(agent_id),
                           .content = std::string(text::cut_to_scalars(reply, kMemoryChars)),
                           .memory_class = MemoryClass::Episodic,
                           .importance = Importance::Normal,
                           .provenance = Provenance::AgentObservation,
                           .visibility = Visibility::Private,
                           .confidence = 0.6,
                       }));
    TRY(store::set_status(rt.store, agent_id, AgentStatus::Working));
    return TurnOutcome::spoke(std::move(reply), std::move(generation->model),
                              generation->completion_tokens, generation->tokens_per_second);
}

std::string strip_think(std::string text) {
    // The kept parts move down over what goes, in the text's own buffer.
    std::size_t kept = 0;
    std::size_t at = 0;
    // Appends the bytes from at up to end to the kept part. kept never exceeds at, so text moves
    // only towards the front, and the ranges may overlap, which char_traits::move allows. Before
    // the first block is dropped the two are equal and nothing needs moving.
    const auto keep_up_to = [&](std::size_t end) {
        if (kept != at)
            std::char_traits<char>::move(text.data() + kept, text.data() + at, end - at);
        kept += end - at;
    };
    for (;;) {
        const auto open = text.find(kOpenTag, at);
        if (open == std::string::npos) {
            keep_up_to(text.size());
            break;
        }
        keep_up_to(open);
        // The search starts behind the opening tag and takes the first closing one. "Hi
        // <think>x</think>there" keeps 3 bytes, sets at to 19 and moves 5 bytes down, giving "Hi
        // there". With nested tags, "<think>a<think>b</think>c</think>" leaves "c</think>".
        const auto close = text.find(kCloseTag, open + kOpenTag.size());
        if (close == std::string::npos) break;  // an unclosed block runs to the end
        at = close + kCloseTag.size();
    }
    text.resize(kept);
    const std::string_view trimmed = text::trim(text);
    const auto start = static_cast<std::size_t>(trimmed.data() - text.data());
    // The tail is cut first, while start still counts from the old front; erasing the front first
    // would shift the text under that offset. For "  Hi " start is 2 and the trimmed size 2, so
    // the text shrinks to 4 bytes and then loses its first 2.
    text.resize(start + trimmed.size());
    text.erase(0, start);
    return text;
}

std::string style_directives(const AgentContext& context) {
    struct Rule {
        std::string_view trait;
        double threshold;
        std::string_view at_least;
        std::string_view below;  // empty: no line
    };
    // A value equal to the threshold takes the at_least line: directness 0.6 gives "Lead with the
    // answer.", 0.59 gives "Give context before the answer.". Humor at 0.5 adds no line. The
    // table's order is the order of the lines in the prompt.
    static constexpr Rule kRules[] = {
        {"directness", 0.6, "Lead with the answer.", "Give context before the answer."},
        {"verbosity", 0.6, "Explain fully.", "Keep it short."},
        {"formality", 0.6, "Write formally.", "Write plainly, no stiff openers."},
        {"humor", 0.7, "A light touch is fine.", ""},
        {"confidence", 0.6, "State what you conclude.", "Say plainly when you are unsure."},
    };
    std::string lines = "HOW TO WRITE";
    for (const Rule& rule : kRules) {
        const auto value = trait_value(context.agent.personality, rule.trait);
        // A missing trait is skipped and not read as 0, which would have picked the below line.
        if (!value) continue;
        const std::string_view line = *value >= rule.threshold ? rule.at_least : rule.below;
        if (line.empty()) continue;
        lines += '\n';
        lines += line;
    }
    // Added whatever the traits are, so an empty personality still yields the heading and this
    // line.
    lines += "\nNever claim you verified something you did not.";
    return lines;
}

std::optional<double> trait_value(const Personality& map, std::string_view name) {
    // Only the requested name is normalised, not the keys of the map. A key is found only if it is
    // stored in lower case without surrounding blanks: " Humor " finds "humor", but nothing finds
    // a key "Humor".
    const auto it = map.find(text::to_unicode_lower(text::trim(name)));
    if (it == map.end()) return std::nullopt;
    return it->second;
}

}  // namespace turn
}  // namespace kyv::agents
