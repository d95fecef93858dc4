// The capability store on a real database file: scope normalisation, the
// verdicts and their two renderings, the check's order of tests, grants and
// revocations with their audit events (written together or not at all), the
// audit listing, the observers and the live grant.
#include "environment/capability.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <thread>

#include "db/connection.hpp"
#include "environment/observation.hpp"
#include "fixtures/temp_db.hpp"

namespace kyv::environment::capability {
namespace {

using nlohmann::ordered_json;
using Kind = CapabilityVerdict::Kind;
// The largest time the store can hold, where expiry times saturate.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Gives each test its own database with one active agent, `a1`. The helpers pass explicit times to
// the store, so expiry is tested without a clock or any sleeping.
class CapabilityStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto opened = open(db_.path());
        ASSERT_TRUE(opened) << opened.error();
        conn_.emplace(std::move(*opened));
        add_agent("a1", "Ann");
    }

    // An absent `archived_at` is stored as NULL, which makes the agent active.
    void add_agent(const std::string& id, const std::string& name,
                   std::optional<std::int64_t> archived_at = std::nullopt) {
        const auto added = conn_->execute(
            "INSERT INTO agents (agent_id, name, role, created_at, updated_at, archived_at) "
            "VALUES (?1, ?2, '', 0, 0, ?3)",
            {id, name, archived_at});
        ASSERT_TRUE(added) << added.error();
    }
    // Grants at time `now` and fails the test if the store refuses. With a positive `ttl` the
    // grant ends at `now + ttl`; without one it has no end.
    void grant_ok(std::string_view agent, Capability capability,
                  std::optional<std::string_view> scope, std::optional<std::int64_t> ttl,
                  std::int64_t now) {
        const auto granted = grant(*conn_, agent, capability, scope, ttl, now);
        ASSERT_TRUE(granted) << granted.error();
    }
    // Keeps the verdict alone; tests that need the echoed scope or the time call `check`
    // themselves.
    CapabilityVerdict verdict(std::string_view agent, Capability capability,
                              std::optional<std::string> scope, std::int64_t now) {
        return check(*conn_, agent, capability, std::move(scope), now).verdict;
    }
    // A failed listing is reported as a test failure and then read as an empty list, so the caller
    // can go on.
    std::vector<CapabilityEvent> events(std::uint64_t limit = 500) {
        auto listed = list_events(*conn_, limit);
        EXPECT_TRUE(listed) << listed.error();
        return listed ? *listed : std::vector<CapabilityEvent>{};
    }
    // "kind capability scope decision detail @at" per event, newest first.
    std::vector<std::string> trail() {
        // A missing capability or scope shows as "-", while an empty scope shows as nothing and
        // leaves two blanks in a row. That keeps NULL and "" apart in the expected lines.
        std::vector<std::string> lines;
        for (const CapabilityEvent& e : events()) {
            lines.push_back(fmt::format("{} {} {} {} {} @{}", e.kind, e.capability.value_or("-"),
                                        e.scope.value_or("-"), to_string(e.decision), e.detail,
                                        e.at));
        }
        return lines;
    }
    // Reads the stored row past the store's own functions, as "scope granted_at expires_at
    // revoked_at". NULL becomes "-", so an empty scope can still be told from none.
    std::string grant_row(std::string_view agent, Capability capability) {
        const auto row = conn_->query_optional(
            "SELECT coalesce(scope, '-'), granted_at, coalesce(expires_at, '-'), "
            "coalesce(revoked_at, '-') FROM agent_capabilities "
            "WHERE agent_id = ?1 AND capability = ?2",
            {agent, to_string(capability)}, [](const db::Row& r) {
                return fmt::format("{} {} {} {}", r.text(0), r.int64(1), r.text(2), r.text(3));
            });
        EXPECT_TRUE(row) << row.error();
        // The outer test is for a failed query and the inner one for a missing row; both give
        // "absent", but the failure has already been reported above.
        return row && *row ? **row : "absent";
    }

    // Declared before the connection and therefore destroyed after it, so the connection closes
    // while its database still exists.
    testing::SchemaDb db_;
    std::optional<db::Connection> conn_;
};

