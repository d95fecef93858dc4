#include "platform/search_path.hpp"

namespace kyv::platform {

std::vector<std::filesystem::path> path_directories(std::string_view path_value) {
    std::vector<std::filesystem::path> out;
    while (true) {
        const auto colon = path_value.find(':');
        const std::string_view entry = path_value.substr(0, colon);
        if (!entry.empty() && entry.front() == '/') out.emplace_back(entry);
        if (colon == std::string_view::npos) break;
        path_value.remove_prefix(colon + 1);
    }
    return out;
}

std::optional<std::filesystem::path> find_file_in(const std::vector<std::filesystem::path>& folders,
                                                  std::string_view file_name) {
    for (const auto& folder : folders) {
        auto candidate = folder / file_name;
        std::error_code ec;
        if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

}  // namespace kyv::platform
