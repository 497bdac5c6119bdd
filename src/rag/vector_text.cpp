#include "rag/vector_text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "common/json.hpp"

namespace vellumly::rag {

namespace {

// The float's shortest digits (those of the scientific form), written out positionally: 3.4e38
// becomes 34 followed by 37 zeros rather than the float's exact 39-digit value.
void append_float(std::string& out, float f) {
  // No number stands for infinity or NaN: "null" makes the reader refuse the vector.
  if (!std::isfinite(f)) {
    out.append("null");
    return;
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  (void)ec;
  const char* p = buf;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[16];
  int count = 0;
  const char* e = p;
  for (; e < end && *e != 'e'; ++e) {
    if (*e != '.') digits[count++] = *e;
  }
  int exponent = 0;
  std::from_chars(e + 1 + (e[1] == '+' ? 1 : 0), end, exponent);
  // The decimal point goes after digit number exponent + 1.
  const int point = exponent + 1;
  if (point <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits, static_cast<std::size_t>(count));
  } else if (point >= count) {
    out.append(digits, static_cast<std::size_t>(count));
    out.append(static_cast<std::size_t>(point - count), '0');
  } else {
    out.append(digits, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits + point, static_cast<std::size_t>(count - point));
  }
}

}  // namespace

void append_vector_json(std::string& out, std::span<const float> v) {
  out.push_back('[');
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out.push_back(',');
    append_float(out, v[i]);
  }
  out.push_back(']');
}

std::string vector_to_json(std::span<const float> v) {
  std::string out;
  out.reserve(2 + v.size() * 12);
  append_vector_json(out, v);
  return out;
}

Vector parse_vector_text(std::string_view text) {
  try {
    json::Value value = json::parse(text);
    if (!value.is_array()) return {};
    Vector out;
    out.reserve(value.as_array().size());
    for (const auto& item : value.as_array()) {
      if (!item.is_number()) return {};
      out.push_back(static_cast<float>(item.as_number()));
    }
    return out;
  } catch (const json::Error&) {
    return {};
  }
}

Vector blob_to_vector(const void* data, std::size_t bytes) {
  static_assert(sizeof(float) == 4);
  Vector out(bytes / 4);
  if (!out.empty()) std::memcpy(out.data(), data, out.size() * 4);
  return out;
}

core::Json float_json(float f) {
  if (!std::isfinite(f)) return nullptr;
  // The float's shortest text, read as a double: the JSON writer's shortest double form of it
  // reads back as the same float.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
  (void)ec;
  double d = 0;
  std::from_chars(buf, end, d);
  return d;
}

}  // namespace vellumly::rag
