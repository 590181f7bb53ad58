// The slow-reader scenario that both protocols' idle-limit tests run: a
// client with a small receive buffer takes a large file far slower than the
// kernel's send buffer needs to let a write complete within the limit, or
// stops taking it at all.
#pragma once

#include <chrono>
#include <cstddef>

namespace tarvel::testing {

/// How one client reads while it is slow.
struct SlowReader {
  const char* name;
  std::size_t takenPerTick;  ///< bytes taken every slowReadTick; 0: none
};

inline constexpr SlowReader slowReaders[] = {{"steady slow reader", 4096},
                                             {"reader that stops", 0}};
inline constexpr std::chrono::milliseconds slowReadTick{20};
/// The client's receive buffer: small, so that the server's queue stays full.
inline constexpr int slowReaderReceiveBuffer = 8 * 1024;
inline constexpr std::size_t slowReaderFileSize = 16 * 1024 * 1024;

}  // namespace tarvel::testing
