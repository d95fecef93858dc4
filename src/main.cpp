// Process entry of `kyv`: the command line decides between running the
// application (app::run) and the clients of a running one.
#include "app/cli.hpp"

int main(int argc, char** argv) {
    return kyv::app::cli_main(argc, argv);
}
