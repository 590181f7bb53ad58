// The option parser and the usage text. The parser is our own rather than
// getopt_long or Boost.Program_options: its rules are the program's own
// (an unrecognised short letter drops only itself and the rest of the word is
// read again as "-..."; unknown options never take an argument; a long name
// is looked up exactly first and only then by prefix; "--=x" is ambiguous),
// and neither library reports unknown options and errors separately while
// keeping going.
#include "command_line.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "standard_output.hpp"

namespace tarvel {

namespace {

constexpr std::string_view defaultHost = "127.0.0.1";
constexpr std::string_view defaultPort = "30110";
constexpr std::string_view defaultRoot = "tarvel-www";

// The name in the usage text is fixed, not the name the program was started as.
constexpr std::string_view usageProgramName = "tarvel";
constexpr std::string_view crlf = "\r\n";

std::string defaultHelp(std::string_view value, std::string_view what) {
  return "(default " + std::string(value) + ") " + std::string(what);
}

// The descriptors that `letter` or `name` selects, as indices into `descriptors`.
std::vector<std::size_t> byLetter(const std::vector<OptDescr>& descriptors, char letter) {
  std::vector<std::size_t> found;
  for (std::size_t i = 0; i < descriptors.size(); ++i)
    for (char c : descriptors[i].shortLetters)
      if (c == letter) {
        found.push_back(i);
        break;
      }
  return found;
}

std::vector<std::size_t> byLongName(const std::vector<OptDescr>& descriptors, std::string_view name,
                                    bool prefix) {
  std::vector<std::size_t> found;
  for (std::size_t i = 0; i < descriptors.size(); ++i)
    for (const std::string& candidate : descriptors[i].longNames)
      if (prefix ? candidate.starts_with(name) : candidate == name) {
        found.push_back(i);
        break;
      }
  return found;
}

BoundSetter bind(const OptDescr& descriptor, std::string argument) {
  return [setter = descriptor.argument.setter, argument = std::move(argument)](Options options) {
    return setter(argument, std::move(options));
  };
}

// Walks the words once, left to right. A word may push a replacement word
// (the rest of "-xh..." after an unknown letter) to be examined next.
class Parser {
 public:
  Parser(const std::vector<std::string>& words, const std::vector<OptDescr>& descriptors)
      : words_(words), descriptors_(descriptors) {}

  ParseResult run() {
    while (auto word = next()) {
      if (*word == "--") {
        while (auto rest = next()) result_.operands.push_back(*rest);
      } else if (word->starts_with("--")) {
        longOption(*word);
      } else if (word->size() >= 2 && word->front() == '-') {
        shortOption(*word);
      } else {
        result_.operands.push_back(*word);
      }
    }
    return std::move(result_);
  }

 private:
  std::optional<std::string> next() {
    if (pending_) return std::exchange(pending_, std::nullopt);
    if (index_ < words_.size()) return words_[index_++];
    return std::nullopt;
  }

  // The argument of an option that has none attached: the next word, whatever it is.
  void takeNextWord(const OptDescr& descriptor, std::string_view optionText) {
    if (auto argument = next())
      result_.setters.push_back(bind(descriptor, std::move(*argument)));
    else
      result_.errors.push_back("option '" + std::string(optionText) + "' requires an argument");
  }

  void longOption(const std::string& word) {
    const std::string_view body = std::string_view(word).substr(2);
    const std::size_t eq = body.find('=');
    const std::string_view name = body.substr(0, eq);
    auto found = byLongName(descriptors_, name, false);
    if (found.empty()) found = byLongName(descriptors_, name, true);
    if (found.size() > 1) {
      result_.errors.push_back("option '--" + std::string(name) + "' is ambiguous");
    } else if (found.empty()) {
      result_.unrecognised.push_back(word);
    } else if (eq != std::string_view::npos) {
      result_.setters.push_back(bind(descriptors_[found[0]], std::string(body.substr(eq + 1))));
    } else {
      takeNextWord(descriptors_[found[0]], "--" + std::string(name));
    }
  }

  void shortOption(const std::string& word) {
    const char letter = word[1];
    const std::string rest = word.substr(2);
    const auto found = byLetter(descriptors_, letter);
    const std::string optionText = {'-', letter};
    if (found.size() > 1) {
      result_.errors.push_back("option '" + optionText + "' is ambiguous");
    } else if (found.empty()) {
      result_.unrecognised.push_back(optionText);
      if (!rest.empty()) pending_ = "-" + rest;
    } else if (!rest.empty()) {
      result_.setters.push_back(bind(descriptors_[found[0]], rest));
    } else {
      takeNextWord(descriptors_[found[0]], optionText);
    }
  }

