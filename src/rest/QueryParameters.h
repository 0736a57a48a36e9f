#pragma once
#include <string_view>

#include "rest/RestTypes.h"

namespace Zembrix::Kzp::Rest {

// The name=value pairs of a query string ("?a=1&b=2"), scanned left to
// right. A name is a run of letters, digits, '-' and '_' directly followed
// by '=' and a value of the same characters plus '.'; anything else is
// skipped, so a pair holding other characters is dropped or shortened.
// Nothing is percent-decoded; a later pair replaces an earlier one whose
// name differs only in letter case. Linear in the length of the text.
ParameterMap ParseQueryParameters(std::string_view query);

}  // namespace Zembrix::Kzp::Rest
