// PLACEHOLDER until the reasoning client lands: replaced by its RuntimeStatus.
#pragma once

#include <string>
#include <variant>
#include <vector>

namespace kyv::reasoning::ollama {

struct Ready {
    std::string model;
    std::vector<std::string> available;
};
struct ModelMissing {
    std::string model;
    std::vector<std::string> available;
};
struct Unavailable {
    std::string reason;
};
using RuntimeStatus = std::variant<Ready, ModelMissing, Unavailable>;

inline bool is_unavailable(const RuntimeStatus& s) { return std::holds_alternative<Unavailable>(s); }

}  // namespace kyv::reasoning::ollama
