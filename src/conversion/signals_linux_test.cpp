// Linux signals of a run: what a terminating signal removes, and the mask a held step gives back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "conversion/signals.hpp"
#include "conversion/signals_linux.hpp"
#include "conversion/unique_fd_linux.hpp"

namespace prtconv {
namespace {

namespace fs = std::filesystem;

// With a null new set, pthread_sigmask only reads the calling thread's mask into the output, and
// the SIG_SETMASK argument has no effect.
sigset_t current_mask() {
    sigset_t mask;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    return mask;
}

// The step records whether SIGTERM and SIGINT are held, then throws. The old mask must come back
// while the exception unwinds through signal_block's destructor, not only on a normal return.
TEST(signal_block, holds_every_signal_and_gives_the_mask_back_when_the_step_throws) {
    const sigset_t before = current_mask();
    bool held_inside = false;
    EXPECT_THROW(with_signals_held([&] {
                     const sigset_t inside = current_mask();
                     held_inside = ::sigismember(&inside, SIGTERM) == 1 && ::sigismember(&inside, SIGINT) == 1;
                     throw std::runtime_error("step failed");
                 }),
                 std::runtime_error);
    EXPECT_TRUE(held_inside);
    const sigset_t after = current_mask();
    // sigset_t has no equality operator, so each signal number from 1 up to NSIG - 1 is compared
    // on its own, and the number is printed on a mismatch.
    for (int number = 1; number < NSIG; ++number)
        EXPECT_EQ(::sigismember(&after, number), ::sigismember(&before, number)) << number;
}

// Runs `files` in a child that has the tool's handler; `files` ends it with `signal_number`. Returns
// the names left in `folder` and whether the child died of that signal.
struct child_end {
    bool killed_by_signal = false;
    std::vector<std::string> names;
};

// The child installs the handler and runs `files`, then leaves with _exit(3), which skips gtest's
// teardown and exit handlers. Reaching _exit means the signal did not end the child, and a failed
// ASSERT inside `files` also ends up there.
child_end end_child(const fs::path& folder, int signal_number, const std::function<void(int)>& files) {
    const pid_t child = ::fork();
    if (child == 0) {
        take_over_termination_signals();
        const unique_fd folder_fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        files(folder_fd.get());
        ::_exit(3);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    child_end end;
    // Only death by the very signal counts: exit status 3 or any other signal leaves it false.
    end.killed_by_signal = WIFSIGNALED(status) && WTERMSIG(status) == signal_number;
    for (const auto& entry : fs::directory_iterator(folder)) end.names.push_back(entry.path().filename().string());
    // Sorted so the comparison does not depend on the order in which the directory lists its
    // entries.
    std::sort(end.names.begin(), end.names.end());
    return end;
}

// Of the four files, only 'pending' is still tracked at the kill. 'settled' was settled, 'gone'
// gave its slot back when its owner left scope, and 'other.tmp' was never tracked, so the expected
// folder lacks just 'pending'.
TEST(pending_file, a_terminating_signal_removes_the_names_still_pending_and_no_other) {
    const fs::path folder = fs::temp_directory_path() / ("prtconv-signals-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    for (const char* name : {"settled", "pending", "other.tmp", "gone"}) std::ofstream(folder / name) << name;
    const child_end end = end_child(folder, SIGTERM, [](int folder_fd) {
        // Two files pending at once; one settled, one whose owner went: neither is touched, the other goes.
        pending_file settled;
        pending_file pending;
        ASSERT_TRUE(settled.track(folder_fd, "settled"));
        ASSERT_TRUE(pending.track(folder_fd, "pending"));
        {
            pending_file gone;
            ASSERT_TRUE(gone.track(folder_fd, "gone"));
        }
        settled.settle();
        ::kill(::getpid(), SIGTERM);
    });
    EXPECT_TRUE(end.killed_by_signal);
    EXPECT_EQ(end.names, (std::vector<std::string>{"gone", "other.tmp", "settled"}));
    fs::remove_all(folder);
}

// Tracking with folder descriptor -1 succeeds here, so this checks the slot count: eight names
// fit, and a ninth fails until one slot is settled.
TEST(pending_file, has_a_slot_for_each_file_a_run_can_have_pending_and_no_more) {
    std::vector<pending_file> files(pending_file_slots + 1);
    for (int index = 0; index < pending_file_slots; ++index)
        EXPECT_TRUE(files[static_cast<std::size_t>(index)].track(-1, "n" + std::to_string(index)));
    EXPECT_FALSE(files.back().track(-1, "one too many"));
    files.front().settle();
    EXPECT_TRUE(files.back().track(-1, "one too many"));
    // The back has taken the slot the front gave up, so every slot is full again when this 64-byte
    // name is refused.
    EXPECT_FALSE(files.front().track(-1, std::string(64, 'x')));
}

}  // namespace
}  // namespace prtconv
