// Matching the code-page command line's texts with the wide command line's names, as Unicode callers start the tool.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/caller_names_windows.hpp"
#include "conversion/paths_windows.hpp"

namespace prtconv {
namespace {

// What the code page makes of a wide word, as it does for the narrow command line.
std::string code_page_text(const std::wstring& name) { return text_from_path(std::filesystem::path(name)); }

TEST(caller_names, are_the_wide_words_behind_the_code_page_texts) {
    if (::GetACP() != 936) GTEST_SKIP() << "needs the Chinese code page 936 (run with LC_ALL=zh_CN.UTF-8 under Wine)";
    using names = std::pair<std::wstring, std::wstring>;
    const std::wstring unpaired = std::wstring(L"x") + static_cast<wchar_t>(0xD800) + L".nc";
    const struct {
        std::vector<std::wstring> words;
        std::optional<names> expected;
    } cases[] = {
        {{L"prtconv", L"voviredidov", L"-i", L"\uD55C.nc", L"-o", L"out"}, names{L"\uD55C.nc", L"out"}},
        {{L"prtconv", L"VovireDidov", L"/input:part\u00B2.nc", L"/o", L"\u94A2 \u4E57"},
         names{L"part\u00B2.nc", L"\u94A2 \u4E57"}},
        {{L"prtconv", L"veskconvert", L"--input=" + unpaired, L"-o", L"out", L"-s", L"2"}, names{unpaired, L"out"}},
        {{L"prtconv", L"sysschemes", L"voviredidov", L"-i\U0001D11E.nc", L"--onput", L"o\\"},
         names{L"\U0001D11E.nc", L"o\\"}},
        // The wide line parses differently: a value the code page turned into a number, a soft hyphen
        // it turned into an option's dash.
        {{L"prtconv", L"voviredidov", L"-i", L"a.nc", L"-o", L"out", L"-s", L"\u00B2"}, std::nullopt},
        {{L"prtconv", L"voviredidov", L"-i", L"a.nc", L"-o", L"out", L"\u00ADs", L"1"}, std::nullopt},
        // No conversion, or no line at all.
        {{L"prtconv", L"sysschemes"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        std::vector<std::string> narrow;
        for (const auto& word : c.words) narrow.push_back(code_page_text(word));
        std::string input_text = "a.nc";
        std::string output_text = "out";
        if (c.expected) {
            input_text = code_page_text(c.expected->first);
            output_text = code_page_text(c.expected->second);
        }
        EXPECT_EQ(caller_names(c.words, input_text, output_text), c.expected)
            << (c.words.size() > 3 ? code_page_text(c.words[3]) : std::string());
    }
    const std::vector<std::wstring> words = {L"prtconv", L"voviredidov", L"-i", L"part\u00B2.nc", L"-o", L"part2.nc"};
    // The texts must be the code-page forms of the names they stand for...
    EXPECT_EQ(caller_names(words, "part\xA9\xB2.nc", "part2.nc"), std::nullopt);
    EXPECT_EQ(caller_names(words, "other.nc", "part2.nc"), std::nullopt);
    // ...and one text cannot stand for two different names.
    EXPECT_EQ(caller_names(words, "part2.nc", "part2.nc"), std::nullopt);
    EXPECT_EQ(caller_names({L"prtconv", L"voviredidov", L"-i", L"\u94A2.nc", L"-o", L"out"}, "\xB8\xD6.nc", "out"),
              (names{L"\u94A2.nc", L"out"}));
}

}  // namespace
}  // namespace prtconv
