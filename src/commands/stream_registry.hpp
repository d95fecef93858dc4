// The stream registry: a caller-chosen id mapped to the cancel flag of the
// long-running operation registered under it, so that another command can
// stop that operation by id.
//
// One type, two process-wide instances that know nothing of each other: the
// assistant's streams (`kyv_say_streaming`, `kyv_cancel_stream`) and the
// workflow runs (`workflows_run`, `workflows_cancel`). An id registered in
// one is invisible to the other.
//
// Thread safety: every member may be called from any thread. The lock is held
// for one insert, lookup or removal only, never while the operation runs; the
// flag itself is atomic, set by `cancel` and read by the running operation.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace kyv::commands {

// Shared by the registry and the running operation; false until cancelled.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

class StreamRegistry {
  public:
    // A fresh flag (false) stored under `id`, replacing any flag stored there
    // before: the replaced flag stays with its holder but can no longer be set
    // through the registry.
    CancelFlag register_id(std::string_view id);

    // Sets the flag stored under `id` and answers true; false when nothing is
    // stored there. The entry stays.
    bool cancel(std::string_view id);

    // Drops the entry under `id` when it still holds `flag`. A newer operation
    // that registered the same id since keeps its entry, so it stays
    // cancellable after the older one ends.
    void remove(std::string_view id, const CancelFlag& flag);

  private:
    std::mutex mutex_;
    std::map<std::string, CancelFlag, std::less<>> flags_;  // guarded by mutex_
};

// One registered operation: registers on construction, removes its own entry
// when `end` is called or the object goes out of scope, whichever is first.
class StreamRegistration {
  public:
    StreamRegistration(StreamRegistry& registry, std::string id);
    ~StreamRegistration() { end(); }
    StreamRegistration(const StreamRegistration&) = delete;
    StreamRegistration& operator=(const StreamRegistration&) = delete;

    const CancelFlag& flag() const { return flag_; }
    bool cancelled() const { return flag_->load(); }
    // Removes the entry (if it is still this registration's); idempotent.
    void end();

  private:
    StreamRegistry& registry_;
    std::string id_;
    CancelFlag flag_;
    bool ended_ = false;
};

// The assistant's stream registry.
StreamRegistry& assistant_streams();
// The workflow run registry.
StreamRegistry& workflow_runs();

}  // namespace kyv::commands
