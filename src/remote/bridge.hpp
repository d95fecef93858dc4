// The remote bridge: the one way an admitted phone request reaches the
// assistant and the screen. The request gate (mobile/gateway.hpp) has checked
// the device, its session and its capability before it calls one of the four
// operations, and turns the result into the phone's reply.
//
// The system's implementation is DesktopBridge (bridge.cpp): it acts as the
// assistant itself, agent "kyv", through the desktop's own paths — the turn
// of the say commands under the model lease, the look of kyv_look, the
// observation paths with their OBSERVE_SCREEN check, capture rules, audit and
// records — on connections it opens per call (vision::look::open_store) and
// closes before it returns. Its only data is the database path and the
// capture back end. Tests of the gate hand the gate a fake of their own.
//
// Contract of every implementation:
//   - the operations are synchronous and run on the calling thread; none
//     takes a device id;
//   - they may be called from several connections' threads at once (the gate
//     holds no lock while it waits for one), so an implementation keeps no
//     state between calls or guards what it keeps;
//   - every failure is already a result: `status` cannot fail; `chat` fails
//     with a sentence for the phone's user; `look` and `view_screen` fail
//     either as NotPermitted (the assistant may not observe the screen) or
//     with such a sentence. Nothing is thrown but std::bad_alloc.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace kyv::environment::observation {
class Capturer;
}

namespace kyv::remote::bridge {

// The sentences a phone is shown when the bridge gives no result.
inline constexpr std::string_view kCouldNotAnswer = "Kyv could not answer that.";
inline constexpr std::string_view kModelNotRunning =
    "Kyv's local model is not running on the desktop.";
inline constexpr std::string_view kUnfinishedReply =
    "Kyv started thinking but did not finish a reply.";
inline constexpr std::string_view kModelBusy =
    "Kyv is busy with another request. Try again in a moment.";
inline constexpr std::string_view kNothingToAnswer = "There was nothing to answer.";
inline constexpr std::string_view kReplyStopped = "The reply was stopped.";
inline constexpr std::string_view kScreenUnreadable = "Kyv could not read the desktop screen.";
inline constexpr std::string_view kUnfinishedLook =
    "Kyv looked at the screen but did not finish a reply.";
inline constexpr std::string_view kCaptureUnreadable = "could not read the capture: ";
inline constexpr std::string_view kFrameUnencodable = "could not encode the frame: ";

// The longer side of a screen frame is at most this many pixels.
inline constexpr std::uint32_t kFrameSide = 1280;

// "busy" gives kModelBusy, "unavailable" kModelNotRunning, any other word
// kCouldNotAnswer.
std::string_view lease_reply_text(std::string_view reason);

struct BridgeStatus {
    bool reasoning_ready = false;
    bool vision_ready = false;
    std::string model;  // the configured reasoning model
};

struct ChatReply {
    std::string text;
    std::string model;
};

struct ScreenLook {
    std::string text;
    std::string summary;
    std::string confidence;  // "EVIDENCED", "NONELEGIBLE" or "UNEVIDENCED"
    std::string model;
    std::uint64_t findings = 0;
    std::uint64_t dropped = 0;
};

struct ScreenFrame {
    std::string image;             // PNG in standard Base64 with padding
    std::int64_t captured_at = 0;  // ms since the Unix epoch
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Why a look or a screen capture gave no result.
struct BridgeFailure {
    enum class Kind { NotPermitted, Failed };
    Kind kind = Kind::Failed;
    std::string sentence;  // Failed only

    static BridgeFailure not_permitted() { return {Kind::NotPermitted, {}}; }
    static BridgeFailure failed(std::string sentence) {
        return {Kind::Failed, std::move(sentence)};
    }
    friend bool operator==(const BridgeFailure&, const BridgeFailure&) = default;
};

class RemoteBridge {
  public:
    virtual ~RemoteBridge() = default;

    virtual BridgeStatus status() const = 0;
    // The assistant's answer to `text`, or the sentence that says why not.
    virtual Result<ChatReply> chat(std::string_view text) const = 0;
    virtual Result<ScreenLook, BridgeFailure> look(std::string_view asked) const = 0;
    virtual Result<ScreenFrame, BridgeFailure> view_screen() const = 0;
};

// The desktop's bridge over the database at `db_path`.
//   status       the stored reasoning client's status (READY only counts)
//                and the stored vision model's check; never fails
//   chat         one plain turn of "kyv" (the say commands' frame and
//                agents::turn::say, lease 300 s); each outcome but SPOKE
//                is its sentence, any other failure kCouldNotAnswer
//   look         OBSERVE_SCREEN now, else NotPermitted; then
//                vision::look::look_and_answer (lease 180 s); a failed look
//                is NotPermitted when the grant is gone by then, else
//                kScreenUnreadable; a blank answer kUnfinishedLook; a
//                connection that cannot be opened fails with its own text
//   view_screen  OBSERVE_SCREEN now, else NotPermitted; the observation of
//                the selected target or the first display (any failure,
//                a denying rule included: NotPermitted); the capture file
//                read and removed, shrunk by area averaging until its longer
//                side is at most kFrameSide, sent as PNG in Base64
// Thread safety: keeps nothing between calls; any number may run at once
// (the model lease serialises model use with the desktop's own).
class DesktopBridge final : public RemoteBridge {
  public:
    // On the process's X display, as the desktop's own capture commands.
    explicit DesktopBridge(std::filesystem::path db_path);
    // On another capture back end, which must serve concurrent calls.
    DesktopBridge(std::filesystem::path db_path,
                  std::shared_ptr<environment::observation::Capturer> capturer);

    BridgeStatus status() const override;
    Result<ChatReply> chat(std::string_view text) const override;
    Result<ScreenLook, BridgeFailure> look(std::string_view asked) const override;
    Result<ScreenFrame, BridgeFailure> view_screen() const override;

  private:
    std::filesystem::path db_path_;
    std::shared_ptr<environment::observation::Capturer> capturer_;
};

// The size a frame of width × height is sent at: unchanged when its longer
// side L is at most kFrameSide; else fitted, aspect kept, into the bounds
// w·s × h·s (s = kFrameSide / L, each cut toward zero), each side rounded
// (halves away from zero) and at least 1, so the longer side comes out as
// kFrameSide or one less.
struct FrameSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const FrameSize&, const FrameSize&) = default;
};
FrameSize frame_size(std::uint32_t width, std::uint32_t height);

}  // namespace kyv::remote::bridge
