// The bridge's serial side against a pseudo-terminal playing the device:
// start and stop, framing, write commands and their pacing, mode and speed
// changes, and the failure paths.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <termios.h>

#include <boost/asio/ip/tcp.hpp>
#include <thread>

#include "bridge.hpp"
#include "exceptions.hpp"
#include "rx_frame_test.hpp"
#include "serial/pty_fixture_test.hpp"
#include "serial/receive_worker.hpp"
#include "serial/transmit_worker.hpp"

namespace tarvel {
namespace {

using namespace std::chrono_literals;
using testing::PtyDevice;
using testing::runTest;
using testing::sleepFor;

int freePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

bool canConnect(int port) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
  return !ec;
}

struct BridgeTest : ::testing::Test {
  asio::io_context io;
  PtyDevice device;
  int port = freePort();
  std::vector<std::exception_ptr> raised;
  MainThread mainThread{io.get_executor(), [this](std::exception_ptr e) { raised.push_back(e); }};

  SessionPtr start() {
    return startBridge(mainThread, device.slavePath, "127.0.0.1", std::to_string(port), "www");
  }
};

using testing::bytesOf;
using testing::textOf;

/// Returns once the transmit worker has carried out every command queued so
/// far. It takes them in order, so the escape byte of a TxEsc queued behind
/// them reaches the device only after a mode or speed change among them has
/// ended the old receive worker and started the new one: whatever the device
/// sends from then on is framed by the new worker.
asio::awaitable<void> untilCarriedOut(Session& s, const PtyDevice& device) {
  s.sesTxChan.append(TxEsc{});
  std::string written;
  while (written.empty()) {
    written = device.readAvailable(0);
    if (written.empty()) co_await sleepFor(5ms);
  }
  EXPECT_EQ(written, "\x1B");
}

TEST_F(BridgeTest, StartsListeningWithTheDeviceOpenAndStopsThroughTheShutdownStep) {
  SessionPtr s = start();
  EXPECT_TRUE(canConnect(port));
  EXPECT_EQ(s->sesRxMode, initialRxMode);
  auto sub = dupRxChan(*s);
  runTest(io, [&]() -> asio::awaitable<void> {
    device.write("hello\n");
    EXPECT_EQ(textOf(co_await sub->take()), "hello");
    stopBridge(*s);
    s->sesTxChan.append(TxText{"never"});
    EXPECT_TRUE((co_await sub->take())->close);
  });
  EXPECT_FALSE(canConnect(port));
  EXPECT_FALSE(s->sesPort.device->stream.is_open());
  EXPECT_EQ(device.readAvailable(300), "");  // nothing queued after the stop was written
  EXPECT_TRUE(raised.empty());
}

TEST_F(BridgeTest, RefusesAMissingDeviceAndFreesThePort) {
  try {
    startBridge(mainThread, "/dev/tarvel-no-such-device", "127.0.0.1", std::to_string(port), "www");
    FAIL() << "started without a device";
  } catch (const SerialIoError& e) {
    EXPECT_NE(std::string(e.what()).find("/dev/tarvel-no-such-device"), std::string::npos)
        << e.what();
  }
  asio::ip::tcp::acceptor again(
      io, {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  EXPECT_TRUE(again.is_open());
}

TEST_F(BridgeTest, RefusesABadPortTextBeforeAnySocketExists) {
  for (const char* text : {"80a", "+80", "", "70000"}) {
    EXPECT_THROW(startBridge(mainThread, device.slavePath, "127.0.0.1", text, "www"), StartError);
  }
  // The device was never touched: it can still be opened exclusively.
  EXPECT_NO_THROW(openSerialPort(io.get_executor(), device.slavePath));
}

TEST_F(BridgeTest, DecodesLinesOnceWithReplacementCharacters) {
  SessionPtr s = start();
  auto a = dupRxChan(*s);
  auto b = dupRxChan(*s);
  runTest(io, [&]() -> asio::awaitable<void> {
    device.write("\xC3\xA9\n\xFF\n");
    RxPtr first = co_await a->take();
    EXPECT_EQ(textOf(first), "\xC3\xA9");
    EXPECT_EQ(first, co_await b->take());  // one shared message, not a copy
    EXPECT_EQ(textOf(co_await a->take()), "\xE2\x96\xA1");
  });
}

TEST_F(BridgeTest, LinesBeyondOneReadOfThePtyArriveWholeAndInOrder) {
  // About 18 KB in one write: a pty hands out at most 4 KiB a call, so the
  // worker takes the rest in further reads, and lines straddle their boundaries.
  SessionPtr s = start();
  auto sub = dupRxChan(*s);
  runTest(io, [&]() -> asio::awaitable<void> {
    std::string all;
    for (int i = 0; i < 1500; ++i) all += "line " + std::to_string(i) + "\n";
    // From a thread of its own: the pty may take less than all of it before
    // the bridge, on this thread, reads.
    std::thread writer([&] { device.write(all); });
    for (int i = 0; i < 1500; ++i) {
      const std::string text = textOf(co_await sub->take());
      if (text != "line " + std::to_string(i)) {
        ADD_FAILURE() << "line " << i << " came as " << text;
        break;
      }
    }
    writer.join();
    EXPECT_EQ(sub->backlog(), 0u);
  });
}

TEST_F(BridgeTest, WritesEachCommandsBytesWithThePauseBetweenThem) {
  SessionPtr s = start();
  s->sesTxChan.append(TxText{""});
  s->sesTxChan.append(TxText{"\xC3\xA9"});
  s->sesTxChan.append(TxBinary{});
  s->sesTxChan.append(TxEsc{});
  s->sesTxChan.append(TxBinary{{0, 255, 10}});
  s->sesTxChan.append(TxText{"a\nb"});
  std::string written;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  runTest(io, [&]() -> asio::awaitable<void> {
    while (written.size() < 12) {
      std::string got = device.readAvailable(1);
      if (!got.empty()) {
        written += got;
        arrivals.push_back(std::chrono::steady_clock::now());
      }
      co_await sleepFor(5ms);
    }
  });
  EXPECT_EQ(written, std::string("\n\xC3\xA9\n\x1B\x00\xFF\na\nb\n", 12));
  // Five write commands before the last text: at least a second of pauses.
  ASSERT_GE(arrivals.size(), 2u);
  EXPECT_GE(arrivals.back() - arrivals.front(), 950ms);
}

TEST_F(BridgeTest, ModeChangeReplacesTheWorkerAndFramesUnderTheNewMode) {
  SessionPtr s = start();
  auto sub = dupRxChan(*s);
  runTest(io, [&]() -> asio::awaitable<void> {
    device.write("one\n");
    EXPECT_EQ(textOf(co_await sub->take()), "one");
    s->sesTxChan.append(TxRxMode{RxMText{LineFeed::LfCR}});
    co_await untilCarriedOut(*s, device);
    device.write("a\nb\rc\r");
    EXPECT_EQ(textOf(co_await sub->take()), "a\nb");
    EXPECT_EQ(textOf(co_await sub->take()), "c");
    s->sesTxChan.append(TxRxMode{RxMBinary{4}});
    co_await untilCarriedOut(*s, device);
    device.write("0123456789");
    std::string all;
    while (all.size() < 10) {
      RxPtr m = co_await sub->take();
      const Bytes bytes = bytesOf(m);
      EXPECT_GE(bytes.size(), 1u);
      EXPECT_LE(bytes.size(), 4u);
      all.append(bytes.begin(), bytes.end());
    }
    EXPECT_EQ(all, "0123456789");
  });
}

TEST_F(BridgeTest, BinaryBufferSizesOutsideTheReadRangeAreBroughtIntoIt) {
  EXPECT_EQ(effectiveBuffsize(0), 1u);
  EXPECT_EQ(effectiveBuffsize(-5), 1u);
  EXPECT_EQ(effectiveBuffsize(INT64_MIN), 1u);
  EXPECT_EQ(effectiveBuffsize(1024), 1024u);
  EXPECT_EQ(effectiveBuffsize(INT64_MAX), static_cast<std::size_t>(maxBinaryChunk));
  SessionPtr s = start();
  auto sub = dupRxChan(*s);
  runTest(io, [&]() -> asio::awaitable<void> {
    s->sesTxChan.append(TxRxMode{RxMBinary{0}});
    co_await untilCarriedOut(*s, device);
    device.write("xyz");
    for (char c : std::string("xyz")) {
      RxPtr m = co_await sub->take();
      const Bytes bytes = bytesOf(m);
      EXPECT_EQ(bytes, Bytes{static_cast<std::uint8_t>(c)});
    }
  });
}

TEST_F(BridgeTest, SpeedChangeKeepsTheDescriptorAndEveryOtherSetting) {
  SessionPtr s = start();
  auto device0 = s->sesPort.device;
  auto sub = dupRxChan(*s);
  runTest(io, [&]() -> asio::awaitable<void> {
    s->sesTxChan.append(TxSpeed{BaudRate::Baud9600});
    s->sesTxChan.append(TxSpeed{BaudRate::Baud9600});
    co_await untilCarriedOut(*s, device);
    SerialSettings now = readBackSettings(device.slave);
    EXPECT_EQ(now.speed, BaudRate::Baud9600);
    EXPECT_EQ(now.dataBits, 8);
    EXPECT_EQ(now.stopBits, StopBits::One);
    EXPECT_EQ(now.parity, Parity::None);
    termios t{};
    EXPECT_EQ(::tcgetattr(device.slave, &t), 0);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF), tcflag_t{0});
    EXPECT_EQ(t.c_cflag & CRTSCTS, tcflag_t{0});
    EXPECT_EQ(s->sesPort.device, device0);
    EXPECT_EQ(s->sesPort.settings.speed, BaudRate::Baud9600);
    device.write("still here\n");
    EXPECT_EQ(textOf(co_await sub->take()), "still here");
  });
}

TEST_F(BridgeTest, TheDeviceGoingAwayShutsTheBridgeDownAndTellsTheMainThread) {
  SessionPtr s = start();
  auto sub = dupRxChan(*s);
  runTest(io, [&]() -> asio::awaitable<void> {
    device.write("last\n");
    EXPECT_EQ(textOf(co_await sub->take()), "last");
    device.closeMaster();
    EXPECT_TRUE((co_await sub->take())->close);
  });
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_THROW(std::rethrow_exception(raised[0]), SerialIoError);
  EXPECT_FALSE(canConnect(port));
  // Commands queued now are never carried out, and nothing spins.
  s->sesTxChan.append(TxText{"late"});
  io.restart();
  EXPECT_LE(io.run_for(100ms), 1u);
}

}  // namespace
}  // namespace tarvel
