// What a capture shows: one display or one top-level window.
#pragma once

#include <cstdint>
#include <variant>

namespace kyv::environment::capture_store {

// A display: a negative number means the first display; 0 or more is matched
// against the display identifiers first, then used as a position in the list.
struct ScreenTarget {
    std::int32_t display = -1;
    bool operator==(const ScreenTarget&) const = default;
};

// A top-level window by its handle, as the system gives it.
struct WindowTarget {
    std::int64_t hwnd = 0;
    bool operator==(const WindowTarget&) const = default;
};

using CaptureTarget = std::variant<ScreenTarget, WindowTarget>;

}  // namespace kyv::environment::capture_store
