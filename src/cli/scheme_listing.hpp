// The sysschemes action: the fixed list of machining schemes as one line of JSON.
#pragma once

#include <iosfwd>
#include <string_view>

namespace prtconv {

// {"schemes":["钢","铝","塑料"],"selection":1} in GBK (code page 936), without a line end.
inline constexpr std::string_view scheme_listing_json =
    "{\"schemes\":[\"\xB8\xD6\",\"\xC2\xC1\",\"\xCB\xDC\xC1\xCF\"],\"selection\":1}";

void print_schemes(std::ostream& out);

}  // namespace prtconv
