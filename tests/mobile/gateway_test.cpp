// The phone request protocol and the request gate on a real database file:
// which frames are readable, the replies' exact texts, every refusal of the
// gate in its order with its reply and its security event, the replay window
// as the gate feeds it, sessions opened and refused, dispatch to a fake
// bridge, and the transport lock released while the bridge works.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include "fixtures/phone_db.hpp"
#include "fixtures/wait.hpp"
#include "mobile/capability.hpp"
#include "mobile/events.hpp"
#include "mobile/gateway.hpp"
#include "mobile/session.hpp"
#include "remote/pairing.hpp"
#include "util/id.hpp"

namespace kyv::mobile::gateway {
namespace {

using nlohmann::ordered_json;
using remote::bridge::BridgeFailure;
using MC = capability::MobileCapability;

constexpr std::int64_t kT0 = 1'700'000'000'000;

// ---- reading frames ----

TEST(Envelope, ReadableAndUnreadableFrames) {
    const std::string say = R"({"type":"SAY","text":"hi"})";
    auto frame = [](std::string_view members) {
        return fmt::format(R"({{"protocolVersion":1,"requestId":"r","deviceId":"d",)"
                           R"("sessionId":"s","sentAt":5,{}}})",
                           members);
    };
    const struct {
        std::string frame;
        bool readable;
    } cases[] = {
        {R"({"protocolVersion":1,"requestId":"r","deviceId":"d","sessionId":"","sentAt":1,"payload":{"type":"HELLO"}})",
         true},
        {R"({"protocolVersion":1,"requestId":"r","deviceId":"d","sentAt":1,"payload":{"type":"HELLO"}})",
         false},
        {R"({"protocolVersion":1,"requestId":"r","deviceId":"d","sessionId":null,"sentAt":1,"payload":{"type":"HELLO"}})",
         false},
        // other members are skipped, at the top and in the payload
        {frame(R"("extra":[1,{"x":null}],"payload":{"text":"hi","more":1,"type":"SAY"})"), true},
        // a member given twice: at the top, in the payload, "type" itself
        {frame(R"("sentAt":6,"payload":)" + say), false},
        {frame(R"("payload":{"type":"SAY","text":"a","text":"b"})"), false},
        {frame(R"("payload":{"type":"SAY","type":"HELLO","text":"a"})"), false},
        {frame(R"("payload":{"type":"say","text":"hi"})"), false},
        {frame(R"("payload":{"type":"Say","text":"hi"})"), false},
        {frame(R"("payload":{"type":"SAY"})"), false},
        {frame(R"("payload":{"type":"SAY","text":7})"), false},
        {frame(R"("payload":{"type":"LOOK","asked":"what?"})"), true},
        {frame(R"("payload":{"type":"LOOK","text":"what?"})"), false},
        {frame(R"("payload":{"type":"DANCE"})"), false},
        {frame(R"("payload":{"text":"hi"})"), false},
        {frame(R"("payload":"SAY")"), false},
        {frame(R"("payload":["STATUS"])"), true},
        {frame(R"("payload":["SAY","hi"])"), true},
        {frame(R"("payload":["SAY"])"), false},
        {frame(R"("payload":["STATUS","x"])"), false},
        {frame(R"("payload":[])"), false},
        // two values, text after the value, not an object
        {frame(R"("payload":)" + say) + " " + frame(R"("payload":)" + say), false},
        {frame(R"("payload":)" + say) + " x", false},
        {"  " + frame(R"("payload":)" + say) + "\n\t", true},
        {"", false},
        {"[]", false},
        {"\"SAY\"", false},
        // the array form: exactly six values in member order
        {R"([1,"r","d","s",5,{"type":"SAY","text":"hi"}])", true},
        {R"([1,"r","d","s",5,["SAY","hi"]])", true},
        {R"([1,"r","d","s",5])", false},
        {R"([1,"r","d","s",5,["HELLO"],0])", false},
        {R"([1,"r","d",5,"s",["HELLO"]])", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_envelope(c.frame).has_value(), c.readable) << c.frame;
}

TEST(Envelope, NumbersAreIntegersInRangeAndStringsAnyText) {
    auto frame = [](std::string_view version, std::string_view sent_at) {
        return fmt::format(R"({{"protocolVersion":{},"requestId":"","deviceId":"d\u00e9",)"
                           R"("sessionId":"s\"1","sentAt":{},"payload":{{"type":"HELLO"}}}})",
                           version, sent_at);
    };
    const struct {
        std::string_view version, sent_at;
        bool readable;
    } cases[] = {
        {"1", "0", true},
        {"2", "0", true},
        {"0", "0", true},
        {"4294967295", "0", true},
        {"4294967296", "0", false},
        {"-1", "0", false},
        {"1.0", "0", false},
        {"1e0", "0", false},
        {"\"1\"", "0", false},
        {"1", "-1700000000000", true},
        {"1", "9223372036854775807", true},
        {"1", "-9223372036854775808", true},
        {"1", "9223372036854775808", false},
        {"1", "-9223372036854775809", false},
        {"1", "\"1700000000000\"", false},
        {"1", "1700000000000.0", false},
        {"1", "true", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_envelope(frame(c.version, c.sent_at)).has_value(), c.readable)
            << c.version << " " << c.sent_at;

    const auto read = parse_envelope(frame("4294967295", "-9223372036854775808"));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->protocol_version, 4294967295u);
    EXPECT_EQ(read->sent_at, std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(read->request_id, "");
    EXPECT_EQ(read->device_id, "d\xC3\xA9");
    EXPECT_EQ(read->session_id, "s\"1");
    EXPECT_EQ(read->payload, MobileRequest{request::Hello{}});

    // The array form reads into the same envelope as the object form.
    EXPECT_EQ(
        parse_envelope(R"([7,"r","d","s",-5,["LOOK","why?"]])"),
        parse_envelope(R"({"payload":{"asked":"why?","type":"LOOK"},"sentAt":-5,)"
                       R"("sessionId":"s","deviceId":"d","requestId":"r","protocolVersion":7})"));
    EXPECT_EQ(parse_envelope(R"([7,"r","d","s",-5,["LOOK","why?"]])")->payload,
              MobileRequest{request::Look{"why?"}});
}

// ---- writing replies ----

TEST(Response, EveryReplyIsCompactWithTypeFirstInProtocolOrder) {
    const struct {
        MobileResponse response;
        std::string_view text;
    } cases[] = {
        {reply::Welcome{1, "0.8.1", "dev", std::string(64, 'a'), 1'700'043'200'000},
         R"({"type":"WELCOME","protocolVersion":1,"desktopVersion":"0.8.1","deviceId":"dev",)"
         R"("sessionId":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
         R"("expiresAt":1700043200000})"},
        {reply::Incompatible{1, 4294967295u},
         R"({"type":"INCOMPATIBLE","desktopProtocol":1,"clientProtocol":4294967295})"},
        {reply::Status{true, false, true, "m:7b"},
         R"({"type":"STATUS","connected":true,"reasoningReady":false,"visionReady":true,"model":"m:7b"})"},
        {reply::Capabilities{{"VIEW_SCREEN", "CHAT"}, {}},
         R"({"type":"CAPABILITIES","granted":["VIEW_SCREEN","CHAT"],"available":[]})"},
        {reply::Said{"line 1\n\"q\"\\ \x01", "m"},
         R"({"type":"SAID","text":"line 1\n\"q\"\\ \u0001","model":"m"})"},
        {reply::Saw{"t", "s", 18446744073709551615u, 0, "NONELEGIBLE", "v"},
         R"({"type":"SAW","text":"t","summary":"s","findings":18446744073709551615,"dropped":0,)"
         R"("confidence":"NONELEGIBLE","model":"v"})"},
        {reply::Screen{"iVBO=", 1280, 720, -1},
         R"({"type":"SCREEN","image":"iVBO=","width":1280,"height":720,"capturedAt":-1})"},
        {reply::NotPermitted{"CHAT"}, R"({"type":"NOT_PERMITTED","capability":"CHAT"})"},
        {reply::Failed{"no \xFF"}, "{\"type\":\"FAILED\",\"reason\":\"no \xEF\xBF\xBD\"}"},
        {reply::Unauthorized{"x"}, R"({"type":"UNAUTHORIZED","reason":"x"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.response.serialize(), c.text);
}

TEST(Response, RefusalRepliesByKind) {
    using enum RefusalKind;
    const std::string device = R"({"type":"UNAUTHORIZED","reason":"This device is no longer )"
                               R"(authorized. Pair it with Kyv Desktop again."})";
    const std::string session = R"({"type":"UNAUTHORIZED","reason":"This session has ended. )"
                                R"(Unlock Kyv to start a new one."})";
    const std::string failed =
        R"({"type":"FAILED","reason":"That request could not be accepted."})";
    const struct {
        RefusalKind kind;
        std::string text;
    } cases[] = {
        {Incompatible, R"({"type":"INCOMPATIBLE","desktopProtocol":1,"clientProtocol":9})"},
        {Malformed, failed},
        {Replay, failed},
        {ClockSkew, failed},
        {UnknownDevice, device},
        {DeviceRevoked, device},
        {Impersonation, device},
        {SessionInvalid, session},
        {SessionExpired, session},
    };
    for (const auto& c : cases)
        EXPECT_EQ(refusal_reply(c.kind, 9).serialize(), c.text) << name(c.kind);
}

