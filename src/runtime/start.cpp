/*
 * Decides whether the model server may be started, starts it and waits for it to answer.
 * start_runtime goes through the gathered facts in a fixed order and returns at the first reason
 * not to start; only when none applies does spawn_and_wait run, reaching the process, clock and
 * endpoint through the hooks. The record of the last start is separate state behind one mutex:
 * start_runtime does not write it itself but passes the spawned process to hooks.on_started.
 * spawn_serve is the routine here that really launches a program.
 */
#include "runtime/start.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <filesystem>
#include <limits>
#include <mutex>

#include "platform/spawn.hpp"
#include "settings/endpoint.hpp"

namespace kyv::runtime {
namespace {

std::mutex g_started_mutex;
std::optional<StartedRuntime> g_started;  // guarded by g_started_mutex

std::string join(const std::vector<std::string>& items, std::string_view separator) {
    return fmt::format("{}", fmt::join(items, separator));
}

// Builds the reply for every outcome, so that verified follows from the outcome alone: true for
// Answering, false for the rest. stops_with_kyv is left out and keeps its default of false.
StartRuntimeResult result_for(const StartFacts& facts, StartOutcome outcome, std::string detail,
                              std::optional<std::string> technical = std::nullopt,
                              std::optional<Remedy> remedy = std::nullopt) {
    // Must be read before outcome is moved into the reply below.
    const bool verified = std::holds_alternative<Answering>(outcome);
    return {.outcome = std::move(outcome),
            .endpoint = facts.endpoint,
            .detail = std::move(detail),
            .technical = std::move(technical),
            .remedy = std::move(remedy),
            .verified = verified};
}

// Starts the server and waits for its first answer or the deadline.
StartRuntimeResult spawn_and_wait(const StartFacts& facts, const std::string& program,
                                  const StartHooks& hooks) {
    auto spawned = hooks.spawn(program, {std::string(kServeArgument)});
    // Nothing was started, so on_started is not called and there is no wait. The system's error
    // goes into both the outcome and the technical text.
    if (!spawned) {
        return result_for(
            facts, SpawnFailed{program, spawned.error()},
            fmt::format("Kyv could not start {}.", kRuntimeName), spawned.error(),
            Remedy{.summary = fmt::format(
                       "Start it yourself. Opening the {} app does the same thing, and it can "
                       "be set to start with the computer.",
                       kRuntimeName),
                   .command = "ollama serve"});
    }

    // The clock starts after the spawn has returned, so waitedMs does not include the time the
    // launch took. on_started runs before the first wait, so it is called even if the server never
    // answers.
    const std::int64_t t0 = hooks.now();
    hooks.on_started(*spawned);
    std::uint32_t attempts = 0;
    for (;;) {
        // The sleep comes first: the server gets one interval before it is asked for the first
        // time.
        hooks.sleep(hooks.interval_ms);
        // Stops at the largest value instead of wrapping to 0.
        if (attempts < std::numeric_limits<std::uint32_t>::max()) ++attempts;
        const std::int64_t now = hooks.now();
        // A clock set back below t0 counts as no time passed; without the test the negative
        // difference would turn into a huge unsigned number and end the wait at once.
        const std::uint64_t elapsed = now > t0 ? static_cast<std::uint64_t>(now - t0) : 0;
        const StartWait wait{spawned->program, spawned->pid, elapsed, attempts};
        // Asked before the deadline is checked, so an answer in the last round still counts as a
        // success. With an interval of 1000 and a deadline of 3000, and answers that take no time,
        // the third question is the last.
        if (hooks.answering()) {
            return result_for(
                facts, Answering{wait},
                fmt::format("{0} started and is answering. It keeps running after Kyv "
                            "is closed — stop it from the {0} icon by the clock.",
                            kRuntimeName),
                start_summary(*spawned, elapsed, attempts));
        }
        // Giving up does not stop the process; the reply only reports the silence. elapsed was
        // taken before the question, so time spent in answering() shows up only in the next round.
        if (elapsed >= hooks.deadline_ms) {
            return result_for(
                facts, Silent{wait},
                fmt::format(
                    "Kyv started {}, but it had not answered after {} seconds. It may still "
                    "be starting, or it may have stopped again.",
                    kRuntimeName, elapsed / 1000),
                start_summary(*spawned, elapsed, attempts),
                Remedy{.summary = fmt::format(
                           "Wait a moment and press Re-check. If it stays quiet, open the {} "
                           "app yourself and see what it says.",
                           kRuntimeName)});
        }
    }
}

}  // namespace

void record_started(std::string program, std::optional<std::uint32_t> pid,
                    std::int64_t started_at) {
    // A later start replaces the earlier record; only one is kept.
    std::lock_guard lock(g_started_mutex);
    g_started = StartedRuntime{std::move(program), pid, started_at, kStartedWindowMs};
}

std::optional<StartedRuntime> started_record() {
    std::lock_guard lock(g_started_mutex);
    // The copy is made while the lock is still held, so callers can use it without locking.
    return g_started;
}

std::optional<StartedRuntime> started_record_within_window(std::int64_t now_ms) {
    auto record = started_record();
    if (!record) return std::nullopt;
    // now - started_at with saturation; a start "in the future" counts as 0.
    std::int64_t since = 0;
    // The subtraction can overflow only when the two times have opposite signs, so the sign of
    // now_ms tells whether the true difference is hugely positive or hugely negative.
    if (__builtin_sub_overflow(now_ms, record->started_at, &since)) {
        since = now_ms > 0 ? std::numeric_limits<std::int64_t>::max() : 0;
    }
    if (since < 0) since = 0;
    // The clamp above makes the cast to unsigned valid. The limit itself is inside the window:
    // 45000 ms after the start the record is still returned, at 45001 it is not.
    if (static_cast<std::uint64_t>(since) > record->window_ms) return std::nullopt;
    return record;
}

Result<SpawnedRuntime> spawn_serve(const std::string& program,
                                   const std::vector<std::string>& args) {
    // Compares the last part of the path, exactly and with case: "/usr/bin/ollama" passes,
    // "/usr/bin/Ollama" does not. The check comes before the spawn, so a wrong name starts
    // nothing.
    const std::string file_name = std::filesystem::path(program).filename().string();
    if (file_name != kExecutableName) {
        return fail(
            fmt::format("Kyv will only start a program called `{}`, and that path names `{}`.",
                        kExecutableName, file_name));
    }
    auto pid = platform::spawn_detached(program, args);
    if (!pid) return fail(fmt::format("The operating system refused to start it: {}", pid.error()));
    return SpawnedRuntime{program, static_cast<std::uint32_t>(*pid)};
}

std::string start_summary(const SpawnedRuntime& spawned, std::uint64_t waited_ms,
                          std::uint32_t attempts) {
    // Without a pid the bracketed part is left out. With one, the text reads like "Started
    // /usr/bin/ollama (process 4711). Asked the endpoint 3 time(s) over 1500 ms."
    const std::string process = spawned.pid ? fmt::format(" (process {})", *spawned.pid) : "";
    return fmt::format("Started {}{}. Asked the endpoint {} time(s) over {} ms.", spawned.program,
                       process, attempts, waited_ms);
}

// The order of the checks matters, because each text takes for granted that the earlier ones
// passed. The facts are used as given and not gathered again here.
StartRuntimeResult start_runtime(const StartFacts& facts, const StartHooks& hooks) {
    if (!settings::is_loopback_endpoint(facts.endpoint)) {
        return result_for(
            facts, NotLocal{facts.endpoint},
            fmt::format("{} is not this computer, so there is nothing here for Kyv to start.",
                        facts.endpoint),
            std::nullopt,
            Remedy{.summary = fmt::format(
                       "Point the runtime endpoint back at {} under System, then try again.",
                       kDefaultEndpoint)});
    }
    // Every status except Unavailable counts as answering, so from here on the server is known to
    // be silent at this endpoint.
    if (facts.status.kind != reasoning::RuntimeStatus::Kind::Unavailable) {
        return result_for(
            facts, AlreadyAnswering{facts.endpoint},
            fmt::format("{} is already running and answering. Nothing needed starting.",
                        kRuntimeName));
    }
    // An empty scan proves nothing either way and falls through to the port check.
    if (facts.processes.scanned && facts.processes.running) {
        return result_for(
            facts, AlreadyRunning{facts.processes.processes},
            fmt::format("{} is already running on this computer, but it is not answering at the "
                        "address Kyv is set to use. Starting another copy would not help — the "
                        "address is what needs changing.",
                        kRuntimeName),
            fmt::format("Running: {}.", join(facts.processes.processes, ", ")),
            Remedy{.summary =
                       fmt::format("Check the runtime endpoint under System. The usual one is {}.",
                                   kDefaultEndpoint)});
    }
    // A skipped probe has both flags false and passes on to the executable check.
    if (facts.probe.resolved && facts.probe.accepted) {
        const std::string address = facts.probe.address.value_or("");
        return result_for(
            facts, PortTaken{address},
            fmt::format(
                "Another program is already using {0}, and it is not {1}. Starting {1} here "
                "would fail immediately, so Kyv did not try.",
                address, kRuntimeName),
            facts.probe.detail,
            Remedy{.summary = fmt::format(
                       "Either stop whatever is using {}, or point Kyv at the address {} is "
                       "actually on, under System.",
                       address, kRuntimeName)});
    }
    const auto& executable = facts.executable;
    if (!executable.found) {
        const std::string looked_in =
            executable.searched.empty() ? "nothing recorded" : join(executable.searched, ", ");
        return result_for(facts, NotInstalled{executable.searched},
                          fmt::format("There is no {} program on this computer to start — it was "
                                      "not in any of the {} place(s) Kyv looked.",
                                      kRuntimeName, executable.searched.size()),
                          fmt::format("Looked in: {}.", looked_in));
    }
    // find_runtime_in sets found and path together, so this catches facts filled some other way
    // and guards the dereference below.
    if (!executable.path) {
        return result_for(
            facts, NotInstalled{executable.searched},
            fmt::format("Kyv believes {} is installed but did not record where.", kRuntimeName));
    }
    return spawn_and_wait(facts, *executable.path, hooks);
}

}  // namespace kyv::runtime
