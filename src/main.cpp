// Process entry of `kyv`.
#include <fmt/format.h>

#include "util/panic.hpp"
#include "util/thread.hpp"

int main() {
    kyv::util::set_current_thread_name("main");
    kyv::util::install_terminate_handler();
    fmt::print("Kyv {}\n", KYV_VERSION);
    return 0;
}
