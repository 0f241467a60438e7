// Benchmark helper: one copy by the conversion's copy routine, as a whole process, to time against cp.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "conversion/copy_linux.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: prtconv_copy_bench INPUT OUTPUT\n", stderr);
        return 2;
    }
    const int in = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    const int out = ::open(argv[2], O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (in < 0 || out < 0) {
        std::perror("open");
        return 1;
    }
    const prtconv::copy_outcome outcome = prtconv::copy_contents(in, out);
    if (outcome.where != prtconv::fault::none || ::close(out) != 0) {
        std::fprintf(stderr, "copy failed: %s\n", outcome.cause.message().c_str());
        return 1;
    }
    ::close(in);
    return 0;
}
