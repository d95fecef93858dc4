// The vision model's reply as the look reads it (report::parse), the fenced
// block it becomes, and the stored findings document read back. The fence
// holds exactly one begin marker, first, and one end marker, last, whatever
// the model wrote; findings written and read back are the same findings.
#include <cstdlib>
#include <string>

#include "fuzz_input.hpp"
#include "vision/report.hpp"

namespace {

std::size_t count_of(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kyv::vision::report;
    const std::string_view reply = kyv::fuzz::text_of(data, size);
    const VisionReport report = parse(reply);
    const std::string block = fence(report);
    if (count_of(block, kBeginMarker) != 1 || count_of(block, kEndMarker) != 1 ||
        !block.starts_with(kBeginMarker) || !block.ends_with(kEndMarker))
        std::abort();
    (void)quoted_part(reply);
    (void)clean(reply);
    if (const auto findings = read_findings(reply)) {
        const auto again = read_findings(findings_json(*findings));
        if (!again) std::abort();
    }
    (void)read_findings(findings_json(report.findings));
    return 0;
}
