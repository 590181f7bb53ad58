// Where the names that the origin check vouches for come from, read where the
// bridge starts: the -h text and the machine's own name. Kept apart from
// websocket/origin_check so that the check stays text logic with no system
// call and nothing from http/.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/host_preference.hpp"

namespace tarvel {

/// The host text the server listens on when it is not a wildcard (a name or a
/// literal address), viewing into `listening`; std::nullopt for a wildcard.
std::optional<std::string_view> listeningName(const HostPreference& listening);

/// This machine's name (gethostname); std::nullopt when it has none.
std::optional<std::string> machineName();

}  // namespace tarvel
