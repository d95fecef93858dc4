#include "shell/event_message.hpp"

#include <array>

#include "text/text.hpp"

namespace kyv::shell {
namespace {

constexpr auto kReplace = nlohmann::json::error_handler_t::replace;

// What stands for an ASCII byte inside a JSON string; empty when it stands
// for itself.
std::string_view escape_of(unsigned char c, std::array<char, 6>& spelled) {
    switch (c) {
        case '"':
            return "\\\"";
        case '\\':
            return "\\\\";
        case '\b':
            return "\\b";
        case '\t':
            return "\\t";
        case '\n':
            return "\\n";
        case '\f':
            return "\\f";
        case '\r':
            return "\\r";
        default:
            break;
    }
    if (c >= 0x20) return {};
    constexpr std::string_view kHex = "0123456789abcdef";
    spelled = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
    return {spelled.data(), spelled.size()};
}

}  // namespace

std::string event_message(std::string_view event, const nlohmann::ordered_json& payload) {
    std::string out;
    begin_event_message(out, event);
    out += payload.dump(-1, ' ', false, kReplace);
    end_event_message(out);
    return out;
}

void begin_event_message(std::string& out, std::string_view event) {
    out += R"({"event":)";
    append_json_string(out, event);
    out += R"(,"payload":)";
}

void append_json_string(std::string& out, std::string_view text) {
    const std::size_t start = out.size();
    out += '"';
    std::size_t copied = 0;  // of `text`, in `out` already
    bool checked = false;    // the text is known well-formed UTF-8
    std::array<char, 6> spelled{};
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            // UTF-8 passes as it is once it is known well-formed; ill-formed
            // text takes the replacements of nlohmann's own writer.
            if (checked) continue;
            if (!text::is_valid_utf8(text.substr(i))) {
                out.resize(start);
                out += nlohmann::json(text).dump(-1, ' ', false, kReplace);
                return;
            }
            checked = true;
            continue;
        }
        const std::string_view escape = escape_of(c, spelled);
        if (escape.empty()) continue;
        out.append(text, copied, i - copied);
        out += escape;
        copied = i + 1;
    }
    out.append(text, copied);
    out += '"';
}

}  // namespace kyv::shell
