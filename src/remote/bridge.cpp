// The desktop's bridge: a phone's admitted request run as the assistant's own
// work, each call on connections of its own that close before it returns.
#include "remote/bridge.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include "agents/assistant.hpp"
#include "agents/turn.hpp"
#include "environment/capability.hpp"
#include "environment/observation.hpp"
#include "platform/files.hpp"
#include "platform/image.hpp"
#include "platform/image_decode.hpp"
#include "reasoning/ollama.hpp"
#include "text/text.hpp"
#include "util/clock.hpp"
#include "util/crypto.hpp"
#include "vision/look.hpp"
#include "vision/ollama.hpp"
#include "vision/report.hpp"

namespace kyv::remote::bridge {
namespace {

namespace observation = environment::observation;
namespace look = vision::look;
namespace sight = vision::sight;
using kyv::agents::assistant::kAssistantId;

// The returned std::unexpected converts to the result of both look and view_screen, whatever their
// value type, so one helper serves the two. chat uses plain fail instead, because its error is
// only a sentence.
std::unexpected<BridgeFailure> bridge_failed(std::string_view sentence) {
    return std::unexpected(BridgeFailure::failed(std::string(sentence)));
}

std::unexpected<BridgeFailure> bridge_refused() {
    return std::unexpected(BridgeFailure::not_permitted());
}

// Whether the assistant may observe the screen at `now` (unaudited).
bool assistant_may_observe(db::Connection& conn, std::int64_t now) {
    // The answer holds for the given `now` only, so look asks again with a fresh time after a
    // failed look.
    return environment::capability::check(conn, kAssistantId,
                                          environment::capability::Capability::ObserveScreen,
                                          std::nullopt, now)
        .verdict.permits();
}

// The reading's confidence as the phone receives it: capitals, no separator.
std::string_view bridge_confidence_word(vision::report::Confidence confidence) {
    switch (confidence) {
        case vision::report::Confidence::Evidenced:
            return "EVIDENCED";
        case vision::report::Confidence::NoneLegible:
            return "NONELEGIBLE";
        // Unevidenced leaves the switch for the final return, which also answers for a value
        // outside the enum. With no default case, a compiler that warns about unhandled
        // enumerators can point out a new one.
        case vision::report::Confidence::Unevidenced:
            break;
    }
    return "UNEVIDENCED";
}

// The capture file's picture; the file is removed once read, whatever the
// reading gave (a failure to remove it changes nothing).
Result<platform::RgbaImage> take_capture(const std::string& image_path) {
    auto bytes = platform::read_file(image_path);
    (void)platform::remove_own_file(observation::capture_folder(), image_path);
    // The read result is unwrapped only here, after the removal, so a failed read returns early
    // without leaving the capture on disk.
    return platform::decode_image(platform::ImageFormat::Png, TRY(std::move(bytes)));
}

}  // namespace

// The match is exact and case-sensitive. chat also relies on the fallback, passing a word that is
// neither of the two.
std::string_view lease_reply_text(std::string_view reason) {
    if (reason == "busy") return kModelBusy;
    if (reason == "unavailable") return kModelNotRunning;
    return kCouldNotAnswer;
}

FrameSize frame_size(std::uint32_t width, std::uint32_t height) {
    const std::uint32_t longer = std::max(width, height);
    // Small frames are never enlarged: 1280 × 720 comes back as it is.
    if (longer <= kFrameSide) return {width, height};
    const double scale = static_cast<double>(kFrameSide) / longer;
    const auto bound = [](double side) {
        return std::clamp(std::trunc(side), 0.0,
                          static_cast<double>(std::numeric_limits<std::uint32_t>::max()));
    };
    // The smaller ratio wins so that neither side exceeds its truncated bound. For 1366 × 768 the
    // height bound is 719.6 cut to 719, so the ratio is 719 / 768 = 0.9362. The width is then
    // 1278.8, rounded to 1279, and the frame is 1279 × 719.
    const double ratio = std::min(bound(width * scale) / width, bound(height * scale) / height);
    const auto fitted = [ratio](std::uint32_t side) {
        return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::round(side * ratio)));
    };
    return {fitted(width), fitted(height)};
}

DesktopBridge::DesktopBridge(std::filesystem::path db_path)
    : DesktopBridge(std::move(db_path), std::make_shared<observation::X11Capturer>()) {}

// No database is opened here, so a bad path shows only when an operation runs. The capturer is
// shared by all calls on this object.
DesktopBridge::DesktopBridge(std::filesystem::path db_path,
                             std::shared_ptr<observation::Capturer> capturer)
    : db_path_(std::move(db_path)), capturer_(std::move(capturer)) {}

BridgeStatus DesktopBridge::status() const {
    const auto reasoner = reasoning::ollama::reasoning_client(db_path_);
    const auto reader = vision::ollama::client_for(db_path_, std::nullopt);
    using Kind = reasoning::RuntimeStatus::Kind;
    // Every kind but Ready becomes false, so the phone cannot tell a missing model from a stopped
    // server. The model name is filled in even when neither is ready.
    return {.reasoning_ready = reasoner.status().kind == Kind::Ready,
            .vision_ready = reader.list_models().kind == Kind::Ready,
            .model = reasoner.model()};
}

