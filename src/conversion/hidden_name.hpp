// The one form of the hidden names a run gives its files in a folder, on every platform, and its mark.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace prtconv {

// How many fresh hidden names a run tries before it takes a taken one as a failure: with 32 random
// bits, a hundred in a row taken means something else is wrong.
inline constexpr int hidden_name_attempts = 100;

// How long a run waits for what another run or program holds for a moment (a lock on errmsg.log, a
// name a virus scanner has open), in milliseconds.
inline constexpr int about_a_second_ms = 1000;

// ".prtconv-<process id>-<16 lowercase hex digits>" followed by `tail`: the high 32 bits of `random`
// and a check of the process id and those bits. The check is the tool's mark: a name that merely looks
// like a hidden name (a user's own file) fails it, and nothing but a marked name is ever swept.
std::string hidden_name_text(unsigned long process_id, std::uint64_t random, std::string_view tail);

// The length of ".prtconv-<digits>-<16 lowercase hex digits>" at the start of `name` where it carries
// the mark, or 0; the rest is the name's tail.
std::size_t hidden_name_tag_length(std::string_view name);

// What a marked hidden name was made for, read back from the name alone.
struct hidden_leftover {
    unsigned long process_id = 0;
    bool staged = false;   // ".tmp": a file being written
    std::string original;  // "-<name>.aside": an entry held aside, `name` to be given back
};

// Reads a hidden name back: a staged file, or an entry held aside under a name that a part file can
// have (it ends in ".prt", letter case aside, and is no hidden name itself); anything else is nothing
// the tool made.
std::optional<hidden_leftover> read_hidden_name(std::string_view name);

}  // namespace prtconv
