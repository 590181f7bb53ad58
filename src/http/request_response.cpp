// See request_response.hpp.
#include "http/request_response.hpp"

#include "ascii_case.hpp"

namespace tarvel {

// A linear scan in received order, so the first of duplicate headers wins.
std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return v;
  return std::nullopt;
}

HttpResponse textResponse(int status, std::string reason, std::string body,
                          std::string contentType) {
  HttpResponse r;
  r.status = status;
  r.reason = std::move(reason);
  // Content-Type is the only header set.
  r.headers = {{"Content-Type", std::move(contentType)}};
  r.body = std::move(body);
  return r;
}

}  // namespace tarvel
