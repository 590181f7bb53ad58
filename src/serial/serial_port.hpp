// The serial port on Linux: open with the bridge's settings, change the speed
// on the open descriptor, read, write, close. Reads and writes are
// asynchronous on the io_context (epoll), so an idle port costs nothing and a
// slow write holds up no other activity. Every failure is a SerialIoError whose
// text names the failed call (and, for the open and the lock, the device path)
// and carries the system's message.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "messages.hpp"

namespace tarvel {

namespace asio = boost::asio;

enum class StopBits { One, Two };
enum class Parity { None, Odd, Even };

/// The settings last applied to a port. No read time-out among them: reads
/// wait in epoll until a byte is there, so nothing polls the port.
struct SerialSettings {
  BaudRate speed;
  std::uint8_t dataBits;
  StopBits stopBits;
  Parity parity;
  friend bool operator==(const SerialSettings&, const SerialSettings&) = default;
};

/// 115200 baud, 8 data bits, no parity, one stop bit; never any flow control.
inline constexpr SerialSettings bridgeSerialSettings{BaudRate::Baud115200, 8, StopBits::One,
                                                     Parity::None};

/// The open device: one descriptor for the whole run.
struct SerialDevice {
  SerialDevice(asio::any_io_executor ex, int fd, std::string path);
  asio::posix::stream_descriptor stream;
  std::string path;
};

/// The port value: the open device with the settings last applied to it.
struct SerialPort {
  std::shared_ptr<SerialDevice> device;
  SerialSettings settings;
};

/// "/dev/" + name, or the name itself when it holds a "/".
std::string serialDevicePath(std::string_view name);

/// Opens the device for exclusive reading and writing with bridgeSerialSettings
/// and DTR and RTS raised (where the device has modem lines). Exclusive: an
/// advisory lock (flock) that every other bridge honours, root included, and
/// TIOCEXCL, which refuses any other open except by root. A device whose lock
/// is held is refused with "flock <path>: the device is in use by another
/// program" before anything of it is changed.
SerialPort openSerialPort(asio::any_io_executor ex, std::string_view name);

/// Applies `settings` to the same open descriptor, written whole as at the
/// open, and returns the port value holding that descriptor and the new
/// settings; reopens nothing.
SerialPort applySettings(const SerialPort& port, const SerialSettings& settings);

/// Reads at least one byte into `buffer`. End of file (the device is gone)
/// is an error like any other.
asio::awaitable<std::size_t> readSerial(const SerialPort& port, asio::mutable_buffer buffer);

/// Reads what the device has ready now into `buffer`, without waiting, in as
/// many calls as it takes (a pty hands out at most 4 KiB a call). Stops at
/// the first call that finds nothing or fails, and leaves the failure to the
/// next readSerial. Returns the bytes read.
std::size_t readSerialReady(const SerialPort& port, asio::mutable_buffer buffer);

/// Writes every byte of `bytes`.
asio::awaitable<void> writeSerial(const SerialPort& port, asio::const_buffer bytes);

/// Closes the descriptor; a failure is a SerialIoError located "close".
void closeSerialPort(const SerialPort& port);

/// The termios settings of an open descriptor, for tests and diagnostics.
SerialSettings readBackSettings(int fd);

}  // namespace tarvel