// ---- the gate ----

// A bridge whose answers the test sets; counts its calls.
class FakeBridge : public remote::bridge::RemoteBridge {
  public:
    remote::bridge::BridgeStatus status_result{true, false, "reasoner:8b"};
    Result<remote::bridge::ChatReply> chat_result =
        remote::bridge::ChatReply{"hello back", "reasoner:8b"};
    Result<remote::bridge::ScreenLook, BridgeFailure> look_result =
        remote::bridge::ScreenLook{" it is a terminal ", "terminal", "EVIDENCED", "eye:3b", 4, 1};
    Result<remote::bridge::ScreenFrame, BridgeFailure> screen_result =
        remote::bridge::ScreenFrame{"iVBORw0KGgo=", kT0 - 5, 1280, 720};
    // Called at the start of chat (on the gate's thread).
    std::function<void()> on_chat;
    mutable std::atomic<int> calls{0};
    mutable std::string last_text;

    remote::bridge::BridgeStatus status() const override {
        ++calls;
        return status_result;
    }
    Result<remote::bridge::ChatReply> chat(std::string_view text) const override {
        ++calls;
        last_text = text;
        if (on_chat) on_chat();
        return chat_result;
    }
    Result<remote::bridge::ScreenLook, BridgeFailure> look(std::string_view asked) const override {
        ++calls;
        last_text = asked;
        return look_result;
    }
    Result<remote::bridge::ScreenFrame, BridgeFailure> view_screen() const override {
        ++calls;
        return screen_result;
    }
};