Result<ChatReply> DesktopBridge::chat(std::string_view text) const {
    const auto reasoner = kyv::agents::assistant::assistant_frame(
        db_path_, std::nullopt, kyv::agents::assistant::kTurnTimeout, look::open_store);
    if (!reasoner) return fail(std::string(kCouldNotAnswer));
    auto conn = look::open_store(db_path_);
    // The connection's own error text is dropped here, whereas look and view_screen pass it on to
    // the phone.
    if (!conn) return fail(std::string(kCouldNotAnswer));
    // The connection is moved into the runtime, which owns it from here and closes it when the
    // call returns.
    agents::AgentRuntime runtime{*reasoner, std::move(*conn)};

    const auto outcome = agents::turn::say(runtime, kAssistantId, text);
    // "other" is neither known word, so this gives kCouldNotAnswer.
    if (!outcome) return fail(std::string(lease_reply_text("other")));
    using Kind = agents::TurnOutcome::Kind;
    switch (outcome->kind) {
        case Kind::Spoke:
            // The configured model, whatever the server named in its reply.
            return ChatReply{.text = outcome->text, .model = reasoner->model()};
        case Kind::Unavailable:
            return fail(std::string(lease_reply_text("unavailable")));
        case Kind::NoAnswer:
            return fail(std::string(kUnfinishedReply));
        case Kind::ModelBusy:
            return fail(std::string(lease_reply_text("busy")));
        case Kind::NothingToDo:
            return fail(std::string(kNothingToAnswer));
        case Kind::Cancelled:
            return fail(std::string(kReplyStopped));
    }
    // Every case above returns, so this is reached only for a kind the switch does not list.
    return fail(std::string(kCouldNotAnswer));
}

Result<ScreenLook, BridgeFailure> DesktopBridge::look(std::string_view asked) const {
    auto look_conn = look::open_store(db_path_);
    if (!look_conn) return bridge_failed(look_conn.error());
    const auto reasoner = kyv::agents::assistant::assistant_frame(
        db_path_, std::nullopt, kyv::agents::assistant::kTurnTimeout, look::open_store);
    if (!reasoner) return bridge_failed(kCouldNotAnswer);
    // A second connection, since the runtime takes ownership of its own while look_conn stays free
    // for the permission checks and the look.
    auto turn_conn = look::open_store(db_path_);
    if (!turn_conn) return bridge_failed(turn_conn.error());
    agents::AgentRuntime runtime{*reasoner, std::move(*turn_conn)};

    // Taken after the setup that can fail, and used for both the check and the look, so the two
    // judge the grant at the same instant.
    const std::int64_t now = util::now_ms();
    if (!assistant_may_observe(*look_conn, now)) return bridge_refused();
    const auto reader = vision::ollama::client_for(db_path_, std::nullopt);
    const auto seen = look::look_and_answer(*look_conn, runtime.store, runtime, kAssistantId, asked,
                                            *capturer_, reader, now);
    // The look may have run for a long time, so `now` can be stale. A grant that ended meanwhile
    // must be reported as a refusal, not as an unreadable screen.
    if (!seen) {
        // A busy lease included: the phone learns only whether it may still look.
        if (!assistant_may_observe(*look_conn, util::now_ms())) return bridge_refused();
        return bridge_failed(kScreenUnreadable);
    }
    const sight::VisualObservation& reading = seen->observation;
    // A turn that did not speak gives an empty answer and so shares the blank answer's failure
    // below. The reading is then not sent, even though the look itself succeeded.
    const bool spoke = seen->thought.kind == agents::TurnOutcome::Kind::Spoke;
    const std::string answer = spoke ? seen->thought.text : std::string();
    if (text::is_blank(answer)) return bridge_failed(kUnfinishedLook);
    const auto& found = reading.findings;
    // Findings go to the phone as a count only: 3 texts, 2 windows and no concerns give 5.
    return ScreenLook{
        .text = answer,
        .summary = reading.summary,
        .confidence = std::string(bridge_confidence_word(reading.confidence)),
        .model = reading.model,
        .findings = found.text.size() + found.windows.size() + found.concerns.size(),
        .dropped = reading.dropped,
    };
}

Result<ScreenFrame, BridgeFailure> DesktopBridge::view_screen() const {
    auto conn = look::open_store(db_path_);
    if (!conn) return bridge_failed(conn.error());
    // One time serves the check, the observation and the frame's timestamp. It is read before the
    // capture, so it can be slightly earlier than the picture.
    const std::int64_t captured_at = util::now_ms();
    if (!assistant_may_observe(*conn, captured_at)) return bridge_refused();
    // A capture error and a refusal look the same to the phone.
    const auto seen = observation::observe_selected(*conn, kAssistantId, *capturer_, captured_at);
    if (!seen) return bridge_refused();

    auto picture = take_capture(seen->image_path);
    // The capture file has already been removed by now, so this and the later failures need no
    // cleanup.
    if (!picture) return bridge_failed(std::string(kCaptureUnreadable) + picture.error());
    const FrameSize size = frame_size(picture->width, picture->height);
    // A frame that already fits skips the resampling and keeps its exact pixels.
    if (size.width != picture->width || size.height != picture->height) {
        auto shrunk = platform::shrink_by_area(*picture, size.width, size.height);
        if (!shrunk) return bridge_failed(std::string(kFrameUnencodable) + shrunk.error());
        picture = std::move(shrunk);
    }
    const auto png = platform::encode_image(platform::ImageFormat::Png,
                                            {picture->rgba, picture->width, picture->height});
    if (!png) return bridge_failed(std::string(kFrameUnencodable) + png.error());
    // The span only borrows the PNG's bytes, so `png` must live until the Base64 text is built.
    // That text takes 4 characters for every 3 bytes: 300,000 bytes become 400,000 characters.
    const std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(png->data()),
                                               png->size());
    return ScreenFrame{.image = util::base64(bytes),
                       .captured_at = captured_at,
                       .width = picture->width,
                       .height = picture->height};
}

}  // namespace kyv::remote::bridge
