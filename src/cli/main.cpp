// Process entry point of prtconv: the process-wide answer to signals, then the command line.
#include "cli/command_table.hpp"
#include "conversion/signals.hpp"

int main(int argc, char** argv) {
    prtconv::take_over_termination_signals();
    return prtconv::run_tool(argc, argv);
}
