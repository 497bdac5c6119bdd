/*
 * Reads JSON text into a tree of values that remember where they stood in the source, and turns
 * such values back into plain Json or into error text. One forward pass by recursive descent does
 * the reading: a cursor moves byte by byte while line and column are tracked beside it, and the
 * first breach of the grammar throws an Error with its position. Callers then look members up,
 * convert numbers, or report a value of the wrong kind through helpers that reuse the stored end
 * position. Duplicate object keys survive parsing, so how they are resolved depends on the
 * function that reads them.
 */
#include "common/json.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "common/utf8.hpp"

namespace vellumly::json {

namespace {

// Without a position the message goes out unchanged, so errors not tied to a source text carry no
// false location.
std::string with_pos(const std::string& message, const std::optional<Pos>& pos) {
  if (!pos) return message;
  return message + " at line " + std::to_string(pos->line) + " column " + std::to_string(pos->column);
}

// Holds the cursor and the remaining depth for a single text. A failed parse leaves both where
// they were, so an instance serves one parse_document call.
class Parser {
 public:
  Parser(std::string_view text, int max_depth) : s_(text), depth_left_(max_depth) {}

  // Exactly one value may fill the text: blanks around it are skipped, anything else after it is
  // an error, so "1 2" fails at the 2.
  Value parse_document() {
    skip_ws();
    Value v = parse_value();
    skip_ws();
    if (i_ < s_.size()) fail_here("trailing characters");
    return v;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
  std::uint32_t line_ = 1;
  // Index of the first byte of the current line. Columns are counted from it in bytes, starting at
  // 1, so a two-byte character takes two columns.
  std::size_t line_start_ = 0;
  // Container levels still open to use; enter takes one and the end of each array or object gives
  // it back.
  int depth_left_;

  // Position of the byte at index k (which must be on the current line or earlier consumed).
  Pos pos_at(std::size_t k) const { return Pos{line_, static_cast<std::uint32_t>(k - line_start_ + 1)}; }
  // Position after the last byte read so far.
  Pos pos_last() const { return Pos{line_, static_cast<std::uint32_t>(i_ - line_start_)}; }

  [[noreturn]] void fail_here(const char* message) const {
    throw Error(message, i_ < s_.size() ? pos_at(i_) : pos_last());
  }
  [[noreturn]] void fail_eof(const char* message) const { throw Error(message, pos_last()); }

  bool at_end() const { return i_ >= s_.size(); }
  unsigned char peek() const { return static_cast<unsigned char>(s_[i_]); }

  // Reads the current byte unchecked, so the caller must have ruled out the end of the text.
  // Newlines have to pass through here, or later positions would be wrong.
  void advance() {
    if (s_[i_] == '\n') {
      ++line_;
      line_start_ = i_ + 1;
    }
    ++i_;
  }

  void skip_ws() {
    while (!at_end()) {
      char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') advance();
      else break;
    }
  }

  // Picks the rule from the first byte alone. Blanks must already be skipped, since a blank here
  // counts as an unexpected byte.
  Value parse_value() {
    if (at_end()) fail_eof("EOF while parsing a value");
    Pos start = pos_at(i_);
    switch (peek()) {
      case 'n':
        parse_ident("null");
        return Value(nullptr, start, pos_last());
      case 't':
        parse_ident("true");
        return Value(true, start, pos_last());
      case 'f':
        parse_ident("false");
        return Value(false, start, pos_last());
      case '"': {
        // Parsed in a statement of its own because the order in which arguments are evaluated is
        // not fixed: pos_last() must run after the closing quote is read.
        std::string str = parse_string();
        return Value(std::move(str), start, pos_last());
      }
      case '[':
        return parse_array(start);
      case '{':
        return parse_object(start);
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return parse_number(start);
        fail_here("expected value");
    }
  }

  // Does not look at what follows the word. "nullx" passes here and fails in the caller, at the
  // top level as trailing characters.
  void parse_ident(std::string_view word) {
    advance();  // first letter already matched
    for (std::size_t k = 1; k < word.size(); ++k) {
      if (at_end()) fail_eof("EOF while parsing a value");
      if (s_[i_] != word[k]) fail_here("expected ident");
      advance();
    }
  }

  void enter() {
    // The decrement comes before the test, so max_depth itself is already refused: with 3, two
    // nested containers pass and the third fails. This bounds the recursion through parse_value,
    // and with it the stack.
    if (--depth_left_ <= 0) fail_here("recursion limit exceeded");
  }

  Value parse_array(Pos start) {
    enter();
    advance();  // '['
    Array items;
    skip_ws();
    if (at_end()) fail_eof("EOF while parsing a list");
    if (peek() == ']') {
      advance();
    } else {
      for (;;) {
        items.push_back(parse_value());
        skip_ws();
        if (at_end()) fail_eof("EOF while parsing a list");
        if (peek() == ',') {
          advance();
          skip_ws();
          if (at_end()) fail_eof("EOF while parsing a value");
          // Checked here because parse_value would refuse the bracket too, but with the less
          // helpful "expected value".
          if (peek() == ']') fail_here("trailing comma");
          continue;
        }
        if (peek() == ']') {
          advance();
          break;
        }
        fail_here("expected `,` or `]`");
      }
    }
    // Giving the level back makes the limit count nesting, not containers: [[],[],[]] uses two
    // levels however many siblings it has.
    ++depth_left_;
    return Value(std::move(items), start, pos_last());
  }

  Value parse_object(Pos start) {
    enter();
    advance();  // '{'
    Object members;
    skip_ws();
    if (at_end()) fail_eof("EOF while parsing an object");
    if (peek() == '}') {
      advance();
    } else {
      for (;;) {
        if (at_end()) fail_eof("EOF while parsing an object");
        if (peek() != '"') fail_here("key must be a string");
        std::string key = parse_string();
        // Taken before the blanks and the colon are consumed, so it marks the closing quote of the
        // key.
        Pos key_end = pos_last();
        skip_ws();
        if (at_end()) fail_eof("EOF while parsing an object");
        if (peek() != ':') fail_here("expected `:`");
        advance();
        skip_ws();
        Value v = parse_value();
        // Appended without a search for an equal key: members keep source order and duplicates
        // stay, which count relies on.
        members.push_back(Member{std::move(key), std::move(v), key_end});
        skip_ws();
        if (at_end()) fail_eof("EOF while parsing an object");
        if (peek() == ',') {
          advance();
          skip_ws();
          if (at_end()) fail_eof("EOF while parsing a value");
          if (peek() == '}') fail_here("trailing comma");
          continue;
        }
        if (peek() == '}') {
          advance();
          break;
        }
        fail_here("expected `,` or `}`");
      }
    }
    ++depth_left_;
    return Value(std::move(members), start, pos_last());
  }

  // Encodes one code point in the shortest UTF-8 form. 0x20AC takes the three-byte branch and
  // becomes E2 82 AC. The caller must have sorted out surrogates, which are not checked here.
  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Reads exactly four hex digits of either case and leaves the cursor behind the last one, so the
  // result is at most 0xFFFF.
  std::uint32_t parse_hex4() {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) fail_eof("EOF while parsing a string");
      unsigned char c = peek();
      std::uint32_t d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else fail_here("invalid escape");
      v = v * 16 + d;
      advance();
    }
    return v;
  }

