// Test-only driver: enters where the tool enters after parsing, with a chosen check value, wait and trust.
#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include <unistd.h>

#include "conversion/conversion.hpp"
#include "conversion/file_system.hpp"
#include "conversion/signals.hpp"

// Under AddressSanitizer, leak checks need /proc, and the sanitizer reads its options from there too;
// the cases that hide /proc turn them off here.
extern "C" const char* __asan_default_options() {  // NOLINT(bugprone-reserved-identifier,readability-identifier-naming)
    return ::access("/proc/self/maps", R_OK) == 0 ? "" : "detect_leaks=0";
}

int main(int argc, char** argv) {
    // As the tool's main does: the fault suite ends the driver by signals.
    prtconv::take_over_termination_signals();
    if (argc < 4) {
        std::cerr << "usage: prtconv_job_driver INPUT OUTPUT CHECK_VALUE [WAIT_MS [untrusted]]\n";
        return 2;
    }
    const int check_value = std::stoi(argv[3]);
    const long wait_ms = argc > 4 ? std::stol(argv[4]) : 0;
    // "untrusted" treats every file system as one whose identities may lie, as FUSE ones may.
    const auto trust = argc > 5 && std::string(argv[5]) == "untrusted" ? prtconv::identity_trust::never
                                                                       : prtconv::identity_trust::as_reported;
    // The names as the Linux tool finds them; a Windows driver has no tool's command line to match.
    const prtconv::conversion_request request{prtconv::path_from_text(argv[1]), prtconv::path_from_text(argv[2]), {}};
    return prtconv::run_request(
        request, [&] { return check_value; },
        [&](std::chrono::milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms)); }, std::cout,
        trust);
}
