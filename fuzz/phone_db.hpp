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

    // The rows as seeded, again.
    void reset() const {
        db_.with([&](db::Connection& conn) { snapshot_->restore(conn); });
    }

    // `input` with its markers replaced.
    std::string with_secrets(std::string_view input) const {
        std::string out(input);
        for (const auto& [marker, value] : {std::pair<std::string_view, const std::string&>{"@W", web_secret_},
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
    db::Db seed() {
        auto opened = db::Connection::open(file_.path());
        if (!opened) std::abort();
        db::Connection conn = std::move(*opened);
        for (std::string_view batch : db::schema::PHONE_PATH_BATCHES)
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
        if (!mobile::capability::grant(conn, "phone-a", mobile::capability::MobileCapability::CHAT,
                                       kPhoneNow, std::nullopt))
            std::abort();
        web_secret_ = web->secret;
        app_secret_ = app->secret;
        token_a_ = a->token;
        token_b_ = b->token;
        snapshot_.emplace(conn);
        return db::Db(std::move(conn));
    }

    TempDatabase file_;
    std::optional<Snapshot> snapshot_;
    std::string web_secret_, app_secret_, token_a_, token_b_;
    db::Db db_;
};

}  // namespace kyv::fuzz
