// HTTP dates (IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT") for the Date,
// Last-Modified and If-Modified-Since headers.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace tarvel {

/// `t` (seconds since the epoch) as an IMF-fixdate.
std::string formatHttpDate(std::time_t t);

/// The time an IMF-fixdate names; empty for any other text (the obsolete
/// RFC 850 and asctime forms included).
std::optional<std::time_t> parseHttpDate(std::string_view text);

}  // namespace tarvel
