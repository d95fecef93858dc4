// What the command server reads and writes in frames: the judgement of a
// first frame, the admission replies and error frames, and the payloads of
// "kyv://remote" events (the contract is in server.hpp).
#include <nlohmann/json.hpp>

#include "json/reader.hpp"
#include "remote/pairing.hpp"
#include "remote/server.hpp"
#include "util/clock.hpp"
#include "util/id.hpp"

namespace kyv::remote::server {
namespace {

using json = nlohmann::json;

constexpr std::string_view TYPED_DEFAULT_NAME = "iPhone";
constexpr std::string_view WEB_DEFAULT_NAME = "device";

// The member `key` of `object` when it is a string, else `fallback`.
std::string string_member(const json& object, std::string_view key, std::string_view fallback) {
    // A member of another type counts as missing, so a frame with "deviceName":5 still pairs,
    // under the default name.
    const auto it = object.find(key);
    if (it != object.end() && it->is_string()) return it->get<std::string>();
    return std::string(fallback);
}

bool is_integer_one(const json& value) {
    // The library stores non-negative and signed integers differently, so both forms are tested.
    // 1.0 is held as a float and true as a boolean, so neither passes.
    return (value.is_number_unsigned() && value.get<std::uint64_t>() == 1) ||
           (value.is_number_integer() && value.get<std::int64_t>() == 1);
}

std::string_view code_of(pairing::RedeemError error) {
    using enum pairing::RedeemError;
    // There is no default label, so compilers that check enum switches can point out a new
    // enumerator here; until it is mapped it falls through to Unauthenticated.
    switch (error) {
        case PairingExpired:
            return code::PAIRING_EXPIRED;
        case PairingUsed:
            return code::PAIRING_USED;
        case Unauthenticated:
            break;
    }
    return code::UNAUTHENTICATED;
}

Result<Admission, std::string_view> pair(const json& frame, bool typed, const db::Db& db,
                                         const NativeApp& native_app) {
    const auto secret = frame.find("secret");
    if (secret == frame.end() || !secret->is_string())
        return std::unexpected(code::UNAUTHENTICATED);
    // Refers into `frame` without copying, which holds because `frame` outlives the redemption
    // below.
    const std::string& secret_text = secret->get_ref<const std::string&>();
    const std::string name =
        string_member(frame, "deviceName", typed ? TYPED_DEFAULT_NAME : WEB_DEFAULT_NAME);
    using Redeemed = Result<pairing::RedeemedDevice, std::string_view>;
    // The clock is read inside the callback, once the lock is held, so time spent waiting for the
    // database is included in the `now` that the redemption gets. The return type is spelled out
    // because the branches return different types.
    auto redeemed = db.with([&](db::Connection& conn) -> Redeemed {
        const std::int64_t now = util::now_ms();
        // The native app already refuses with an error code, while pairing::redeem gives an enum
        // that code_of has to translate.
        if (typed) return native_app.redeem(conn, secret_text, name, now);
        auto device = pairing::redeem(conn, secret_text, name, now);
        if (!device) return std::unexpected(code_of(device.error()));
        return std::move(*device);
    });
    if (!redeemed) return std::unexpected(redeemed.error());
    return Admission{std::move(redeemed->device_id), std::move(redeemed->token), typed};
}

Result<Admission, std::string_view> auth(const json& frame, bool typed, const db::Db& db) {
    // Missing or non-string members are not refused here: they go on as empty strings, and
    // verify_token decides.
    const std::string device_id = string_member(frame, "deviceId", "");
    const std::string token = string_member(frame, "token", "");
    auto verified = db.with(
        [&](db::Connection& conn) { return pairing::verify_token(conn, device_id, token); });
    // Only Revoked is told apart; every other failure of the check gets the same code, so the peer
    // does not learn which part was wrong.
    if (!verified)
        return std::unexpected(verified.error() == pairing::TokenError::Revoked
                                   ? code::REVOKED
                                   : code::UNAUTHENTICATED);
    // The id comes from the verified result, not from the frame. The empty token is what later
    // makes admission_reply choose an "authed" reply.
    return Admission{std::move(*verified), std::nullopt, typed};
}

// The first frame's verb in its dialect: Pair or Auth, or the refusal.
Result<Admission, std::string_view> judge(std::string_view verb, const json& frame, bool typed,
                                          const db::Db& db, const NativeApp& native_app) {
    // Verbs match exactly, case included: "pair" is refused.
    if (verb == "Pair") return pair(frame, typed, db, native_app);
    if (verb == "Auth") return auth(frame, typed, db);
    return std::unexpected(code::UNAUTHENTICATED);
}

std::string_view event_kind(RemoteEvent::Kind kind) {
    switch (kind) {
        case RemoteEvent::Kind::Connected:
            return "Connected";
        case RemoteEvent::Kind::Disconnected:
            return "Disconnected";
        case RemoteEvent::Kind::Frame:
            break;
    }
    return "Frame";
}

}  // namespace

Result<Admission, std::string_view> authenticate(std::string_view text, const db::Db& db,
                                                 const NativeApp& native_app) {
    auto read = kyv::json::read(text);
    if (!read) return std::unexpected(code::UNAUTHENTICATED);
    const json& frame = *read;
    if (frame.is_object()) {
        // Tested before "p", so {"type":"Auth","p":1,"t":"Pair"} is a typed Auth. A "type" that is
        // not a string is passed over, so {"type":5,"p":1,"t":"Auth"} is still judged as a
        // web-client Auth.
        if (const auto type = frame.find("type"); type != frame.end() && type->is_string())
            return judge(type->get_ref<const std::string&>(), frame, true, db, native_app);
        if (const auto p = frame.find("p"); p != frame.end() && is_integer_one(*p)) {
            const auto t = frame.find("t");
            // The dialect is already recognised here, so a missing verb is Unauthenticated rather
            // than UnsupportedProtocol.
            if (t == frame.end() || !t->is_string()) return std::unexpected(code::UNAUTHENTICATED);
            return judge(t->get_ref<const std::string&>(), frame, false, db, native_app);
        }
    }
    // Reached by arrays and bare values as well as by objects such as {"p":2,"t":"Auth"}.
    return std::unexpected(code::UNSUPPORTED_PROTOCOL);
}

std::string paired_reply(std::string_view device_id, std::string_view token) {
    // nlohmann::json keeps its members sorted by key, and dump() without an indent writes no
    // spaces; together they give the documented form.
    return json{{"deviceId", device_id}, {"token", token}, {"type", "PAIRED"}}.dump();
}

std::string authed_reply(std::string_view device_id) {
    return json{{"deviceId", device_id}, {"type", "AUTHED"}}.dump();
}

std::string paired_reply_legacy(std::string_view device_id, std::string_view token) {
    // Built by hand because nlohmann::json would sort the members and move "p" and "t" behind
    // "deviceId". Nothing is escaped, so both values must be free of quotes, backslashes and
    // control characters.
    return std::string(R"({"p":1,"t":"Paired","deviceId":")") + std::string(device_id) +
           R"(","token":")" + std::string(token) + R"("})";
}

