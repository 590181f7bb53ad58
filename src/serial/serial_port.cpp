// Linux serial port: an advisory lock and TIOCEXCL for exclusive use, a
// termios record written whole, TIOCMBIS for DTR/RTS.
#include "serial/serial_port.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>

#include "exceptions.hpp"

namespace tarvel {

namespace {

[[noreturn]] void fail(std::string_view call, int err) {
  throw SerialIoError(std::string(call) + ": " + std::strerror(err));
}

[[noreturn]] void failCode(std::string_view call, const boost::system::error_code& ec) {
  throw SerialIoError(std::string(call) + ": " + ec.message());
}

speed_t termiosSpeed(BaudRate r) {
  switch (r) {
    case BaudRate::Baud110:
      return B110;
    case BaudRate::Baud300:
      return B300;
    case BaudRate::Baud600:
      return B600;
    case BaudRate::Baud1200:
      return B1200;
    case BaudRate::Baud2400:
      return B2400;
    case BaudRate::Baud4800:
      return B4800;
    case BaudRate::Baud9600:
      return B9600;
    case BaudRate::Baud19200:
      return B19200;
    case BaudRate::Baud38400:
      return B38400;
    case BaudRate::Baud57600:
      return B57600;
    case BaudRate::Baud115200:
      return B115200;
  }
  return B115200;
}

// The whole termios record is built from nothing but the settings: the
// device's current state is never read, so no flag left by an earlier program
// survives (IGNPAR, for one, would silently drop bytes with framing errors,
// CRTSCTS hold every write until the device raised CTS). Raw means no input,
// output or local processing at all: every flag word starts at zero.
void writeTermios(int fd, const SerialSettings& s) {
  termios t{};
  switch (s.dataBits) {
    case 5:
      t.c_cflag = CS5;
      break;
    case 6:
      t.c_cflag = CS6;
      break;
    case 7:
      t.c_cflag = CS7;
      break;
    default:
      t.c_cflag = CS8;
      break;
  }
  if (s.stopBits == StopBits::Two) t.c_cflag |= CSTOPB;
  if (s.parity != Parity::None) t.c_cflag |= PARENB;
  if (s.parity == Parity::Odd) t.c_cflag |= PARODD;
  // Receiver on; modem status lines ignored, so a device without carrier
  // detect can still be read and a dropped carrier does not hang up.
  t.c_cflag |= CREAD | CLOCAL;
  // A read returns as soon as one byte is there; the descriptor is
  // non-blocking and reads wait in epoll, so no read time-out is needed.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (::cfsetispeed(&t, termiosSpeed(s.speed)) != 0) fail("cfsetispeed", errno);
  if (::cfsetospeed(&t, termiosSpeed(s.speed)) != 0) fail("cfsetospeed", errno);
  if (::tcsetattr(fd, TCSANOW, &t) != 0) fail("tcsetattr", errno);
}

// The advisory lock that keeps a second bridge off the device. Taken before
// anything else touches the device, so that a refused program changes none of
// the settings of the one that holds it.
void lockDevice(int fd, const std::string& path) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return;
  if (errno == EWOULDBLOCK)
    throw SerialIoError("flock " + path + ": the device is in use by another program");
  throw SerialIoError("flock " + path + ": " + std::strerror(errno));
}

}  // namespace

SerialDevice::SerialDevice(asio::any_io_executor ex, int fd, std::string p)
    : stream(std::move(ex), fd), path(std::move(p)) {}

std::string serialDevicePath(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return std::string(name);
  return "/dev/" + std::string(name);
}

SerialPort openSerialPort(asio::any_io_executor ex, std::string_view name) {
  const std::string path = serialDevicePath(name);
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw SerialIoError("open " + path + ": " + std::strerror(errno));
  try {
    lockDevice(fd, path);
    if (!::isatty(fd)) fail("tcgetattr", ENOTTY);
    if (::ioctl(fd, TIOCEXCL) != 0) fail("ioctl TIOCEXCL", errno);
    writeTermios(fd, bridgeSerialSettings);
    int lines = TIOCM_DTR | TIOCM_RTS;
    // A pseudo-terminal has no modem lines; that is not an error.
    if (::ioctl(fd, TIOCMBIS, &lines) != 0 && errno != ENOTTY && errno != EINVAL)
      fail("ioctl TIOCMBIS", errno);
  } catch (...) {
    ::close(fd);
    throw;
  }
  auto device = std::make_shared<SerialDevice>(std::move(ex), fd, path);
  return SerialPort{std::move(device), bridgeSerialSettings};
}

SerialPort applySettings(const SerialPort& port, const SerialSettings& settings) {
  writeTermios(port.device->stream.native_handle(), settings);
  return SerialPort{port.device, settings};
}

asio::awaitable<std::size_t> readSerial(const SerialPort& port, asio::mutable_buffer buffer) {
  auto [ec, n] =
      co_await port.device->stream.async_read_some(buffer, asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec == asio::error::eof) throw SerialIoError("read: end of file (device gone)");
  if (ec) failCode("read", ec);
  co_return n;
}

std::size_t readSerialReady(const SerialPort& port, asio::mutable_buffer buffer) {
  // The descriptor is non-blocking (opened so), so a read never waits here.
  const int fd = port.device->stream.native_handle();
  std::size_t total = 0;
  while (buffer.size() > 0) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
    buffer += static_cast<std::size_t>(n);
  }
  return total;
}

asio::awaitable<void> writeSerial(const SerialPort& port, asio::const_buffer bytes) {
  if (bytes.size() == 0) co_return;
  auto [ec, n] =
      co_await asio::async_write(port.device->stream, bytes, asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) failCode("write", ec);
}

void closeSerialPort(const SerialPort& port) {
  boost::system::error_code ec;
  if (!port.device->stream.is_open()) return;
  port.device->stream.close(ec);
  if (ec) failCode("close", ec);
}

SerialSettings readBackSettings(int fd) {
  termios t{};
  if (::tcgetattr(fd, &t) != 0) fail("tcgetattr", errno);
  SerialSettings s = bridgeSerialSettings;
  speed_t sp = ::cfgetospeed(&t);
  for (BaudRate r : allBaudRates)
    if (termiosSpeed(r) == sp) s.speed = r;
  switch (t.c_cflag & CSIZE) {
    case CS5:
      s.dataBits = 5;
      break;
    case CS6:
      s.dataBits = 6;
      break;
    case CS7:
      s.dataBits = 7;
      break;
    default:
      s.dataBits = 8;
      break;
  }
  s.stopBits = (t.c_cflag & CSTOPB) ? StopBits::Two : StopBits::One;
  s.parity = !(t.c_cflag & PARENB)  ? Parity::None
             : (t.c_cflag & PARODD) ? Parity::Odd
                                    : Parity::Even;
  return s;
}

}  // namespace tarvel
