// Windows: the conversion's paths come from the wide command line, so any name Windows opens reaches the job exactly.
#include <windows.h>

#include <shellapi.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "cli/caller_names.hpp"
#include "cli/caller_names_windows.hpp"
#include "cli/command_table.hpp"
#include "conversion/conversion.hpp"
#include "conversion/file_system.hpp"
#include "conversion/paths_windows.hpp"

namespace prtconv {
namespace {

// WTF-8: UTF-8 that also carries unpaired surrogates, which Windows file names may hold, so that
// every wide word passes the byte-string parser and comes back unchanged.
std::string wtf8_from_wide(const std::wstring& wide) {
    std::string text;
    for (std::size_t i = 0; i < wide.size(); ++i) {
        std::uint32_t c = wide[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] < 0xE000)
            c = 0x10000 + ((c - 0xD800) << 10U) + (wide[++i] - 0xDC00U);
        if (c < 0x80) {
            text += static_cast<char>(c);
            continue;
        }
        const int continuations = c < 0x800 ? 1 : c < 0x10000 ? 2 : 3;
        const std::uint32_t lead_marks[] = {0, 0xC0, 0xE0, 0xF0};
        text += static_cast<char>(lead_marks[continuations] | (c >> (6U * static_cast<unsigned>(continuations))));
        for (int k = continuations - 1; k >= 0; --k)
            text += static_cast<char>(0x80U | ((c >> (6U * static_cast<unsigned>(k))) & 0x3FU));
    }
    return text;
}

// The parser hands back whole words or their parts after an ASCII option name, so every sequence is whole.
std::wstring wide_from_wtf8(const std::string& text) {
    std::wstring wide;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        const unsigned char lead_bits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
        std::uint32_t c = lead & lead_bits[length];
        for (std::size_t k = 1; k < length && i + k < text.size(); ++k)
            c = (c << 6U) | (static_cast<unsigned char>(text[i + k]) & 0x3FU);
        i += length;
        if (c >= 0x10000) {
            wide += static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10U));
            wide += static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FFU));
        } else {
            wide += static_cast<wchar_t>(c);
        }
    }
    return wide;
}

struct local_freer {
    void operator()(LPWSTR* arguments) const { ::LocalFree(arguments); }
};

}  // namespace

std::optional<std::pair<std::wstring, std::wstring>> caller_names(const std::vector<std::wstring>& words,
                                                                  const std::string& input_text,
                                                                  const std::string& output_text) {
    if (words.empty()) return std::nullopt;
    std::vector<std::string> encoded;
    encoded.reserve(words.size());
    for (const auto& word : words) encoded.push_back(wtf8_from_wide(word));
    std::vector<const char*> argv;
    argv.reserve(encoded.size());
    for (const auto& word : encoded) argv.push_back(word.c_str());
    const auto texts = conversion_texts(static_cast<int>(argv.size()), argv.data());
    if (!texts) return std::nullopt;
    std::pair<std::wstring, std::wstring> names{wide_from_wtf8(texts->first), wide_from_wtf8(texts->second)};
    // Each name must be the one its text was made from, and one text cannot stand for two names.
    if (text_from_path(names.first) != input_text || text_from_path(names.second) != output_text) return std::nullopt;
    if (input_text == output_text && names.first != names.second) return std::nullopt;
    return names;
}

conversion_request find_caller_names(const std::string& input_text, const std::string& output_text) {
    int count = 0;
    const std::unique_ptr<LPWSTR, local_freer> arguments(::CommandLineToArgvW(::GetCommandLineW(), &count));
    std::vector<std::wstring> words;
    if (arguments) words.assign(arguments.get(), arguments.get() + count);
    const auto names = caller_names(words, input_text, output_text);
    if (!names) return {{}, {}, std::error_code(ERROR_NO_UNICODE_TRANSLATION, std::system_category())};
    return {path_from_name(names->first), path_from_name(names->second), {}};
}

}  // namespace prtconv
