// Names of the platform this binary was built for, as the start banner and
// anything else that reports the platform writes them.
#pragma once

#include <string_view>

namespace kyv::platform {

inline constexpr std::string_view kOsName = "linux";

inline constexpr std::string_view kArchName =
#if defined(__x86_64__)
    "x86_64";
#elif defined(__aarch64__)
    "aarch64";
#elif defined(__i386__)
    "x86";
#elif defined(__arm__)
    "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
    "powerpc64le";
#elif defined(__s390x__)
    "s390x";
#else
    "unknown";
#endif

}  // namespace kyv::platform
