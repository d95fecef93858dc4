// Work a command body leaves for after its reply. The wrapper that runs the
// body (app/dispatch.hpp) runs it on the same thread once it has answered the
// call, in the order it was left, so that what it does (a restart that stops
// the application and its gateway) cannot overtake the answer. Outside such a
// wrapper (a test that calls a body itself) the work runs at once.
#pragma once

#include <functional>
#include <vector>

namespace kyv::command {

using AfterReply = std::move_only_function<void()>;

void after_reply(AfterReply work);

// While it lives, the work left on this thread waits; it runs when the scope
// ends (what it throws goes to the panic hook). Scopes nest: an inner one
// runs its own work.
class AfterReplyScope {
  public:
    AfterReplyScope();
    ~AfterReplyScope();
    AfterReplyScope(const AfterReplyScope&) = delete;
    AfterReplyScope& operator=(const AfterReplyScope&) = delete;

  private:
    friend void after_reply(AfterReply work);
    AfterReplyScope* outer_;
    std::vector<AfterReply> work_;
};

}  // namespace kyv::command
