// The command-line parser over its edge cases, and the usage text byte for byte.
#include "command_line.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace tarvel {
namespace {

// Tests parseCommandLine against a table of command lines, giving for each the words, the Options
// expected once foldSetters applies the setters to defaultOptions, the operands and the
// unrecognised option words. It also checks whether any error was reported, though not the error's
// text. A second test applies each setter on its own to show the setters keep command-line order.
// A third compares usageText with the whole expected text, CR LF endings included.
struct ParseCase {
  std::vector<std::string> words;
  Options options;  ///< defaultOptions with the setters applied
  std::vector<std::string> operands;
  std::vector<std::string> unrecognised;
  bool error;
};

// Fields passed as nullopt keep their default, so with(none, "9090") differs from defaultOptions
// only in optWsPort. root defaults to nullopt, so most cases name just host and port.
Options with(std::optional<std::string> host, std::optional<std::string> port,
             std::optional<std::string> root = std::nullopt) {
  Options o = defaultOptions;
  if (host) o.optWsHost = *host;
  if (port) o.optWsPort = *port;
  if (root) o.optRoot = *root;
  return o;
}

// Short names for the table below: defaults for a record with no change, none for a field left as
// it is.
const Options defaults = defaultOptions;
const std::nullopt_t none = std::nullopt;

TEST(CommandLine, Defaults) {
  // Pins the same defaults that the expected usage text spells out, so changing one means updating
  // both tests.
  EXPECT_EQ(defaultOptions, (Options{"127.0.0.1", "30110", "tarvel-www"}));
}

TEST(CommandLine, ParsesTheEdgeCases) {
  // A traced case: in "-xyp80", x is unknown, so "-x" is recorded and "-yp80" is read next. Then
  // "-y" is recorded and "-p80" is read, and p takes the attached "80". In "--=x" the empty name
  // matches nothing exactly but is a prefix of all three long names, so it is ambiguous.
  const std::vector<ParseCase> cases = {
      {{}, defaults, {}, {}, false},
      {{"COM3"}, defaults, {"COM3"}, {}, false},
      // The last occurrence decides.
      {{"COM3", "-p", "8080", "-p", "9090"}, with(none, "9090"), {"COM3"}, {}, false},
      // Attached and separate arguments, long names with "=" and prefixes.
      {{"-p8080", "COM3"}, with(none, "8080"), {"COM3"}, {}, false},
      {{"--port=8080", "COM3"}, with(none, "8080"), {"COM3"}, {}, false},
      {{"--port", "8080", "COM3"}, with(none, "8080"), {"COM3"}, {}, false},
      {{"--po=8080", "COM3"}, with(none, "8080"), {"COM3"}, {}, false},
      {{"COM3", "--h", "a"}, with("a", none), {"COM3"}, {}, false},
      {{"COM3", "--ho", "b"}, with("b", none), {"COM3"}, {}, false},
      {{"COM3", "--hos=c"}, with("c", none), {"COM3"}, {}, false},
      {{"COM3", "--r", "d", "-rx"}, with(none, none, "x"), {"COM3"}, {}, false},
      // Options and operands in any order; the argument is the next word, whatever it is.
      {{"-h", "-p", "COM3"}, with("-p", none), {"COM3"}, {}, false},
      {{"--host", "--", "COM3"}, with("--", none), {"COM3"}, {}, false},
      {{"-h", "COM3"}, with("COM3", none), {}, {}, false},
      {{"COM3", "COM4", "-r", "w"}, with(none, none, "w"), {"COM3", "COM4"}, {}, false},
      // Missing argument and the ambiguous empty long name.
      {{"COM3", "-h"}, defaults, {"COM3"}, {}, true},
      {{"COM3", "--port"}, defaults, {"COM3"}, {}, true},
      {{"--=x", "COM3"}, defaults, {"COM3"}, {}, true},
      {{"--", "COM3"}, defaults, {"COM3"}, {}, false},
      // "--" ends the options; "-", "" are operands.
      {{"--", "-p", "x"}, defaults, {"-p", "x"}, {}, false},
      {{"-", "", "-p1"}, with(none, "1"), {"-", ""}, {}, false},
      // Empty argument passed on unchanged.
      {{"--host=", "COM3"}, with("", none), {"COM3"}, {}, false},
      {{"COM3", "-h", ""}, with("", none), {"COM3"}, {}, false},
      // Unrecognised options take no argument; case matters.
      {{"-x", "COM3"}, defaults, {"COM3"}, {"-x"}, false},
      {{"--verbose", "COM3"}, defaults, {"COM3"}, {"--verbose"}, false},
      {{"--help"}, defaults, {}, {"--help"}, false},
      {{"-H", "x", "--HOST", "y"}, defaults, {"x", "y"}, {"-H", "--HOST"}, false},
      {{"--hosts=1", "COM3"}, defaults, {"COM3"}, {"--hosts=1"}, false},
      // After an unknown letter the rest of the word is read as "-...".
      {{"-xh", "10.0.0.1", "COM3"}, with("10.0.0.1", none), {"COM3"}, {"-x"}, false},
      {{"-xyp80", "COM3"}, with(none, "80"), {"COM3"}, {"-x", "-y"}, false},
      {{"-x-", "-p", "COM3"}, defaults, {"-p", "COM3"}, {"-x"}, false},
      {{"-x-port=1", "COM3"}, with(none, "1"), {"COM3"}, {"-x"}, false},
  };
  for (const ParseCase& c : cases) {
    std::string shown;
    // Brackets around each word keep empty words and blanks visible in the failure trace.
    for (const auto& w : c.words) shown += "[" + w + "] ";
    SCOPED_TRACE(shown);
    const ParseResult r = parseCommandLine(c.words, cmdOptions);
    // The folded record is compared because std::function values cannot be compared with each
    // other.
    EXPECT_EQ(foldSetters(r.setters, defaultOptions), c.options);
    EXPECT_EQ(r.operands, c.operands);
    EXPECT_EQ(r.unrecognised, c.unrecognised);
    EXPECT_EQ(!r.errors.empty(), c.error);
  }
}

TEST(CommandLine, SettersKeepCommandLineOrder) {
  // All three setters set the same field, so folding them would show only the last. Instead each
  // is applied alone to defaultOptions to see which argument it carries.
  const ParseResult r = parseCommandLine({"-p1", "--port=2", "COM3", "-p", "3"}, cmdOptions);
  ASSERT_EQ(r.setters.size(), 3u);
  EXPECT_EQ(r.setters[0](defaultOptions).optWsPort, "1");
  EXPECT_EQ(r.setters[1](defaultOptions).optWsPort, "2");
  EXPECT_EQ(r.setters[2](defaultOptions).optWsPort, "3");
}

TEST(CommandLine, UsageTextIsExact) {
  // The option columns are padded to their widest entry and the example commands to column 34. For
  // example, " {serialPort} -h {host} -p {port}" is 33 characters, so it gets a single blank
  // before the arrow.
  const std::string expected =
      "Usage: tarvel serialPort [OPTION...]\r\n"
      "  -h host  --host=host  (default 127.0.0.1) WebSocket listening IP address\r\n"
      "  -p port  --port=port  (default 30110) WebSocket listening port number\r\n"
      "  -r root  --root=root  (default tarvel-www) HTTP public directory path\r\n"
      "\r\n"
      "For example:\r\n"
      "$ tarvel {serialPort}                     -> listening on 127.0.0.1:30110\r\n"
      "$ tarvel COM3                             -> listening on 127.0.0.1:30110\r\n"
      "$ tarvel {serialPort} -h {host}           -> listening on {host}:30110\r\n"
      "$ tarvel COM3 -h 192.168.0.1              -> listening on 192.168.0.1:30110\r\n"
      "$ tarvel COM3 -h 0.0.0.0                  -> listening on *:30110\r\n"
      "$ tarvel {serialPort} -h {host} -p {port} -> listening on {host}:{port}\r\n"
      "$ tarvel COM3 -h 192.168.0.1 -p 8080      -> listening on 192.168.0.1:8080\r\n"
      "$ tarvel COM3 -h 0.0.0.0 -p 8080          -> listening on *:8080\r\n"
      "\r\n";
  EXPECT_EQ(usageText(), expected);
}

}  // namespace
}  // namespace tarvel
