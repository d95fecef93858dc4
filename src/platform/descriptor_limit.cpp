#include "platform/descriptor_limit.hpp"

#include <atomic>

namespace kyv::platform {
namespace {

// 0 while the limit was not raised (a soft limit of 0 is never raised from).
std::atomic<rlim_t> g_inherited{0};

}  // namespace

void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max ||
        limit.rlim_cur == 0)
        return;
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) g_inherited.store(before);
}

std::optional<rlim_t> inherited_descriptor_limit() {
    const rlim_t before = g_inherited.load();
    if (before == 0) return std::nullopt;
    return before;
}

}  // namespace kyv::platform
