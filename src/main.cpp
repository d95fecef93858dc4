// Process entry of `kyv`.
#include <fmt/format.h>

#include "boot/startup_log.hpp"
#include "util/panic.hpp"
#include "util/product.hpp"
#include "util/thread.hpp"

int main() {
    kyv::util::set_current_thread_name("main");
    kyv::util::install_terminate_handler();
    kyv::boot::init_startup_log(kyv::util::VERSION);
    fmt::print("Kyv {}\n", KYV_VERSION);
    return 0;
}