  // Copies one raw UTF-8 sequence, refusing malformed ones.
  void copy_utf8(std::string& out) {
    unsigned char c = peek();
    int len;
    std::uint32_t min;
    if (c < 0x80) {
      out += static_cast<char>(c);
      advance();
      return;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      // The smallest code point that needs this length. The bytes C0 AF decode to 0x2F, which is
      // below 0x80, and are refused as an overlong form.
      min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      min = 0x10000;
    } else {
      fail_here("invalid unicode code point");
    }
    if (i_ + len > s_.size()) fail_here("invalid unicode code point");
    // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four.
    std::uint32_t cp = c & (0x7F >> len);
    for (int k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s_[i_ + k]);
      if ((cc & 0xC0) != 0x80) fail_here("invalid unicode code point");
      cp = (cp << 6) | (cc & 0x3F);
    }
    // The cursor has not moved yet, so the error points at the lead byte of the sequence.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) fail_here("invalid unicode code point");
    out.append(s_.substr(i_, len));
    i_ += len;  // no newline inside a multi-byte sequence
  }

  std::string parse_string() {
    advance();  // opening quote
    std::string out;
    for (;;) {
      if (at_end()) fail_eof("EOF while parsing a string");
      unsigned char c = peek();
      if (c == '"') {
        advance();
        return out;
      }
      // Refusing raw control characters also keeps newlines out of strings; a line break can only
      // come in as an escape.
      if (c < 0x20) fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      if (c != '\\') {
        copy_utf8(out);
        continue;
      }
      advance();
      if (at_end()) fail_eof("EOF while parsing a string");
      char e = s_[i_];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          advance();
          std::uint32_t cp = parse_hex4();
          // A trailing surrogate with no leading one before it. The digits are already consumed,
          // so pos_last() names the last of them, where fail_here would name the byte after.
          if (cp >= 0xDC00 && cp <= 0xDFFF) throw Error("invalid unicode code point", pos_last());
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
              if (at_end()) fail_eof("EOF while parsing a string");
              fail_here("lone leading surrogate in hex escape");
            }
            advance();
            advance();
            std::uint32_t low = parse_hex4();
            if (low < 0xDC00 || low > 0xDFFF) throw Error("invalid unicode code point", pos_last());
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, cp);
          // parse_hex4 has already moved past the escape; falling through to the advance below
          // would swallow the next character.
          continue;
        }
        default:
          fail_here("invalid escape");
      }
      advance();
    }
  }

  bool digit() const { return !at_end() && peek() >= '0' && peek() <= '9'; }

  // Walks the grammar first, then converts the token. A fraction or exponent makes it floating
  // point whatever its value, so 1.0 and 1e2 do not become integers.
  Value parse_number(Pos start) {
    std::size_t begin = i_;
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      advance();
    }
    if (at_end()) fail_eof("EOF while parsing a value");
    if (!digit()) fail_here("invalid number");
    bool is_float = false;
    if (peek() == '0') {
      advance();
      // A leading zero must stand alone: "01" is refused, while "0", "0.5" and "0e1" go on.
      if (digit()) fail_here("invalid number");
    } else {
      while (digit()) advance();
    }
    if (!at_end() && peek() == '.') {
      is_float = true;
      advance();
      if (at_end()) fail_eof("EOF while parsing a value");
      if (!digit()) fail_here("invalid number");
      while (digit()) advance();
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      advance();
      if (!at_end() && (peek() == '+' || peek() == '-')) advance();
      if (at_end()) fail_eof("EOF while parsing a value");
      if (!digit()) fail_here("invalid number");
      while (digit()) advance();
    }
    std::string_view token = s_.substr(begin, i_ - begin);
    Pos end = pos_last();
    if (!is_float) {
      std::string_view digits = negative ? token.substr(1) : token;
      std::uint64_t mag = 0;
      auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
      if (ec == std::errc() && ptr == digits.data() + digits.size()) {
        if (!negative) return Value(mag, start, end);
        // Magnitudes up to 2^63 fit, one more than the largest positive value. Zero is left out so
        // that "-0" becomes a double and keeps its sign.
        if (mag != 0 && mag <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
          // Negated while unsigned, where wrapping is defined: 5 becomes 2^64 - 5, which converts
          // to -5, and 2^63 gives the smallest 64-bit integer without overflow.
          return Value(NegInt{static_cast<std::int64_t>(0 - mag)}, start, end);
        }
      }
      // Too large for a 64-bit integer (or "-0"): read it as a floating-point number.
    }
    // The grammar is checked above; from_chars reads the token without a copy. A number it cannot
    // hold (too large, or so small it rounds to zero) is read by strtod, which says which.
    double d = 0;
    auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), d);
    if (ec != std::errc() || ptr != token.data() + token.size()) {
      std::string copy(token);
      d = std::strtod(copy.c_str(), nullptr);
    }
    // Too large a number, such as 1e400, is an error, while one too small, such as 1e-400, is
    // accepted as what strtod returns.
    if (std::isinf(d)) throw Error("number out of range", end);
    return Value(d, start, end);
  }
};

}  // namespace

