// The model catalogue's rules about names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kyv::models::catalogue {

// Whether `model` counts as installed among `installed`: some name equals it,
// or is it followed by ":" and a tag (reasoning::ollama::name_fills). Bytes
// are compared exactly: qwen3 is installed when qwen3:14b is, not the reverse.
bool is_installed(const std::vector<std::string>& installed, std::string_view model);

}  // namespace kyv::models::catalogue
