// Messages for the clients as compact JSON: {"value":...,"type":"text"} for a
// line and {"value":[...],"type":"binary"} for a chunk of bytes, "value" first.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "messages.hpp"

namespace tarvel {

/// Whether `text` is ASCII with no byte that JSON escapes, so that its JSON
/// text is the text with plainTextOverhead bytes around it. Most serial lines
/// are; checking that takes one quick pass and spares the decoding and
/// escaping passes.
bool isPlainText(std::string_view text);
inline constexpr std::size_t plainTextOverhead = 26;

/// writeTextJSON for a text of which isPlainText holds.
char* writePlainTextJSON(char* out, std::string_view text);

/// Length of the JSON text of a line whose text is `text` (valid UTF-8).
std::size_t textJSONSize(std::string_view text);

/// Writes the JSON text of a line whose text is `text` (valid UTF-8) at `out`,
/// which has room for textJSONSize(text) bytes, and returns its end: a line
/// can be rendered into memory sized in advance, with no copy.
char* writeTextJSON(char* out, std::string_view text);

/// Appends the JSON text of a chunk whose bytes are `bytes` to `out`.
void appendBinaryJSON(std::string& out, const Bytes& bytes);

/// Appends the JSON text of `rx` to `out`. Precondition: `rx` is RxText (whose
/// text is valid UTF-8) or RxBinary; RxClose has no JSON form and appends nothing.
void appendJSON(std::string& out, const Rx& rx);

/// The JSON text of `rx`, with the precondition of appendJSON.
std::string toJSON(const Rx& rx);

}  // namespace tarvel
