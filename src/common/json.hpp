// The one strict JSON reader for everything that comes from outside the program (command
// arguments, state files, service answers), and the typed decoding built on it.
//
// Reading keeps every value's position so that typed decoding can say where a fault is.
// The texts follow the wording users and the front end already know ("missing field `path`",
// "invalid type: integer `5`, expected a string", "trailing characters at line 1 column 9").
// Writing is nlohmann's job (`ordered_json`, so object keys keep the order they were added in).
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace vellumly::json {

using Json = nlohmann::ordered_json;

// Line counts from 1; column is the number of bytes read on that line up to and including the
// byte in question, so an empty text reports "line 1 column 0".
struct Pos {
  std::uint32_t line = 1;
  std::uint32_t column = 0;
  bool operator==(const Pos&) const = default;
};

class Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;  // in text order; duplicates are kept so decoders can refuse them

struct NegInt {
  std::int64_t v;
};

class Value {
 public:
  using Storage = std::variant<std::nullptr_t, bool, std::uint64_t, NegInt, double, std::string, Array, Object>;

  Value() : data_(nullptr) {}
  explicit Value(Storage data, Pos start = {}, Pos end = {}) : data_(std::move(data)), start_(start), end_(end) {}

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(data_); }
  bool is_bool() const { return std::holds_alternative<bool>(data_); }
  bool is_uint() const { return std::holds_alternative<std::uint64_t>(data_); }
  bool is_neg_int() const { return std::holds_alternative<NegInt>(data_); }
  bool is_integer() const { return is_uint() || is_neg_int(); }
  bool is_float() const { return std::holds_alternative<double>(data_); }
  bool is_number() const { return is_integer() || is_float(); }
  bool is_string() const { return std::holds_alternative<std::string>(data_); }
  bool is_array() const { return std::holds_alternative<Array>(data_); }
  bool is_object() const { return std::holds_alternative<Object>(data_); }

  bool as_bool() const { return std::get<bool>(data_); }
  std::uint64_t as_uint() const { return std::get<std::uint64_t>(data_); }
  std::int64_t as_neg_int() const { return std::get<NegInt>(data_).v; }
  double as_float() const { return std::get<double>(data_); }
  // Any number as a double (integers converted).
  double as_number() const;
  const std::string& as_string() const { return std::get<std::string>(data_); }
  const Array& as_array() const { return std::get<Array>(data_); }
  const Object& as_object() const { return std::get<Object>(data_); }

  // First member with this key, or nullptr.
  const Value* find(std::string_view key) const;
  // The same, for a caller that owns the tree and may move the member out.
  Value* find(std::string_view key) { return const_cast<Value*>(std::as_const(*this).find(key)); }
  // How often a key occurs in this object.
  std::size_t count(std::string_view key) const;

  Pos start() const { return start_; }
  Pos end() const { return end_; }
  const Storage& storage() const { return data_; }

  // The form used in "invalid type" messages: "integer `5`", "string \"a\"", "null", "map" ...
  std::string unexpected() const;
  // Converts to nlohmann's tree (for values that are passed on as they are).
  Json to_json() const;

 private:
  Storage data_;
  Pos start_;
  Pos end_;
};

struct Member {
  std::string key;
  Value value;
  Pos key_end;  // the closing quote of the key
};

// A fault found while reading or decoding. `what()` is the full message; with a position the
// message ends in " at line L column C".
class Error : public std::runtime_error {
 public:
  Error(std::string message, std::optional<Pos> pos);
  const std::string& message() const { return message_; }
  const std::optional<Pos>& pos() const { return pos_; }

 private:
  std::string message_;
  std::optional<Pos> pos_;
};

// Nesting of arrays and objects allowed before "recursion limit exceeded".
inline constexpr int kMaxDepth = 128;

// Parses one JSON text: white space may surround the value, anything else after it is
// "trailing characters". Throws Error with a position.
Value parse(std::string_view text, int max_depth = kMaxDepth);

// ---- Typed decoding ---------------------------------------------------------------------

// A decoding fault positioned at the value (its end, as the reader would have been there).
[[noreturn]] void fail_at(const Value& v, std::string message);
[[noreturn]] void fail_at(Pos pos, std::string message);
// "invalid type: {found}, expected {expected}"
[[noreturn]] void invalid_type(const Value& v, std::string_view expected);
// "invalid value: {found}, expected {expected}"
[[noreturn]] void invalid_value(const Value& v, std::string_view expected);

template <class T, class Enable = void>
struct Decode;  // specialise: static T decode(const Value&); static constexpr std::string_view expected

template <class T>
T decode(const Value& v) {
  return Decode<T>::decode(v);
}

template <>
struct Decode<Value> {
  static Value decode(const Value& v) { return v; }
};

template <>
struct Decode<bool> {
  static bool decode(const Value& v) {
    if (!v.is_bool()) invalid_type(v, "a boolean");
    return v.as_bool();
  }
};

template <>
struct Decode<std::string> {
  static std::string decode(const Value& v) {
    if (!v.is_string()) invalid_type(v, "a string");
    return v.as_string();
  }
};

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
  else return "integer";
}

template <class T>
struct Decode<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static T decode(const Value& v) {
    constexpr auto name = integer_name<T>();
    if (v.is_uint()) {
      if (v.as_uint() > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) invalid_value(v, name);
      return static_cast<T>(v.as_uint());
    }
    if (v.is_neg_int()) {
      if constexpr (std::is_unsigned_v<T>) {
        invalid_value(v, name);
      } else {
        if (v.as_neg_int() < static_cast<std::int64_t>(std::numeric_limits<T>::min())) invalid_value(v, name);
        return static_cast<T>(v.as_neg_int());
      }
    }
    invalid_type(v, name);
  }
};