  const std::vector<std::string>& words_;
  const std::vector<OptDescr>& descriptors_;
  std::size_t index_ = 0;
  std::optional<std::string> pending_;
  ParseResult result_;
};

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += ", ";
    out += part;
  }
  return out;
}

std::string padded(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

// The header and one row per descriptor, every line ended by CR LF. The
// short and long columns are as wide as their widest entry.
std::string optionTable(std::string_view header, const std::vector<OptDescr>& descriptors) {
  std::vector<std::string> shorts, longs;
  std::size_t shortWidth = 0, longWidth = 0;
  for (const OptDescr& d : descriptors) {
    std::vector<std::string> s, l;
    for (char c : d.shortLetters) s.push_back(std::string{'-', c, ' '} + d.argument.name);
    for (const std::string& n : d.longNames) l.push_back("--" + n + "=" + d.argument.name);
    shorts.push_back(joined(s));
    longs.push_back(joined(l));
    shortWidth = std::max(shortWidth, shorts.back().size());
    longWidth = std::max(longWidth, longs.back().size());
  }
  std::string out = std::string(header) + std::string(crlf);
  for (std::size_t i = 0; i < descriptors.size(); ++i)
    out += "  " + padded(shorts[i], shortWidth) + "  " + padded(longs[i], longWidth) + "  " +
           descriptors[i].help + std::string(crlf);
  return out;
}

// One example line: the command, blanks up to column 34 after the program
// name, then the listening address it gives.
std::string exampleLine(std::string_view command, std::string_view result) {
  constexpr std::size_t arrowColumn = 34;
  return "$ " + std::string(usageProgramName) + padded(std::string(command), arrowColumn) + "-> " +
         std::string(result) + std::string(crlf);
}

}  // namespace

const Options defaultOptions{std::string(defaultHost), std::string(defaultPort),
                             std::string(defaultRoot)};

const std::vector<OptDescr> cmdOptions = {
    {{'h'},
     {"host"},
     {[](std::string_view a, Options o) {
        o.optWsHost = a;
        return o;
      },
      "host"},
     defaultHelp(defaultHost, "WebSocket listening IP address")},
    {{'p'},
     {"port"},
     {[](std::string_view a, Options o) {
        o.optWsPort = a;
        return o;
      },
      "port"},
     defaultHelp(defaultPort, "WebSocket listening port number")},
    {{'r'},
     {"root"},
     {[](std::string_view a, Options o) {
        o.optRoot = a;
        return o;
      },
      "root"},
     defaultHelp(defaultRoot, "HTTP public directory path")},
};

ParseResult parseCommandLine(const std::vector<std::string>& words,
                             const std::vector<OptDescr>& descriptors) {
  return Parser(words, descriptors).run();
}

Options foldSetters(const std::vector<BoundSetter>& setters, Options start) {
  for (const BoundSetter& set : setters) start = set(std::move(start));
  return start;
}

std::string usageText() {
  const std::string hostPort = std::string(defaultHost) + ":" + std::string(defaultPort);
  const std::string port(defaultPort);
  std::string out = optionTable(
      "Usage: " + std::string(usageProgramName) + " serialPort [OPTION...]", cmdOptions);
  out += crlf;
  out += "For example:";
  out += crlf;
  out += exampleLine(" {serialPort}", "listening on " + hostPort);
  out += exampleLine(" COM3", "listening on " + hostPort);
  out += exampleLine(" {serialPort} -h {host}", "listening on {host}:" + port);
  out += exampleLine(" COM3 -h 192.168.0.1", "listening on 192.168.0.1:" + port);
  out += exampleLine(" COM3 -h 0.0.0.0", "listening on *:" + port);
  out += exampleLine(" {serialPort} -h {host} -p {port}", "listening on {host}:{port}");
  out += exampleLine(" COM3 -h 192.168.0.1 -p 8080", "listening on 192.168.0.1:8080");
  out += exampleLine(" COM3 -h 0.0.0.0 -p 8080", "listening on *:8080");
  out += crlf;
  return out;
}

void printUsage() {
  writeRaw(usageText());
  flushOutput();
}

}  // namespace tarvel
