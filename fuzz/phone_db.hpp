// The phone path's database as the fuzz targets find it at every input: the
// command server's tables with one open web-client offer and one open
// native-app offer (far from expiring), a paired device "phone-a" with a live
// session "session-a" and the CHAT grant, and a revoked device "phone-b".
// An input names the offers' secrets and the devices' tokens by the markers
// "@W", "@N", "@A" and "@B", which are replaced before it is judged.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

#include "db/db.hpp"
#include "db/schema.hpp"
#include "fuzz_db.hpp"
#include "mobile/capability.hpp"
#include "mobile/pairing.hpp"
#include "mobile/session.hpp"
#include "remote/pairing.hpp"
#include "util/clock.hpp"

namespace kyv::fuzz {

// The instant the gate judges at; the session and the grant start here.
inline constexpr std::int64_t kPhoneNow = 1'700'000'000'000;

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
    std::string with_secrets(std::string_view input) const {
        std::string out(input);
        for (const auto& [marker, value] :
             {std::pair<std::string_view, const std::string&>{"@W", web_secret_},
              {"@N", app_secret_},
              {"@A", token_a_},
              {"@B", token_b_}}) {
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
        auto opened = db::Connection::open(file_.path());
        if (!opened) std::abort();
        db::Connection conn = std::move(*opened);
        // Write-ahead, as Kyv keeps its own database: no journal file made
        // and removed at every commit.
        if (!conn.exec_batch("PRAGMA journal_mode=WAL")) std::abort();
        for (std::string_view batch : db::schema::kPhonePathBatches)
            if (!conn.exec_batch(batch)) std::abort();
        constexpr std::int64_t kYears = 10LL * 365 * 86'400'000;
        const std::int64_t later = util::now_ms() + kYears;
        auto web = remote::pairing::create_offer(conn, util::now_ms(), kYears);
        auto app = mobile::pairing::create_offer(conn, later);
        auto a = remote::pairing::add_device(conn, "phone-a", "Phone A", kPhoneNow - 1000);
        auto b = remote::pairing::add_device(conn, "phone-b", "Phone B", kPhoneNow - 1000);
        if (!web || !app || !a || !b) std::abort();
        if (!remote::pairing::revoke_device(conn, "phone-b")) std::abort();
        if (!mobile::session::open(conn, "session-a", "phone-a", kPhoneNow)) std::abort();
        if (!mobile::capability::grant(conn, "phone-a", mobile::capability::MobileCapability::Chat,
                                       kPhoneNow, std::nullopt))
            std::abort();
        web_secret_ = web->secret;
        app_secret_ = app->secret;
        token_a_ = a->token;
        token_b_ = b->token;
        snapshot_.emplace(conn);
        clean_changes_ = write_count(conn);
        return db::Db(std::move(conn));
    }

    TempDatabase file_;
    std::optional<Snapshot> snapshot_;
    std::string web_secret_, app_secret_, token_a_, token_b_;
    mutable std::int64_t clean_changes_ = 0;
    db::Db db_;
};

}  // namespace kyv::fuzz
