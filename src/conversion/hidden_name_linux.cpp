// Signal handlers that remove a hidden temporary name, or rename it back, on every catchable way to die.
#include "conversion/hidden_name_linux.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace prtconv {
namespace {

// For the handler: plain data only, as it may only call async-signal-safe functions.
char hidden_name[64];
char restore_name[256];
volatile sig_atomic_t hidden_folder_fd = -1;
volatile sig_atomic_t restores = 0;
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

// The raw system call: glibc's renameat2 wrapper is not on the async-signal-safe list.
int raw_rename_no_replace(int from_folder, const char* from, int to_folder, const char* to) {
    return static_cast<int>(::syscall(SYS_renameat2, from_folder, from, to_folder, to, RENAME_NOREPLACE));
}

extern "C" void put_hidden_name_right_and_die(int signal_number) {
    const int saved_errno = errno;
    const int folder = hidden_folder_fd;
    if (folder >= 0 && restores == 0) ::unlinkat(folder, hidden_name, 0);
    if (folder >= 0 && restores != 0) rename_no_replace(folder, hidden_name, folder, restore_name);
    errno = saved_errno;
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);  // delivered with the default action once this handler returns
}

}  // namespace

const char* arm_hidden_name(int folder_fd, int attempt, const char* suffix, const char* restore_to) {
    unsigned char random[8] = {};
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
        std::memset(random, attempt, sizeof random);
    // The handler must never see a half-written name.
    hidden_folder_fd = -1;
    std::snprintf(hidden_name, sizeof hidden_name, ".prtconv-%ld-%02x%02x%02x%02x%02x%02x%02x%02x%s",
                  static_cast<long>(::getpid()), random[0], random[1], random[2], random[3], random[4], random[5],
                  random[6], random[7], suffix);
    restores = restore_to != nullptr ? 1 : 0;
    if (restore_to != nullptr) std::snprintf(restore_name, sizeof restore_name, "%s", restore_to);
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

// Async-signal-safe: the handler gives a name back through it.
int rename_no_replace(int folder_fd, const char* from, int to_folder_fd, const char* to) {
    if (raw_rename_no_replace(folder_fd, from, to_folder_fd, to) == 0) return 0;
    // Some file systems (FUSE ones among them) know no such promise.
    if (errno != EINVAL && errno != ENOSYS) return errno;
    return ::renameat(folder_fd, from, to_folder_fd, to) == 0 ? 0 : errno;
}

}  // namespace prtconv
