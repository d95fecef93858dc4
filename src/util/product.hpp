// Who this program is: the product's name and version, and the bundle
// identifier that names its data folder and its start-up log folder.
#pragma once

#include <string_view>

namespace kyv::util {

inline constexpr std::string_view kProductName = "Kyv";
inline constexpr std::string_view kVersion = KYV_VERSION;
inline constexpr std::string_view kBundleIdentifier = "com.vemar.kyv-agent";

}  // namespace kyv::util
