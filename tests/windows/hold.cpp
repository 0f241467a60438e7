// Test helper: holds a file open, as another program may, until its standard input ends.
// Usage: prtconv_hold FILE [SHARING], SHARING holding r, w and d for read, write and delete sharing (none
// by default); prints "held" once the file is open.
#include <windows.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: prtconv_hold FILE [SHARING]\n", stderr);
        return 2;
    }
    DWORD sharing = 0;
    if (argc > 2) {
        if (std::strchr(argv[2], 'r') != nullptr) sharing |= FILE_SHARE_READ;
        if (std::strchr(argv[2], 'w') != nullptr) sharing |= FILE_SHARE_WRITE;
        if (std::strchr(argv[2], 'd') != nullptr) sharing |= FILE_SHARE_DELETE;
    }
    const HANDLE file = ::CreateFileA(argv[1], GENERIC_READ | GENERIC_WRITE, sharing, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "prtconv_hold: cannot open %s: error %lu\n", argv[1], ::GetLastError());
        return 2;
    }
    std::puts("held");
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    ::CloseHandle(file);
    return 0;
}
