// Hidden names in an output folder, and a handler that removes a temporary one on every catchable way to die.
#pragma once

#include <csignal>

#include <string>
#include <type_traits>

namespace prtconv {

// A new hidden name ".prtconv-<pid>-<16 hex digits>" followed by `tail`.
std::string new_hidden_name(int attempt, const std::string& tail);

// Picks a new hidden name ending in `suffix` in folder_fd and arms the handlers for it: on a
// terminating signal from outside the name is removed. Returns the name, valid until the next call.
const char* arm_hidden_name(int folder_fd, int attempt, const char* suffix);

// The name is settled (renamed, removed or kept on purpose): the handlers are put back.
void disarm_hidden_name();

// Holds every signal that can be held, and puts the previous mask back.
sigset_t hold_all_signals();
void restore_signals(const sigset_t& previous);

// Runs `step` with every signal that can be held held, so that a few calls end together or not at
// all as far as any handler or default action can tell; returns what `step` returns.
template <typename Step>
auto with_signals_held(const Step& step) {
    const sigset_t previous = hold_all_signals();
    if constexpr (std::is_void_v<decltype(step())>) {
        step();
        restore_signals(previous);
    } else {
        auto result = step();
        restore_signals(previous);
        return result;
    }
}

}  // namespace prtconv
