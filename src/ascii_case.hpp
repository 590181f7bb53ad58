// Comparison of protocol tokens (header names and values, URL schemes, host
// names) without regard to case. strncasecmp folds ASCII letters only, in the
// C locale the program never leaves, which is what these tokens need.
#pragma once

#include <strings.h>

#include <string_view>

namespace tarvel {

/// Whether `a` and `b` are equal once ASCII letters are folded to one case.
inline bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tarvel
