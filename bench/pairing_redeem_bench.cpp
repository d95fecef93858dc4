// Redeeming a pairing secret when the offer tables hold 10,000 offers minted
// long ago (expired for more than the scan horizon), against the same with
// no other offer, for both pairing paths: a redemption reads only offers
// near their expiry, so the ratio stays near 1. A third run with 10,000 offers
// still inside the horizon shows what hashing every stored offer would cost.
// Each iteration mints one fresh offer (not timed) and redeems it (timed).
// The database runs in WAL mode without fsync, so disk flushes do not drown
// the scan.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "db/connection.hpp"
#include "db/schema.hpp"
#include "fixtures/temp_db.hpp"
#include "mobile/pairing.hpp"
#include "ratio_reporter.hpp"
#include "remote/pairing.hpp"

namespace {

using namespace kyv;

constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr std::int64_t kDay = 86'400'000;

template <class T>
T must(Result<T> result) {
    if (!result) {
        std::fprintf(stderr, "setup failed: %s\n", result.error().c_str());
        std::abort();
    }
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

enum class Path { Web, Native };
enum class Stored { Old, Live };

// A fresh database holding `count` other offers of the path, minted a week
// before the first iteration (Old) or far ahead of the last one (Live: they
// stay inside the horizon for the whole run).
struct Fixture {
    testing::TempDb db;
    db::Connection conn = db.connect();

    Fixture(Path path, Stored stored, int count) {
        must(conn.exec_batch("PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF"));
        for (std::string_view batch : db::schema::kPhonePathBatches) must(conn.exec_batch(batch));
        const std::int64_t minted = stored == Stored::Old ? kNow - 7 * kDay : kNow + 10'000 * kDay;
        must(conn.exec_batch("BEGIN"));
        for (int i = 0; i < count; ++i) mint(path, minted);
        must(conn.exec_batch("COMMIT"));
    }

    std::string mint(Path path, std::int64_t now) {
        if (path == Path::Web)
            return must(remote::pairing::create_offer(conn, now, 120'000)).secret;
        return must(mobile::pairing::create_offer(conn, now)).secret;
    }
};

void redeem_loop(benchmark::State& state, Path path, Stored stored) {
    Fixture f(path, stored, static_cast<int>(state.range(0)));
    // The clock moves two days per iteration, so the offers redeemed before
    // fall behind the horizon like the old ones: each redemption finds only
    // its own offer plus the stored ones the case is about.
    std::int64_t now = kNow;
    for (auto _ : state) {
        state.PauseTiming();
        now += 2 * kDay;
        const std::string secret = f.mint(path, now);
        state.ResumeTiming();
        const bool ok = path == Path::Web
                            ? remote::pairing::redeem(f.conn, secret, "bench", now).has_value()
                            : mobile::pairing::redeem(f.conn, secret, "bench", now).has_value();
        if (!ok) state.SkipWithError("redemption failed");
    }
}

void BM_WebRedeem(benchmark::State& state) {
    redeem_loop(state, Path::Web, Stored::Old);
}
void BM_WebRedeemLiveOffers(benchmark::State& state) {
    redeem_loop(state, Path::Web, Stored::Live);
}
void BM_NativeRedeem(benchmark::State& state) {
    redeem_loop(state, Path::Native, Stored::Old);
}

BENCHMARK(BM_WebRedeem)->Arg(0)->Arg(10'000)->Iterations(2'000)->UseRealTime();
BENCHMARK(BM_WebRedeemLiveOffers)->Arg(10'000)->Iterations(200)->UseRealTime();
BENCHMARK(BM_NativeRedeem)->Arg(0)->Arg(10'000)->Iterations(2'000)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    kyv::bench::RatioReporter reporter({
        {"BM_WebRedeem/10000/iterations:2000/real_time",
         "BM_WebRedeem/0/iterations:2000/real_time"},
        {"BM_NativeRedeem/10000/iterations:2000/real_time",
         "BM_NativeRedeem/0/iterations:2000/real_time"},
        {"BM_WebRedeemLiveOffers/10000/iterations:200/real_time",
         "BM_WebRedeem/0/iterations:2000/real_time"},
    });
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
}