template <>
struct Decode<double> {
  static double decode(const Value& v) {
    if (!v.is_number()) invalid_type(v, "f64");
    return v.as_number();
  }
};

template <>
struct Decode<float> {
  static float decode(const Value& v) {
    if (!v.is_number()) invalid_type(v, "f32");
    return static_cast<float>(v.as_number());
  }
};

// null and absence are "none"; anything else decodes as T.
template <class T>
struct Decode<std::optional<T>> {
  static std::optional<T> decode(const Value& v) {
    if (v.is_null()) return std::nullopt;
    return Decode<T>::decode(v);
  }
};

template <class T>
struct Decode<std::vector<T>> {
  static std::vector<T> decode(const Value& v) {
    if (!v.is_array()) invalid_type(v, "a sequence");
    std::vector<T> out;
    out.reserve(v.as_array().size());
    for (const auto& item : v.as_array()) out.push_back(Decode<T>::decode(item));
    return out;
  }
};

// A JSON object read as a map; a key given twice is refused.
template <class T>
struct Decode<std::map<std::string, T>> {
  static std::map<std::string, T> decode(const Value& v) {
    if (!v.is_object()) invalid_type(v, "a map");
    std::map<std::string, T> out;
    for (const auto& m : v.as_object()) {
      if (out.count(m.key)) fail_at(m.key_end, "duplicate field `" + m.key + "`");
      out.emplace(m.key, Decode<T>::decode(m.value));
    }
    return out;
  }
};

// ---- Records -----------------------------------------------------------------------------
//
// A record type T describes itself with a specialisation of Record<T>:
//
//   template <> struct json::Record<Note> {
//     static constexpr std::string_view name = "Note";
//     static constexpr auto fields = std::make_tuple(json::field("path", &Note::path),
//                                                    json::field("wordCount", &Note::word_count, json::kOptional));
//   };
//
// A record comes as an object (fields by key, unknown keys ignored, a field given twice refused)
// or as an array of its field values in declaration order. `std::optional` fields and fields
// marked kOptional may be absent and keep their default.

enum FieldFlags : unsigned { kRequired = 0, kOptional = 1 };

template <class T, class M>
struct Field {
  std::string_view key;
  M T::*member;
  unsigned flags;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member, unsigned flags = kRequired) {
  return {key, member, flags};
}

template <class T>
struct Record;

template <class M>
struct is_optional : std::false_type {};
template <class M>
struct is_optional<std::optional<M>> : std::true_type {};

template <class T>
struct Decode<T, std::void_t<decltype(Record<T>::fields)>> {
  static constexpr std::size_t kCount = std::tuple_size_v<std::decay_t<decltype(Record<T>::fields)>>;

  static std::string expected() { return "struct " + std::string(Record<T>::name); }

  static T decode(const Value& v) {
    T out{};
    if (v.is_object()) {
      bool seen[kCount == 0 ? 1 : kCount] = {};
      for (const auto& m : v.as_object()) {
        std::size_t index = 0;
        std::apply(
            [&](const auto&... f) {
              (
                  [&] {
                    std::size_t i = index++;
                    if (m.key != f.key) return;
                    if (seen[i]) fail_at(m.key_end, "duplicate field `" + m.key + "`");
                    seen[i] = true;
                    out.*(f.member) = Decode<std::decay_t<decltype(out.*(f.member))>>::decode(m.value);
                  }(),
                  ...);
            },
            Record<T>::fields);
      }
      std::size_t index = 0;
      std::apply(
          [&](const auto&... f) {
            (
                [&] {
                  std::size_t i = index++;
                  using M = std::decay_t<decltype(out.*(f.member))>;
                  if (!seen[i] && !(f.flags & kOptional) && !is_optional<M>::value)
                    fail_at(v.end(), "missing field `" + std::string(f.key) + "`");
                }(),
                ...);
          },
          Record<T>::fields);
      return out;
    }
    if (v.is_array()) {
      const auto& items = v.as_array();
      std::size_t index = 0;
      std::apply(
          [&](const auto&... f) {
            (
                [&] {
                  std::size_t i = index++;
                  using M = std::decay_t<decltype(out.*(f.member))>;
                  if (i >= items.size()) {
                    fail_at(v.end(), "invalid length " + std::to_string(items.size()) + ", expected " + expected() +
                                         " with " + std::to_string(kCount) + " elements");
                  }
                  out.*(f.member) = Decode<M>::decode(items[i]);
                }(),
                ...);
          },
          Record<T>::fields);
      if (items.size() > kCount) fail_at(v.end(), "trailing characters");
      return out;
    }
    invalid_type(v, expected());
  }
};

// Parses `text` and decodes it as T; every fault ends in " at line L column C".
template <class T>
T from_text(std::string_view text, int max_depth = kMaxDepth) {
  return decode<T>(parse(text, max_depth));
}

// Writes a 32-bit float as the shortest text that reads back as the same float.
std::string float_text(float f);
// A 32-bit float as a JSON number that the writer prints in its shortest 32-bit form (2.0,
// 0.8760613); null when it is not finite.
Json float_json(float f);

}  // namespace vellumly::json
