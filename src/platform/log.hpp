// The runtime log: one line per notable event of a running Kyv (its start,
// ready with its address, its stop and the cause, a fatal error, a
// background job that failed), on standard error, which journald keeps when
// Kyv runs as a systemd unit. Not one line per call, and never a token, a
// key or a value a caller passed: what the log says is Kyv's own text.
//
//   2026-05-01 09:30:00Z INFO ready: the gateway listens on http://127.0.0.1:41234
//
// Each line is written whole with one write(2), so lines from several threads
// never interleave. Control characters in the text (a line break in an
// outside error text, say) become blanks: one event stays one line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kyv::platform {

enum class LogLevel : std::uint8_t { Info, Warn, Error };

// "INFO", "WARN", "ERROR".
std::string_view to_string(LogLevel level);

// "{time stamp} {LEVEL} {text}\n" for the time `ms`.
std::string log_entry(std::int64_t ms, LogLevel level, std::string_view text);

// Writes log_entry(now) to standard error. Never fails: a line that cannot be
// written is lost.
void log(LogLevel level, std::string_view text);

}  // namespace kyv::platform
