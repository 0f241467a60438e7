// Writes the scheme listing; the caller reads these exact bytes from standard output.
#include "cli/scheme_listing.hpp"

#include <ostream>

namespace prtconv {

void print_schemes(std::ostream& out) { out << scheme_listing_json; }

}  // namespace prtconv
