// The command line: the Options record and its defaults, the option table,
// the parser that splits the words into options and operands, and the usage
// text built from the same table.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvel {

/// The front end's settings; texts handed to the bridge unchanged.
struct Options {
  std::string optWsHost;  ///< host text the HTTP and WebSocket server listens on
  std::string optWsPort;  ///< port text of that server
  std::string optRoot;    ///< public directory the HTTP server serves
  friend bool operator==(const Options&, const Options&) = default;
};

/// The settings when no option is given.
extern const Options defaultOptions;

/// Replaces one field of a copy of the record by the argument text, unchanged.
using OptionSetter = std::function<Options(std::string_view argument, Options options)>;
/// A setter already bound to its argument.
using BoundSetter = std::function<Options(Options options)>;

/// A required argument: what to do with it and its name in the usage text.
struct ArgDescr {
  OptionSetter setter;
  std::string name;
};

/// One option: its short letters, long names, argument and help text.
struct OptDescr {
  std::vector<char> shortLetters;
  std::vector<std::string> longNames;
  ArgDescr argument;
  std::string help;
};

/// -h/--host, -p/--port, -r/--root, in this order.
extern const std::vector<OptDescr> cmdOptions;

/// The words of a command line sorted out; each list in command-line order.
struct ParseResult {
  std::vector<BoundSetter> setters;       ///< accepted options, bound to their arguments
  std::vector<std::string> operands;      ///< everything that is not an option
  std::vector<std::string> unrecognised;  ///< option words that match no descriptor
  std::vector<std::string> errors;        ///< missing arguments, ambiguous long names
};

/// Splits `words` (without the program name) into options and operands;
/// options and operands may be mixed, "--" ends the options. Never fails:
/// problems become entries of `errors`.
ParseResult parseCommandLine(const std::vector<std::string>& words,
                             const std::vector<OptDescr>& descriptors);

/// Applies the setters to `start` in order, so that the last occurrence of an
/// option decides its field.
Options foldSetters(const std::vector<BoundSetter>& setters, Options start);

/// The usage text, fifteen lines each ended by CR LF.
std::string usageText();

/// Writes the usage text to standard output and flushes it. Throws
/// StandardOutputError.
void printUsage();

}  // namespace tarvel