struct Event {
    std::string kind;
    std::string detail;
    friend bool operator==(const Event&, const Event&) = default;
    friend std::ostream& operator<<(std::ostream& os, const Event& e) {
        return os << e.kind << " " << e.detail;
    }
};

// A phone database with two paired devices (`a`, `b`), the command server's
// locked connection on it, a fake bridge and a counting session id source.
struct PhoneGate {
    testing::SchemaDb file;
    db::Db db{testing::phone_db(file)};
    FakeBridge bridge;
    int sessions_made = 0;
    SessionIdSource source = [this] { return "session-" + std::to_string(++sessions_made); };
    std::string a = paired("phone A");
    std::string b = paired("phone B");

    std::string paired(std::string_view name) {
        return db.with([&](db::Connection& conn) {
            return remote::pairing::add_device(conn, util::new_secret(), name, kT0 - 1000)
                .value()
                .device_id;
        });
    }

    static std::string envelope(std::string_view device, std::string_view session,
                                std::int64_t sent_at, ordered_json payload,
                                std::string_view request_id = {}) {
        static std::atomic<int> counter = 0;
        ordered_json out;
        out["protocolVersion"] = 1;
        out["requestId"] =
            request_id.empty() ? "req-" + std::to_string(++counter) : std::string(request_id);
        out["deviceId"] = device;
        out["sessionId"] = session;
        out["sentAt"] = sent_at;
        out["payload"] = std::move(payload);
        return out.dump();
    }
    static ordered_json type(std::string_view t) { return {{"type", t}}; }
    static ordered_json say(std::string_view text) { return {{"type", "SAY"}, {"text", text}}; }

