// Protocol tokens (header names and values, URL schemes, host names, file
// name extensions) without regard to case. strncasecmp and tolower fold ASCII
// letters only, in the C locale the program never leaves, which is what these
// tokens need.
#pragma once

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

namespace tarvel {

/// Whether `a` and `b` are equal once ASCII letters are folded to one case.
inline bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

/// `s` with its ASCII letters in lower case.
inline std::string asciiLower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace tarvel