TEST(ScopeNormalisation, Table) {
    // Backslashes become slashes, letters are lower-cased, and empty or "." segments are dropped.
    // A ".." takes off the segment before it, or nothing at the root: "a/./b//c/.." collects a, b,
    // c, loses c and gives "a/b", while "../../etc" gives "etc".
    const std::pair<const char*, const char*> cases[] = {
        {"C:\\Data\\", "c:/data"},
        {"/Users/Me", "users/me"},
        {"users\\me", "users/me"},
        {"c:/data/../x", "c:/x"},
        {"../../etc", "etc"},
        {"a/./b//c/..", "a/b"},
        {"/", ""},
        {".", ""},
        {"", ""},
        {" My Docs / x ", " my docs / x "},  // blanks are not trimmed
        // Full Unicode lower-casing: a capital sigma ending a word is final.
        {"\\ΟΔΟΣ\\ΣΑ", "οδος/σα"},
        {"ÄRGER\\Ǆ", "ärger/ǆ"},
    };
    for (const auto& [given, normalised] : cases)
        EXPECT_EQ(normalize_scope(given), normalised) << given;
}

TEST(CapabilityWords, ParseIsExact) {
    // Each word must read back as the capability that wrote it. The refused words differ from a
    // real one by case or a blank, or are empty, so parsing neither folds nor trims.
    for (const Capability c : kAllCapabilities) EXPECT_EQ(parse_capability(to_string(c)), c);
    for (const char* word : {"observe_screen", " READ_FILES", "READ_FILES ", ""}) {
        const auto parsed = parse_capability(word);
        ASSERT_FALSE(parsed) << word;
        EXPECT_EQ(parsed.error(), fmt::format("`{}` is not a capability", word));
    }
}

TEST(Verdicts, JsonAndDiagnosticText) {
    struct Case {
        CapabilityVerdict verdict;
        const char* json;
        const char* text;
    };
    // Allowed and Expired carry a time and the other kinds carry none. An allowance without an end
    // still writes `expiresAt` as null in JSON, so a reader finds the key either way.
    const Case cases[] = {
        {CapabilityVerdict::allowed(std::nullopt), R"({"verdict":"ALLOWED","expiresAt":null})",
         "Allowed { expires_at: None }"},
        {CapabilityVerdict::allowed(5), R"({"verdict":"ALLOWED","expiresAt":5})",
         "Allowed { expires_at: Some(5) }"},
        {{Kind::NotGranted, {}}, R"({"verdict":"NOT_GRANTED"})", "NotGranted"},
        {CapabilityVerdict::expired(5), R"({"verdict":"EXPIRED","expiredAt":5})",
         "Expired { expired_at: 5 }"},
        {{Kind::OutOfScope, {}}, R"({"verdict":"OUT_OF_SCOPE"})", "OutOfScope"},
        {{Kind::AgentArchived, {}}, R"({"verdict":"AGENT_ARCHIVED"})", "AgentArchived"},
        {{Kind::UnknownAgent, {}}, R"({"verdict":"UNKNOWN_AGENT"})", "UnknownAgent"},
        {{Kind::NotImplemented, {}}, R"({"verdict":"NOT_IMPLEMENTED"})", "NotImplemented"},
    };
    for (const Case& c : cases) {
        // ordered_json keeps the order in which keys were added, so the comparison covers key
        // order too; plain json would sort them.
        EXPECT_EQ(ordered_json(c.verdict).dump(), c.json);
        EXPECT_EQ(diagnostic(c.verdict), c.text);
    }
}

