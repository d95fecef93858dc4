#include "remote/startup.hpp"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "boot/startup_log.hpp"
#include "db/connection.hpp"
#include "db/db.hpp"
#include "db/schema.hpp"
#include "remote/assets.hpp"
#include "remote/ca.hpp"
#include "remote/ceremony.hpp"
#include "remote/commands.hpp"
#include "remote/pairing.hpp"
#include "remote/phone_answerer.hpp"
#include "remote/server.hpp"
#include "remote/state.hpp"
#include "util/panic.hpp"
#include "util/thread.hpp"

namespace kyv::remote::startup {
namespace {

constexpr std::size_t kStartupRemoteBatches = 2;  // the first batches of kPhonePathBatches

void startup_log(std::string_view step, std::string_view error) {
    boot::log_line(fmt::format("[remote] {}: {}", step, error));
}

// Runs `batches` in order on `conn` until one fails; its error, if any.
std::optional<std::string> run_startup_batches(db::Connection& conn,
                                               std::span<const std::string_view> batches) {
    for (const std::string_view batch : batches)
        if (auto done = conn.exec_batch(batch); !done) return done.error();
    return std::nullopt;
}

// The LAN addresses and the certificates for them.
Result<ca::ServerIdentity> load_startup_identity(const std::filesystem::path& data_dir) {
    return ca::load_or_create(data_dir, commands::lan_addresses());
}

// The ceremony server, the last step of init_state (see the file head).
void start_ceremony(const shell::AppHandle& app, const std::filesystem::path& data_dir) {
    auto identity = load_startup_identity(data_dir);
    if (!identity) return startup_log("ceremony server not started", identity.error());
    ceremony::CeremonyPages pages{
        .profile = ceremony::trust_profile(identity->ca_der, identity->fingerprint),
        .page = std::string(assets::phone_page()),
    };
    auto handle = ceremony::start(*identity, std::move(pages), "0.0.0.0", 0);
    if (!handle) return startup_log("ceremony server not started", handle.error());
    if (auto* state = app.try_state<CeremonyState>()) state->store(std::move(*handle));
}

// The command server with its transport connection (see the file head).
void start_command_server(const shell::AppHandle& app, const std::filesystem::path& data_dir,
                          const ca::ServerIdentity& identity,
                          std::shared_ptr<const server::NativeApp> native_app) {
    const std::span<const std::string_view> batches = db::schema::kPhonePathBatches;
    const std::filesystem::path db_path = data_dir / db::kDbFileName;
    auto transport_conn = db::Connection::open(db_path);
    if (!transport_conn) util::panic("open db for transport");
    db::Db transport(std::move(*transport_conn));
    transport.with([&](db::Connection& conn) {
        if (auto failed = run_startup_batches(conn, batches.first(kStartupRemoteBatches)))
            startup_log("remote tables on the command server's connection", *failed);
        if (auto failed = run_startup_batches(conn, batches.subspan(kStartupRemoteBatches)))
            startup_log("phone tables on the command server's connection", *failed);
    });

    // The web client's frames are answered by Kyv's own answerer, when it
    // is registered.
    server::ServerOptions options;
    if (const auto* phones = app.try_state<phone::Answerer>())
        options.hear = [phones = *phones](const server::RemoteEvent& event) {
            phones.heard(event);
        };
    // The phone's status, chat, look and screen requests run as the
    // assistant's own work over the same database.
    auto server = server::start(identity, transport, server::BindAddress{}, std::move(options), app,
                                std::make_shared<const bridge::DesktopBridge>(db_path),
                                std::move(native_app));
    if (!server)
        startup_log("command server not started", server.error());
    else if (auto* state = app.try_state<RemoteState>())
        state->store(std::move(*server));
}

}  // namespace

bool init_state(const shell::AppHandle& app, std::shared_ptr<const server::NativeApp> native_app) {
    // Whatever started, the states' readers stop waiting when this returns.
    struct Settle {
        const shell::AppHandle& app;
        ~Settle() {
            if (const auto* remote = app.try_state<RemoteState>()) remote->settle();
            if (const auto* ceremony = app.try_state<CeremonyState>()) ceremony->settle();
        }
    } settle{app};
    const auto* remote = app.try_state<RemoteState>();
    const auto* ceremony = app.try_state<CeremonyState>();
    const auto running = [&] {
        return remote != nullptr && remote->holds() && ceremony != nullptr && ceremony->holds();
    };
    const auto not_started = [](std::string_view step, std::string_view error) {
        startup_log(step, error);
        return false;
    };
    if (running()) return true;
    const auto data_dir = app.app_data_dir();
    if (!data_dir) return not_started("not started: no data folder", data_dir.error());

    const std::span<const std::string_view> batches = db::schema::kPhonePathBatches;
    const auto* shared = app.try_state<db::Db>();
    if (shared == nullptr) return not_started("not started", "the database is not open");
    if (auto failed = shared->with([&](db::Connection& conn) {
            return run_startup_batches(conn, batches.first(kStartupRemoteBatches));
        }))
        return not_started("not started: could not create the remote tables", *failed);

    // A second attempt starts only what the first one left off.
    if (remote == nullptr || !remote->holds()) {
        auto identity = load_startup_identity(*data_dir);
        if (!identity) return not_started("not started: certificates", identity.error());
        start_command_server(app, *data_dir, *identity, std::move(native_app));
    }
    if (ceremony == nullptr || !ceremony->holds()) start_ceremony(app, *data_dir);
    return running();
}

void start_on_first_need(const shell::AppHandle& app,
                         std::shared_ptr<const server::NativeApp> native_app,
                         std::function<void()> after) {
    // The states belong to the application: what they hold must not keep it alive.
    // A start that throws (the process out of descriptors or threads, say)
    // is a failed one like any other: logged, and tried again when next needed.
    auto start =
        std::make_shared<StartOnce>([weak = shell::WeakAppHandle(app),
                                     native_app = std::move(native_app), after = std::move(after)] {
            const auto running = weak.lock();
            if (!running) return true;  // the application is going: nothing to start
            bool started = false;
            try {
                started = init_state(*running, native_app);
            } catch (const std::exception& e) {
                startup_log("not started", e.what());
            }
            if (after) after();
            return started;
        });
    const auto* remote = app.try_state<RemoteState>();
    const auto* ceremony = app.try_state<CeremonyState>();
    if (remote == nullptr || ceremony == nullptr) return;
    remote->start_on_first_need(start);
    ceremony->start_on_first_need(start);
    const auto* shared = app.try_state<db::Db>();
    const bool paired = shared != nullptr && shared->with([](db::Connection& conn) {
        return std::ranges::any_of(
            pairing::list_devices(conn),
            [](const pairing::RemoteDevice& device) { return !device.revoked; });
    });
    if (paired) util::spawn_named("kyv-remote-start", [start] { start->run(); }).detach();
}

}  // namespace kyv::remote::startup
