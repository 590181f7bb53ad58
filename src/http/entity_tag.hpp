// Entity tags of served files: a digest of the content, so a client's cached
// copy is validated by what the file holds, not by when it was written.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace tarvel {

/// The tag of `content`: the Base64 (padded, 24 characters) of its MD5.
std::string contentEntityTag(std::string_view content);

/// The tag of the open file `fd`'s whole content, read in chunks from its
/// start with pread, so the descriptor's offset is left as it was. Empty when
/// the file cannot be read, or when `stop` is requested before the end.
std::optional<std::string> fileEntityTag(int fd, std::stop_token stop = {});

/// The tag of the file at `path`, as above; empty when it cannot be opened.
std::optional<std::string> fileEntityTag(const std::string& path);

}  // namespace tarvel
