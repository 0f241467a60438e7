// Linux signals of a run: the handler installed by the entry points, the registry of pending hidden files it removes.
#include "conversion/signals_linux.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "conversion/signals.hpp"

namespace prtconv {
namespace {

// For the handler: plain data only, as it may only call async-signal-safe functions. A slot is
// filled and emptied with every signal held, so the handler never sees one half-written.
struct pending_slot {
    volatile sig_atomic_t in_use;
    int folder_fd;
    char name[64];
};
pending_slot pending_slots[pending_file_slots];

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

extern "C" void remove_pending_files_and_die(int signal_number) {
    const int saved_errno = errno;
    for (const pending_slot& slot : pending_slots)
        if (slot.in_use != 0) ::unlinkat(slot.folder_fd, slot.name, 0);
    errno = saved_errno;
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);  // delivered with the default action once this handler returns
}

}  // namespace

signal_block::signal_block() {
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &previous_);
}

signal_block::~signal_block() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

bool pending_file::track(int folder_fd, const std::string& name) {
    settle();
    if (name.size() >= sizeof pending_slots[0].name) return false;
    const signal_block held;
    for (int index = 0; index < pending_file_slots; ++index) {
        pending_slot& slot = pending_slots[index];
        if (slot.in_use != 0) continue;
        std::memcpy(slot.name, name.c_str(), name.size() + 1);
        slot.folder_fd = folder_fd;
        slot.in_use = 1;
        slot_ = index;
        return true;
    }
    return false;
}

void pending_file::settle() {
    if (slot_ < 0) return;
    pending_slots[slot_].in_use = 0;
    slot_ = -1;
}

void take_over_termination_signals() {
    // A size limit is a write failure like a full disk, not a reason to die.
    ::signal(SIGXFSZ, SIG_IGN);
    struct sigaction action {};
    action.sa_handler = remove_pending_files_and_die;
    ::sigfillset(&action.sa_mask);
    for (int number = 1; number < NSIG; ++number) {
        struct sigaction previous {};
        if (!ends_a_run_from_outside(number) || ::sigaction(number, nullptr, &previous) != 0) continue;
        // A signal the caller chose to ignore stays ignored.
        if (previous.sa_handler != SIG_IGN) ::sigaction(number, &action, nullptr);
    }
}

}  // namespace prtconv