TEST_F(CapabilityStoreTest, ExpiryBoundaryAndTheCheckAsJson) {
    // Granted at 100 for 10, the grant ends at 110. The end is exclusive: 109 is still allowed and
    // 110 is already expired.
    grant_ok("a1", Capability::ObserveScreen, std::nullopt, 10, 100);
    EXPECT_EQ(
        ordered_json(check(*conn_, "a1", Capability::ObserveScreen, std::nullopt, 109)).dump(),
        R"({"agentId":"a1","capability":"OBSERVE_SCREEN","scope":null,)"
        R"("verdict":{"verdict":"ALLOWED","expiresAt":110},"at":109})");
    // The scope comes back as it was asked, not normalised, and an unscoped grant reports its
    // expiry even when the request names a scope.
    EXPECT_EQ(ordered_json(check(*conn_, "a1", Capability::ObserveScreen, "C:\\x", 110)).dump(),
              R"({"agentId":"a1","capability":"OBSERVE_SCREEN","scope":"C:\\x",)"
              R"("verdict":{"verdict":"EXPIRED","expiredAt":110},"at":110})");
}

TEST_F(CapabilityStoreTest, TheAgentIsTestedBeforeTheGrant) {
    // The agent was archived at 50 yet is refused at time 2: a stored archive time counts as
    // archived whatever the time of the check.
    add_agent("old", "Old", 50);
    grant_ok("old", Capability::ObserveScreen, std::nullopt, std::nullopt, 1);
    // Granting does not look the agent up, so this row exists without an agent. The check is what
    // refuses it.
    grant_ok("gone", Capability::ObserveScreen, std::nullopt, std::nullopt, 1);  // no agents row
    EXPECT_EQ(verdict("old", Capability::ObserveScreen, std::nullopt, 2).kind, Kind::AgentArchived);
    EXPECT_EQ(verdict("gone", Capability::ObserveScreen, std::nullopt, 2).kind, Kind::UnknownAgent);
    // Values of the wrong type read as the refusing answer of their step.
    add_agent("odd", "Odd");
    // SQLite keeps text that is no number even in an integer column, so a damaged row can be made
    // with a plain UPDATE.
    ASSERT_TRUE(conn_->execute("UPDATE agents SET archived_at = 'soon' WHERE agent_id = 'odd'"));
    EXPECT_EQ(verdict("odd", Capability::ObserveScreen, std::nullopt, 2).kind, Kind::UnknownAgent);
    grant_ok("a1", Capability::RunCommand, std::nullopt, std::nullopt, 1);
    ASSERT_TRUE(
        conn_->execute("UPDATE agent_capabilities SET expires_at = 'later' "
                       "WHERE agent_id = 'a1' AND capability = 'RUN_COMMAND'"));
    // An unreadable expiry must not pass for a missing one, which would turn the damaged row into
    // a grant without end.
    EXPECT_EQ(verdict("a1", Capability::RunCommand, std::nullopt, 2).kind, Kind::NotGranted);
}

TEST_F(CapabilityStoreTest, ScopeMatching) {
    grant_ok("a1", Capability::ReadFiles, "C:\\Data", std::nullopt, 1);
    // Both sides are normalised and then compared by whole segments. "c:/database" begins with
    // "c:/data" but not with "c:/data/", so it is outside. "C:\Data\.." normalises to "c:", which
    // lies above the grant, and a request without a scope is outside any scoped grant.
    const std::pair<std::optional<std::string>, Kind> cases[] = {
        {std::nullopt, Kind::OutOfScope},
        {"c:/DATA/", Kind::Allowed},
        {"C:\\Data\\x\\..\\y", Kind::Allowed},
        {"C:\\Data", Kind::Allowed},
        {"C:\\Data\\Reports\\q1.txt", Kind::Allowed},
        {"C:\\Database", Kind::OutOfScope},
        {"C:\\DataSet", Kind::OutOfScope},
        {"C:\\Other\\..\\Database", Kind::OutOfScope},
        {"C:\\Data\\..", Kind::OutOfScope},
    };
    for (const auto& [requested, expected] : cases)
        EXPECT_EQ(verdict("a1", Capability::ReadFiles, requested, 2).kind, expected)
            << requested.value_or("(none)");

    // A scope that normalises to nothing covers only requests that do too.
    grant_ok("a1", Capability::ReadFiles, "\\", std::nullopt, 3);
    EXPECT_EQ(verdict("a1", Capability::ReadFiles, "", 4).kind, Kind::Allowed);
    EXPECT_EQ(verdict("a1", Capability::ReadFiles, "./", 4).kind, Kind::Allowed);
    EXPECT_EQ(verdict("a1", Capability::ReadFiles, "x", 4).kind, Kind::OutOfScope);

    // An unscoped grant allows any request and echoes it; checks write nothing.
    grant_ok("a1", Capability::ReadFiles, std::nullopt, std::nullopt, 5);
    // Counted before the check so that an audit event written by the check itself would show as a
    // difference.
    const std::size_t written = events().size();
    const CheckResult result = check(*conn_, "a1", Capability::ReadFiles, "D:\\Any", 6);
    EXPECT_EQ(result.verdict.kind, Kind::Allowed);
    EXPECT_EQ(result.scope, "D:\\Any");
    EXPECT_EQ(events().size(), written);
}

