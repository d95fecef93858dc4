// The error of the settings store's writes. Each variant has the display text
// the settings commands reply with and a debug text (the variant's name, with
// the carried database text for `Database`) that other components pass on.
#pragma once

#include <string>
#include <string_view>

namespace kyv::settings {

class SettingError {
  public:
    enum class Kind { UnknownKey, Empty, NotLoopback, Database };

    static SettingError unknown_key(std::string key) { return {Kind::UnknownKey, std::move(key)}; }
    static SettingError empty() { return {Kind::Empty, {}}; }
    // `reader_text` when the host is on this machine but the endpoint cannot
    // be stored for another part of it (user information, a port a client
    // cannot dial): then the display is that text of the endpoint reader
    // instead of the host's.
    static SettingError not_loopback(std::string reader_text = {}) {
        return {Kind::NotLoopback, std::move(reader_text)};
    }
    static SettingError database(std::string message) {
        return {Kind::Database, std::move(message)};
    }

    Kind kind() const { return kind_; }
    // The key for `UnknownKey`, the database text for `Database`, the reader's
    // text for a `NotLoopback` refused for a part other than its host, else
    // empty.
    const std::string& detail() const { return detail_; }

    // What the settings commands reply with.
    std::string display() const;
    // `UnknownKey`, `Empty`, `NotLoopback` or `Database("...")` with the text
    // double-quoted and backslash-escaped.
    std::string debug() const;

    friend bool operator==(const SettingError&, const SettingError&) = default;

  private:
    SettingError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

    Kind kind_;
    std::string detail_;
};

// The display text of `NotLoopback`.
inline constexpr std::string_view kNotLoopbackText =
    "The reasoning runtime must be on this machine. Everything Kyv thinks about is sent to that "
    "address, so it accepts only localhost or a loopback IP.";

}  // namespace kyv::settings
