// Media types of served files, chosen by the file name's extension.
#pragma once

#include <string_view>

namespace tarvel {

/// The media type for `fileName` by its last extension, matched without regard
/// to case; "application/octet-stream" when there is none or it is unknown.
std::string_view mimeTypeFor(std::string_view fileName);

}  // namespace tarvel