    MobileResponse send(std::string_view device, std::string_view frame, std::int64_t now = kT0) {
        return handle_frame(db, device, frame, now, source, bridge);
    }
    // Opens a session of `device` through a HELLO; its id.
    std::string hello(std::string_view device, std::int64_t now = kT0) {
        const auto answer = send(device, envelope(device, "", now, type("HELLO")), now);
        const auto* welcome = std::get_if<reply::Welcome>(&answer.body());
        if (!welcome) throw std::runtime_error("no WELCOME: " + answer.serialize());
        return welcome->session_id;
    }
    void grant(std::string_view device, MC c, std::optional<std::int64_t> ttl = {},
               std::int64_t now = kT0) {
        db.with([&](db::Connection& conn) {
            ASSERT_TRUE(capability::grant(conn, device, c, now, ttl));
        });
    }
    // Every event of the log, oldest first.
    std::vector<Event> events() {
        auto rows = db.with([](db::Connection& conn) { return events::recent(conn, 1000); });
        std::vector<Event> out;
        for (auto it = rows.value().rbegin(); it != rows.value().rend(); ++it)
            out.push_back({it->event, it->detail});
        return out;
    }
    std::int64_t count(std::string_view sql) {
        return db.with([&](db::Connection& conn) { return testing::int_of(conn, sql); });
    }
};

struct Gate : ::testing::Test, PhoneGate {};

const std::string kNotAccepted =
    R"({"type":"FAILED","reason":"That request could not be accepted."})";
const std::string kDeviceGone = R"({"type":"UNAUTHORIZED","reason":"This device is no longer )"
                                R"(authorized. Pair it with Kyv Desktop again."})";
const std::string kSessionGone = R"({"type":"UNAUTHORIZED","reason":"This session has ended. )"
                                 R"(Unlock Kyv to start a new one."})";

// Given the fixture: the connection's device id and the frame it sends.
using FrameSetup = std::function<std::pair<std::string, std::string>(PhoneGate&)>;

// A HELLO of device `a` in protocol 2.
std::pair<std::string, std::string> later_protocol_hello(PhoneGate& g) {
    auto f = PhoneGate::envelope(g.a, "", kT0, PhoneGate::type("HELLO"));
    f.replace(f.find(":1,"), 3, ":2,");
    return std::pair{g.a, f};
}
// A HELLO of device `a` once it is revoked.
std::pair<std::string, std::string> revoked_device_hello(PhoneGate& g) {
    g.db.with([&](db::Connection& c) { (void)remote::pairing::revoke_device(c, g.a); });
    return std::pair{g.a, PhoneGate::envelope(g.a, "", kT0, PhoneGate::type("HELLO"))};
}

