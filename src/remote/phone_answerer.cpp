#include "remote/phone_answerer.hpp"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "command/managed_state.hpp"
#include "remote/commands.hpp"
#include "remote/state.hpp"
#include "runtime/state.hpp"
#include "setup/commands/readiness.hpp"
#include "util/clock.hpp"
#include "util/id.hpp"

namespace kyv::remote::phone {

using SteadyClock = std::chrono::steady_clock;

namespace {
constexpr std::string_view kAlive = R"({"p":1,"t":"Alive"})";
}  // namespace

struct Answerer::Impl : std::enable_shared_from_this<Answerer::Impl> {
    explicit Impl(Hooks hooks_) : hooks(std::move(hooks_)) {}

    // One device: its protocol state, its connection and its live turn.
    struct Entry {
        Device device;
        std::optional<std::uint64_t> conn;
        bool revoked = false;                                 // nothing more goes to it
        std::uint64_t turn = 0;                               // counts the accepted Submits
        std::string stream_id;                                // of the live turn
        bool streaming = false;                               // its stream may be registered
        bool stop_sent = false;                               // a stop reached its stream
        std::optional<SteadyClock::time_point> progress_due;  // a TaskWorking is owed then
        SteadyClock::time_point progress_sent;
        SteadyClock::time_point said_at;  // the connection was last sent a frame
    };

    Hooks hooks;
    std::mutex mutex;
    std::condition_variable paced;  // a TaskWorking came due, a turn ended, a connection came
    std::map<std::string, Entry> devices;        // guarded by mutex
    std::map<std::uint64_t, std::string> conns;  // guarded by mutex: connection -> device

    // Sends what `entry` says to its connection and tells the desktop its
    // events. Under the lock.
    void deliver(const std::string& device_id, Entry& entry, std::vector<Said> said) {
        for (auto& one : said) {
            if (one.event) {
                nlohmann::ordered_json payload = {{"deviceId", device_id}};
                for (auto& [key, value] : one.event->items()) payload[key] = std::move(value);
                hooks.tell(payload);
            }
            send(entry, std::move(one.frame));
        }
    }

    // Sends `frame` to `entry`'s connection, if it has one. Under the lock.
    void send(Entry& entry, std::string frame) {
        if (!entry.conn) return;
        hooks.send(*entry.conn, std::move(frame));
        entry.said_at = SteadyClock::now();
    }

    void heard(const server::RemoteEvent& event) {
        using Kind = server::RemoteEvent::Kind;
        std::lock_guard lock(mutex);
        switch (event.kind) {
            case Kind::Connected: {
                auto& entry = devices[event.device_id];
                if (entry.revoked) return;
                conns[event.conn] = event.device_id;
                entry.conn = event.conn;
                paced.notify_all();  // a request running meanwhile owes it signs of life
                return;
            }
            case Kind::Disconnected: {
                const auto found = conns.find(event.conn);
                if (found == conns.end()) return;
                auto& entry = devices[found->second];
                if (entry.conn == event.conn) entry.conn.reset();
                conns.erase(found);
                return;
            }
            case Kind::Frame:
                break;
        }
        const auto found = conns.find(event.conn);
        if (found == conns.end()) return;
        const std::string device_id = found->second;
        auto& entry = devices[device_id];
        auto answer = entry.device.frame(event.conn, event.text, util::now_ms());
        deliver(device_id, entry, std::move(answer.said));
        if (answer.start) start(device_id, entry);
        if (answer.stop) stop(entry);
    }

    // The device is revoked: its connection is sent nothing more, and its
    // live request stops and settles FAILED, which the desktop is told.
    void revoked(const std::string& device_id) {
        std::lock_guard lock(mutex);
        const auto found = devices.find(device_id);
        if (found == devices.end()) return;
        auto& entry = found->second;
        entry.revoked = true;
        if (entry.conn) conns.erase(*entry.conn);
        entry.conn.reset();
        if (!entry.device.live()) return;
        stop(entry);
        settle(device_id, entry, Ending::Failed, std::string(kRevokedReason));
    }

    // The live request's turn and its pacing, each on a thread of its own.
    void start(const std::string& device_id, Entry& entry) {
        entry.turn += 1;
        entry.stream_id = util::new_id();
        entry.streaming = false;
        entry.stop_sent = false;
        entry.progress_due.reset();
        entry.progress_sent = SteadyClock::now();
        auto self = shared_from_this();
        hooks.spawn([self, device_id, turn = entry.turn, text = entry.device.live_text(),
                     stream_id = entry.stream_id] { self->run(device_id, turn, text, stream_id); });
        hooks.spawn([self, device_id, turn = entry.turn] { self->pace(device_id, turn); });
    }

    // Asks the live turn's stream to stop; a stream not yet registered is
    // asked again at its next piece.
    void stop(Entry& entry) {
        if (entry.streaming && !entry.stop_sent) entry.stop_sent = hooks.stop(entry.stream_id);
    }

    void settle(const std::string& device_id, Entry& entry, Ending ending,
                std::optional<std::string> message) {
        entry.progress_due.reset();
        if (auto said = entry.device.settle(ending, std::move(message)))
            deliver(device_id, entry, {std::move(*said)});
        paced.notify_all();
    }

