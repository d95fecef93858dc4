// Process entry of `kyv`: everything happens in lib::run.
#include "lib/run.hpp"

int main() { kyv::lib::run(); }
