// See standard_output.hpp.
#include "standard_output.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace tarvel {

namespace {

[[noreturn]] void fail(int err) {
  throw StandardOutputError(std::string("writing standard output: ") + std::strerror(err));
}

}  // namespace

void writeRaw(std::string_view bytes) {
  // stdio writes through when its buffer fills (or, on a terminal, at a line
  // end), so a failure may show here as well as in flushOutput.
  if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size()) fail(errno);
}

void writeLine(std::string_view line) {
  writeRaw(line);
  writeRaw("\r\n");
}

void flushOutput() {
  if (std::fflush(stdout) != 0) fail(errno);
}

}  // namespace tarvel
