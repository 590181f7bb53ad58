// An open descriptor that closes itself. A served file is opened once and the
// response carries the descriptor, so the tag, the length and the body all
// come from the same file even when its name is given to another one meanwhile.
#pragma once

#include <unistd.h>

namespace tarvel {

struct FileDescriptor {
  int fd = -1;

  explicit FileDescriptor(int descriptor) : fd(descriptor) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace tarvel
