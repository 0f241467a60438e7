// Test-only driver: enters where the tool enters after parsing, with a chosen check value, wait and trust.
#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include <unistd.h>

#include "cli/caller_names.hpp"
#include "conversion/conversion.hpp"
#include "conversion/signals.hpp"

#ifdef _WIN32
#include <windows.h>

#include <shellapi.h>

#include <system_error>
#include <vector>

#include "cli/caller_names_windows.hpp"
#include "conversion/paths_windows.hpp"
#endif

// Under AddressSanitizer, leak checks need /proc, and the sanitizer reads its options from there too;
// the cases that hide /proc turn them off here.
extern "C" const char* __asan_default_options() {  // NOLINT(bugprone-reserved-identifier,readability-identifier-naming)
    return ::access("/proc/self/maps", R_OK) == 0 ? "" : "detect_leaks=0";
}

namespace {

// The caller's names for the driver's first two words, found as the tool finds them: on Windows in the
// wide command line, through the tool's own command table, as the tool's command line would hold them.
prtconv::conversion_request caller_request(const std::string& input_text, const std::string& output_text) {
#ifdef _WIN32
    int count = 0;
    LPWSTR* arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::vector<std::wstring> words;
    if (arguments != nullptr && count > 2)
        words = {arguments[0], L"voviredidov", std::wstring(L"--input=") + arguments[1],
                 std::wstring(L"--onput=") + arguments[2]};
    ::LocalFree(arguments);
    const auto names = prtconv::caller_names(words, input_text, output_text);
    if (!names) return {{}, {}, std::error_code(ERROR_NO_UNICODE_TRANSLATION, std::system_category())};
    return {prtconv::path_from_name(names->first), prtconv::path_from_name(names->second), {}};
#else
    return prtconv::find_caller_names(input_text, output_text);
#endif
}

}  // namespace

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
    return prtconv::run_request(
        caller_request(argv[1], argv[2]), [&] { return check_value; },
        [&](std::chrono::milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms)); }, std::cout,
        trust);
}
