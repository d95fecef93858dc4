// The remote bridge: the one way an admitted phone request reaches the
// assistant and the screen. The request gate (mobile/gateway.hpp) has checked
// the device, its session and its capability before it calls one of the four
// operations, and turns the result into the phone's reply.
//
// The interface only: the system's implementation, which acts as the
// assistant itself (agent "kyv") on connections it opens per call, lives
// apart; tests hand the gate a fake of their own.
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
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace kyv::remote::bridge {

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

}  // namespace kyv::remote::bridge
