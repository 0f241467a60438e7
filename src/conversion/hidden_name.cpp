// The one form of the hidden names a run gives its files in a folder: made and read back.
#include "conversion/hidden_name.hpp"

#include <cstdio>

namespace prtconv {

namespace {

constexpr std::string_view hidden_prefix = ".prtconv-";
constexpr std::size_t random_digits = 16;

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

std::string hidden_name_text(unsigned long process_id, std::uint64_t random, std::string_view tail) {
    char tag[64];
    std::snprintf(tag, sizeof tag, "%.*s%lu-%016llx", static_cast<int>(hidden_prefix.size()), hidden_prefix.data(),
                  process_id, static_cast<unsigned long long>(random));
    return std::string(tag).append(tail);
}

std::size_t hidden_name_tag_length(std::string_view name) {
    if (name.substr(0, hidden_prefix.size()) != hidden_prefix) return 0;
    const std::string_view rest = name.substr(hidden_prefix.size());
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    if (digits == 0 || digits + 1 + random_digits > rest.size() || rest[digits] != '-') return 0;
    for (std::size_t i = digits + 1; i < digits + 1 + random_digits; ++i)
        if (!is_lower_hex(rest[i])) return 0;
    return hidden_prefix.size() + digits + 1 + random_digits;
}

}  // namespace prtconv