TEST_F(CapabilityStoreTest, ControlInputIsNeverAllowed) {
    // ControlInput goes through the same tests as the other capabilities, and where those would
    // answer Allowed it answers NotImplemented. The cases below meet each earlier refusal in turn
    // to show that it still comes first.
    const auto control = [&](std::optional<std::string> scope, std::int64_t now) {
        return verdict("a1", Capability::ControlInput, std::move(scope), now);
    };
    EXPECT_EQ(control(std::nullopt, 1).kind, Kind::NotGranted);
    grant_ok("a1", Capability::ControlInput, std::nullopt, 10, 100);
    EXPECT_EQ(control(std::nullopt, 105).kind, Kind::NotImplemented);
    // Expiry is tested before NotImplemented: granted at 100 for 10, the grant has run out at 110.
    EXPECT_EQ(control(std::nullopt, 110), CapabilityVerdict::expired(110));
    grant_ok("a1", Capability::ControlInput, "C:\\Data", std::nullopt, 200);
    // The grant is now scoped and the request is not, so the scope refuses before NotImplemented
    // is reached.
    EXPECT_EQ(control(std::nullopt, 201).kind, Kind::OutOfScope);
    EXPECT_EQ(control("C:\\Data", 201).kind, Kind::NotImplemented);
    EXPECT_TRUE(revoke(*conn_, "a1", Capability::ControlInput, 202));
    EXPECT_EQ(control("C:\\Data", 203).kind, Kind::NotGranted);
}

TEST_F(CapabilityStoreTest, GrantsRecordTheirExpiry) {
    // A ttl of zero or less means no expiry, not a grant that has already ended: both this row and
    // the next store NULL in `expires_at`.
    grant_ok("a1", Capability::ObserveScreen, std::nullopt, 0, 10);
    grant_ok("a1", Capability::InspectWindows, "", -5, 11);
    grant_ok("a1", Capability::RunCommand, std::nullopt, 60000, 12);
    // now + ttl past the largest time saturates there.
    grant_ok("a1", Capability::ReadFiles, "C:\\Data", kMax, 13);
    EXPECT_EQ(grant_row("a1", Capability::ObserveScreen), "- 10 - -");
    // The leading blank is the empty scope, stored as given and not turned into NULL.
    EXPECT_EQ(grant_row("a1", Capability::InspectWindows), " 11 - -");
    EXPECT_EQ(grant_row("a1", Capability::RunCommand), "- 12 60012 -");
    // 13 + kMax does not fit in a signed 64-bit integer. A wrapped sum would be negative and the
    // grant would have expired long ago.
    EXPECT_EQ(grant_row("a1", Capability::ReadFiles), "C:\\Data 13 9223372036854775807 -");
    EXPECT_EQ(trail(), (std::vector<std::string>{
                           "GRANT READ_FILES C:\\Data EVENT granted until 9223372036854775807 @13",
                           "GRANT RUN_COMMAND - EVENT granted until 60012 @12",
                           "GRANT INSPECT_WINDOWS  EVENT granted @11",
                           "GRANT OBSERVE_SCREEN - EVENT granted @10",
                       }));
    // One before the saturated end is the last moment at which the grant still holds.
    EXPECT_EQ(verdict("a1", Capability::ReadFiles, "c:/data", kMax - 1),
              CapabilityVerdict::allowed(kMax));
}