// One refusal per row, each on a fresh database: the reply, the one event
// (kind, detail, under the connection's device id at now), and no bridge call.
TEST(GateOrder, EachRefusalRepliesAndRecordsExactly) {
    using P = PhoneGate;
    struct Row {
        std::string_view name;
        FrameSetup setup;
        std::string reply;
        Event event;
    };
    // A device id with no row.
    auto unknown = std::string(64, 'f');
    const std::vector<Row> rows = {
        {"unreadable",
         [](P& g) {
             return std::pair{g.a, std::string("{\"protocolVersion\":1")};
         },
         kNotAccepted,
         {"REQUEST_REFUSED", "MALFORMED"}},
        {"duplicate member",
         [](P& g) {
             auto f = P::envelope(g.a, "", kT0, P::type("HELLO"));
             f.insert(1, "\"sentAt\":0,");
             return std::pair{g.a, f};
         },
         kNotAccepted,
         {"REQUEST_REFUSED", "MALFORMED"}},
        {"later protocol",
         later_protocol_hello,
         R"({"type":"INCOMPATIBLE","desktopProtocol":1,"clientProtocol":2})",
         {"REQUEST_REFUSED", "INCOMPATIBLE"}},
        {"another device's envelope, before its own standing",
         [unknown](P& g) {
             return std::pair{unknown, P::envelope(g.a, "", kT0, P::type("HELLO"))};
         },
         kDeviceGone,
         {"AUTH_FAILED", "IMPERSONATION"}},
        {"unknown device, before a blank request id",
         [unknown](P&) {
             return std::pair{unknown, P::envelope(unknown, "", kT0, P::type("HELLO"), " ")};
         },
         kDeviceGone,
         {"AUTH_FAILED", "UNKNOWN_DEVICE"}},
        {"revoked device", revoked_device_hello, kDeviceGone, {"AUTH_FAILED", "DEVICE_REVOKED"}},
        {"clock 120001 ms behind",
         [](P& g) {
             return std::pair{g.a, P::envelope(g.a, "", kT0 - 120'001, P::type("HELLO"))};
         },
         kNotAccepted,
         {"REQUEST_REFUSED", "CLOCK_SKEW"}},
        {"clock 120001 ms ahead",
         [](P& g) {
             return std::pair{g.a, P::envelope(g.a, "", kT0 + 120'001, P::type("HELLO"))};
         },
         kNotAccepted,
         {"REQUEST_REFUSED", "CLOCK_SKEW"}},
        {"clock at the end of time",
         [](P& g) {
             return std::pair{g.a, P::envelope(g.a, "", std::numeric_limits<std::int64_t>::min(),
                                               P::type("HELLO"))};
         },
         kNotAccepted,
         {"REQUEST_REFUSED", "CLOCK_SKEW"}},
        {"blank request id",
         [](P& g) {
             return std::pair{g.a, P::envelope(g.a, "", kT0, P::type("HELLO"), " \t\u3000 ")};
         },
         kNotAccepted,
         {"REQUEST_REFUSED", "MALFORMED"}},
        {"session never issued",
         [](P& g) {
             return std::pair{g.a, P::envelope(g.a, "nope", kT0, P::type("STATUS"))};
         },
         kSessionGone,
         {"SESSION_EXPIRED", "SESSION_INVALID"}},
        {"empty session id",
         [](P& g) {
             return std::pair{g.a, P::envelope(g.a, "", kT0, P::type("STATUS"))};
         },
         kSessionGone,
         {"SESSION_EXPIRED", "SESSION_INVALID"}},
        {"session expiring now",
         [](P& g) {
             const auto s = g.hello(g.a, kT0 - session::kSessionTtlMs);
             return std::pair{g.a, P::envelope(g.a, s, kT0, P::type("STATUS"))};
         },
         kSessionGone,
         {"SESSION_EXPIRED", "SESSION_EXPIRED"}},
        {"another device's session",
         [](P& g) {
             const auto s = g.hello(g.b);
             return std::pair{g.a, P::envelope(g.a, s, kT0, P::type("STATUS"))};
         },
         kDeviceGone,
         {"AUTH_FAILED", "SESSION_NOT_OWNED"}},
        {"SAY without CHAT",
         [](P& g) {
             const auto s = g.hello(g.a);
             g.grant(g.a, MC::ViewScreen);
             return std::pair{g.a, P::envelope(g.a, s, kT0, P::say("hi"))};
         },
         R"({"type":"NOT_PERMITTED","capability":"CHAT"})",
         {"REQUEST_REFUSED", "SAY:NOT_GRANTED"}},
        {"LOOK with an expired grant",
         [](P& g) {
             const auto s = g.hello(g.a);
             g.grant(g.a, MC::RequestObservation, 10, kT0 - 10);
             return std::pair{g.a, P::envelope(g.a, s, kT0, {{"type", "LOOK"}, {"asked", "?"}})};
         },
         R"({"type":"NOT_PERMITTED","capability":"REQUEST_OBSERVATION"})",
         {"REQUEST_REFUSED", "LOOK:EXPIRED"}},
        {"SCREEN without a grant",
         [](P& g) {
             const auto s = g.hello(g.a);
             return std::pair{g.a, P::envelope(g.a, s, kT0, P::type("SCREEN"))};
         },
         R"({"type":"NOT_PERMITTED","capability":"VIEW_SCREEN"})",
         {"REQUEST_REFUSED", "SCREEN:NOT_GRANTED"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PhoneGate g;
        const auto [device, frame] = row.setup(g);
        const auto before = g.events().size();
        const auto answer = g.send(device, frame);
        EXPECT_EQ(answer.serialize(), row.reply);
        const auto after = g.events();
        ASSERT_EQ(after.size(), before + 1);
        EXPECT_EQ(after.back(), row.event);
        const auto logged =
            g.db.with([](db::Connection& c) { return events::recent(c, 1); }).value();
        EXPECT_EQ(logged.at(0).device_id, device);
        EXPECT_EQ(logged.at(0).at, kT0);
        EXPECT_EQ(g.bridge.calls.load(), 0);
    }
}

TEST_F(Gate, SkewOfExactlyTheLimitPassesEitherWay) {
    for (const std::int64_t sent : {kT0 - 120'000, kT0 + 120'000}) {
        const auto answer = send(a, envelope(a, "", sent, type("HELLO")));
        EXPECT_EQ(answer.type(), "WELCOME") << answer.serialize();
    }
    // Time zero (a clock before the epoch) against a phone's real clock.
    EXPECT_EQ(send(a, envelope(a, "", kT0, type("HELLO")), 0).serialize(), kNotAccepted);
}

TEST_F(Gate, HelloOpensASessionAndIsWelcomedByteForByte) {
    const auto answer = send(a, envelope(a, "ignored", kT0, type("HELLO")));
    EXPECT_EQ(answer.serialize(),
              R"({"type":"WELCOME","protocolVersion":1,"desktopVersion":"0.8.1","deviceId":")" + a +
                  R"(","sessionId":"session-1","expiresAt":1700043200000})");
    EXPECT_EQ(events(), (std::vector<Event>{{"SESSION_OPENED", "HELLO"}}));

    // A second HELLO opens a second session; both stay live.
    EXPECT_EQ(hello(a), "session-2");
    db.with([&](db::Connection& conn) {
        EXPECT_TRUE(session::find_live(conn, "session-1", kT0 + 1));
        EXPECT_TRUE(session::find_live(conn, "session-2", kT0 + 1));
    });
    EXPECT_EQ(bridge.calls.load(), 0);
}

TEST_F(Gate, ASessionThatCannotBeStoredIsToldAndNotLogged) {
    ASSERT_TRUE(db.with([](db::Connection& conn) {
        return conn.exec_batch(
            "CREATE TRIGGER no_sessions BEFORE INSERT ON mobile_sessions "
            "BEGIN SELECT RAISE(ABORT, 'disk is full'); END;");
    }));
    EXPECT_EQ(send(a, envelope(a, "", kT0, type("HELLO"))).serialize(),
              R"({"type":"FAILED","reason":"Kyv Desktop could not start a session."})");
    EXPECT_EQ(events(), std::vector<Event>{});
    EXPECT_EQ(count("SELECT COUNT(*) FROM mobile_sessions"), 0);
}

// When the checks' transaction cannot be committed, nothing of it is stored.
// A refusal before the replay window keeps its answer (only its event is
// lost); past it the request id was not stored, which counts as a replay.
TEST(GateCommit, AFailedCommitKeepsEarlyRefusalsAndRefusesTheRest) {
    using P = PhoneGate;
    const struct {
        std::string_view name;
        FrameSetup setup;
        std::string reply;
    } rows[] = {
        {"later protocol", later_protocol_hello,
         R"({"type":"INCOMPATIBLE","desktopProtocol":1,"clientProtocol":2})"},
        {"revoked device", revoked_device_hello, kDeviceGone},
        {"HELLO",
         [](P& g) {
             return std::pair{g.a, P::envelope(g.a, "", kT0, P::type("HELLO"))};
         },
         R"({"type":"FAILED","reason":"Kyv Desktop could not start a session."})"},
        {"session never issued",
         [](P& g) {
             return std::pair{g.a, P::envelope(g.a, "nope", kT0, P::type("STATUS"))};
         },
         kNotAccepted},
        {"admitted STATUS",
         [](P& g) {
             const auto s = g.hello(g.a);
             return std::pair{g.a, P::envelope(g.a, s, kT0, P::type("STATUS"))};
         },
         kNotAccepted},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        PhoneGate g;
        const auto [device, frame] = row.setup(g);
        const auto events_before = g.events().size();
        const auto sessions_before = g.count("SELECT COUNT(*) FROM mobile_sessions");
        g.db.with([](db::Connection& conn) {
            sqlite3_commit_hook(
                conn.raw(), [](void*) { return 1; }, nullptr);
        });
        EXPECT_EQ(g.send(device, frame).serialize(), row.reply);
        g.db.with([](db::Connection& conn) { sqlite3_commit_hook(conn.raw(), nullptr, nullptr); });
        EXPECT_EQ(g.events().size(), events_before);
        EXPECT_EQ(g.count("SELECT COUNT(*) FROM mobile_sessions"), sessions_before);
        EXPECT_EQ(g.bridge.calls.load(), 0);
    }
}

TEST_F(Gate, TheReplayWindowRemembersOnlyRequestsPastTheClockAndIdChecks) {
    // Refused for its clock: not remembered, the corrected resend passes.
    EXPECT_EQ(send(a, envelope(a, "", kT0 - 200'000, type("HELLO"), "r1")).serialize(),
              kNotAccepted);
    EXPECT_EQ(send(a, envelope(a, "", kT0, type("HELLO"), "r1")).type(), "WELCOME");

    // A replayed HELLO opens no session, also from another device.
    EXPECT_EQ(send(a, envelope(a, "", kT0, type("HELLO"), "r1")).serialize(), kNotAccepted);
    EXPECT_EQ(send(b, envelope(b, "", kT0, type("HELLO"), "r1")).serialize(), kNotAccepted);
    EXPECT_EQ(count("SELECT COUNT(*) FROM mobile_sessions"), 1);

    // Refused for its session or its capability: remembered all the same.
    EXPECT_EQ(send(a, envelope(a, "none", kT0, type("STATUS"), "r2")).serialize(), kSessionGone);
    EXPECT_EQ(send(a, envelope(a, "session-1", kT0, say("x"), "r3")).type(), "NOT_PERMITTED");
    EXPECT_EQ(send(a, envelope(a, "session-1", kT0, type("STATUS"), "r2")).serialize(),
              kNotAccepted);
    EXPECT_EQ(send(a, envelope(a, "session-1", kT0, type("STATUS"), "r3")).serialize(),
              kNotAccepted);
    // The id as sent, untrimmed.
    EXPECT_EQ(send(a, envelope(a, "session-1", kT0, type("STATUS"), "r3 ")).type(), "STATUS");

    const auto log = events();
    EXPECT_EQ(std::count(log.begin(), log.end(), Event{"REQUEST_REFUSED", "REPLAY"}), 4);
    EXPECT_EQ(std::count(log.begin(), log.end(), Event{"SESSION_OPENED", "HELLO"}), 1);
}

TEST_F(Gate, AdmittedRequestsReachTheBridgeAndTouchTheSession) {
    const auto s = hello(a);
    const std::int64_t later = kT0 + 60'000;
    auto at_later = [&](ordered_json payload) {
        return send(a, envelope(a, s, later, std::move(payload)), later).serialize();
    };

    // STATUS and CAPABILITIES need no capability.
    EXPECT_EQ(
        at_later(type("STATUS")),
        R"({"type":"STATUS","connected":true,"reasoningReady":true,"visionReady":false,"model":"reasoner:8b"})");
    EXPECT_EQ(
        at_later(type("CAPABILITIES")),
        R"({"type":"CAPABILITIES","granted":[],"available":["CHAT","REQUEST_OBSERVATION","VIEW_SCREEN"]})");
    EXPECT_EQ(count("SELECT last_seen_at FROM mobile_sessions"), later);

    // Granted (one until later, one for good, VOICE never implemented):
    // listed in catalogue order.
    grant(a, MC::ViewScreen);
    grant(a, MC::Voice);
    grant(a, MC::Chat, 3'600'000);
    grant(a, MC::RequestObservation);
    EXPECT_EQ(at_later(type("CAPABILITIES")),
              R"({"type":"CAPABILITIES","granted":["CHAT","REQUEST_OBSERVATION","VIEW_SCREEN"],)"
              R"("available":["CHAT","REQUEST_OBSERVATION","VIEW_SCREEN"]})");

    EXPECT_EQ(at_later(say("  hi  ")),
              R"({"type":"SAID","text":"hello back","model":"reasoner:8b"})");
    EXPECT_EQ(bridge.last_text, "  hi  ");
    bridge.chat_result = fail("Kyv is busy with another request. Try again in a moment.");
    EXPECT_EQ(
        at_later(say("hi")),
        R"({"type":"FAILED","reason":"Kyv is busy with another request. Try again in a moment."})");

    EXPECT_EQ(at_later({{"type", "LOOK"}, {"asked", "what is open?"}}),
              R"({"type":"SAW","text":" it is a terminal ","summary":"terminal","findings":4,)"
              R"("dropped":1,"confidence":"EVIDENCED","model":"eye:3b"})");
    EXPECT_EQ(bridge.last_text, "what is open?");
    EXPECT_EQ(
        at_later(type("SCREEN")),
        R"({"type":"SCREEN","image":"iVBORw0KGgo=","width":1280,"height":720,"capturedAt":1699999999995})");

    // The assistant may not observe the screen: NOT_PERMITTED of its own
    // capability, with no event; a failed look gives the bridge's sentence.
    const auto logged = events().size();
    bridge.look_result = std::unexpected(BridgeFailure::not_permitted());
    bridge.screen_result = std::unexpected(BridgeFailure::not_permitted());
    EXPECT_EQ(at_later({{"type", "LOOK"}, {"asked", "?"}}),
              R"({"type":"NOT_PERMITTED","capability":"OBSERVE_SCREEN"})");
    EXPECT_EQ(at_later(type("SCREEN")),
              R"({"type":"NOT_PERMITTED","capability":"OBSERVE_SCREEN"})");
    bridge.look_result =
        std::unexpected(BridgeFailure::failed("Kyv could not read the desktop screen."));
    EXPECT_EQ(at_later({{"type", "LOOK"}, {"asked", "?"}}),
              R"({"type":"FAILED","reason":"Kyv could not read the desktop screen."})");
    EXPECT_EQ(events().size(), logged);

    // A request refused for its capability still counts as seen.
    db.with([&](db::Connection& conn) { (void)capability::revoke_all(conn, a, later); });
    EXPECT_EQ(send(a, envelope(a, s, later + 5, say("x")), later + 5).type(), "NOT_PERMITTED");
    EXPECT_EQ(count("SELECT last_seen_at FROM mobile_sessions"), later + 5);
    EXPECT_EQ(count("SELECT expires_at FROM mobile_sessions"), kT0 + session::kSessionTtlMs);
}

TEST_F(Gate, TheTransportLockIsNotHeldWhileTheBridgeWorks) {
    const auto s = hello(a);
    grant(a, MC::Chat);

    std::promise<void> entered;
    auto entered_future = entered.get_future();
    std::promise<void> release;
    auto released = release.get_future().share();
    // The turn lasts until the test lets it go.
    bridge.on_chat = [&] {
        entered.set_value();
        released.wait();
    };
    std::future<MobileResponse> turn;
    std::future<MobileResponse> other;
    std::once_flag let_go_once;
    const auto let_go = [&] { std::call_once(let_go_once, [&] { release.set_value(); }); };
    // Declared after the futures, so that on any way out the turn is let go
    // before they wait for their threads.
    struct LetGo {
        std::function<void()> act;
        ~LetGo() { act(); }
    } const letting_go{let_go};

    turn =
        std::async(std::launch::async, [&] { return send(a, envelope(a, s, kT0, say("long"))); });
    testing::wait_for_value(entered_future, "the turn to reach the bridge");

    // Another device's HELLO while the turn runs: answered (the gate's own
    // statements wait for nothing but the lock, which the turn does not hold).
    other = std::async(std::launch::async,
                       [&] { return send(b, envelope(b, "", kT0, type("HELLO"))); });
    EXPECT_EQ(testing::wait_for_value(other, "the other device's HELLO").type(), "WELCOME");
    EXPECT_EQ(turn.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    let_go();
    EXPECT_EQ(testing::wait_for_value(turn, "the turn").type(), "SAID");
}

}  // namespace
}  // namespace kyv::mobile::gateway