// The base class is initialised first and copies the text through with_pos; only then may the
// message be moved into its own field.
Error::Error(std::string message, std::optional<Pos> pos)
    : std::runtime_error(with_pos(message, pos)), message_(std::move(message)), pos_(pos) {}

// Integers beyond 2^53 may be rounded, as a double cannot hold each of them. The value must be a
// number, since whatever is not an integer is read as a float.
double Value::as_number() const {
  if (is_uint()) return static_cast<double>(as_uint());
  if (is_neg_int()) return static_cast<double>(as_neg_int());
  return as_float();
}

// The first of several equal keys wins. Null means absent or not an object; otherwise the pointer
// leads into this value and lives no longer than it does.
const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  for (const auto& m : as_object()) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

// Lets a caller detect duplicates, which find passes over silently. Each comparison adds 0 or 1.
std::size_t Value::count(std::string_view key) const {
  if (!is_object()) return 0;
  std::size_t n = 0;
  for (const auto& m : as_object()) n += m.key == key;
  return n;
}

namespace {
std::string float_display(double d) {
  // Whole numbers below 1e16 are written out in full with ".0" added, so 2 shows as "2.0" and
  // can't be taken for an integer. Others use the shortest form, as in "0.5" or "1e+16".
  if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e16) {
    char buf[64];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    (void)ec;
    return std::string(buf, p) + ".0";
  }
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d);
  (void)ec;
  return std::string(buf, p);
}
}  // namespace

