// Kyv answers the phone page itself: the frames of every device paired
// through the web client, heard in the process as the command server emits
// them ("kyv://remote" Connected, Frame, Disconnected; ServerOptions::hear),
// are answered through remote_send's path, whether or not a desktop page is
// open. Each device keeps its protocol state (remote/phone.hpp) for the life
// of the process, so a phone that reconnects continues where it was.
//
// An accepted Submit runs as the desktop's own streamed turn (say_streamed,
// the turn of kyv_say_streaming, its pieces heard here alone): first
// whether Kyv can think (setup_readiness; a FAILED in its words when it
// cannot), then the turn, its answer so far going out as TaskWorking at most
// every kProgressEvery, then the terminal event. While it runs, a connection
// sent nothing for alive_every is sent {"p":1,"t":"Alive"}, so the page can
// tell a Kyv that works on a long answer from one that stopped. A Cancel
// stops the stream, or the request before its turn starts. A device whose
// connection is gone keeps its request running; its events wait in its state
// for the Resync. A revoked device (revoked()) is sent nothing more: its
// live request stops and settles FAILED with kRevokedReason, which only the
// desktop is told, and its later frames are not answered.
//
// The desktop page is told every event too, on kPhoneEvent:
// {"deviceId", "version", "event"} (the Event frame's members, as bounded
// as the phone's); exchanges() is every device's Snapshot, for a page
// opened meanwhile; text() the rest of an answer either carried cut, piece
// by piece, as a Fetch gets it.
//
// Thread safety: every member may be called from any thread. One lock guards
// the devices; frames are queued and events emitted under it, so each device's
// frames and events go out in version order. The turn and its pacing run on
// threads of their own (Hooks::spawn); the lock is never held while a turn or
// the readiness check runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agents/commands/say.hpp"
#include "remote/phone.hpp"
#include "remote/server.hpp"
#include "shell/app_handle.hpp"
#include "util/result.hpp"

namespace kyv::remote::phone {

// The event that tells the desktop page of a phone's request.
inline constexpr std::string_view kPhoneEvent = "kyv://phone";

// What the answerer works with (app_hooks: the application's own).
struct Hooks {
    // Queues `frame` for the connection `conn`; false when it holds no slot.
    std::function<bool(std::uint64_t conn, std::string frame)> send;
    // Emits {"deviceId","version","event"} on kPhoneEvent.
    std::function<void(const nlohmann::ordered_json& payload)> tell;
    // Whether Kyv can think now.
    std::function<Result<Readiness>()> readiness;
    // Runs the streamed turn of `text` under `stream_id`, each piece to `heard`.
    std::function<Result<agents::TurnOutcome>(std::string text, std::string stream_id,
                                              const agents::commands::PieceHeard& heard)>
        turn;
    // Asks the turn under `stream_id` to stop; false when none runs under it.
    std::function<bool(const std::string& stream_id)> stop;
    // Runs `work` on a thread of its own; it may last minutes.
    std::function<void(std::move_only_function<void()> work)> spawn;
    // How long a connection with a request running may be sent nothing.
    std::chrono::milliseconds alive_every = kAliveEvery;
};

// The hooks of the application `app` (held weakly) and its database `db_path`.
Hooks app_hooks(const shell::AppHandle& app, std::filesystem::path db_path);

// A handle: copies share one answerer.
class Answerer {
  public:
    static constexpr std::string_view kStateKey = "phones";

    explicit Answerer(Hooks hooks);

    // One "kyv://remote" event of the command server.
    void heard(const server::RemoteEvent& event) const;
    // [{"deviceId","snapshot"}]: every device that spoke since the start,
    // its snapshot as its Resync gets it.
    nlohmann::ordered_json exchanges() const;
    // The piece of the answer of `device_id`'s request `request_id` from
    // byte `from`, as Device::text gives it ("missing" for a device not
    // known either).
    nlohmann::ordered_json text(const std::string& device_id, const std::string& request_id,
                                std::uint64_t from) const;
    // The device `device_id` was revoked (see the file head).
    void revoked(const std::string& device_id) const;

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace kyv::remote::phone
