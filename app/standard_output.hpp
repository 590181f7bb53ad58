// Standard output of the console: raw bytes and CR LF lines through stdio's
// buffer. A failed write or flush (a closed pipe, a full disk) is an error
// like any other of the main thread, never lost.
#pragma once

#include <stdexcept>
#include <string_view>

namespace tarvel {

/// Standard output cannot be written; the text names it and carries the
/// system's message, e.g. "writing standard output: Broken pipe".
struct StandardOutputError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// Writes bytes to standard output as they are. Throws StandardOutputError.
void writeRaw(std::string_view bytes);

/// Writes one line of standard output, ended by CR LF. Throws StandardOutputError.
void writeLine(std::string_view line);

/// Pushes out what standard output holds. Throws StandardOutputError.
void flushOutput();

}  // namespace tarvel
