// Benchmark helper: one whole request as the tool runs it (checks, leftovers, the stale part file, delivery), with
// the check value 6 and no wait, so that a run's own cost shows.
#include <chrono>
#include <iostream>

#include "conversion/conversion.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: prtconv_job_bench INPUT OUTPUT\n";
        return 2;
    }
    return prtconv::run_conversion(
        argv[1], argv[2], [] { return 6; }, [](std::chrono::milliseconds) {}, std::cout);
}
