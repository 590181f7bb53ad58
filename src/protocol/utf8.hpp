// UTF-8 as RFC 3629 defines it (no overlong forms, no surrogates, nothing above
// U+10FFFF): the lossy decoding of serial lines, the check of JSON strings and
// the encoding of code points written as JSON escapes.
#pragma once

#include <string>
#include <string_view>

namespace tarvel {

/// U+25A1, written in place of each byte that starts or completes no valid sequence.
inline constexpr std::string_view replacementUtf8 = "\xE2\x96\xA1";

/// `bytes` as valid UTF-8: valid sequences are kept as they are; every byte at
/// which no valid sequence starts or completes becomes one U+25A1, and decoding
/// resumes at the next byte. Never fails.
std::string decodeUtf8Lossy(std::string_view bytes);

/// Whether `bytes` is valid UTF-8 throughout.
bool isValidUtf8(std::string_view bytes);

/// Appends the UTF-8 bytes of `cp`. Precondition: `cp` is a Unicode scalar
/// value (at most U+10FFFF and no surrogate).
void appendUtf8(std::string& out, char32_t cp);

}  // namespace tarvel