TEST_F(CapabilityStoreTest, RevokeOnceThenGrantAgain) {
    grant_ok("a1", Capability::ReadFiles, "C:\\Data", 10, 100);
    // The grant ended at 110, and revoking it at 120 still counts, because only `revoked_at`
    // decides whether a revocation has been made.
    EXPECT_TRUE(revoke(*conn_, "a1", Capability::ReadFiles, 120));  // expired, not yet revoked
    EXPECT_FALSE(revoke(*conn_, "a1", Capability::ReadFiles, 130));
    EXPECT_FALSE(revoke(*conn_, "a1", Capability::RunCommand, 130));  // never granted
    // The second revocation at 130 left the first time, 120, in place.
    EXPECT_EQ(grant_row("a1", Capability::ReadFiles), "C:\\Data 100 110 120");
    // A new grant revives the row; without a scope it is unscoped.
    grant_ok("a1", Capability::ReadFiles, std::nullopt, std::nullopt, 140);
    // The new grant replaces the whole row: the old scope, the expiry and the revocation time are
    // gone.
    EXPECT_EQ(grant_row("a1", Capability::ReadFiles), "- 140 - -");
    // Three events for five calls: the two revocations that answered false wrote nothing. The
    // revocation is logged without a scope although the grant it ended had one.
    EXPECT_EQ(trail(), (std::vector<std::string>{
                           "GRANT READ_FILES - EVENT granted @140",
                           "REVOKE READ_FILES - EVENT revoked @120",
                           "GRANT READ_FILES C:\\Data EVENT granted until 110 @100",
                       }));
}

// A grant or revocation and its audit event are one write: when the event
// cannot be written, neither is.
TEST_F(CapabilityStoreTest, NoChangeWithoutItsAuditEvent) {
    // Made before the trigger exists, so there is a live grant whose revocation can then be
    // refused.
    grant_ok("a1", Capability::RunCommand, std::nullopt, std::nullopt, 1);
    // A TEMP trigger belongs to this connection alone. It aborts any insert into the audit table,
    // which makes the second half of each write fail.
    ASSERT_TRUE(
        conn_->exec_batch("CREATE TEMP TRIGGER refuse BEFORE INSERT ON environment_audit "
                          "BEGIN SELECT RAISE(ABORT, 'audit refused'); END"));
    const auto refused =
        grant(*conn_, "a1", Capability::ObserveScreen, std::nullopt, std::nullopt, 2);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "audit refused");
    // False also stands for a revocation that could not be written, so the answer alone does not
    // tell whether the grant is still live. The row read below does.
    EXPECT_FALSE(revoke(*conn_, "a1", Capability::RunCommand, 3));
    EXPECT_EQ(grant_row("a1", Capability::ObserveScreen), "absent");
    // The last "-" is `revoked_at`: the update was undone along with the refused event.
    EXPECT_EQ(grant_row("a1", Capability::RunCommand), "- 1 - -");
    EXPECT_EQ(trail().size(), 1u);
}

TEST_F(CapabilityStoreTest, TwoConnectionsGrantingTheSamePair) {
    constexpr int kEach = 20;
    // Each thread opens its own connection, so the two compete for the database lock and not for a
    // shared handle. Every grant has to succeed even when the other connection is writing.
    const auto granting = [&](std::int64_t base) {
        auto conn = open(db_.path());
        ASSERT_TRUE(conn) << conn.error();
        for (int i = 0; i < kEach; ++i) {
            const auto granted = grant(*conn, "a1", Capability::ObserveScreen, "x", 1000, base + i);
            ASSERT_TRUE(granted) << granted.error();
        }
    };
    // The bases keep the times apart: 0 to 19 in this thread and 100 to 119 in the other.
    std::thread first(granting, 0);
    std::thread second(granting, 100);
    first.join();
    second.join();
    const auto rows = conn_->query_one("SELECT count(*) FROM agent_capabilities",
                                       [](const db::Row& r) { return r.int64(0); });
    // Forty grants of one pair share one row, since a repeated grant updates it, while each of
    // them adds an audit event.
    EXPECT_EQ(rows, 1);
    EXPECT_EQ(events().size(), 2u * kEach);
}

