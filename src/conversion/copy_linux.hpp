// The Linux copy routine: kernel-side copies of the input's data extents, with fallbacks.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <system_error>

#include "conversion/file_system.hpp"

namespace prtconv {

enum class copy_method { copy_file_range, sendfile, read_write };

struct copy_outcome {
    fault where = fault::none;
    std::error_code cause;
    copy_method method = copy_method::copy_file_range;  // the last one used
};

// Copies everything from in_fd to out_fd (a new, empty regular file). A regular input's holes
// stay holes and the output's size is set exactly; other inputs are read to their end.
// `first` forces a later method from the start.
copy_outcome copy_contents(int in_fd, int out_fd, copy_method first = copy_method::copy_file_range);

// Writes all of `data`, through short writes and EINTR; at *offset (advanced) when given, else at
// the file position. On failure `ec` holds the cause.
bool write_all(int fd, const char* data, std::size_t size, off_t* offset, std::error_code& ec);

}  // namespace prtconv
