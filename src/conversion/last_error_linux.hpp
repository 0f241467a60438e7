// The error of the system call that just failed, as the Linux code reports it.
#pragma once

#include <cerrno>
#include <system_error>

namespace prtconv {

inline std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace prtconv