TEST_F(CapabilityStoreTest, ListingEvents) {
    ASSERT_TRUE(record_event(*conn_, "a1", "GRANT", Capability::ReadFiles, "C:\\D",
                             AuditDecision::Event, "granted", 5));
    ASSERT_TRUE(record_event(*conn_, "a1", "NOTE", std::nullopt, std::nullopt,
                             AuditDecision::Denied, "", 5));
    // Written by hand because record_event takes only known decisions. Capability, scope and
    // detail are left out to show how their absence is listed: null, null and an empty string.
    ASSERT_TRUE(
        conn_->execute("INSERT INTO environment_audit (event_id, at, agent_id, kind, decision) "
                       "VALUES ('e3', 4, 'a1', 'OBSERVE', 'maybe')"));
    const auto listed = events(10);
    ASSERT_EQ(listed.size(), 3u);
    // Equal times: the later written first; an unknown decision reads as EVENT.
    EXPECT_EQ(listed[0].kind, "NOTE");
    // The id is generated, so it is spliced into the expected text; its length is checked on its
    // own below.
    EXPECT_EQ(ordered_json(listed[1]).dump(),
              R"({"eventId":")" + listed[1].event_id +
                  R"(","at":5,"agentId":"a1","kind":"GRANT","capability":"READ_FILES",)"
                  R"("scope":"C:\\D","decision":"EVENT","detail":"granted"})");
    EXPECT_EQ(ordered_json(listed[2]).dump(),
              R"({"eventId":"e3","at":4,"agentId":"a1","kind":"OBSERVE","capability":null,)"
              R"("scope":null,"decision":"EVENT","detail":""})");
    EXPECT_EQ(listed[0].event_id.size(), 32u);

    {
        // record_event has to work inside a transaction that is already open. The 500 events get
        // the times 10 to 509 and bring the table to 503 rows, three more than a listing may
        // return.
        auto tx = conn_->transaction();
        ASSERT_TRUE(tx);
        for (int i = 0; i < 500; ++i) {
            ASSERT_TRUE(record_event(*conn_, "a1", "GRANT", std::nullopt, std::nullopt,
                                     AuditDecision::Allowed, "", 10 + i));
        }
        ASSERT_TRUE(tx->commit());
    }
    // A limit of 0 is raised to 1, so the newest event, at 509, still comes back.
    EXPECT_EQ(events(0).size(), 1u);
    EXPECT_EQ(events(0)[0].at, 509);
    EXPECT_EQ(events(10000).size(), 500u);
    // Past the signed range the limit is still 500, not "no limit".
    EXPECT_EQ(events(std::numeric_limits<std::uint64_t>::max()).size(), 500u);

    // One unreadable row fails the whole list.
    ASSERT_TRUE(conn_->execute("UPDATE environment_audit SET at = 'x' WHERE event_id = 'e3'"));
    EXPECT_FALSE(list_events(*conn_, 500));
}

