// Hidden names of this run's files in a folder on Linux: the process id and fresh random bits.
#pragma once

#include <string>

namespace prtconv {

// A new hidden name ".prtconv-<pid>-<16 hex digits>" followed by `tail`.
std::string new_hidden_name(int attempt, const std::string& tail);

}  // namespace prtconv
