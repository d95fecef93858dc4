// Process entry of `kyv`: the command line decides between running the
// application (lib::run) and the clients of a running one.
#include "lib/cli.hpp"

int main(int argc, char** argv) {
    return kyv::lib::cli_main(argc, argv);
}
