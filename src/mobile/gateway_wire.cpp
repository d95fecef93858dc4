// The phone protocol's text forms: reading an envelope strictly and writing a
// reply (the contract is in gateway.hpp).
#include <array>
#include <limits>

#include <nlohmann/json.hpp>

#include "json/reader.hpp"
#include "mobile/gateway.hpp"

namespace kyv::mobile::gateway {
namespace {

using Json = nlohmann::json;

// An integer written without fraction or exponent within [lo, hi]. The reader
// gives such a literal as an unsigned number when it is not negative and a
// signed one when it is; every other literal comes as a float.
template <class T>
std::optional<T> integer_in_range(const Json& value) {
    // The upper bound is held as uint64_t so that the comparisons below never mix signs. For
    // uint32_t it is 4294967295, for int64_t 9223372036854775807.
    constexpr auto lo = std::numeric_limits<T>::min();
    constexpr auto hi = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
    // This test has to come first, because is_number_integer() is true for unsigned numbers too.
    // Read as int64_t, 9223372036854775808 would turn negative; read here, it is above hi for
    // either type and is refused.
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n > hi) return std::nullopt;
        return static_cast<T>(n);
    }
    if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        // For uint32_t lo is 0, so -1 is refused; for int64_t no value can be lower than lo.
        if (n < static_cast<std::int64_t>(lo)) return std::nullopt;
        // The sign is checked before the cast because a negative number cast to uint64_t becomes
        // huge, and a valid -5 would be refused for int64_t.
        if (n >= 0 && static_cast<std::uint64_t>(n) > hi) return std::nullopt;
        return static_cast<T>(n);
    }
    // Floats end here even when their value is whole, such as 1.0 or 1e3, and so do strings,
    // booleans and null.
    return std::nullopt;
}

std::optional<std::string> string_of(const Json& value) {
    // Without this check get<std::string>() would throw on any other type, where the callers
    // expect an empty result.
    if (!value.is_string()) return std::nullopt;
    return value.get<std::string>();
}

// One request type and how to build it. When member is empty, make is still called, with an empty
// string that it ignores.
struct Kind {
    std::string_view type;
    // The member a payload of this kind needs besides "type", if any.
    std::string_view member;
    MobileRequest (*make)(std::string member);
};
// The array size must equal the number of rows. A spare row would have an empty type and a null
// make, and a payload whose type is "" would then select it.
constexpr std::array<Kind, 6> kKinds = {{
    {"HELLO", {}, [](std::string) -> MobileRequest { return request::Hello{}; }},
    {"STATUS", {}, [](std::string) -> MobileRequest { return request::Status{}; }},
    {"CAPABILITIES", {}, [](std::string) -> MobileRequest { return request::Capabilities{}; }},
    {"SAY", "text", [](std::string m) -> MobileRequest { return request::Say{std::move(m)}; }},
    {"LOOK", "asked", [](std::string m) -> MobileRequest { return request::Look{std::move(m)}; }},
    {"SCREEN", {}, [](std::string) -> MobileRequest { return request::Screen{}; }},
}};

// The match is exact and case-sensitive. The pointer leads into the static table, so it stays
// valid; null stands for both a non-string and an unknown name.
const Kind* kind_named(const Json& type) {
    if (!type.is_string()) return nullptr;
    const auto& text = type.get_ref<const std::string&>();
    for (const Kind& kind : kKinds)
        if (kind.type == text) return &kind;
    return nullptr;
}

// Accepts two shapes: {"type":"SAY","text":"hi"} and ["SAY","hi"] both give a Say holding "hi". A
// bare string such as "HELLO" is refused, as is an empty array.
std::optional<MobileRequest> payload_of(const Json& value) {
    const Kind* kind = nullptr;
    std::string member;
    if (value.is_object()) {
        const auto type = value.find("type");
        // The end check must stay on the left, since the right side dereferences the iterator and
        // keeps the table row in kind.
        if (type == value.end() || !(kind = kind_named(*type))) return std::nullopt;
        // Members of the object other than "type" and the one named here are ignored, while the
        // array form below refuses any extra element.
        if (!kind->member.empty()) {
            const auto found = value.find(kind->member);
            if (found == value.end()) return std::nullopt;
            auto text = string_of(*found);
            if (!text) return std::nullopt;
            member = std::move(*text);
        }
    } else if (value.is_array() && !value.empty()) {
        if (!(kind = kind_named(value[0]))) return std::nullopt;
        // The type name takes one element and the member, if needed, a second: ["STATUS"] passes,
        // while ["STATUS","x"] and ["SAY"] are refused.
        const std::size_t size = kind->member.empty() ? 1 : 2;
        if (value.size() != size) return std::nullopt;
        if (size == 2) {
            auto text = string_of(value[1]);
            if (!text) return std::nullopt;
            member = std::move(*text);
        }
    } else {
        return std::nullopt;
    }
    // kind cannot be null here, because each branch above either found a row or returned.
    return kind->make(std::move(member));
}

// The six members in the envelope's order, as the object and the array give them.
constexpr std::array<std::string_view, 6> kMembers = {"protocolVersion", "requestId", "deviceId",
                                                      "sessionId",       "sentAt",    "payload"};

