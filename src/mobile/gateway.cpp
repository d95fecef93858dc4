// The request gate: checks in order under the transport lock, then dispatch
// with the lock released (the contract is in gateway.hpp).
#include "mobile/gateway.hpp"

#include <fmt/format.h>

#include "mobile/capability.hpp"
#include "mobile/events.hpp"
#include "mobile/session.hpp"
#include "remote/pairing.hpp"
#include "text/text.hpp"
#include "util/checked.hpp"
#include "util/crypto.hpp"
#include "util/product.hpp"

namespace kyv::mobile::gateway {
namespace {

using capability::MobileCapability;
using events::SecurityEventKind;
using remote::bridge::BridgeFailure;

// The capability a request needs and its word in an event detail.
struct Need {
    MobileCapability capability;
    std::string_view word;
};

// Maps a payload to the grant it needs. The exact overloads win over the template, which takes
// HELLO, STATUS and CAPABILITIES and asks for nothing. A new request type that needs a grant must
// get its own overload here, since the template would let it pass without a capability check.
struct NeedOf {
    std::optional<Need> operator()(const request::Say&) const {
        return Need{MobileCapability::Chat, "SAY"};
    }
    std::optional<Need> operator()(const request::Look&) const {
        return Need{MobileCapability::RequestObservation, "LOOK"};
    }
    std::optional<Need> operator()(const request::Screen&) const {
        return Need{MobileCapability::ViewScreen, "SCREEN"};
    }
    template <class Other>
    std::optional<Need> operator()(const Other&) const {
        return std::nullopt;
    }
};

// Whether |sent_at - now| <= kClockSkewLimitMs, as mathematical values: a
// difference outside int64 is far beyond the limit.
bool within_skew(std::int64_t sent_at, std::int64_t now) {
    // An overflowing difference comes back empty and counts as outside. Both ends are inclusive: a
    // difference of 120,000 passes, 120,001 does not, in either direction.
    const auto diff = util::checked_sub(sent_at, now);
    return diff && *diff >= -kClockSkewLimitMs && *diff <= kClockSkewLimitMs;
}

// Records the refusal's event and returns its reply.
MobileResponse refuse(db::Connection& conn, std::string_view device_id, std::int64_t now,
                      RefusalKind kind, SecurityEventKind event, std::string_view detail,
                      std::uint32_t client_protocol = kProtocolVersion) {
    events::record(conn, event, device_id, detail, now);
    return refusal_reply(kind, client_protocol);
}
// Uses the refusal's own name as the event detail. A text as the last argument selects the
// overload above instead, as the SESSION_NOT_OWNED call does.
MobileResponse refuse(db::Connection& conn, std::string_view device_id, std::int64_t now,
                      RefusalKind kind, SecurityEventKind event,
                      std::uint32_t client_protocol = kProtocolVersion) {
    return refuse(conn, device_id, now, kind, event, name(kind), client_protocol);
}

// Steps 1 to 12: the final reply, or the admitted request (never HELLO).
// `remembered` is set once the request id is in the replay window (step 8).
std::variant<MobileResponse, MobileRequest> admit(db::Connection& conn, std::string_view device_id,
                                                  std::string_view frame, std::int64_t now,
                                                  const SessionIdSource& new_session_id,
                                                  bool& remembered) {
    using enum RefusalKind;
    auto envelope = parse_envelope(frame);
    if (!envelope)
        return refuse(conn, device_id, now, Malformed, SecurityEventKind::RequestRefused);
    // Tested before the other fields are trusted to mean anything. The client's version is passed
    // on because the INCOMPATIBLE reply quotes it; the other refusals leave the default.
    if (envelope->protocol_version != kProtocolVersion)
        return refuse(conn, device_id, now, Incompatible, SecurityEventKind::RequestRefused,
                      envelope->protocol_version);
    // The comparison's duration does not reveal how much of the id matched. From here on the
    // connection's device_id is used, not the envelope's copy.
    if (!util::constant_time_equal(envelope->device_id, device_id))
        return refuse(conn, device_id, now, Impersonation, SecurityEventKind::AuthFailed);
    switch (remote::pairing::device_standing(conn, device_id)) {
        case remote::pairing::DeviceStanding::Unknown:
            return refuse(conn, device_id, now, UnknownDevice, SecurityEventKind::AuthFailed);
        case remote::pairing::DeviceStanding::Revoked:
            return refuse(conn, device_id, now, DeviceRevoked, SecurityEventKind::AuthFailed);
        case remote::pairing::DeviceStanding::Active:
            break;
    }
    // This limit and the replay window depend on each other. A frame stamped 120,000 ms ahead and
    // accepted at T still passes this test at T + 240,000, and its id, seen at T, is still
    // remembered at that very moment. Raising the skew limit without raising kReplayWindowMs would
    // open a gap.
    if (!within_skew(envelope->sent_at, now))
        return refuse(conn, device_id, now, ClockSkew, SecurityEventKind::RequestRefused);
    if (text::is_blank(envelope->request_id))
        return refuse(conn, device_id, now, Malformed, SecurityEventKind::RequestRefused);
    // This call stores the id, so it comes after the checks on form, device and clock: a frame
    // refused by those leaves its id unused. A request refused further down has spent its id, and
    // a retry needs a new one.
    if (!events::remember_request(conn, envelope->request_id, now))
        return refuse(conn, device_id, now, Replay, SecurityEventKind::RequestRefused);
    // Tells handle_frame that a failed commit would now lose the id, which changes the answer.
    remembered = true;

    if (std::holds_alternative<request::Hello>(envelope->payload)) {
        // The id source is called only here, so refused frames draw no session id. The envelope's
        // own session id plays no part in a HELLO.
        auto opened = session::open(conn, new_session_id(), device_id, now);
        if (!opened) return reply::Failed{std::string(kSessionNotStored)};
        events::record(conn, SecurityEventKind::SessionOpened, device_id, "HELLO", now);
        return reply::Welcome{kProtocolVersion, std::string(util::kVersion), std::string(device_id),
                              std::move(opened->session_id), opened->expires_at};
    }

    const auto live = session::find_live(conn, envelope->session_id, now);
    // The lookup by exists only picks the event's detail. The phone gets the same kSessionEnded
    // sentence in both cases.
    if (!live)
        return refuse(conn, device_id, now,
                      session::exists(conn, envelope->session_id) ? SessionExpired : SessionInvalid,
                      SecurityEventKind::SessionExpired);
    if (!util::constant_time_equal(live->device_id, device_id))
        return refuse(conn, device_id, now, Impersonation, SecurityEventKind::AuthFailed,
                      "SESSION_NOT_OWNED");
    // Comes after the ownership check, so a device cannot touch another's session, but before the
    // capability check, so a request refused for a missing grant still touches its own.
    session::touch(conn, live->session_id, now);

    if (const auto need = std::visit(NeedOf{}, envelope->payload)) {
        const auto status = capability::check(conn, device_id, need->capability, now);
        if (!status.admits()) {
            // The event names the request and the exact status, while the reply names only the
            // capability. A refused LOOK is logged under "LOOK" but answered with the name of
            // RequestObservation.
            events::record(conn, SecurityEventKind::RequestRefused, device_id,
                           fmt::format("{}:{}", need->word, capability::name(status.kind)), now);
            return reply::NotPermitted{std::string(capability::name(need->capability))};
        }
    }
    return std::move(envelope->payload);
}

// The reply to a look or capture the bridge could not give.
MobileResponse failure_reply(const BridgeFailure& failure) {
    // The bridge's own refusal reuses the reply type of a missing grant, with a fixed word in
    // place of a catalogue name. Other failures pass the bridge's sentence to the phone unchanged.
    if (failure.kind == BridgeFailure::Kind::NotPermitted)
        return reply::NotPermitted{"OBSERVE_SCREEN"};
    return reply::Failed{failure.sentence};
}

// Runs the same check as admit for every catalogue entry, at one common `now`, so the list follows
// the catalogue's order and is empty when nothing is granted.
std::vector<std::string> granted_names(db::Connection& conn, std::string_view device_id,
                                       std::int64_t now) {
    std::vector<std::string> out;
    for (const auto& entry : capability::kCapabilityCatalogue)
        if (capability::check(conn, device_id, entry.capability, now).admits())
            out.emplace_back(entry.name);
    return out;
}

// Hands the whole catalogue to implemented_names, independent of device and grants. It needs no
// connection, so the caller can run it outside the lock.
std::vector<std::string> available_names() {
    std::vector<MobileCapability> all;
    for (const auto& entry : capability::kCapabilityCatalogue) all.push_back(entry.capability);
    std::vector<std::string> out;
    for (std::string_view name : capability::implemented_names(all)) out.emplace_back(name);
    return out;
}

}  // namespace

std::string_view name(RefusalKind kind) {
    switch (kind) {
        case RefusalKind::Incompatible:
            return "INCOMPATIBLE";
        case RefusalKind::Malformed:
            return "MALFORMED";
        case RefusalKind::UnknownDevice:
            return "UNKNOWN_DEVICE";
        case RefusalKind::DeviceRevoked:
            return "DEVICE_REVOKED";
        case RefusalKind::SessionInvalid:
            return "SESSION_INVALID";
        case RefusalKind::SessionExpired:
            return "SESSION_EXPIRED";
        case RefusalKind::Impersonation:
            return "IMPERSONATION";
        case RefusalKind::Replay:
            return "REPLAY";
        case RefusalKind::ClockSkew:
            return "CLOCK_SKEW";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new kind lacks a case.
    return "MALFORMED";
}

MobileResponse refusal_reply(RefusalKind kind, std::uint32_t client_protocol,
                             std::uint32_t desktop_protocol) {
    // Several kinds share one sentence on purpose of the mapping: the phone cannot tell an unknown
    // device from a revoked one, and the exact kind stays in the event. The protocol numbers
    // matter only to INCOMPATIBLE.
    switch (kind) {
        case RefusalKind::Incompatible:
            return reply::Incompatible{desktop_protocol, client_protocol};
        case RefusalKind::UnknownDevice:
        case RefusalKind::DeviceRevoked:
        case RefusalKind::Impersonation:
            return reply::Unauthorized{std::string(kDeviceNotAuthorized)};
        case RefusalKind::SessionInvalid:
        case RefusalKind::SessionExpired:
            return reply::Unauthorized{std::string(kSessionEnded)};
        case RefusalKind::Malformed:
        case RefusalKind::Replay:
        case RefusalKind::ClockSkew:
            break;
    }
    return reply::Failed{std::string(kRequestNotAccepted)};
}

MobileResponse handle_frame(const db::Db& db, std::string_view device_id, std::string_view frame,
                            std::int64_t now, const SessionIdSource& new_session_id,
                            const remote::bridge::RemoteBridge& bridge) {
    // The lock lasts as long as this callback. The verdict owns its strings, so it can leave the
    // callback and be used after the connection is given back.
    auto admitted =
        db.with([&](db::Connection& conn) -> std::variant<MobileResponse, MobileRequest> {
            // Every write of the checks (the remembered request id, the session
            // opened or touched, a refusal's event) lands in one transaction, so a
            // request costs one sync of the database, not one per write. Should
            // the transaction not start, the writes run one by one as before.
            auto tx = conn.transaction(db::TransactionKind::Immediate);
            bool remembered = false;
            // The verdict is provisional until the commit below, because its writes are still
            // pending.
            auto verdict = admit(conn, device_id, frame, now, new_session_id, remembered);
            if (!tx || tx->commit()) return verdict;
            // A refusal before the replay window stands: all it lost is its
            // event, and recording an event never changes the answer.
            if (!remembered) return verdict;
            // Past it, the request id was not stored: the request is not
            // admitted, and a new session never reached the database.
            if (const auto* answer = std::get_if<MobileResponse>(&verdict);
                answer && std::holds_alternative<reply::Welcome>(answer->body()))
                return reply::Failed{std::string(kSessionNotStored)};
            // Replaces whatever was decided past the replay check, be it an admitted SAY or a
            // NOT_PERMITTED reply. No event is recorded for this answer.
            return refusal_reply(RefusalKind::Replay, kProtocolVersion);
        });
    if (auto* answer = std::get_if<MobileResponse>(&admitted)) return std::move(*answer);
    // Runs after db.with has returned. Calling it inside the callback would hold the lock for the
    // whole of the bridge's work.
    return dispatch(db, device_id, std::get<MobileRequest>(admitted), now, bridge);
}

MobileResponse dispatch(const db::Db& db, std::string_view device_id, const MobileRequest& request,
                        std::int64_t now, const remote::bridge::RemoteBridge& bridge) {
    // One overload per request type and no catch-all, so a new type fails to compile until it is
    // handled here. The references are sound because the visitor lives only for the visit below.
    struct Visitor {
        const db::Db& db;
        std::string_view device_id;
        std::int64_t now;
        const remote::bridge::RemoteBridge& bridge;

        MobileResponse operator()(const request::Hello&) const {
            return refusal_reply(RefusalKind::Malformed, kProtocolVersion);
        }
        MobileResponse operator()(const request::Status&) const {
            auto status = bridge.status();
            return reply::Status{true, status.reasoning_ready, status.vision_ready,
                                 std::move(status.model)};
        }
        MobileResponse operator()(const request::Capabilities&) const {
            // Takes the lock a second time, so the list shows the grants at this point, which may
            // have changed since the request was admitted.
            auto granted =
                db.with([&](db::Connection& conn) { return granted_names(conn, device_id, now); });
            return reply::Capabilities{std::move(granted), available_names()};
        }
        MobileResponse operator()(const request::Say& say) const {
            // The grant was checked in admit and is not checked again here, so a caller that skips
            // the gate skips that check too. The same holds for LOOK and SCREEN.
            auto said = bridge.chat(say.text);
            if (!said) return reply::Failed{std::move(said).error()};
            return reply::Said{std::move(said->text), std::move(said->model)};
        }
        MobileResponse operator()(const request::Look& look) const {
            auto saw = bridge.look(look.asked);
            if (!saw) return failure_reply(saw.error());
            // Filled by position: findings and dropped are both counts, so swapping them would
            // compile and send wrong numbers.
            return reply::Saw{
                std::move(saw->text),       saw->summary,         saw->findings, saw->dropped,
                std::move(saw->confidence), std::move(saw->model)};
        }
        MobileResponse operator()(const request::Screen&) const {
            auto frame = bridge.view_screen();
            if (!frame) return failure_reply(frame.error());
            return reply::Screen{std::move(frame->image), frame->width, frame->height,
                                 frame->captured_at};
        }
    };
    return std::visit(Visitor{db, device_id, now, bridge}, request);
}

}  // namespace kyv::mobile::gateway
