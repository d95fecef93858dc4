/*
 * Picks both texts of a settings error by switching on its kind, adding the carried detail where
 * the kind has one.
 */
#include "settings/setting_error.hpp"

#include <fmt/format.h>

#include "text/text.hpp"

namespace kyv::settings {

std::string SettingError::display() const {
    switch (kind_) {
        case Kind::UnknownKey:
            return fmt::format("`{}` is not a setting this build knows", detail_);
        case Kind::Empty:
            return "A setting cannot be empty.";
        case Kind::NotLoopback:
            // An empty detail means the loopback rule itself refused the address; otherwise the
            // endpoint reader's text is shown.
            return detail_.empty() ? std::string(kNotLoopbackText) : detail_;
        case Kind::Database:
            return detail_;
    }
    // Each case above returns, so this serves only a kind_ outside the enumerators.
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
            return "Database(" + text::debug_quoted(detail_) + ")";
    }
    return "Database";
}

}  // namespace kyv::settings
