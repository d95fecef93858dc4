/*
 * Queues work on the thread's innermost live scope and runs it, in order, when that scope is
 * destroyed.
 */
#include "command/after_reply.hpp"

#include <exception>
#include <utility>

#include "util/panic.hpp"

namespace kyv::command {
namespace {

thread_local AfterReplyScope* t_after_reply_scope = nullptr;

}  // namespace

void after_reply(AfterReply work) {
    if (t_after_reply_scope == nullptr) return work();
    t_after_reply_scope->work_.push_back(std::move(work));
}

AfterReplyScope::AfterReplyScope() : outer_(std::exchange(t_after_reply_scope, this)) {}

AfterReplyScope::~AfterReplyScope() {
    // Restored before the loop, so work that calls after_reply cannot grow work_ while it is being
    // iterated.
    t_after_reply_scope = outer_;
    for (auto& work : work_) {
        try {
            work();
        } catch (...) {
            util::report_panic(util::info_for_exception(std::current_exception()));
        }
    }
}

}  // namespace kyv::command
