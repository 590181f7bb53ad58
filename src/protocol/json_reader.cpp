// A recursive-descent reader over the bytes of one message. Every function
// returns false at the first byte that does not fit; nothing is kept then.
#include "protocol/json_reader.hpp"

#include "protocol/utf8.hpp"

namespace tarvel {
namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

class Reader {
 public:
  explicit Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool document(JsonValue& out) {
    skipWhiteSpace();
    // The top value starts at depth 0; each object or array adds one before its own limit check.
    if (!value(out, 0)) return false;
    skipWhiteSpace();
    // Anything after the value and its trailing white space fails the read; in "1 2" the cursor
    // stops at '2'.
    return p_ == end_;
  }

 private:
  void skipWhiteSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  /// Consumes `c` if it is next.
  bool take(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  // The first byte picks the kind; any other byte is tried as a number, which refuses it unless it
  // is '-' or a digit, so "True" and "+1" fail there.
  bool value(JsonValue& out, std::size_t depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return object(out.value.emplace<JsonObject>(), depth + 1);
      case '[':
        return array(out.value.emplace<JsonArray>(), depth + 1);
      case '"':
        return string(out.value.emplace<std::string>());
      case 't':
        // The value is set before the word is checked; on a failed check the whole read is
        // dropped, so the early assignment is never seen.
        out.value = true;
        return literal("true");
      case 'f':
        out.value = false;
        return literal("false");
      case 'n':
        out.value = nullptr;
        return literal("null");
      default:
        return number(out.value.emplace<JsonNumber>());
    }
  }

  bool literal(std::string_view word) {
    // The length check comes first so that a truncated word such as "nul" at the end never reads
    // past end_.
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::string_view(p_, word.size()) != word)
      return false;
    p_ += word.size();
    return true;
  }

  bool object(JsonObject& out, std::size_t depth) {
    // With jsonMaxDepth 512, 512 nested containers pass and the 513th is refused before its
    // bracket is consumed.
    if (depth > jsonMaxDepth) return false;
    ++p_;  // '{'
    skipWhiteSpace();
    if (take('}')) return true;
    do {
      skipWhiteSpace();
      // The member is added before its name is read; a failure leaves it half-built, but readJson
      // then discards everything.
      JsonMember& member = out.emplace_back();
      // Names must be strings, so {a:1} and {'a':1} fail here; after a ',' a name is required,
      // which refuses a trailing comma.
      if (p_ == end_ || *p_ != '"' || !string(member.name)) return false;
      skipWhiteSpace();
      if (!take(':')) return false;
      skipWhiteSpace();
      if (!value(member.value, depth)) return false;
      skipWhiteSpace();
    } while (take(','));
    // The loop ends at the first byte that is not a comma, and only the closing brace may stand
    // there.
    return take('}');
  }

  bool array(JsonArray& out, std::size_t depth) {
    if (depth > jsonMaxDepth) return false;
    ++p_;  // '['
    skipWhiteSpace();
    if (take(']')) return true;
    do {
      skipWhiteSpace();
      // After a ',' a value is required; in "[1,]" the ']' reaches number and fails.
      if (!value(out.emplace_back(), depth)) return false;
      skipWhiteSpace();
    } while (take(','));
    return take(']');
  }

  /// A string from its opening quotation mark. Runs between escapes are
  /// checked and copied whole; a multi-byte sequence never contains '"' or
  /// '\', so checking run by run is the same as checking the whole string.
  bool string(std::string& out) {
    ++p_;  // '"'
    for (;;) {
      const char* run = p_;
      while (p_ != end_ && *p_ != '"' && *p_ != '\\') ++p_;
      const std::string_view bytes(run, static_cast<std::size_t>(p_ - run));
      // Each run stops at a quotation mark, a backslash or the end, so a multi-byte sequence
      // broken by an escape is refused as two incomplete runs.
      if (!isValidUtf8(bytes)) return false;
      out.append(bytes);
      // Reaching the end without a closing quotation mark refuses the string.
      if (p_ == end_) return false;
      // The post-increment consumes the quotation mark or the backslash; a backslash goes on to
      // escape.
      if (*p_++ == '"') return true;
      if (!escape(out)) return false;
    }
  }

