// The cost of the command door: dispatch, argument reading and the reply,
// against calling the body directly, for `boot_health` (no arguments) and for
// a command of five arguments (`office_zone_add`'s: a text and four numbers).
// Also the name lookup alone, which must allocate nothing: every `operator
// new` of this program is counted, and the lookup benchmark reports the count.
//
// At the end the ratios (dispatched / direct) are printed from the times of
// this same run.
// The counting operator new and its deletes below pair malloc with free;
// GCC sees only the free side where it inlines a delete and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <new>
#include <string>

#include "app/command_table.hpp"
#include "app/dispatch.hpp"
#include "boot/startup_log.hpp"
#include "fixtures/command_harness.hpp"
#include "ratio_reporter.hpp"

namespace {

// Allocations made by this thread (a plain counter: no atomic in the path
// the other benchmarks measure).
thread_local std::uint64_t t_allocations = 0;

}  // namespace

void* operator new(std::size_t size) {
    ++t_allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace kyv::app {
using namespace kyv::command;
namespace {

using nlohmann::json;

// The body of a five-argument command, as a module would write it.
struct Zone {
    std::string name;
    double x, y, w, h;
};
void to_json(nlohmann::ordered_json& out, const Zone& z) {
    out = nlohmann::ordered_json{{"name", z.name}, {"x", z.x}, {"y", z.y}, {"w", z.w}, {"h", z.h}};
}
Result<Zone> zone_add(std::string name, double x, double y, double w, double h) {
    return Zone{std::move(name), x, y, w, h};
}
constexpr CommandRow kZoneAdd =
    row("office_zone_add", CommandKind::Sync, {},
        {text("name"), f64("x"), f64("y"), f64("w"), f64("h")}, bind<zone_add>);

// One application for the whole run.
kyv::testing::CommandHarness& harness() {
    static kyv::testing::CommandHarness h;
    return h;
}

shell::Call make_call(const char* name, const json& args, shell::Answer& out) {
    return shell::Call{name, shell::Payload(args), harness().handle(), "main",
                       shell::Reply(name, [&out](shell::Answer a) { out = std::move(a); })};
}

void BM_BootHealth_Direct(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(boot::boot_health());
}
BENCHMARK(BM_BootHealth_Direct);

void BM_BootHealth_Dispatched(benchmark::State& state) {
    shell::Answer answer;
    const json args = json::object();
    for (auto _ : state) {
        dispatch_command(make_call("boot_health", args, answer));
        benchmark::DoNotOptimize(answer);
    }
    if (!answer) state.SkipWithError("boot_health was rejected");
}
BENCHMARK(BM_BootHealth_Dispatched);

void BM_FiveArgs_Direct(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(zone_add("Reception", 1.0, 2.5, 3.0, 4.25));
    }
}
BENCHMARK(BM_FiveArgs_Direct);

// Lookup in the real table, then the five-argument wrapper, as dispatch does.
void BM_FiveArgs_Dispatched(benchmark::State& state) {
    shell::Answer answer;
    const json args = {{"name", "Reception"}, {"x", 1.0}, {"y", 2.5}, {"w", 3}, {"h", 4.25}};
    for (auto _ : state) {
        shell::Call call = make_call("office_zone_add", args, answer);
        if (find_command(call.command) == nullptr) state.SkipWithError("not in the table");
        run_command(kZoneAdd, std::move(call), kZoneAdd.run);
        benchmark::DoNotOptimize(answer);
    }
    if (!answer) state.SkipWithError("office_zone_add was rejected");
}
BENCHMARK(BM_FiveArgs_Dispatched);

// Building the call alone (what the shell does before dispatch is reached).
void BM_CallOnly(benchmark::State& state) {
    shell::Answer answer;
    const json args = {{"name", "Reception"}, {"x", 1.0}, {"y", 2.5}, {"w", 3}, {"h", 4.25}};
    for (auto _ : state) {
        shell::Call call = make_call("office_zone_add", args, answer);
        call.reply.resolve(nullptr);
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(BM_CallOnly);

void BM_Lookup(benchmark::State& state) {
    std::vector<std::string> names;
    for (const CommandRow& r : command_rows()) names.emplace_back(r.name);
    for (const CommandAlias& a : command_aliases()) names.emplace_back(a.name);
    names.emplace_back("kyv_sa");
    names.emplace_back("schedules_create_for_workflo");
    const std::uint64_t before = t_allocations;
    std::size_t found = 0;
    for (auto _ : state) {
        for (const std::string& name : names) found += find_command(name) != nullptr;
    }
    const std::uint64_t allocations = t_allocations - before;
    benchmark::DoNotOptimize(found);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * names.size()));
    state.counters["allocations"] = static_cast<double>(allocations);
    state.counters["names"] = static_cast<double>(names.size());
}
BENCHMARK(BM_Lookup);

}  // namespace
}  // namespace kyv::app

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    kyv::bench::RatioReporter reporter(
        kyv::bench::RatioReporter::Pairs{{"BM_BootHealth_Dispatched", "BM_BootHealth_Direct"},
                                         {"BM_FiveArgs_Dispatched", "BM_FiveArgs_Direct"}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
