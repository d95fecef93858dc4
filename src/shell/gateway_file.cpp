// The gateway file: where a running Kyv listens and the token that admits its
// clients. Written by the gateway, read by `kyv call` and `kyv events`, which
// check that the Kyv it names still serves it before they send anything.
#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "platform/paths.hpp"
#include "platform/processes.hpp"
#include "shell/gateway.hpp"
#include "util/result.hpp"

namespace kyv::shell {

std::string GatewayInfo::origin() const {
    return fmt::format("http://127.0.0.1:{}", port);
}

std::string GatewayInfo::page_url() const {
    return fmt::format("{}/#token={}", origin(), token);
}

std::string gateway_file_text(const GatewayInfo& info) {
    nlohmann::ordered_json j;
    j["port"] = info.port;
    j["token"] = info.token;
    j["pid"] = info.pid;
    j["url"] = info.origin() + "/";
    return j.dump() + "\n";
}

Result<GatewayInfo> parse_gateway_file(std::string_view text) {
    const auto j = nlohmann::json::parse(text, nullptr, false);
    const auto bad = [] { return fail(std::string("the gateway file is damaged")); };
    if (!j.is_object()) return bad();
    const auto port = j.find("port");
    const auto token = j.find("token");
    const auto pid = j.find("pid");
    if (port == j.end() || !port->is_number_unsigned() || port->get<std::uint64_t>() == 0 ||
        port->get<std::uint64_t>() > 65535)
        return bad();
    // The token goes into a header of every request: 64 lower-case hex
    // digits, as the gateway writes it, and nothing else.
    const auto is_token = [](const std::string& value) {
        return value.size() == 64 && std::ranges::all_of(value, [](char c) {
                   return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
               });
    };
    if (token == j.end() || !token->is_string() || !is_token(token->get_ref<const std::string&>()))
        return bad();
    GatewayInfo info;
    info.port = static_cast<std::uint16_t>(port->get<std::uint64_t>());
    info.token = token->get<std::string>();
    if (pid != j.end() && pid->is_number_integer()) info.pid = pid->get<std::int64_t>();
    return info;
}

Result<GatewayInfo> read_gateway_file(const std::filesystem::path& data_dir) {
    const std::filesystem::path path = data_dir / kGatewayFileName;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return fail(
            fmt::format("no running Kyv was found (there is no {})", platform::path_text(path)));
    std::string text;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
    std::fclose(f);
    return parse_gateway_file(text);
}

Result<GatewayInfo> find_running_gateway(const std::filesystem::path& data_dir) {
    auto info = TRY(read_gateway_file(data_dir));
    const bool alive = info.pid > 0 && info.pid <= std::numeric_limits<pid_t>::max() &&
                       platform::listens_on_loopback(static_cast<pid_t>(info.pid), info.port);
    if (!alive)
        return fail(fmt::format("no running Kyv was found (the Kyv that {} names has ended)",
                                (data_dir / kGatewayFileName).string()));
    return info;
}

}  // namespace kyv::shell
