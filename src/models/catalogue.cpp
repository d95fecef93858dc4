#include "models/catalogue.hpp"

#include <algorithm>

#include "reasoning/ollama.hpp"

namespace kyv::models::catalogue {

bool is_installed(const std::vector<std::string>& installed, std::string_view model) {
    return std::ranges::any_of(installed,
                               [&](const std::string& name) { return reasoning::ollama::name_fills(name, model); });
}

}  // namespace kyv::models::catalogue
