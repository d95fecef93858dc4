// The phone page's protocol as Kyv answers it for one device (remote/phone.hpp),
// driven by a page's frames and a turn's steps: the input's NUL-separated
// fields are frames of connection 1 (or 2, after a field "\x05"), or, after a
// first byte 1 to 4, a piece of the answer, a progress event, or the end of
// the request (answered or cancelled). Every frame said is JSON of the page's
// protocol, the events' versions rise by one, the history stays bounded, and
// the snapshot reads back.
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "fuzz_input.hpp"
#include "remote/phone.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kyv::remote::phone;
    Device device;
    std::uint64_t conn = 1;
    std::int64_t version = 0;  // the last event's, or a snapshot's
    const auto check = [&](const Said& said) {
        const auto frame = nlohmann::json::parse(said.frame, nullptr, false);
        if (frame.is_discarded() || frame.value("p", 0) != 1) std::abort();
        if (frame["t"] == "Snapshot") version = frame["snapshot"]["version"].get<std::int64_t>();
        if (frame["t"] != "Event") return;
        if (!said.event || frame["version"] != version + 1) std::abort();
        version += 1;
    };
    std::string_view rest = kyv::fuzz::text_of(data, size);
    while (!rest.empty()) {
        const auto cut = rest.find('\0');
        const std::string_view field = rest.substr(0, cut);
        rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
        const std::uint8_t step = kyv::fuzz::first_byte(field);
        const std::string_view body = field.empty() ? field : field.substr(1);
        if (step == 1) {
            device.grew(body);
        } else if (step == 2) {
            if (auto said = device.working()) check(*said);
        } else if (step == 3 || step == 4) {
            const bool live = device.live();
            auto said = step == 3 ? device.settle(Ending::Responded, std::string(body))
                                  : device.settle(Ending::Cancelled);
            if (said.has_value() != live || device.live()) std::abort();
            if (said) check(*said);
        } else if (step == 5) {
            conn = conn == 1 ? 2 : 1;
        } else {
            const bool was_live = device.live();
            const auto answer = device.frame(conn, field, 0);
            if (answer.start && (was_live || !device.live())) std::abort();
            for (const auto& said : answer.said) check(said);
        }
    }
    const auto snapshot = device.snapshot();
    if (snapshot["settledHistory"].size() > kHistoryKeep) std::abort();
    if (nlohmann::json::parse(
            snapshot.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), nullptr, false)
            .is_discarded())
        std::abort();
    return 0;
}
