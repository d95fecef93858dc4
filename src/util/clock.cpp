#include "util/clock.hpp"

namespace kyv::util {

std::int64_t ms_since_epoch(std::chrono::system_clock::time_point t) {
    const auto since = t.time_since_epoch();
    if (since < std::chrono::system_clock::duration::zero()) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

std::int64_t now_ms() {
    return ms_since_epoch(std::chrono::system_clock::now());
}

}  // namespace kyv::util
