// Workflow records: the steps argument of workflows_create read by the
// argument reader (StepInput), made into steps and validated; and the stored
// steps and step results read back strictly. What is written reads back as
// itself.
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "json/reader.hpp"
#include "workflows/records.hpp"

namespace {

// Steps written as the store writes them read back as themselves.
void reads_back(const std::vector<kyv::workflows::WorkflowStep>& steps) {
    const auto written = kyv::workflows::write_steps(steps);
    if (!written) return;  // not UTF-8: never stored
    const auto again = kyv::workflows::read_steps(*written);
    if (!again || *again != steps) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kyv::workflows;
    const std::string_view input = kyv::fuzz::text_of(data, size);
    if (input.empty()) return 0;
    const std::string_view text = input.substr(1);
    switch (kyv::fuzz::first_byte(input) % 3) {
        case 0: {
            const auto steps = read_steps(text);
            if (!steps) return 0;
            (void)validate("workflow", *steps);
            reads_back(*steps);
            return 0;
        }
        case 1: {
            const auto results = read_step_results(text);
            if (!results) return 0;
            const auto written = write_step_results(*results);
            if (!written) return 0;
            const auto again = read_step_results(*written);
            if (!again || *again != *results) std::abort();
            return 0;
        }
        default: {
            const auto value = kyv::json::read(text);
            if (!value || !value->is_array()) return 0;
            std::vector<StepInput> inputs;
            for (const auto& item : *value) {
                auto step = parse_arg(std::type_identity<StepInput>{}, item);
                if (!step) return 0;
                inputs.push_back(std::move(*step));
            }
            const std::vector<WorkflowStep> steps = make_steps(std::move(inputs));
            if (!validate("workflow", steps)) return 0;
            reads_back(steps);
            return 0;
        }
    }
}
