// See host_names.hpp.
#include "host_names.hpp"

#include <limits.h>
#include <unistd.h>

namespace tarvel {

// Every kind but Named gives std::nullopt; the view points into `listening`.
std::optional<std::string_view> listeningName(const HostPreference& listening) {
  if (listening.kind != HostKind::Named) return std::nullopt;
  return listening.name;
}

std::optional<std::string> machineName() {
  char name[HOST_NAME_MAX + 1] = {};
  // The last zeroed byte is never passed, so the text stays terminated even when cut; an empty
  // name counts as none.
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
  return std::string(name);
}

}  // namespace tarvel
