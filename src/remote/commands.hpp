// The remote commands' shared pieces. So far: the desktop's LAN address list,
// which the remote start-up, the status and pairing commands and the phone
// self-test take afresh at each call.
//
// lan_addresses: resolve the host name (ca::host_name) through the resolver;
// when that gives no usable address, resolve the name without ".local".
// Usable: IPv4 (dotted decimal), first octet not 127, each text once. Sorted
// by rank, keeping the resolver's order among equals: private ranges (10/8,
// 172.16/12, 192.168/16) first, then every other address, then the shared
// range 100.64/10; "127.0.0.1" always ends the list, so it is never empty.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kyv::remote::commands {

// The texts of the addresses `host` resolves to, in the resolver's order,
// IPv4 and IPv6 alike; an error resolves to none.
using Resolver = std::function<std::vector<std::string>(const std::string& host)>;

// The system resolver (getaddrinfo, as a host with port 0).
std::vector<std::string> resolve_system(const std::string& host);

// The address list; see the file head.
std::vector<std::string> lan_addresses(const Resolver& resolve = resolve_system);

}  // namespace kyv::remote::commands
