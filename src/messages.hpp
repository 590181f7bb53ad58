// The bridge's vocabulary: commands for the serial side (Tx), messages for the
// clients (Rx), the receive mode and the serial speeds. Plain immutable values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarvel {

using Bytes = std::vector<std::uint8_t>;

/// Line terminator of text mode.
enum class LineFeed {
  LfLF,    ///< 0x0A ends a line; 0x0D is data
  LfCR,    ///< 0x0D ends a line; 0x0A is data
  LfCRLF,  ///< 0x0D ends a line; every 0x0A is dropped
};

/// The eleven serial speeds; the value is bits per second.
enum class BaudRate : std::uint32_t {
  Baud110 = 110,
  Baud300 = 300,
  Baud600 = 600,
  Baud1200 = 1200,
  Baud2400 = 2400,
  Baud4800 = 4800,
  Baud9600 = 9600,
  Baud19200 = 19200,
  Baud38400 = 38400,
  Baud57600 = 57600,
  Baud115200 = 115200,
};

/// Every BaudRate, ascending.
inline constexpr BaudRate allBaudRates[] = {
    BaudRate::Baud110,   BaudRate::Baud300,   BaudRate::Baud600,    BaudRate::Baud1200,
    BaudRate::Baud2400,  BaudRate::Baud4800,  BaudRate::Baud9600,   BaudRate::Baud19200,
    BaudRate::Baud38400, BaudRate::Baud57600, BaudRate::Baud115200,
};

/// The rate whose bits per second equal `bps`, if there is one.
constexpr std::optional<BaudRate> baudRateFromBps(std::uint64_t bps) {
  for (BaudRate r : allBaudRates)
    if (static_cast<std::uint64_t>(r) == bps) return r;
  return std::nullopt;
}

constexpr std::uint32_t bitsPerSecond(BaudRate r) {
  return static_cast<std::uint32_t>(r);
}

/// Receive mode: lines cut by a LineFeed, or chunks of at most `buffsize` bytes.
struct RxMText {
  LineFeed lf;
  friend bool operator==(const RxMText&, const RxMText&) = default;
};
struct RxMBinary {
  std::int64_t buffsize;
  friend bool operator==(const RxMBinary&, const RxMBinary&) = default;
};
using RxMode = std::variant<RxMText, RxMBinary>;

/// The mode every bridge starts in.
inline const RxMode initialRxMode = RxMText{LineFeed::LfLF};

// Commands for the serial side. Texts are valid UTF-8.
struct TxText {
  std::string text;
  friend bool operator==(const TxText&, const TxText&) = default;
};
struct TxBinary {
  Bytes bytes;
  friend bool operator==(const TxBinary&, const TxBinary&) = default;
};
struct TxEsc {
  friend bool operator==(const TxEsc&, const TxEsc&) = default;
};
struct TxRxMode {
  RxMode mode;
  friend bool operator==(const TxRxMode&, const TxRxMode&) = default;
};
struct TxSpeed {
  BaudRate rate;
  friend bool operator==(const TxSpeed&, const TxSpeed&) = default;
};
/// Stop the bridge; only stopBridge makes it.
struct TxClose {
  friend bool operator==(const TxClose&, const TxClose&) = default;
};
using Tx = std::variant<TxText, TxBinary, TxEsc, TxRxMode, TxSpeed, TxClose>;

// Messages for the clients.
/// One line of serial input without its terminator, decoded: valid UTF-8 in
/// which every byte that started no valid sequence became U+25A1.
struct RxText {
  std::string text;
  friend bool operator==(const RxText&, const RxText&) = default;
};
/// The bytes of one read; never empty.
struct RxBinary {
  Bytes bytes;
  friend bool operator==(const RxBinary&, const RxBinary&) = default;
};
/// The session has ended; never sent to a client.
struct RxClose {
  friend bool operator==(const RxClose&, const RxClose&) = default;
};
using Rx = std::variant<RxText, RxBinary, RxClose>;

/// Product name and version, as raw bytes.
inline constexpr std::string_view serverName = "Tarvel";
inline constexpr std::string_view serverVersion = "0.6.0.0";
/// Path prefix of the WebSocket endpoint.
inline constexpr std::string_view wsPath = "/serial";

}  // namespace tarvel
