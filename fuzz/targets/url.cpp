// The URL readers: an outside service's address as the operator configures it
// (net::parse_url), the host a link leads to as shown (net::host_of_url), and
// the loopback rule for the model server's endpoint, whose authority steps
// parse_url shares. The rule may accept only loopback literals.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_input.hpp"
#include "net/url.hpp"
#include "settings/endpoint.hpp"

namespace {

// Whether `address` is an IPv4 literal in 127.0.0.0/8 or the IPv6 ::1.
bool is_loopback_literal(const std::string& address) {
    in_addr v4{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return inet_pton(AF_INET6, address.c_str(), &v6) == 1 &&
           std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kyv;
    const std::string_view url = fuzz::text_of(data, size);
    if (auto parsed = net::parse_url(url); parsed) {
        if (parsed->target.port == 0 || parsed->path.empty()) std::abort();
    }
    (void)net::host_of_url(url);
    (void)net::form_encode(url);
    if (const auto target = settings::check_loopback_endpoint(url)) {
        for (const std::string& address : target->addresses) {
            if (!is_loopback_literal(address)) std::abort();
        }
        (void)target->port();
        (void)target->origin();
        (void)target->host_header();
    }
    return 0;
}
