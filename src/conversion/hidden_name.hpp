// The one form of the hidden names a run gives its files in a folder, on every platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace prtconv {

// How many fresh hidden names a run tries before it takes a taken one as a failure: with 64 random
// bits, a hundred in a row taken means something else is wrong.
inline constexpr int hidden_name_attempts = 100;

// How long a run waits for what another run or program holds for a moment (a lock on errmsg.log, a
// name a virus scanner has open), in milliseconds.
inline constexpr int about_a_second_ms = 1000;

// ".prtconv-<process id>-<16 lowercase hex digits of `random`>" followed by `tail`.
std::string hidden_name_text(unsigned long process_id, std::uint64_t random, std::string_view tail);

// The length of ".prtconv-<digits>-<16 lowercase hex digits>" at the start of `name`, or 0 where it does not
// start so; the rest is the name's tail.
std::size_t hidden_name_tag_length(std::string_view name);

}  // namespace prtconv
