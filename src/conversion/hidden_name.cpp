// The one form of the hidden names a run gives its files in a folder: made, marked and read back.
#include "conversion/hidden_name.hpp"

#include <cstdio>

namespace prtconv {

namespace {

constexpr std::string_view hidden_prefix = ".prtconv-";
constexpr std::size_t random_digits = 16;
constexpr std::string_view staged_tail = ".tmp";
constexpr std::string_view aside_suffix = ".aside";
constexpr std::string_view part_suffix = ".prt";

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// FNV-1a over the process id's digits and the random half: a user's file that looks like a hidden
// name passes it only by a 1 in 4 billion chance.
std::uint32_t mark_of(std::string_view process_digits, std::uint32_t random) {
    std::uint32_t hash = 2166136261U;
    const auto mix = [&hash](unsigned char byte) { hash = (hash ^ byte) * 16777619U; };
    for (const char c : std::string_view("prtconv")) mix(static_cast<unsigned char>(c));
    for (const char c : process_digits) mix(static_cast<unsigned char>(c));
    for (int shift = 24; shift >= 0; shift -= 8)
        mix(static_cast<unsigned char>(random >> static_cast<unsigned>(shift)));
    return hash;
}

}  // namespace

std::string hidden_name_text(unsigned long process_id, std::uint64_t random, std::string_view tail) {
    const std::string digits = std::to_string(process_id);
    const auto high = static_cast<std::uint32_t>(random >> 32U);
    const std::uint64_t value = (std::uint64_t{high} << 32U) | mark_of(digits, high);
    char hex[random_digits + 1];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(value));
    return std::string(hidden_prefix).append(digits).append("-").append(hex).append(tail);
}

std::size_t hidden_name_tag_length(std::string_view name) {
    if (name.substr(0, hidden_prefix.size()) != hidden_prefix) return 0;
    const std::string_view rest = name.substr(hidden_prefix.size());
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    if (digits == 0 || digits > 10 || digits + 1 + random_digits > rest.size() || rest[digits] != '-') return 0;
    std::uint64_t value = 0;
    for (std::size_t i = digits + 1; i < digits + 1 + random_digits; ++i) {
        if (!is_lower_hex(rest[i])) return 0;
        value = (value << 4U) | static_cast<std::uint64_t>(rest[i] <= '9' ? rest[i] - '0' : rest[i] - 'a' + 10);
    }
    if (static_cast<std::uint32_t>(value) != mark_of(rest.substr(0, digits), static_cast<std::uint32_t>(value >> 32U)))
        return 0;
    return hidden_prefix.size() + digits + 1 + random_digits;
}

std::optional<hidden_leftover> read_hidden_name(std::string_view name) {
    const std::size_t tag = hidden_name_tag_length(name);
    if (tag == 0) return std::nullopt;
    // Up to ten digits, checked by the mark: a process id of the platform's (32 bits) or nothing the tool made,
    // read without a conversion that could throw on a crafted name.
    std::uint64_t process_id = 0;
    for (const char digit : name.substr(hidden_prefix.size(), tag - hidden_prefix.size() - 1 - random_digits))
        process_id = process_id * 10 + static_cast<std::uint64_t>(digit - '0');
    if (process_id > 0xFFFFFFFFU) return std::nullopt;
    hidden_leftover found;
    found.process_id = static_cast<unsigned long>(process_id);
    const std::string_view tail = name.substr(tag);
    if (tail == staged_tail) {
        found.staged = true;
        return found;
    }
    if (tail.size() <= 1 + aside_suffix.size() || tail[0] != '-' ||
        tail.substr(tail.size() - aside_suffix.size()) != aside_suffix)
        return std::nullopt;
    const std::string_view original = tail.substr(1, tail.size() - 1 - aside_suffix.size());
    if (original.size() < part_suffix.size() || hidden_name_tag_length(original) != 0) return std::nullopt;
    for (std::size_t i = 0; i < part_suffix.size(); ++i)
        if (lower_ascii(original[original.size() - part_suffix.size() + i]) != part_suffix[i]) return std::nullopt;
    found.original = std::string(original);
    return found;
}

}  // namespace prtconv