// The indexes follow kMembers, and each pointer must be non-null. One unsuitable member refuses
// the whole envelope, without telling which one it was.
std::optional<Envelope> envelope_of(const std::array<const Json*, 6>& at) {
    Envelope out;
    // Only the number's form and range are checked. A version that the desktop does not speak
    // still parses, so the Envelope's user has to compare it.
    const auto version = integer_in_range<std::uint32_t>(*at[0]);
    auto request_id = string_of(*at[1]);
    auto device_id = string_of(*at[2]);
    auto session_id = string_of(*at[3]);
    const auto sent_at = integer_in_range<std::int64_t>(*at[4]);
    auto payload = payload_of(*at[5]);
    if (!version || !request_id || !device_id || !session_id || !sent_at || !payload)
        return std::nullopt;
    out.protocol_version = *version;
    out.request_id = std::move(*request_id);
    out.device_id = std::move(*device_id);
    out.session_id = std::move(*session_id);
    out.sent_at = *sent_at;
    out.payload = std::move(*payload);
    return out;
}

}  // namespace

std::optional<Envelope> parse_envelope(std::string_view frame) {
    // The reader refuses a second value, text after the value and any key
    // given twice, at any depth.
    const auto value = json::read(frame);
    if (!value) return std::nullopt;
    // These point into value, which must therefore live until envelope_of has copied the strings
    // out.
    std::array<const Json*, 6> at{};
    if (value->is_object()) {
        // Members are looked up by name, so their order in the object is free and unknown ones are
        // ignored; a missing one refuses the frame.
        for (std::size_t i = 0; i < kMembers.size(); ++i) {
            const auto found = value->find(kMembers[i]);
            if (found == value->end()) return std::nullopt;
            at[i] = &*found;
        }
    } else if (value->is_array() && value->size() == kMembers.size()) {
        // In the array form position alone gives the meaning, which is why the length has to be
        // exactly six.
        for (std::size_t i = 0; i < kMembers.size(); ++i) at[i] = &(*value)[i];
    } else {
        return std::nullopt;
    }
    return envelope_of(at);
}

// ---- replies ----

namespace {

using Out = nlohmann::ordered_json;

// Adds a reply's own fields to an object that already holds "type". The ordered JSON type keeps
// insertion order, so the order of the assignments is the order on the wire. std::visit needs an
// overload here and in TypeName for each alternative of the reply body.
struct Writer {
    Out& out;
    void operator()(const reply::Welcome& r) const {
        out["protocolVersion"] = r.protocol_version;
        out["desktopVersion"] = r.desktop_version;
        out["deviceId"] = r.device_id;
        out["sessionId"] = r.session_id;
        out["expiresAt"] = r.expires_at;
    }
    void operator()(const reply::Incompatible& r) const {
        out["desktopProtocol"] = r.desktop_protocol;
        out["clientProtocol"] = r.client_protocol;
    }
    void operator()(const reply::Status& r) const {
        out["connected"] = r.connected;
        out["reasoningReady"] = r.reasoning_ready;
        out["visionReady"] = r.vision_ready;
        out["model"] = r.model;
    }
    void operator()(const reply::Capabilities& r) const {
        out["granted"] = r.granted;
        out["available"] = r.available;
    }
    void operator()(const reply::Said& r) const {
        out["text"] = r.text;
        out["model"] = r.model;
    }
    void operator()(const reply::Saw& r) const {
        out["text"] = r.text;
        out["summary"] = r.summary;
        out["findings"] = r.findings;
        out["dropped"] = r.dropped;
        out["confidence"] = r.confidence;
        out["model"] = r.model;
    }
    void operator()(const reply::Screen& r) const {
        out["image"] = r.image;
        out["width"] = r.width;
        out["height"] = r.height;
        out["capturedAt"] = r.captured_at;
    }
    void operator()(const reply::NotPermitted& r) const { out["capability"] = r.capability; }
    void operator()(const reply::Failed& r) const { out["reason"] = r.reason; }
    void operator()(const reply::Unauthorized& r) const { out["reason"] = r.reason; }
};

// The views refer to string literals and so outlive the reply. STATUS, CAPABILITIES and SCREEN are
// spelled like the requests in kKinds, so the word alone does not tell a request from a reply.
struct TypeName {
    std::string_view operator()(const reply::Welcome&) const { return "WELCOME"; }
    std::string_view operator()(const reply::Incompatible&) const { return "INCOMPATIBLE"; }
    std::string_view operator()(const reply::Status&) const { return "STATUS"; }
    std::string_view operator()(const reply::Capabilities&) const { return "CAPABILITIES"; }
    std::string_view operator()(const reply::Said&) const { return "SAID"; }
    std::string_view operator()(const reply::Saw&) const { return "SAW"; }
    std::string_view operator()(const reply::Screen&) const { return "SCREEN"; }
    std::string_view operator()(const reply::NotPermitted&) const { return "NOT_PERMITTED"; }
    std::string_view operator()(const reply::Failed&) const { return "FAILED"; }
    std::string_view operator()(const reply::Unauthorized&) const { return "UNAUTHORIZED"; }
};

}  // namespace

std::string_view MobileResponse::type() const {
    return std::visit(TypeName{}, body_);
}

std::string MobileResponse::serialize() const {
    Out out = Out::object();
    // Set before the visit so that "type" comes first in the text.
    out["type"] = type();
    std::visit(Writer{out}, body_);
    // Indent -1 puts everything on one line, and false leaves non-ASCII characters as UTF-8. With
    // the replace handler, invalid UTF-8 in a reply's text becomes U+FFFD; the default handler
    // would throw.
    return out.dump(-1, ' ', false, Out::error_handler_t::replace);
}

}  // namespace kyv::mobile::gateway
