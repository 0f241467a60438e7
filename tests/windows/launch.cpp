// Test helper: starts a program with an exact wide command line (CreateProcessW), as a Unicode caller does.
// Usage: prtconv_launch [--detached | --end-on-line] HEX [FOLDER]. HEX is the command line in UTF-16LE, in
// hexadecimal, so that any character passes; the exit status is the program's. With --detached the program
// gets no console and no standard handles at all, as a windowed caller starts it (DETACHED_PROCESS). With
// FOLDER, the program is ended with TerminateProcess as soon as a file being written (.prtconv-*.tmp) shows
// in FOLDER, as a caller's timeout ends it; with --end-on-line, as soon as a line comes on standard input
// (the caller's test watches the folder itself, where the Wine server it would ask is held up on purpose).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    const bool detached = argc > 1 && std::strcmp(argv[1], "--detached") == 0;
    const bool on_line = argc > 1 && std::strcmp(argv[1], "--end-on-line") == 0;
    if (detached || on_line) {
        --argc;
        ++argv;
    }
    if (argc < 2) {
        std::fputs("usage: prtconv_launch [--detached | --end-on-line] HEX [FOLDER]\n", stderr);
        return 2;
    }
    const std::string hex = argv[1];
    std::wstring command_line;
    for (std::size_t i = 0; i + 3 < hex.size(); i += 4) {
        const unsigned long low = std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16);
        const unsigned long high = std::strtoul(hex.substr(i + 2, 2).c_str(), nullptr, 16);
        command_line += static_cast<wchar_t>(low | (high << 8U));
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    if (!detached) {
        startup.hStdInput = on_line ? nullptr : ::GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
        startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    }
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, detached ? FALSE : TRUE,
                          detached ? DETACHED_PROCESS : 0, nullptr, nullptr, &startup, &process)) {
        std::fprintf(stderr, "prtconv_launch: CreateProcessW failed with error %lu\n", ::GetLastError());
        return 2;
    }
    if (on_line) {
        char line[64];
        if (std::fgets(line, sizeof line, stdin) != nullptr) ::TerminateProcess(process.hProcess, 99);
    } else if (argc > 2) {
        const std::string pattern = std::string(argv[2]) + "\\.prtconv-*.tmp";
        while (::WaitForSingleObject(process.hProcess, 1) == WAIT_TIMEOUT) {
            WIN32_FIND_DATAA found;
            const HANDLE search = ::FindFirstFileA(pattern.c_str(), &found);
            if (search == INVALID_HANDLE_VALUE) continue;
            ::FindClose(search);
            ::TerminateProcess(process.hProcess, 99);
            break;
        }
    }
    ::WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 0;
    ::GetExitCodeProcess(process.hProcess, &status);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return static_cast<int>(status);
}
