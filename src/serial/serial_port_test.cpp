// The serial port against a pseudo-terminal: the settings as the device sees
// them after the open and after a speed change, and exclusive use.
#include "serial/serial_port.hpp"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <termios.h>

#include <boost/asio/io_context.hpp>
#include <functional>

#include "exceptions.hpp"
#include "serial/pty_fixture_test.hpp"

namespace tarvel {
namespace {

using testing::PtyDevice;

termios settingsOf(int fd) {
  termios t{};
  if (::tcgetattr(fd, &t) != 0) throw std::runtime_error("tcgetattr");
  return t;
}

void setSettings(int fd, const termios& t) {
  if (::tcsetattr(fd, TCSANOW, &t) != 0) throw std::runtime_error("tcsetattr");
}

/// Raw 8N1 at `speed`, receiver on, modem lines ignored, and nothing else.
void expectWrittenWhole(const termios& t, speed_t speed) {
  EXPECT_EQ(t.c_iflag, 0u);
  EXPECT_EQ(t.c_oflag, 0u);
  EXPECT_EQ(t.c_lflag, 0u);
  EXPECT_EQ(t.c_cflag & ~CBAUD, tcflag_t{CS8 | CREAD | CLOCAL});
  EXPECT_EQ(::cfgetispeed(&t), speed);
  EXPECT_EQ(::cfgetospeed(&t), speed);
  EXPECT_EQ(t.c_cc[VMIN], 1);
  EXPECT_EQ(t.c_cc[VTIME], 0);
}

TEST(SerialPort, FlagsLeftByAnEarlierProgramAreGoneAfterTheOpenAndAfterASpeedChange) {
  asio::io_context io;
  PtyDevice device;
  termios left = settingsOf(device.slave);
  left.c_iflag |= IGNPAR | INPCK | ISTRIP | ICRNL | IXON | IXOFF;
  left.c_oflag |= OPOST | ONLCR;
  left.c_cflag |= HUPCL | CRTSCTS | CSTOPB;
  left.c_lflag |= TOSTOP | ICANON | ECHO | ISIG;
  left.c_cc[VMIN] = 0;
  left.c_cc[VTIME] = 5;
  setSettings(device.slave, left);
  // The pty keeps these, so their absence below is the bridge's doing.
  const termios kept = settingsOf(device.slave);
  ASSERT_EQ(kept.c_iflag & (IGNPAR | INPCK | IXON), tcflag_t{IGNPAR | INPCK | IXON});
  ASSERT_EQ(kept.c_cflag & (HUPCL | CRTSCTS), tcflag_t{HUPCL | CRTSCTS});
  ASSERT_TRUE(kept.c_lflag & TOSTOP);

  SerialPort port = openSerialPort(io.get_executor(), device.slavePath);
  {
    SCOPED_TRACE("after the open");
    expectWrittenWhole(settingsOf(device.slave), B115200);
  }
  SerialSettings slower = port.settings;
  slower.speed = BaudRate::Baud9600;
  port = applySettings(port, slower);
  {
    SCOPED_TRACE("after a speed change");
    expectWrittenWhole(settingsOf(device.slave), B9600);
  }
}

/// Something that holds the device: another bridge, or any program that
/// takes the same advisory lock.
struct Holder {
  const char* name;
  bool setsExclusive;  ///< also holds TIOCEXCL, which refuses every open but root's
  std::function<std::function<void()>(asio::io_context&, const PtyDevice&)>
      hold;  ///< gives the release
};

const Holder holders[] = {
    {"another bridge", true,
     [](asio::io_context& io, const PtyDevice& device) -> std::function<void()> {
       SerialPort port = openSerialPort(io.get_executor(), device.slavePath);
       SerialSettings slower = port.settings;
       slower.speed = BaudRate::Baud2400;
       port = applySettings(port, slower);  // a state that a second open would disturb
       return [port] { closeSerialPort(port); };
     }},
    {"a program that honours flock", false,
     [](asio::io_context&, const PtyDevice& device) -> std::function<void()> {
       const int fd = ::open(device.slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
       if (fd < 0 || ::flock(fd, LOCK_EX) != 0) throw std::runtime_error("flock");
       return [fd] { ::close(fd); };
     }},
};

TEST(SerialPort, ADeviceInUseIsRefusedWithItsSettingsUntouchedUntilItsHolderLetsGo) {
  for (const Holder& holder : holders) {
    SCOPED_TRACE(holder.name);
    asio::io_context io;
    PtyDevice device;
    const auto release = holder.hold(io, device);
    // Root passes TIOCEXCL, so then only the lock stands in the way.
    const bool lockRefuses = !holder.setsExclusive || ::geteuid() == 0;
    const termios before = settingsOf(device.slave);
    try {
      openSerialPort(io.get_executor(), device.slavePath);
      ADD_FAILURE() << "opened a device in use";
    } catch (const SerialIoError& e) {
      const std::string text = e.what();
      EXPECT_NE(text.find(device.slavePath), std::string::npos) << text;
      if (lockRefuses) {
        EXPECT_EQ(text, "flock " + device.slavePath + ": the device is in use by another program");
      }
    }
    const termios after = settingsOf(device.slave);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    release();
    if (lockRefuses) {
      EXPECT_NO_THROW(openSerialPort(io.get_executor(), device.slavePath));
    }
  }
}

}  // namespace
}  // namespace tarvel
