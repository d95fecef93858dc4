// The phone path's database as the fuzz targets find it at every input, in
// memory (its file is not what they try): the command server's tables with
// one open web-client offer and one open native-app offer (far from
// expiring), a paired device "phone-a" with a live session "session-a" and
// the CHAT grant, and a revoked device "phone-b". The offers' secrets and the
// devices' tokens are fixed (kWebSecret, ...), so an input can carry them as
// they are; the markers "@W", "@N", "@A" and "@B" name them too and are
// replaced before an input is judged. The bridge the gate and the server
// are given answers at once (ReadyBridge).
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "db/db.hpp"
#include "db/schema.hpp"
#include "fuzz_db.hpp"
#include "mobile/capability.hpp"
#include "mobile/pairing.hpp"
#include "mobile/session.hpp"
#include "remote/bridge.hpp"
#include "remote/pairing.hpp"
#include "util/clock.hpp"

namespace kyv::fuzz {

// The instant the gate judges at; the session and the grant start here.
inline constexpr std::int64_t kPhoneNow = 1'700'000'000'000;

// The open offers' secrets and the devices' tokens.
inline constexpr std::string_view kWebSecret =
    "1111111111111111111111111111111111111111111111111111111111111111";
inline constexpr std::string_view kAppSecret =
    "2222222222222222222222222222222222222222222222222222222222222222";
inline constexpr std::string_view kTokenA =
    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
inline constexpr std::string_view kTokenB =
    "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

// A bridge that answers at once: chat replies "hi", looks and screens are
// not permitted.
class ReadyBridge final : public remote::bridge::RemoteBridge {
  public:
    remote::bridge::BridgeStatus status() const override { return {true, false, "reasoner:8b"}; }
    Result<remote::bridge::ChatReply> chat(std::string_view) const override {
        return remote::bridge::ChatReply{"hi", "reasoner:8b"};
    }
    Result<remote::bridge::ScreenLook, remote::bridge::BridgeFailure> look(
        std::string_view) const override {
        return std::unexpected(remote::bridge::BridgeFailure::not_permitted());
    }
    Result<remote::bridge::ScreenFrame, remote::bridge::BridgeFailure> view_screen()
        const override {
        return std::unexpected(remote::bridge::BridgeFailure::not_permitted());
    }
};

class PhoneDatabase {
  public:
    PhoneDatabase() : db_(seed()) {}

    const db::Db& db() const { return db_; }

    // The rows as seeded, again. Most inputs are refused before they write
    // anything, and those leave the rows as they are: only a change since the
    // last reset costs a restore.
    void reset() const {
        db_.with([&](db::Connection& conn) {
            if (write_count(conn) == clean_changes_) return;
            snapshot_->restore(conn);
            clean_changes_ = write_count(conn);
        });
    }

    // `input` with its markers replaced.
    static std::string with_secrets(std::string_view input) {
        std::string out(input);
        for (const auto& [marker, value] : {std::pair{std::string_view("@W"), kWebSecret},
                                            {"@N", kAppSecret},
                                            {"@A", kTokenA},
                                            {"@B", kTokenB}}) {
            for (auto at = out.find(marker); at != std::string::npos;
                 at = out.find(marker, at + value.size()))
                out.replace(at, marker.size(), value);
        }
        return out;
    }

  private:
    // A count that grows with every row written, by this connection or by
    // another one on the same file.
    static std::int64_t write_count(db::Connection& conn) {
        auto changes = conn.query_one(
            "SELECT total_changes() + (SELECT data_version FROM pragma_data_version)",
            [](const db::Row& row) { return row.int64(0); });
        if (!changes) std::abort();
        return *changes;
    }

    db::Db seed() {
        auto opened = db::Connection::open(":memory:");
        if (!opened) std::abort();
        db::Connection conn = std::move(*opened);
        for (std::string_view batch : db::schema::kPhonePathBatches)
            if (!conn.exec_batch(batch)) std::abort();
        constexpr std::int64_t kYears = 10LL * 365 * 86'400'000;
        const std::int64_t later = util::now_ms() + kYears;
        auto web = remote::pairing::create_offer(conn, util::now_ms(), kYears);
        auto app = mobile::pairing::create_offer(conn, later);
        auto a = remote::pairing::add_device(conn, "phone-a", "Phone A", kPhoneNow - 1000);
        auto b = remote::pairing::add_device(conn, "phone-b", "Phone B", kPhoneNow - 1000);
        if (!web || !app || !a || !b) std::abort();
        // The fixed secrets in place of the drawn ones, hashed as drawn ones are.
        const auto fix = [&](std::string_view table, std::string_view hash_column,
                             std::string_view id_column, std::string_view id,
                             std::string_view secret) {
            auto salt =
                conn.query_one(fmt::format("SELECT salt FROM {} WHERE {} = ?1", table, id_column),
                               {id}, [](const db::Row& row) { return std::string(row.text(0)); });
            if (!salt || !conn.execute(fmt::format("UPDATE {} SET {} = ?1 WHERE {} = ?2", table,
                                                   hash_column, id_column),
                                       {remote::pairing::salted_hash(*salt, secret), id}))
                std::abort();
        };
        fix("remote_pairings", "secret_hash", "pairing_id", web->pairing_id, kWebSecret);
        fix("mobile_pairings", "secret_hash", "pairing_id", app->pairing_id, kAppSecret);
        fix("remote_devices", "token_hash", "device_id", "phone-a", kTokenA);
        fix("remote_devices", "token_hash", "device_id", "phone-b", kTokenB);
        if (!remote::pairing::revoke_device(conn, "phone-b")) std::abort();
        if (!mobile::session::open(conn, "session-a", "phone-a", kPhoneNow)) std::abort();
        if (!mobile::capability::grant(conn, "phone-a", mobile::capability::MobileCapability::Chat,
                                       kPhoneNow, std::nullopt))
            std::abort();
        snapshot_.emplace(conn);
        clean_changes_ = write_count(conn);
        return db::Db(std::move(conn));
    }

    mutable std::optional<Snapshot> snapshot_;
    mutable std::int64_t clean_changes_ = 0;
    db::Db db_;
};

}  // namespace kyv::fuzz