TEST_F(CapabilityStoreTest, Observers) {
    for (const auto& [id, name] :
         std::initializer_list<std::pair<const char*, const char*>>{{"b", "bob"},
                                                                    {"z", "Zed"},
                                                                    {"al", "Alice"},
                                                                    {"ar", "Arch"},
                                                                    {"rv", "Rev"},
                                                                    {"ex", "Exp"},
                                                                    {"other", "Other"}}) {
        // Only `ar` is archived. The string_view compares the characters; two `const char*` would
        // compare addresses.
        add_agent(id, name,
                  std::string_view(id) == "ar" ? std::optional<std::int64_t>(1) : std::nullopt);
    }
    const auto names = [&](std::int64_t now) {
        auto listed = observer_names(*conn_, now);
        EXPECT_TRUE(listed) << listed.error();
        return listed ? *listed : std::vector<std::string>{};
    };
    // Nobody has been granted anything yet, which must read as an answer and not as an error.
    EXPECT_EQ(any_observer(*conn_, 50), false);
    EXPECT_EQ(names(50), std::vector<std::string>{});
    grant_ok("b", Capability::ObserveScreen, std::nullopt, std::nullopt, 1);
    grant_ok("z", Capability::ObserveScreen, "C:\\Data", std::nullopt, 1);  // scoped counts
    grant_ok("al", Capability::ObserveScreen, std::nullopt, 100, 1);        // until 101
    grant_ok("ar", Capability::ObserveScreen, std::nullopt, std::nullopt, 1);
    grant_ok("rv", Capability::ObserveScreen, std::nullopt, std::nullopt, 1);
    ASSERT_TRUE(revoke(*conn_, "rv", Capability::ObserveScreen, 2));
    grant_ok("ex", Capability::ObserveScreen, std::nullopt, 49, 1);  // until 50
    // A different capability, so it does not make `other` an observer.
    grant_ok("other", Capability::InspectWindows, std::nullopt, std::nullopt, 1);
    // There is no agents row for this grant, so it has no name to list and counts for nothing.
    grant_ok("gone", Capability::ObserveScreen, std::nullopt, std::nullopt, 1);
    // Names sort by byte, so capitals come before "bob". `ex` has ended at exactly 50, and the
    // revoked, archived and unknown agents are left out.
    EXPECT_EQ(names(50), (std::vector<std::string>{"Alice", "Zed", "bob"}));
    // Alice's grant, made at 1 for 100, ends at 101 and is already out at that time.
    EXPECT_EQ(names(101), (std::vector<std::string>{"Zed", "bob"}));
    EXPECT_EQ(any_observer(*conn_, 50), true);
    ASSERT_TRUE(revoke(*conn_, "b", Capability::ObserveScreen, 3));
    ASSERT_TRUE(revoke(*conn_, "z", Capability::ObserveScreen, 3));
    // Grants remain in the table, but those left are expired, revoked or without an active agent.
    EXPECT_EQ(any_observer(*conn_, 101), false);
}

TEST_F(CapabilityStoreTest, LiveGrantWhateverTheScope) {
    add_agent("old", "Old", 7);
    grant_ok("a1", Capability::ReadFiles, "C:\\Data", 10, 100);
    grant_ok("a1", Capability::ControlInput, std::nullopt, std::nullopt, 100);
    grant_ok("old", Capability::ReadFiles, std::nullopt, std::nullopt, 100);
    // No scope is asked for: the caller receives the grant's own scope and expiry, where `check`
    // would answer OutOfScope to a request without one.
    const auto live = live_grant(*conn_, "a1", Capability::ReadFiles, 109);
    ASSERT_TRUE(live);
    EXPECT_EQ(live->capability, Capability::ReadFiles);
    EXPECT_EQ(live->scope, "C:\\Data");
    EXPECT_EQ(live->expires_at, 110);
    EXPECT_FALSE(live_grant(*conn_, "a1", Capability::ReadFiles, 110));
    // Live here although `check` would answer NotImplemented: the lookup reports the grant, not
    // whether the capability can be used.
    EXPECT_TRUE(live_grant(*conn_, "a1", Capability::ControlInput, 110));
    EXPECT_FALSE(live_grant(*conn_, "a1", Capability::RunCommand, 110));
    // Archiving the agent ends its grants here as well, even though the row itself is neither
    // expired nor revoked.
    EXPECT_FALSE(live_grant(*conn_, "old", Capability::ReadFiles, 110));
}

