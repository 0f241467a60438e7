// Benchmark helper: one delivery of a part file as the conversion makes it (unnamed file, copy, flush, naming).
#include <cstdio>

#include "conversion/file_system.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: prtconv_delivery_bench INPUT TARGET\n", stderr);
        return 2;
    }
    const std::filesystem::path target(argv[2]);
    std::error_code ec;
    const prtconv::folder_handle folder = prtconv::open_folder(target.parent_path(), ec);
    const prtconv::delivery_outcome outcome = folder ? prtconv::deliver_copy(argv[1], folder, target.filename())
                                                     : prtconv::delivery_outcome{prtconv::fault::output, ec};
    if (outcome.where != prtconv::fault::none) {
        std::fprintf(stderr, "delivery failed: %s\n", outcome.cause.message().c_str());
        return 1;
    }
    return 0;
}
