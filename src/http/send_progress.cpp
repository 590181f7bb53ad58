// See send_progress.hpp. The kernel's own counters: tcpi_bytes_acked grows as
// the peer acknowledges, SIOCOUTQ is what the send queue still holds (sent
// but unacknowledged, and not yet sent). glibc's <netinet/tcp.h> lacks the
// first, and clashes with <linux/tcp.h>, so this file includes neither Asio
// nor anything else that pulls it in.
#include "http/send_progress.hpp"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>

namespace tarvel {

SendProgress::SendProgress(int fd) : fd_(fd) {
  Sample now;
  if (sample(now)) {
    origin_ = now.acked;
    previous_.queued = now.queued - now.acked;
  }
}

bool SendProgress::sample(Sample& out) const {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked)
    return false;
  // Read after the acknowledged count: acknowledgements in between make the
  // sum smaller, never larger, than what was written.
  int waiting = 0;
  if (::ioctl(fd_, SIOCOUTQ, &waiting) != 0 || waiting < 0) return false;
  out.acked = info.tcpi_bytes_acked;
  out.queued = info.tcpi_bytes_acked + static_cast<std::uint64_t>(waiting);
  return true;
}

bool SendProgress::peerTookBytes(std::uint64_t countsUpTo) {
  Sample now;
  if (!sample(now)) return false;
  now.acked -= origin_;
  now.queued -= origin_;
  const Sample before = previous_;
  previous_ = now;
  const bool waiting = before.queued > before.acked || now.queued > now.acked;
  return waiting && std::min(now.acked, countsUpTo) > before.acked;
}

}  // namespace tarvel
