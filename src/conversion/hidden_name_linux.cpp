// Hidden names, and the handlers, installed once, that remove a hidden temporary name when a run is ended from outside.
#include "conversion/hidden_name_linux.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "conversion/file_system.hpp"
#include "conversion/hidden_name.hpp"

namespace prtconv {
namespace {

// For the handler: plain data only, as it may only call async-signal-safe functions.
char hidden_name[64];
volatile sig_atomic_t hidden_folder_fd = -1;
bool installed = false;

// The signals by which someone else ends a run: a caller's timeout, a closed terminal, a batch
// system's limits, real-time signals. Faults of the process itself (SEGV, BUS, FPE, ILL, TRAP, ABRT)
// stay with their default action or a sanitizer's handler, so that their report and core survive.
bool ends_a_run_from_outside(int signal_number) {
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
        case SIGSEGV:
        case SIGBUS:
        case SIGFPE:
        case SIGILL:
        case SIGTRAP:
        case SIGABRT:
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

sigset_t hold_all_signals() {
    sigset_t all;
    sigset_t previous;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &previous);
    return previous;
}

void restore_signals(const sigset_t& previous) { ::pthread_sigmask(SIG_SETMASK, &previous, nullptr); }

std::string new_hidden_name(int attempt, const std::string& tail) {
    unsigned char random[8] = {};
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
        std::memset(random, attempt, sizeof random);
    std::uint64_t value = 0;
    for (const unsigned char byte : random) value = (value << 8U) | byte;
    return hidden_name_text(static_cast<unsigned long>(::getpid()), value, tail);
}

void take_over_termination_signals() {
    if (installed) return;
    installed = true;
    // A size limit is a write failure like a full disk, not a reason to die.
    ::signal(SIGXFSZ, SIG_IGN);
    struct sigaction action {};
    action.sa_handler = put_hidden_name_right_and_die;
    sigfillset(&action.sa_mask);
    for (int number = 1; number < NSIG; ++number) {
        struct sigaction previous {};
        if (!ends_a_run_from_outside(number) || ::sigaction(number, nullptr, &previous) != 0) continue;
        // A signal the caller chose to ignore stays ignored.
        if (previous.sa_handler != SIG_IGN) ::sigaction(number, &action, nullptr);
    }
}

const char* arm_hidden_name(int folder_fd, int attempt, const char* suffix) {
    take_over_termination_signals();
    const std::string name = new_hidden_name(attempt, suffix);
    // The handler must never see a half-written name.
    with_signals_held([&] {
        std::snprintf(hidden_name, sizeof hidden_name, "%s", name.c_str());
        hidden_folder_fd = folder_fd;
    });
    return hidden_name;
}

void disarm_hidden_name() { hidden_folder_fd = -1; }

}  // namespace prtconv
