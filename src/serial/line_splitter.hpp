// Cuts serial text input into lines by the receive mode's LineFeed rule. The
// receive worker reads many bytes per call and frames them here in memory;
// a client sees the same lines as if the port were read one byte at a time.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "messages.hpp"

namespace tarvel {

/// Longest line kept: a device that never ends its lines must not make the
/// server's memory grow. A line that reaches it is published as it stands and
/// the bytes after it start a new line.
inline constexpr std::size_t maxLineLength = 64 * 1024;

class LineSplitter {
 public:
  explicit LineSplitter(LineFeed lf, std::size_t maxLine = maxLineLength)
      : lf_(lf), maxLine_(maxLine) {}

  /// Frames `bytes`, calling onLine(std::string_view) for each finished line
  /// (without its terminator) in order. Bytes of an unfinished line are kept.
  template <typename OnLine>
  void feed(std::string_view bytes, OnLine&& onLine);

  /// The bytes gathered for the unfinished line.
  const std::string& pending() const { return line_; }

 private:
  LineFeed lf_;
  std::size_t maxLine_;
  std::string line_;
};

/// Index of the first terminator at or after `from` (or of a 0x0A before it
/// when `dropLF`), or bytes.size(). By memchr: a device streaming flat out
/// sends a hundred lines per read, and this search is most of framing them.
/// Both searches end at the terminator, so no byte is looked at twice.
inline std::size_t findLineStop(std::string_view bytes, std::size_t from, char terminator,
                                bool dropLF) {
  const char* begin = bytes.data() + from;
  const std::size_t rest = bytes.size() - from;
  const void* hit = std::memchr(begin, terminator, rest);
  std::size_t n = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - begin) : rest;
  if (dropLF) {
    if (const void* lf = std::memchr(begin, '\n', n))
      n = static_cast<std::size_t>(static_cast<const char*>(lf) - begin);
  }
  return from + n;
}

template <typename OnLine>
void LineSplitter::feed(std::string_view bytes, OnLine&& onLine) {
  const char terminator = lf_ == LineFeed::LfLF ? '\n' : '\r';
  const bool dropLF = lf_ == LineFeed::LfCRLF;
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Take the run up to the next terminator (or dropped byte) in one step.
    std::size_t end = findLineStop(bytes, i, terminator, dropLF);
    std::string_view run = bytes.substr(i, end - i);
    while (line_.size() + run.size() > maxLine_) {
      std::size_t take = maxLine_ - line_.size();
      if (line_.empty()) {
        onLine(run.substr(0, take));
      } else {
        line_.append(run.substr(0, take));
        onLine(std::string_view(line_));
        line_.clear();
      }
      run.remove_prefix(take);
    }
    if (end == bytes.size()) {
      line_.append(run);
      return;
    }
    if (bytes[end] == terminator) {
      if (line_.empty()) {
        onLine(run);
      } else {
        line_.append(run);
        onLine(std::string_view(line_));
        line_.clear();
      }
    } else {
      line_.append(run);  // a dropped 0x0A under LfCRLF
    }
    i = end + 1;
  }
}

}  // namespace tarvel
