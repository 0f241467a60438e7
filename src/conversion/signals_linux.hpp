// Linux signals of a run: the registry of hidden files a terminating signal removes, and holding signals.
#pragma once

#include <csignal>

#include <string>

namespace prtconv {

// Blocks every signal that can be blocked while it lives, and puts the previous mask back when it
// goes, also when the calls it guards throw: those calls end together or not at all as far as any
// handler or default action can tell.
class signal_block {
public:
    signal_block();
    ~signal_block();
    signal_block(const signal_block&) = delete;
    signal_block& operator=(const signal_block&) = delete;

private:
    sigset_t previous_{};
};

// Runs `step` inside a signal_block; returns what `step` returns.
template <typename Step>
auto with_signals_held(const Step& step) {
    const signal_block held;
    return step();
}

// How many hidden files a run can have pending at once: the part file and errmsg.log need one each.
inline constexpr int pending_file_slots = 8;

// One hidden file of this run in the registry that the handler reads: while it is tracked, a
// terminating signal from outside removes `name` from the folder. Its owner gives the slot back when
// the name is settled (renamed, removed), or when it goes.
class pending_file {
public:
    pending_file() = default;
    ~pending_file() { settle(); }
    pending_file(const pending_file&) = delete;
    pending_file& operator=(const pending_file&) = delete;

    // Tracks `name` in the open folder `folder_fd` (signals are held for the moment it takes); false
    // where every slot is taken or the name does not fit one, and then nothing is tracked.
    bool track(int folder_fd, const std::string& name);
    void settle();
    [[nodiscard]] bool tracked() const { return slot_ >= 0; }

private:
    int slot_ = -1;
};

}  // namespace prtconv