    void run(const std::string& device_id, std::uint64_t turn, std::string text,
             std::string stream_id) {
        const auto why = cannot_think(hooks.readiness());
        {
            std::lock_guard lock(mutex);
            auto& entry = devices[device_id];
            // The request ended meanwhile (its device was revoked).
            if (entry.turn != turn || !entry.device.live()) return;
            if (entry.device.stopping()) return settle(device_id, entry, Ending::Cancelled, {});
            if (why) return settle(device_id, entry, Ending::Failed, why);
            entry.streaming = true;
        }
        auto self = shared_from_this();
        const agents::commands::PieceHeard heard = [self, device_id,
                                                    turn](const reasoning::StreamChunk& chunk) {
            self->piece(device_id, turn, chunk);
        };
        const auto outcome = hooks.turn(std::move(text), std::move(stream_id), heard);
        auto [ending, message] = ending_of(outcome);
        std::lock_guard lock(mutex);
        auto& entry = devices[device_id];
        if (entry.turn != turn) return;
        entry.streaming = false;
        settle(device_id, entry, ending, std::move(message));
    }

    // One piece of the live turn: the answer grows, and a TaskWorking is owed
    // once the pause after the last one has passed. A turn whose request
    // ended or is to stop is asked to stop.
    void piece(const std::string& device_id, std::uint64_t turn,
               const reasoning::StreamChunk& chunk) {
        std::lock_guard lock(mutex);
        auto& entry = devices[device_id];
        if (entry.turn != turn) return;
        if (!entry.device.live()) return stop(entry);
        if (entry.device.stopping()) stop(entry);
        if (chunk.kind != reasoning::StreamChunk::Kind::Response) return;
        entry.device.grew(chunk.text);
        if (entry.progress_due) return;
        entry.progress_due = std::max(SteadyClock::now(), entry.progress_sent + kProgressEvery);
        paced.notify_all();
    }

    // Until the request settles: sends each owed TaskWorking when it comes
    // due, and Alive when the connection was sent nothing for alive_every.
    void pace(const std::string& device_id, std::uint64_t turn) {
        std::unique_lock lock(mutex);
        for (;;) {
            auto& entry = devices[device_id];
            if (entry.turn != turn || !entry.device.live()) return;
            const auto now = SteadyClock::now();
            if (entry.progress_due && now >= *entry.progress_due) {
                entry.progress_due.reset();
                // The pause runs from when this one went out, not from when it
                // was due: building and handing over an event takes time too.
                if (auto said = entry.device.working())
                    deliver(device_id, entry, {std::move(*said)});
                entry.progress_sent = SteadyClock::now();
                continue;
            }
            const auto alive_due = entry.said_at + hooks.alive_every;
            if (entry.conn && now >= alive_due) {
                send(entry, std::string(kAlive));
                continue;
            }
            auto wake = entry.conn ? alive_due : SteadyClock::time_point::max();
            if (entry.progress_due) wake = std::min(wake, *entry.progress_due);
            if (wake == SteadyClock::time_point::max())
                paced.wait(lock);
            else
                paced.wait_until(lock, wake);
        }
    }

    nlohmann::ordered_json exchanges() {
        std::lock_guard lock(mutex);
        nlohmann::ordered_json all = nlohmann::ordered_json::array();
        for (const auto& [device_id, entry] : devices)
            all.push_back({{"deviceId", device_id}, {"snapshot", entry.device.snapshot()}});
        return all;
    }

    nlohmann::ordered_json text(const std::string& device_id, const std::string& request_id,
                                std::uint64_t from) {
        std::lock_guard lock(mutex);
        const auto found = devices.find(device_id);
        if (found == devices.end()) return {{"requestId", request_id}, {"missing", true}};
        return found->second.device.text(request_id, nlohmann::json(from));
    }
};

Answerer::Answerer(Hooks hooks) : impl_(std::make_shared<Impl>(std::move(hooks))) {}

void Answerer::heard(const server::RemoteEvent& event) const {
    impl_->heard(event);
}

nlohmann::ordered_json Answerer::exchanges() const {
    return impl_->exchanges();
}

nlohmann::ordered_json Answerer::text(const std::string& device_id, const std::string& request_id,
                                      std::uint64_t from) const {
    return impl_->text(device_id, request_id, from);
}

void Answerer::revoked(const std::string& device_id) const {
    impl_->revoked(device_id);
}

Hooks app_hooks(const shell::AppHandle& app, std::filesystem::path db_path) {
    // The answerer belongs to the application's state: it must not keep the
    // application alive.
    const shell::WeakAppHandle weak(app);
    Hooks hooks;
    hooks.send = [weak](std::uint64_t conn, std::string frame) {
        const auto running = weak.lock();
        auto* remote = running ? running->try_state<RemoteState>() : nullptr;
        return remote != nullptr && commands::remote_send(*remote, conn, std::move(frame));
    };
    hooks.tell = [weak](const nlohmann::ordered_json& payload) {
        if (const auto running = weak.lock()) running->emit(kPhoneEvent, payload);
    };
    hooks.readiness = [db = command::DbPath{db_path}]() -> Result<Readiness> {
        auto report = TRY(setup::commands::setup_readiness(db));
        return Readiness{report.ready, std::string(runtime::state::state_tag(report.state))};
    };
    hooks.turn = [weak, db = command::DbPath{db_path}](
                     std::string text, std::string stream_id,
                     const agents::commands::PieceHeard& heard) -> Result<agents::TurnOutcome> {
        const auto running = weak.lock();
        if (!running) return fail("Kyv is closing");
        return agents::commands::say_streamed(*running, db, std::move(text), std::nullopt,
                                              std::move(stream_id), heard);
    };
    hooks.stop = [](const std::string& stream_id) {
        return agents::commands::kyv_cancel_stream(stream_id);
    };
    hooks.spawn = [weak](std::move_only_function<void()> work) {
        if (const auto running = weak.lock()) running->spawn_blocking(std::move(work));
    };
    return hooks;
}

}  // namespace kyv::remote::phone