  /// One escape after its backslash.
  bool escape(std::string& out) {
    if (p_ == end_) return false;
    switch (*p_++) {
      case '"':
        out.push_back('"');
        return true;
      case '\\':
        out.push_back('\\');
        return true;
      case '/':
        out.push_back('/');
        return true;
      case 'b':
        out.push_back('\b');
        return true;
      case 'f':
        out.push_back('\f');
        return true;
      case 'n':
        out.push_back('\n');
        return true;
      case 'r':
        out.push_back('\r');
        return true;
      case 't':
        out.push_back('\t');
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    char32_t cp;
    if (!hex4(cp)) return false;
    // Low surrogates are only valid as the second half handled below.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // low surrogate without a high one
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      char32_t low;
      if (!take('\\') || !take('u') || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      // Each half contributes ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
      // 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    appendUtf8(out, cp);
    return true;
  }

  bool hex4(char32_t& cp) {
    if (end_ - p_ < 4) return false;
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *p_++;
      unsigned digit;
      if (c >= '0' && c <= '9')
        digit = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        digit = static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        digit = static_cast<unsigned>(c - 'A' + 10);
      else
        return false;
      // Digits accumulate most significant first: "00E9" gives 0xE9.
      cp = cp * 16 + digit;
    }
    return true;
  }

  /// Digits from here on, possibly none.
  std::string_view digits() {
    const char* start = p_;
    while (p_ != end_ && isDigit(*p_)) ++p_;
    return {start, static_cast<std::size_t>(p_ - start)};
  }

  /// -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
  bool number(JsonNumber& out) {
    const bool negative = take('-');
    if (p_ == end_ || !isDigit(*p_)) return false;
    // A leading zero is taken alone, so in "01" the '1' is left over and document fails at its end
    // check.
    const std::string_view intDigits = *p_ == '0' ? std::string_view(p_++, 1) : digits();
    std::string_view fracDigits;
    if (take('.')) {
      fracDigits = digits();
      // A point needs at least one digit after it, so "1." and "1.e3" are refused.
      if (fracDigits.empty()) return false;
    }
    bool expNegative = false;
    std::string_view expDigits;
    if (take('e') || take('E')) {
      // The sign is optional: '+' leaves expNegative false, otherwise a '-' is tried.
      if (!take('+')) expNegative = take('-');
      expDigits = digits();
      if (expDigits.empty()) return false;
    }
    // The digit pieces are views into the message text; makeJsonNumber copies what it keeps.
    out = makeJsonNumber(negative, intDigits, fracDigits, expNegative, expDigits);
    return true;
  }

  const char* p_;
  const char* const end_;
};

}  // namespace

std::optional<JsonValue> readJson(std::string_view text) {
  JsonValue v;
  if (!Reader(text).document(v)) return std::nullopt;
  return v;
}

const JsonValue* findMember(const JsonObject& object, std::string_view name) {
  // A linear scan in written order, so the first of repeated names wins.
  for (const JsonMember& m : object)
    if (m.name == name) return &m.value;
  return nullptr;
}

const JsonObject* asObject(const JsonValue& v) {
  // get_if returns nullptr when the variant holds another kind.
  return std::get_if<JsonObject>(&v.value);
}
const JsonArray* asArray(const JsonValue& v) {
  return std::get_if<JsonArray>(&v.value);
}
const std::string* asString(const JsonValue& v) {
  return std::get_if<std::string>(&v.value);
}
const JsonNumber* asNumber(const JsonValue& v) {
  return std::get_if<JsonNumber>(&v.value);
}

}  // namespace tarvel
