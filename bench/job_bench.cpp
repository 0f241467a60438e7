// Benchmark helper: one whole request as the tool runs it once its command line is parsed (checks, leftovers, the
// stale part file, delivery), with the check value 6 and no wait, so that a run's own cost shows.
#include <chrono>
#include <iostream>

#include "conversion/conversion.hpp"
#include "conversion/file_system.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: prtconv_job_bench INPUT OUTPUT\n";
        return 2;
    }
    const prtconv::conversion_request request{prtconv::path_from_text(argv[1]), prtconv::path_from_text(argv[2]), {}};
    return prtconv::run_request(
        request, [] { return 6; }, [](std::chrono::milliseconds) {}, std::cout, prtconv::identity_trust::as_reported);
}
