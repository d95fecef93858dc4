#include "remote/commands.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include "remote/ca.hpp"

namespace kyv::remote::commands {
namespace {

constexpr std::string_view LOOPBACK = "127.0.0.1";
constexpr std::string_view LOCAL_SUFFIX = ".local";

// 0 private, 1 other, 2 shared address space, 3 not four numbers. Each part
// between dots is read as a number from 0 to 255; parts that do not read are
// left out of the count.
int address_rank(std::string_view address) {
    std::vector<unsigned> numbers;
    for (std::size_t start = 0;;) {
        const std::size_t dot = address.find('.', start);
        const std::string_view part = address.substr(start, dot - start);
        unsigned value = 0;
        const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
        if (!part.empty() && error == std::errc() && end == part.data() + part.size() &&
            value <= 255)
            numbers.push_back(value);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (numbers.size() != 4) return 3;
    const unsigned a = numbers[0], b = numbers[1];
    if (a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168)) return 0;
    if (a == 100 && b >= 64 && b <= 127) return 2;
    return 1;
}

// The usable addresses among what `host` resolves to.
std::vector<std::string> usable_addresses(const Resolver& resolve, const std::string& host) {
    std::vector<std::string> kept;
    for (const std::string& address : resolve(host)) {
        in_addr ip{};
        if (::inet_pton(AF_INET, address.c_str(), &ip) != 1) continue;
        if ((ntohl(ip.s_addr) >> 24) == 127) continue;
        if (std::find(kept.begin(), kept.end(), address) == kept.end()) kept.push_back(address);
    }
    return kept;
}

}  // namespace

std::vector<std::string> resolve_system(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* results = nullptr;
    if (::getaddrinfo(host.c_str(), "0", &hints, &results) != 0) return {};
    std::vector<std::string> addresses;
    for (const addrinfo* at = results; at != nullptr; at = at->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        const void* raw = nullptr;
        if (at->ai_family == AF_INET)
            raw = &reinterpret_cast<const sockaddr_in*>(at->ai_addr)->sin_addr;
        else if (at->ai_family == AF_INET6)
            raw = &reinterpret_cast<const sockaddr_in6*>(at->ai_addr)->sin6_addr;
        if (raw != nullptr && ::inet_ntop(at->ai_family, raw, text, sizeof text) != nullptr)
            addresses.emplace_back(text);
    }
    ::freeaddrinfo(results);
    return addresses;
}

std::vector<std::string> lan_addresses(const Resolver& resolve) {
    const std::string host = ca::host_name();
    std::vector<std::string> addresses = usable_addresses(resolve, host);
    if (addresses.empty() && host.ends_with(LOCAL_SUFFIX))
        addresses = usable_addresses(resolve, host.substr(0, host.size() - LOCAL_SUFFIX.size()));
    std::stable_sort(addresses.begin(), addresses.end(), [](const auto& x, const auto& y) {
        return address_rank(x) < address_rank(y);
    });
    addresses.emplace_back(LOOPBACK);
    return addresses;
}

}  // namespace kyv::remote::commands
