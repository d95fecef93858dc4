// The stream registry: a caller-chosen id mapped to the stop source of the
// long-running operation registered under it, so that another command can
// stop that operation by id.
//
// One type, two process-wide instances that know nothing of each other, each
// kept by its module: the assistant's streams (`kyv_say_streaming`,
// `kyv_cancel_stream`: agents::commands::assistant_streams) and the workflow
// runs (`workflows_run`, `workflows_cancel`: workflows::workflow_runs). An id
// registered in one is invisible to the other.
//
// Thread safety: every member may be called from any thread. The lock is held
// for one insert, lookup or removal only, never while the operation runs; a
// stop request is itself thread-safe, made by `cancel` and seen by the running
// operation through its token.
#pragma once

#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

namespace kyv::command {

class StreamRegistry {
  public:
    // A fresh stop source stored under `id`, replacing any stored there
    // before: the replaced source stays with its holder but can no longer be
    // stopped through the registry.
    std::stop_source register_id(std::string_view id);

    // Requests a stop of the source stored under `id` and answers true; false
    // when nothing is stored there. The entry stays.
    bool cancel(std::string_view id);

    // Drops the entry under `id` when it still holds `source` (the same stop
    // state). A newer operation that registered the same id since keeps its
    // entry, so it stays cancellable after the older one ends.
    void remove(std::string_view id, const std::stop_source& source);

  private:
    std::mutex mutex_;
    std::map<std::string, std::stop_source, std::less<>> sources_;  // guarded by mutex_
};

// One registered operation: registers on construction, removes its own entry
// when `end` is called or the object goes out of scope, whichever is first.
class StreamRegistration {
  public:
    StreamRegistration(StreamRegistry& registry, std::string id);
    ~StreamRegistration() { end(); }
    StreamRegistration(const StreamRegistration&) = delete;
    StreamRegistration& operator=(const StreamRegistration&) = delete;

    std::stop_token token() const { return source_.get_token(); }
    bool cancelled() const { return source_.stop_requested(); }
    // Removes the entry (if it is still this registration's); idempotent.
    void end();

  private:
    StreamRegistry& registry_;
    std::string id_;
    std::stop_source source_;
    bool ended_ = false;
};

}  // namespace kyv::command