// Describes the value for error messages. Arrays and objects are named by kind only; a string goes
// through cap_echo and is then dumped as JSON, which quotes and escapes it.
std::string Value::unexpected() const {
  return std::visit(
      [](const auto& x) -> std::string {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::nullptr_t>) return "null";
        else if constexpr (std::is_same_v<X, bool>) return std::string("boolean `") + (x ? "true" : "false") + "`";
        else if constexpr (std::is_same_v<X, std::uint64_t>) return "integer `" + std::to_string(x) + "`";
        else if constexpr (std::is_same_v<X, NegInt>) return "integer `" + std::to_string(x.v) + "`";
        else if constexpr (std::is_same_v<X, double>) return "floating point `" + float_display(x) + "`";
        else if constexpr (std::is_same_v<X, std::string>) return "string " + Json(common::cap_echo(x)).dump();
        else if constexpr (std::is_same_v<X, Array>) return "sequence";
        else return "map";
      },
      data_);
}

// Converts recursively, dropping the positions.
Json Value::to_json() const {
  return std::visit(
      [](const auto& x) -> Json {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::nullptr_t>) return Json(nullptr);
        else if constexpr (std::is_same_v<X, NegInt>) return Json(x.v);
        else if constexpr (std::is_same_v<X, Array>) {
          Json out = Json::array();
          for (const auto& item : x) out.push_back(item.to_json());
          return out;
        } else if constexpr (std::is_same_v<X, Object>) {
          Json out = Json::object();
          // Assignment by key lets the last duplicate win: {"a":1,"a":2} gives 2 here, whereas
          // find returns the 1.
          for (const auto& m : x) out[m.key] = m.value.to_json();
          return out;
        } else {
          return Json(x);
        }
      },
      data_);
}

Value parse(std::string_view text, int max_depth) { return Parser(text, max_depth).parse_document(); }

// Reports the end of the value, not its start, in line with the parser's own errors, which name
// the last byte read.
void fail_at(const Value& v, std::string message) { throw Error(std::move(message), v.end()); }
void fail_at(Pos pos, std::string message) { throw Error(std::move(message), pos); }

// For a value of the wrong kind, such as a string where a number is due; invalid_value is worded
// for the right kind with unacceptable content.
void invalid_type(const Value& v, std::string_view expected) {
  fail_at(v, "invalid type: " + v.unexpected() + ", expected " + std::string(expected));
}

void invalid_value(const Value& v, std::string_view expected) {
  fail_at(v, "invalid value: " + v.unexpected() + ", expected " + std::string(expected));
}

// The shortest text that reads back as the same float, so 0.1f gives "0.1".
std::string float_text(float f) {
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, f);
  (void)ec;
  return std::string(buf, p);
}

Json float_json(float f) {
  // JSON has no notation for infinity or NaN, so they become null.
  if (!std::isfinite(f)) return Json(nullptr);
  // The float's shortest text read as a double: the writer's shortest form of that double is
  // the same text.
  const std::string text = float_text(f);
  // Widening the float directly would expose its rounding: 0.1f would be written as
  // 0.10000000149011612. Going through the text gives the double 0.1.
  double d = 0;
  std::from_chars(text.data(), text.data() + text.size(), d);
  return Json(d);
}

}  // namespace vellumly::json
