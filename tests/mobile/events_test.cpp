// The security event log on a real database file: listing order and limits,
// the per-device listing, texts returned as stored, the JSON form, and a
// writer that never fails whatever happens to the table.
#include <gtest/gtest.h>

#include <limits>

#include "fixtures/phone_db.hpp"
#include "mobile/events.hpp"

namespace kyv::mobile::events {
namespace {

using K = SecurityEventKind;

// Each test starts with a fresh database and an empty log, so the expected listings can be exact.
class SecurityLog : public ::testing::Test {
  protected:
    testing::SchemaDb db;
    db::Connection conn = testing::phone_db(db);

    // Reduces a listing to its detail texts in the order returned. The tests give each event its
    // own detail, so comparing these texts checks order and selection together.
    std::vector<std::string> details(const Result<std::vector<SecurityEvent>>& listed) {
        std::vector<std::string> out;
        for (const auto& e : listed.value()) out.push_back(e.detail);
        return out;
    }
};

TEST_F(SecurityLog, NewestFirstByTimeThenByInsertion) {
    record(conn, K::SessionOpened, "A", "first at 20", 20);
    record(conn, K::AuthFailed, "A", "second at 20", 20);
    record(conn, K::RequestRefused, "B", "at 30", 30);
    record(conn, K::PairingOpened, "", "host.local:4000", 25);
    // Inserted last but dated earliest, so it must come last: time decides first, and insertion
    // order only breaks ties. The two events at 20 show the tie, with the later insertion listed
    // first.
    record(conn, K::DeviceRevoked, "A", "written late, at 10", 10);
    using V = std::vector<std::string>;
    EXPECT_EQ(details(recent(conn, 100)), (V{"at 30", "host.local:4000", "second at 20",
                                             "first at 20", "written late, at 10"}));
    EXPECT_EQ(details(recent(conn, 2)), (V{"at 30", "host.local:4000"}));
    EXPECT_TRUE(recent(conn, 0).value().empty());
    // The limit is unsigned 64-bit, wider than SQLite's signed integers. The largest value must
    // still return all five rows, not an error or an empty list.
    EXPECT_EQ(recent(conn, std::numeric_limits<std::uint64_t>::max()).value().size(), 5u);
    // Device A has three events, at 20, 20 and 10. The limit applies after the filter, so the two
    // newest of A come back whatever other devices logged in between.
    EXPECT_EQ(details(recent_for_device(conn, "A", 2)), (V{"second at 20", "first at 20"}));
    EXPECT_EQ(details(recent_for_device(conn, "", 100)), (V{"host.local:4000"}));
    EXPECT_TRUE(recent_for_device(conn, "nobody", 100).value().empty());
    EXPECT_TRUE(recent_for_device(conn, "A", 0).value().empty());

    const SecurityEvent top = recent(conn, 1).value().at(0);
    EXPECT_EQ(top, (SecurityEvent{30, "REQUEST_REFUSED", "B", "at 30"}));
    EXPECT_EQ(nlohmann::ordered_json(top).dump(),
              R"({"at":30,"event":"REQUEST_REFUSED","deviceId":"B","detail":"at 30"})");
}

TEST_F(SecurityLog, StoredTextsComeBackAsTheyAreAndUnreadableRowsFailTheList) {
    // Inserted by hand because `record` accepts only the enum's kinds. A name the enum lacks must
    // be returned as stored, not rejected.
    ASSERT_TRUE(
        conn.execute("INSERT INTO mobile_security_events (at, event, device_id, detail) "
                     "VALUES (5, 'SOMETHING_NEW', 'A', 'x')"));
    EXPECT_EQ(recent(conn, 10).value().at(0).event, "SOMETHING_NEW");
    record(conn, K::SessionExpired, "A", "SESSION_INVALID", 6);
    // SQLite lets a text that is not a number stay in an integer column. Reading it back as a time
    // fails, and that one row fails the whole listing.
    ASSERT_TRUE(
        conn.execute("INSERT INTO mobile_security_events (at, event, device_id, detail) "
                     "VALUES ('later', 'AUTH_FAILED', 'A', 'x')"));
    const auto listed = recent(conn, 10);
    ASSERT_FALSE(listed);  // no partial list
    EXPECT_NE(listed.error().find("Invalid column type"), std::string::npos) << listed.error();
}

TEST_F(SecurityLog, RecordingNeverFailsItsWriter) {
    ASSERT_TRUE(conn.exec_batch("DROP TABLE mobile_security_events"));
    record(conn, K::DeviceRevoked, "never-paired", "OPERATOR", 1);  // returns, nothing stored
    // The failed write must not leave a transaction open, or the caller's next statements on this
    // connection would run inside it.
    EXPECT_FALSE(conn.in_transaction());
    const auto listed = recent(conn, 10);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), "no such table: mobile_security_events");
    // Once the table exists again the log is empty: the event recorded while it was missing was
    // dropped, not kept for later.
    ASSERT_TRUE(conn.exec_batch(db::schema::kMobileEventTable));
    EXPECT_TRUE(recent(conn, 10).value().empty());
}

TEST(SecurityEventKinds, NamesInDeclarationOrder) {
    const std::string_view expected[] = {
        "PAIRING_OPENED",     "DEVICE_PAIRED",  "DEVICE_REVOKED",  "PAIRING_FAILED",
        "AUTH_FAILED",        "SESSION_OPENED", "SESSION_EXPIRED", "PERMISSION_GRANTED",
        "PERMISSION_REVOKED", "REQUEST_REFUSED"};
    // The index is cast to the enum, so this ties each name to its position. Reordering the kinds,
    // or inserting one among them, breaks the test.
    for (std::size_t i = 0; i < std::size(expected); ++i)
        EXPECT_EQ(name(static_cast<K>(i)), expected[i]);
}

}  // namespace
}  // namespace kyv::mobile::events
