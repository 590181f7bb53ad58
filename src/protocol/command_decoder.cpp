// The checks run in a fixed order and stop at the first failure, so a command
// is built only from members that have all passed: nothing in a returned Tx
// can fail later in the transmit worker.
#include "protocol/command_decoder.hpp"

#include <cstdint>
#include <limits>

#include "protocol/json_number.hpp"

namespace tarvel {
namespace {

/// The member's value if it is present and a string.
const std::string* stringMember(const JsonObject& object, std::string_view name) {
  // Null both when the member is absent and when it is not a string, so callers treat both cases
  // alike.
  const JsonValue* v = findMember(object, name);
  return v ? asString(*v) : nullptr;
}

// One element that is not an exact integer from 0 to 255 rejects the whole command. For example,
// [1,256] fails at its second element, and no partial TxBinary is returned.
std::optional<Tx> parseBinary(const JsonObject& object) {
  const JsonValue* v = findMember(object, "value");
  const JsonArray* elements = v ? asArray(*v) : nullptr;
  if (!elements) return std::nullopt;
  TxBinary tx;
  tx.bytes.reserve(elements->size());
  for (const JsonValue& element : *elements) {
    const JsonNumber* n = asNumber(element);
    const std::optional<std::int64_t> byte = n ? toBoundedInteger(*n, 0, 255) : std::nullopt;
    if (!byte) return std::nullopt;
    tx.bytes.push_back(static_cast<std::uint8_t>(*byte));
  }
  return tx;
}

std::optional<Tx> parseRxMode(const JsonObject& object) {
  const std::string* mode = stringMember(object, "mode");
  if (!mode) return std::nullopt;
  // Text mode needs "linefeed" and never looks at "buffsize". Binary mode is the reverse. Any
  // other mode is refused.
  if (*mode == "text") {
    const JsonValue* lf = findMember(object, "linefeed");
    if (!lf) return std::nullopt;
    const std::optional<LineFeed> lineFeed = parseLineFeed(*lf);
    if (!lineFeed) return std::nullopt;
    return TxRxMode{RxMText{*lineFeed}};
  }
  if (*mode == "binary") {
    const JsonValue* v = findMember(object, "buffsize");
    const JsonNumber* n = v ? asNumber(*v) : nullptr;
    // Any 64-bit size is a command; the receive worker brings it into range.
    const std::optional<std::int64_t> size =
        n ? toBoundedInteger(*n, std::numeric_limits<std::int64_t>::min(),
                             std::numeric_limits<std::int64_t>::max())
          : std::nullopt;
    if (!size) return std::nullopt;
    return TxRxMode{RxMBinary{*size}};
  }
  return std::nullopt;
}

// Negative values are refused before the cast to unsigned, so -9600 cannot wrap to a large value.
// The rate must then equal one of the listed speeds exactly, so 9601 fails.
std::optional<Tx> parseSpeed(const JsonObject& object) {
  const JsonValue* v = findMember(object, "value");
  const JsonNumber* n = v ? asNumber(*v) : nullptr;
  const std::optional<std::int64_t> bps = n ? toExactInteger(*n) : std::nullopt;
  if (!bps || *bps < 0) return std::nullopt;
  const std::optional<BaudRate> rate = baudRateFromBps(static_cast<std::uint64_t>(*bps));
  if (!rate) return std::nullopt;
  return TxSpeed{*rate};
}

}  // namespace

// "esc" needs no member besides "type". Every other command reads only its own members.
std::optional<Tx> parseTx(const JsonValue& v) {
  const JsonObject* object = asObject(v);
  if (!object) return std::nullopt;
  const std::string* type = stringMember(*object, "type");
  if (!type) return std::nullopt;
  if (*type == "text") {
    const std::string* text = stringMember(*object, "value");
    if (!text) return std::nullopt;
    return TxText{*text};
  }
  if (*type == "binary") return parseBinary(*object);
  if (*type == "esc") return TxEsc{};
  if (*type == "rxmode") return parseRxMode(*object);
  if (*type == "speed") return parseSpeed(*object);
  return std::nullopt;
}

std::optional<LineFeed> parseLineFeed(const JsonValue& v) {
  const std::string* s = asString(v);
  if (!s) return std::nullopt;
  if (*s == "lf") return LineFeed::LfLF;
  if (*s == "cr") return LineFeed::LfCR;
  if (*s == "crlf") return LineFeed::LfCRLF;
  return std::nullopt;
}

// A payload that is not JSON and JSON that is not a command both give nullopt.
std::optional<Tx> decodeCommand(std::string_view payload) {
  const std::optional<JsonValue> v = readJson(payload);
  if (!v) return std::nullopt;
  return parseTx(*v);
}

}  // namespace tarvel
