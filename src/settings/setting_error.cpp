#include "settings/setting_error.hpp"

#include <fmt/format.h>

namespace kyv::settings {
namespace {

// Double-quoted with backslash escapes for quotes, backslashes and control
// characters, as a debug print of a string shows it.
std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    for (const char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace

std::string SettingError::display() const {
    switch (kind_) {
        case Kind::UnknownKey:
            return fmt::format("`{}` is not a setting this build knows", detail_);
        case Kind::Empty:
            return "A setting cannot be empty.";
        case Kind::NotLoopback:
            return std::string(kNotLoopbackText);
        case Kind::Database:
            return detail_;
    }
    return detail_;
}

std::string SettingError::debug() const {
    switch (kind_) {
        case Kind::UnknownKey:
            return "UnknownKey";
        case Kind::Empty:
            return "Empty";
        case Kind::NotLoopback:
            return "NotLoopback";
        case Kind::Database:
            return "Database(" + debug_quoted(detail_) + ")";
    }
    return "Database";
}

}  // namespace kyv::settings
