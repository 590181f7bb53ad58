// See request_response.hpp.
#include "http/request_response.hpp"

#include <strings.h>

namespace tarvel {

std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (n.size() == name.size() && ::strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
  return std::nullopt;
}

}  // namespace tarvel
