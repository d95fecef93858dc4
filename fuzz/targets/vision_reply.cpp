// The model server's replies to the vision client, as it reads them once the
// server answered: the input is a byte that picks the exchange, then the
// reply (status line, headers, body) cut into reads by its next byte and
// read by the HTTP client's own reader:
//   0  an image description (read_description: the JSON around the text,
//      its model and counters; the text itself is the vision_report target's)
//   1  the model list (read_model_status: the names, judged for a model)
// A description is never blank; a status always serialises.
#include <cstdlib>

#include "fuzz_reply.hpp"
#include "text/text.hpp"
#include "vision/ollama.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kyv;
    const std::string_view input = fuzz::text_of(data, size);
    if (input.empty()) return 0;
    const bool describe = fuzz::first_byte(input) % 2 == 0;
    auto reply = fuzz::reply_of(input.substr(1), describe ? "POST" : "GET",
                                describe ? "/api/generate" : "/api/tags");
    if (!reply) return 0;
    if (describe) {
        const auto description = vision::ollama::read_description(*reply, "llava");
        if (description && text::is_blank(description->text)) std::abort();
        return 0;
    }
    const auto status = vision::ollama::read_model_status(*reply, "llava");
    nlohmann::ordered_json shown = status;
    (void)shown.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return 0;
}
