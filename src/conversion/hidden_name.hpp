// The one form of the hidden names a run gives its files in a folder, on every platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace prtconv {

// ".prtconv-<process id>-<16 lowercase hex digits of `random`>" followed by `tail`.
std::string hidden_name_text(unsigned long process_id, std::uint64_t random, std::string_view tail);

// The length of ".prtconv-<digits>-<16 lowercase hex digits>" at the start of `name`, or 0 where it does not
// start so; the rest is the name's tail.
std::size_t hidden_name_tag_length(std::string_view name);

}  // namespace prtconv
