// Hidden names in an output folder, and a handler that removes a temporary one on every catchable way to die.
#pragma once

#include <string>

namespace prtconv {

// A new hidden name ".prtconv-<pid>-<16 hex digits>" followed by `tail`.
std::string new_hidden_name(int attempt, const std::string& tail);

// Picks a new hidden name ending in `suffix` in folder_fd and arms the handlers for it: on a
// terminating signal from outside the name is removed. Returns the name, valid until the next call.
const char* arm_hidden_name(int folder_fd, int attempt, const char* suffix);

// The name is settled (renamed, removed or kept on purpose): the handlers are put back.
void disarm_hidden_name();

}  // namespace prtconv
