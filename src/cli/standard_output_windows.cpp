// Windows: a process may be started with no standard output handle at all, as windowed callers start it.
#include <windows.h>

#include "cli/standard_output.hpp"

namespace prtconv {

bool has_standard_output() {
    HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
    return output != nullptr && output != INVALID_HANDLE_VALUE;
}

}  // namespace prtconv