std::string authed_reply_legacy(std::string_view device_id) {
    return std::string(R"({"p":1,"t":"Authed","deviceId":")") + std::string(device_id) + R"("})";
}

std::string error_frame(std::string_view code) {
    // The code goes in unescaped too, so pass plain words like the constants in `code`: "Revoked"
    // gives {"p":1,"t":"Error","code":"Revoked"}.
    return std::string(R"({"p":1,"t":"Error","code":")") + std::string(code) + R"("})";
}

std::string admission_reply(const Admission& admission) {
    // The token's presence alone separates a pairing from an authentication; no other field
    // records it.
    if (admission.token)
        return admission.typed ? paired_reply(admission.device_id, *admission.token)
                               : paired_reply_legacy(admission.device_id, *admission.token);
    return admission.typed ? authed_reply(admission.device_id)
                           : authed_reply_legacy(admission.device_id);
}

std::string random_token() {
    return util::new_secret();
}

nlohmann::ordered_json remote_event_payload(const RemoteEvent& event) {
    nlohmann::ordered_json payload;
    // ordered_json writes members in the order they are inserted, so these assignments must stay
    // alphabetical to keep the payload sorted. A Frame on connection 7 with text "hi" becomes
    // {"conn":7,"kind":"Frame","text":"hi"}.
    payload["conn"] = event.conn;
    if (event.kind == RemoteEvent::Kind::Connected) payload["deviceId"] = event.device_id;
    payload["kind"] = std::string(event_kind(event.kind));
    if (event.kind == RemoteEvent::Kind::Frame) payload["text"] = event.text;
    return payload;
}

void emit_remote_event(const shell::AppHandle& app, const RemoteEvent& event) {
    try {
        app.emit(REMOTE_EVENT, remote_event_payload(event));
    } catch (const std::exception&) {
        // A listener that fails does not stop the connection.
    }
}

}  // namespace kyv::remote::server
