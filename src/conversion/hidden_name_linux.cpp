// Hidden names of this run's files in a folder on Linux: the process id and fresh random bits.
#include "conversion/hidden_name_linux.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "conversion/hidden_name.hpp"

namespace prtconv {

std::string new_hidden_name(int attempt, const std::string& tail) {
    unsigned char random[8] = {};
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
        std::memset(random, attempt, sizeof random);
    std::uint64_t value = 0;
    for (const unsigned char byte : random) value = (value << 8U) | byte;
    return hidden_name_text(static_cast<unsigned long>(::getpid()), value, tail);
}

}  // namespace prtconv
