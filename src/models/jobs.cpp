// The model job registry: one map under one mutex, a counter of sequence
// numbers outside it, and pruning after every create and finish.
#include "models/jobs.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "json/write.hpp"
#include "platform/log.hpp"
#include "util/clock.hpp"

namespace kyv::models::jobs {

// The views point at string literals, so they stay valid as long as the program runs. Each
// enumerator returns inside the switch; the line after it serves a value outside the enumeration.
std::string_view to_string(ModelJobKind kind) {
    switch (kind) {
        case ModelJobKind::Install:
            return "INSTALL";
        case ModelJobKind::Remove:
            return "REMOVE";
        case ModelJobKind::Test:
            return "TEST";
    }
    return "INSTALL";
}

std::string_view to_string(ModelJobPhase phase) {
    switch (phase) {
        case ModelJobPhase::Running:
            return "RUNNING";
        case ModelJobPhase::Done:
            return "DONE";
        case ModelJobPhase::Failed:
            return "FAILED";
        case ModelJobPhase::Cancelled:
            return "CANCELLED";
    }
    return "RUNNING";
}

namespace {

// A job's test answer: the model first, unlike the reasoning command's reply.
nlohmann::ordered_json result_json(const reasoning::GenerationResult& r) {
    // An ordered_json keeps members in the order they are first assigned, so these lines also fix
    // the order in the output.
    nlohmann::ordered_json out;
    out["model"] = r.model;
    out["text"] = r.text;
    out["promptTokens"] = r.prompt_tokens;
    out["completionTokens"] = r.completion_tokens;
    out["loadSeconds"] = r.load_seconds;
    out["generationSeconds"] = r.generation_seconds;
    out["tokensPerSecond"] = r.tokens_per_second;
    return out;
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const ModelJob& job) {
    out = nlohmann::ordered_json::object();
    out["id"] = job.id;
    out["kind"] = to_string(job.kind);
    out["model"] = job.model;
    out["phase"] = to_string(job.phase);
    out["status"] = job.status;
    out["completedBytes"] = job.completed_bytes;
    out["totalBytes"] = job.total_bytes;
    out["startedAt"] = job.started_at;
    out["updatedAt"] = job.updated_at;
    out["endedAt"] = json::or_null(job.ended_at);
    out["error"] = json::or_null(job.error);
    // The explicit ordered_json(nullptr) gives both arms of the conditional one type. A job
    // without a result still carries the "result" key, as null.
    out["result"] = job.result ? result_json(*job.result) : nlohmann::ordered_json(nullptr);
}

// An empty std::function throws when called, and a throw under the mutex breaks the registry, so
// an empty clock is replaced here. The clock runs with mutex_ held and must not call back into the
// registry.
JobRegistry::JobRegistry(Clock now) : now_(now ? std::move(now) : Clock(util::now_ms)) {}

// T comes from `otherwise`, so the step's result must convert to that type; steps with nothing to
// report use a plain 0. The mutex is not recursive: a step may call the _locked helpers, but not a
// public method, which would lock again.
template <class T, class Step>
T JobRegistry::locked(T otherwise, Step step) const {
    std::lock_guard lock(mutex_);
    if (broken_) return otherwise;
    try {
        return step();
    } catch (...) {
        // The step may have stopped halfway through a change, so from here on the map is no longer
        // read, rather than handing out a half-written job.
        broken_ = true;
        return otherwise;
    }
}

// The caller holds mutex_ and has drawn the number already.
CreatedJob JobRegistry::create_locked(std::uint64_t sequence, ModelJobKind kind, std::string model,
                                      std::string status) {
    const std::int64_t now = now_();
    Entry entry;
    entry.sequence = sequence;
    entry.job.id = "job-" + std::to_string(sequence);
    entry.job.kind = kind;
    entry.job.model = std::move(model);
    entry.job.status = std::move(status);
    entry.job.started_at = now;
    entry.job.updated_at = now;
    // Id and token are taken before the entry moves into the map. The token shares its stop state
    // with the entry's source, so a later `cancel` reaches it.
    CreatedJob created{.id = entry.job.id, .stop = entry.stop.get_token()};
    entries_.emplace(entry.job.id, std::move(entry));
    prune_locked();
    return created;
}

CreatedJob JobRegistry::create(ModelJobKind kind, std::string model, std::string status) {
    // The number is drawn before the lock, because even a broken registry has to return an id. The
    // atomic counter keeps it unique among racing callers.
    const std::uint64_t sequence = next_sequence_.fetch_add(1);
    // Broken: the caller still gets an id, and a token nobody can stop.
    CreatedJob unrecorded{.id = "job-" + std::to_string(sequence), .stop = {}};
    return locked(std::move(unrecorded), [&] {
        return create_locked(sequence, kind, std::move(model), std::move(status));
    });
}

StartedOrBusy JobRegistry::start_if_idle(ModelJobKind kind, std::string model, std::string status) {
    // A unique_lock can be released early: `create` locks the same mutex, so calling it while
    // still holding the lock would deadlock.
    std::unique_lock lock(mutex_);
    if (broken_) {
        lock.unlock();
        return create(kind, std::move(model), std::move(status));
    }
    try {
        // The kind plays no part: a running test of a model also holds off its removal. A busy
        // answer uses up no number.
        if (auto busy = find_running_locked(model)) return *std::move(busy);
        return create_locked(next_sequence_.fetch_add(1), kind, std::move(model),
                             std::move(status));
    } catch (...) {
        broken_ = true;
        lock.unlock();
        // `model` and `status` may have been moved from by now. That does no harm, since `create`
        // on a broken registry uses neither, just a fresh number.
        return create(kind, std::move(model), std::move(status));
    }
}

std::optional<ModelJob> JobRegistry::get(std::string_view id) const {
    return locked(std::optional<ModelJob>{}, [&]() -> std::optional<ModelJob> {
        auto it = entries_.find(std::string(id));
        if (it == entries_.end()) return std::nullopt;
        return it->second.job;
    });
}

std::vector<ModelJob> JobRegistry::snapshot() const {
    return locked(std::vector<ModelJob>{}, [&] {
        std::vector<const Entry*> order;
        order.reserve(entries_.size());
        for (const auto& [id, entry] : entries_) order.push_back(&entry);
        // The map sorts ids as text, which puts "job-10" before "job-2", so the order must come
        // from the number. Sorting pointers avoids moving whole jobs about, and they stay valid
        // while the mutex is held.
        std::ranges::sort(order,
                          [](const Entry* a, const Entry* b) { return a->sequence > b->sequence; });
        std::vector<ModelJob> jobs;
        jobs.reserve(order.size());
        for (const Entry* entry : order) jobs.push_back(entry->job);
        return jobs;
    });
}

std::optional<ModelJob> JobRegistry::find_running_locked(std::string_view model) const {
    const Entry* newest = nullptr;
    for (const auto& [id, entry] : entries_) {
        if (entry.job.phase != ModelJobPhase::Running || entry.job.model != model) continue;
        // `create` does not look for a busy model, so several RUNNING jobs can share one name; the
        // highest number is chosen.
        if (newest == nullptr || entry.sequence > newest->sequence) newest = &entry;
    }
    if (newest == nullptr) return std::nullopt;
    return newest->job;
}

std::optional<ModelJob> JobRegistry::check_idle(std::string_view model) const {
    return locked(std::optional<ModelJob>{}, [&] { return find_running_locked(model); });
}

void JobRegistry::progress(std::string_view id, std::string status, std::uint64_t completed,
                           std::uint64_t total) {
    locked(0, [&] {
        auto it = entries_.find(std::string(id));
        if (it == entries_.end() || it->second.job.phase != ModelJobPhase::Running) return 0;
        ModelJob& job = it->second.job;
        job.status = std::move(status);
        // A total of 0 leaves the last counts in place: after 50 of 100, a report of 0 of 0
        // changes the text and time but still shows 50 of 100.
        if (total != 0) {
            job.completed_bytes = completed;
            job.total_bytes = total;
        }
        job.updated_at = now_();
        return 0;
    });
}

void JobRegistry::finish(std::string_view id, ModelJobPhase phase, std::string status,
                         std::optional<std::string> error,
                         std::optional<reasoning::GenerationResult> result) {
    std::optional<std::string> failure;  // logged once the lock is released
    locked(0, [&] {
        auto it = entries_.find(std::string(id));
        if (it != entries_.end()) {
            ModelJob& job = it->second.job;
            if (job.phase != ModelJobPhase::Running) return 0;  // the first finish wins
            // The text must be built before `status` and `error` are moved into the job below. A
            // repeated finish has returned by now, so a failure is logged once.
            if (phase == ModelJobPhase::Failed)
                failure = fmt::format("[models] {} job {} failed: {}", to_string(job.kind), job.id,
                                      error.value_or(status));
            const std::int64_t now = now_();
            job.phase = phase;
            job.status = std::move(status);
            job.error = std::move(error);
            job.result = std::move(result);
            job.ended_at = now;
            job.updated_at = now;
        }
        prune_locked();
        return 0;
    });
    if (failure) platform::log(platform::LogLevel::Error, *failure);
}

bool JobRegistry::cancel(std::string_view id) {
    return locked(false, [&] {
        auto it = entries_.find(std::string(id));
        if (it == entries_.end() || it->second.job.phase != ModelJobPhase::Running) return false;
        // A std::stop_callback registered on the token runs right here, in this thread and under
        // the mutex, so it must not call the registry. Cancelling a job again while it still runs
        // also gives true.
        it->second.stop.request_stop();
        return true;
    });
}

void JobRegistry::prune_locked() {
    std::vector<std::pair<std::uint64_t, std::string>> finished;
    for (const auto& [id, entry] : entries_) {
        if (entry.job.phase != ModelJobPhase::Running) finished.emplace_back(entry.sequence, id);
    }
    // This return also protects the unsigned subtraction below, which would wrap around for fewer
    // than 24 finished jobs.
    if (finished.size() <= kKeptFinished) return;
    // Pairs compare by number first, so the oldest come to the front. With 26 finished jobs the
    // loop erases indices 0 and 1.
    std::ranges::sort(finished);
    for (std::size_t i = 0; i < finished.size() - kKeptFinished; ++i)
        entries_.erase(finished[i].second);
}

bool JobRegistry::broken() const {
    std::lock_guard lock(mutex_);
    return broken_;
}

void JobRegistry::mark_broken() {
    std::lock_guard lock(mutex_);
    // The entries stay in the map, but every lookup checks this flag first and finds nothing.
    broken_ = true;
}

RegistryHandle registry() {
    // Created on first use; lives until the process ends.
    static const RegistryHandle the_registry = std::make_shared<JobRegistry>();
    // A function-local static is initialised once even when threads race to it, so all callers
    // share one registry. Each gets its own copy of the shared_ptr.
    return the_registry;
}

}  // namespace kyv::models::jobs
