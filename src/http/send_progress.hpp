// Whether the peer of a TCP connection takes the bytes sent to it, as the
// kernel sees it. A write completes only once the send buffer has room again,
// which on Linux is after about a third of it has drained: a client that
// reads a large answer slowly but steadily completes no write for far longer
// than the idle limit, although it takes bytes all along.
#pragma once

#include <cstdint>
#include <limits>

namespace tarvel {

/// Asked by the idle check at every wake, never on the write path: one
/// getsockopt and one ioctl per check.
class SendProgress {
 public:
  /// Counts the bytes written on `fd`, a connected TCP socket, from now on.
  explicit SendProgress(int fd);

  /// Whether, since the previous call (or construction), the peer has
  /// acknowledged bytes among the first `countsUpTo` written since
  /// construction, while bytes were waiting for it in the send queue at
  /// either call: a reader working through a backlog. Bytes written after one
  /// call and acknowledged at once, with nothing left waiting by the next, do
  /// not count: a write that went out whole is renewal enough by itself, and
  /// a peer that merely answers our pings promptly is not taking anything it
  /// was slow to take. False when the kernel cannot tell.
  bool peerTookBytes(std::uint64_t countsUpTo = std::numeric_limits<std::uint64_t>::max());
  /// Whether bytes waited for the peer at the last call (or construction).
  bool waiting() const { return previous_.queued > previous_.acked; }

 private:
  struct Sample {
    std::uint64_t acked = 0;   ///< acknowledged by the peer
    std::uint64_t queued = 0;  ///< written, whether acknowledged or not
  };
  bool sample(Sample& out) const;

  int fd_;
  std::uint64_t origin_ = 0;  ///< acknowledged at construction
  Sample previous_;           ///< counted from origin_
};

}  // namespace tarvel
