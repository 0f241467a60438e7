// Process entry point of prtconv.
#include "cli/command_table.hpp"

int main(int argc, char** argv) { return prtconv::run_tool(argc, argv); }
