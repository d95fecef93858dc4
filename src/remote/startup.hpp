// Remote access at start-up: brings up the command server and the pairing
// ceremony server once, when first needed (start_on_first_need), and records
// what started in RemoteState and CeremonyState (remote/state.hpp).
//
// init_state, in order:
//  - the application data folder; none: nothing starts;
//  - on db::Db (locked for these statements only) the remote tables, offers
//    and devices then capabilities; a failure: nothing starts;
//  - the LAN addresses and the certificates (ca::load_or_create); a
//    failure: nothing starts;
//  - the transport connection, the command server's own connection to
//    "kyv.db" (busy timeout 5000 ms); one that cannot be opened ends the
//    process with the panic "open db for transport";
//  - on it (locked) the remote batches and the four mobile batches, each
//    only after the one before it succeeded; failures are passed over;
//  - the bridge over "kyv.db", and the command server with the native app's
//    part and the web client's answerer (phone::Answerer, when registered)
//    on 0.0.0.0, a port the system chooses, ticking every 15 s and closing
//    after 45 s of silence; stored in RemoteState when it started;
//  - the addresses and certificates again, the trust profile and the phone
//    page, and the ceremony server on 0.0.0.0 and a port of its own; stored
//    in CeremonyState when it started. The ceremony server starts even when
//    the command server did not.
// Every failure but the transport connection's is silent to the caller and
// leaves its state empty; each writes one "[remote] ..." line to the start-up
// log naming the step and the error, so the operator can find out why remote
// access is off. When it returns, both states are settled (remote/state.hpp).
// Called again, it starts only the server that is not running yet. It
// answers whether both run.
// It never takes two of db::Db, the transport lock,
// RemoteState and CeremonyState at once.
#pragma once

#include <functional>
#include <memory>

#include "remote/server.hpp"
#include "shell/app_handle.hpp"

namespace kyv::remote::startup {

// Starts remote access as the file head says, the command server with the
// native app's part `native_app`. Needs db::Db, RemoteState and CeremonyState
// registered in `app`; a missing db::Db counts as a failed table step.
bool init_state(const shell::AppHandle& app, std::shared_ptr<const server::NativeApp> native_app);

// Starts remote access (init_state, then `after`) when it is first needed:
// at once, on a thread of its own, when a device is paired and not revoked
// (its phone may connect any moment); otherwise when a command first reads
// RemoteState or CeremonyState (remote/state.hpp). A start that did not
// bring both servers up is tried again at each later need (an exception of
// the start is logged as its failure). Until then Kyv makes no certificate
// and sets up no TLS. Needs RemoteState and CeremonyState registered in
// `app`; without db::Db it waits for a command too.
void start_on_first_need(const shell::AppHandle& app,
                         std::shared_ptr<const server::NativeApp> native_app,
                         std::function<void()> after);

}  // namespace kyv::remote::startup
