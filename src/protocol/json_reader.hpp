// The JSON reader of client commands: exactly one value, white space (20 09 0A
// 0D) around it and nothing else; RFC 8259 otherwise, except that characters
// below U+0020 may also stand unescaped inside strings.
//
// Written here because no packaged library reads this dialect: Boost.JSON
// 1.81 refuses raw control characters, keeps the last of repeated names and
// turns large or fractional numbers into double (1e1000000000 becomes
// infinity); nlohmann-json, RapidJSON and simdjson refuse raw control
// characters too, and the first two also convert numbers to binary (RapidJSON's
// numbers-as-strings mode aside).
//
// Choices of this reader:
// - Numbers are exact decimals (JsonNumber), never floating point.
// - An object keeps every member in order; findMember returns the first one
//   with a name, so the first of repeated names counts. (Dropping repeats while
//   reading would cost time quadratic in the number of members.)
// - A \u escape of a surrogate must be a high one directly followed by a \u
//   escape of a low one; the pair is one character. A lone surrogate is
//   refused: a Unicode text cannot hold it, and strings here are valid UTF-8.
// - Nesting deeper than jsonMaxDepth arrays and objects is refused, so that a
//   message of many "[" cannot exhaust the stack.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/json_number.hpp"

namespace tarvel {

struct JsonValue;
struct JsonMember;
using JsonArray = std::vector<JsonValue>;
/// Members in the order written, repeated names included.
using JsonObject = std::vector<JsonMember>;

/// One JSON value; strings are valid UTF-8 after unescaping.
struct JsonValue {
  std::variant<std::nullptr_t, bool, JsonNumber, std::string, JsonArray, JsonObject> value;
};

struct JsonMember {
  std::string name;
  JsonValue value;
};

/// Deepest nesting of arrays and objects that readJson accepts.
inline constexpr std::size_t jsonMaxDepth = 512;

/// The one value that `text` holds, or nullopt when `text` is not exactly one
/// value with optional white space around it, holds a string that is not
/// valid UTF-8 or a lone surrogate escape, or nests deeper than jsonMaxDepth.
std::optional<JsonValue> readJson(std::string_view text);

/// The value of the first member named `name`, or nullptr when there is none.
const JsonValue* findMember(const JsonObject& object, std::string_view name);

/// The value as that kind, or nullptr when it is another kind.
const JsonObject* asObject(const JsonValue& v);
const JsonArray* asArray(const JsonValue& v);
const std::string* asString(const JsonValue& v);
const JsonNumber* asNumber(const JsonValue& v);

}  // namespace tarvel
