// Hidden names, and signal handlers that remove a hidden temporary name on every catchable way to die.
#include "conversion/hidden_name_linux.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace prtconv {
namespace {

// For the handler: plain data only, as it may only call async-signal-safe functions.
char hidden_name[64];
volatile sig_atomic_t hidden_folder_fd = -1;
struct sigaction previous_actions[NSIG];
bool armed = false;

// Every signal whose default action ends the process and that a handler can catch (real-time ones
// included); SIGXFSZ is ignored instead.
bool ends_the_process(int signal_number) {
    switch (signal_number) {
        case SIGKILL:
        case SIGSTOP:
        case SIGCHLD:
        case SIGCONT:
        case SIGTSTP:
        case SIGTTIN:
        case SIGTTOU:
        case SIGURG:
        case SIGWINCH:
        case SIGXFSZ:
            return false;
        default:
            return true;
    }
}

extern "C" void put_hidden_name_right_and_die(int signal_number) {
    const int saved_errno = errno;
    const int folder = hidden_folder_fd;
    if (folder >= 0) ::unlinkat(folder, hidden_name, 0);
    errno = saved_errno;
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);  // delivered with the default action once this handler returns
}

}  // namespace

std::string new_hidden_name(int attempt, const std::string& tail) {
    unsigned char random[8] = {};
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
        std::memset(random, attempt, sizeof random);
    char name[64];
    std::snprintf(name, sizeof name, ".prtconv-%ld-%02x%02x%02x%02x%02x%02x%02x%02x", static_cast<long>(::getpid()),
                  random[0], random[1], random[2], random[3], random[4], random[5], random[6], random[7]);
    return name + tail;
}

const char* arm_hidden_name(int folder_fd, int attempt, const char* suffix) {
    // The handler must never see a half-written name.
    hidden_folder_fd = -1;
    std::snprintf(hidden_name, sizeof hidden_name, "%s", new_hidden_name(attempt, suffix).c_str());
    if (!armed) {
        armed = true;
        struct sigaction action {};
        action.sa_handler = put_hidden_name_right_and_die;
        sigfillset(&action.sa_mask);
        for (int number = 1; number < NSIG; ++number) {
            if (!ends_the_process(number) || ::sigaction(number, nullptr, &previous_actions[number]) != 0) continue;
            // A signal the caller chose to ignore stays ignored.
            if (previous_actions[number].sa_handler != SIG_IGN) ::sigaction(number, &action, nullptr);
        }
    }
    hidden_folder_fd = folder_fd;
    return hidden_name;
}

void disarm_hidden_name() {
    if (!armed) return;
    hidden_folder_fd = -1;
    for (int number = 1; number < NSIG; ++number) {
        if (ends_the_process(number)) ::sigaction(number, &previous_actions[number], nullptr);
    }
    armed = false;
}

}  // namespace prtconv