// The one query of every grant answers as the five lookups do, for agents
// and rows of every kind: unknown, archived and unreadable agents; scoped,
// expiring, expired, revoked and unreadable rows; a word that is no capability.
TEST_F(CapabilityStoreTest, AllLiveGrantsAtOnceAnswerAsEachLookup) {
    add_agent("old", "Old", 7);
    add_agent("odd", "Odd");
    grant_ok("a1", Capability::ReadFiles, "C:\\Data", 10, 100);
    grant_ok("a1", Capability::ControlInput, std::nullopt, std::nullopt, 100);
    // Ends at 105, while the ReadFiles grant ends at 110. The times tried below therefore find
    // both live at 104, one at 105 and neither at 110.
    grant_ok("a1", Capability::InspectWindows, std::nullopt, 5, 100);
    grant_ok("a1", Capability::RunCommand, std::nullopt, std::nullopt, 100);
    ASSERT_TRUE(revoke(*conn_, "a1", Capability::RunCommand, 101));
    grant_ok("old", Capability::ReadFiles, std::nullopt, std::nullopt, 100);
    grant_ok("gone", Capability::ObserveScreen, std::nullopt, std::nullopt, 100);
    grant_ok("odd", Capability::ObserveScreen, std::nullopt, std::nullopt, 100);
    grant_ok("odd", Capability::ReadFiles, std::nullopt, std::nullopt, 100);
    // Damage the store's own functions would not write: an expiry and an archive time that are
    // text, and capability words that parse to nothing. "observe_screen" in particular must not
    // land in the place of the real one.
    for (const char* damage :
         {"UPDATE agent_capabilities SET expires_at = 'soon' WHERE agent_id = 'odd' AND "
          "capability = 'OBSERVE_SCREEN'",
          "INSERT INTO agent_capabilities (agent_id, capability, granted_at) "
          "VALUES ('odd', 'observe_screen', 1), ('odd', 'FLY', 1)",
          "INSERT INTO agents (agent_id, name, role, created_at, updated_at, archived_at) "
          "VALUES ('bad', 'Bad', '', 0, 0, 'never')",
          "INSERT INTO agent_capabilities (agent_id, capability, granted_at) "
          "VALUES ('bad', 'READ_FILES', 1)"})
        ASSERT_TRUE(conn_->execute(damage)) << damage;
    for (const char* agent : {"a1", "old", "gone", "odd", "bad", "nobody"}) {
        for (const std::int64_t now : {std::int64_t{104}, std::int64_t{105}, std::int64_t{110}}) {
            const auto all = live_grants(*conn_, agent, now);
            for (const Capability each : kAllCapabilities) {
                const auto one = live_grant(*conn_, agent, each, now);
                // The combined answer is indexed by the capability's enum value, so its size and
                // order have to follow the enum.
                const auto& from_all = all[static_cast<std::size_t>(each)];
                // An ASSERT, because the comparisons below read through `from_all` and must not
                // run when it is empty.
                ASSERT_EQ(from_all.has_value(), one.has_value())
                    << agent << " " << to_string(each) << " at " << now;
                if (!one) continue;
                EXPECT_EQ(from_all->capability, one->capability);
                EXPECT_EQ(from_all->scope, one->scope);
                EXPECT_EQ(from_all->expires_at, one->expires_at);
            }
        }
    }
    // Two lookups that both found nothing would agree everywhere above, so one grant known to be
    // live is checked by itself: 104 is before its end at 105.
    EXPECT_TRUE(live_grants(*conn_, "a1", 104)[static_cast<std::size_t>(Capability::InspectWindows)]);
}

TEST_F(CapabilityStoreTest, DecisionsAreAudited) {
    grant_ok("a1", Capability::ObserveScreen, std::nullopt, std::nullopt, 1);
    // `check` writes nothing by itself; a decision reaches the audit only when its result is
    // handed to record_decision.
    ASSERT_TRUE(observation::record_decision(
        *conn_, check(*conn_, "a1", Capability::ObserveScreen, std::nullopt, 2)));
    ASSERT_TRUE(observation::record_decision(
        *conn_, check(*conn_, "a1", Capability::RunCommand, "C:\\x", 3)));
    // The event takes its time and scope from the check, and its detail is the diagnostic text of
    // the verdict. NotGranted is filed as DENIED, so the reason for a refusal is found in the
    // detail.
    EXPECT_EQ(trail(), (std::vector<std::string>{
                           "DECIDE RUN_COMMAND C:\\x DENIED NotGranted @3",
                           "DECIDE OBSERVE_SCREEN - ALLOWED Allowed { expires_at: None } @2",
                           "GRANT OBSERVE_SCREEN - EVENT granted @1",
                       }));
}

}  // namespace
}  // namespace kyv::environment::capability
