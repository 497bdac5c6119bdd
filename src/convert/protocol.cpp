/*
 * Decodes the converter's answers and vets the image names it proposes. run_converter passes
 * captured output to find_status_line and the chosen line to parse_status; when that status
 * reports images, stage_images uses parse_manifest and then validate_image_name on the entries.
 * The parsers share one convention: helpers clear a `valid` flag and carry on, and the parser
 * checks it before returning. JSON errors become an empty result, so callers handle one kind of
 * failure.
 */
#include "convert/protocol.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "common/json.hpp"
#include "common/unicode.hpp"
#include "common/utf8.hpp"
#include "convert/constants.hpp"

namespace vellumly::convert {

namespace {

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Ignores case, so "nul" matches. COM and LPT count only with one digit from 1 to 9: "com1" is
// reserved, "com0" and "com10" are not.
bool is_device_name(std::string_view base) {
  std::string upper;
  for (char c : base) upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  static constexpr std::array<std::string_view, 4> plain = {"CON", "PRN", "AUX", "NUL"};
  if (std::find(plain.begin(), plain.end(), upper) != plain.end()) return true;
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
         upper[3] <= '9';
}

// Reads a key at most once; a second occurrence makes the object invalid.
const json::Value* member(const json::Value& object, std::string_view key, bool& valid) {
  const std::size_t n = object.count(key);
  if (n > 1) valid = false;
  return n == 1 ? object.find(key) : nullptr;
}

// Absent and null both give nothing and leave `valid` alone; a repeated key or a non-string clears
// it.
std::optional<std::string> optional_string(const json::Value& object, std::string_view key, bool& valid) {
  const json::Value* v = member(object, key, valid);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) {
    valid = false;
    return std::nullopt;
  }
  return v->as_string();
}

// Missing counts stay 0 and missing warnings stay empty. After a fault the result may be half
// filled, so the caller must check `valid` before using it.
std::optional<StatusMeta> parse_meta(const json::Value& v, bool& valid) {
  if (!v.is_object()) {
    valid = false;
    return std::nullopt;
  }
  StatusMeta meta;
  for (const char* key : {"chars", "images"}) {
    const json::Value* n = member(v, key, valid);
    if (!n) continue;
    if (!n->is_uint()) {
      valid = false;
      continue;
    }
    (std::string_view(key) == "chars" ? meta.chars : meta.images) = n->as_uint();
  }
  if (const json::Value* w = member(v, "warnings", valid)) {
    if (!w->is_array()) {
      valid = false;
    } else {
      for (const auto& item : w->as_array()) {
        if (!item.is_string()) valid = false;
        else meta.warnings.push_back(item.as_string());
      }
    }
  }
  return meta;
}

}  // namespace

std::optional<std::string> validate_image_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxImageNameBytes) return std::nullopt;
  // Demanding a letter or digit first rules out ".", ".." and hidden names; with no separator
  // allowed below, the name cannot leave the staging folder.
  if (!is_ascii_alnum(name.front())) return std::nullopt;
  for (char c : name) {
    if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != '_') return std::nullopt;
  }
  // Without a dot, find gives npos and substr keeps the whole name. "con.tar.gz" is tested as
  // "con" and refused.
  if (is_device_name(name.substr(0, name.find('.')))) return std::nullopt;
  return std::string(name);
}

// Walks backwards from the end. For "a\n{}\n" the first pass sees an empty line after the last
// newline, sets end to 4, and the second finds "{}". The result is a copy because `line` points
// into the local `text`.
std::optional<std::string> find_status_line(std::string_view output) {
  const std::string text = common::utf8_lossy(output);
  std::size_t end = text.size();
  while (true) {
    // At end 0, which a leading newline leads to, end - 1 would wrap round and search the whole
    // text again.
    const std::size_t newline = end == 0 ? std::string::npos : text.rfind('\n', end - 1);
    const std::size_t begin = newline == std::string::npos ? 0 : newline + 1;
    const std::string_view line = common::trim_unicode_whitespace(std::string_view(text).substr(begin, end - begin));
    if (!line.empty() && line.front() == '{') return std::string(line);
    if (newline == std::string::npos) return std::nullopt;
    end = newline;
  }
}

std::optional<ProtocolStatus> parse_status(std::string_view line) {
  try {
    const json::Value v = json::parse(line);
    if (!v.is_object()) return std::nullopt;
    bool valid = true;
    ProtocolStatus status;
    const json::Value* ok = member(v, "ok", valid);
    if (!ok || !ok->is_bool()) return std::nullopt;
    status.ok = ok->as_bool();
    status.error = optional_string(v, "error", valid);
    status.detail = optional_string(v, "detail", valid);
    // A null meta counts as absent; run_converter then falls back to zero counts.
    if (const json::Value* meta = member(v, "meta", valid); meta && !meta->is_null()) status.meta = parse_meta(*meta, valid);
    if (!valid) return std::nullopt;
    return status;
  } catch (const json::Error&) {
    return std::nullopt;
  }
}

std::optional<ImageManifest> parse_manifest(std::string_view text) {
  try {
    const json::Value v = json::parse(text);
    if (!v.is_object()) return std::nullopt;
    bool valid = true;
    ImageManifest manifest;
    const json::Value* nonce = member(v, "nonce", valid);
    const json::Value* images = member(v, "images", valid);
    if (!nonce || !nonce->is_string() || !images || !images->is_array()) return std::nullopt;
    manifest.nonce = nonce->as_string();
    for (const auto& entry : images->as_array()) {
      // One malformed entry rejects the whole manifest, whereas a name that validate_image_name
      // refuses later costs only that image.
      if (!entry.is_object()) return std::nullopt;
      const json::Value* name = member(entry, "name", valid);
      const json::Value* path = member(entry, "path", valid);
      if (!name || !name->is_string() || !path || !path->is_string()) return std::nullopt;
      manifest.images.push_back({name->as_string(), path->as_string()});
    }
    if (!valid) return std::nullopt;
    return manifest;
  } catch (const json::Error&) {
    return std::nullopt;
  }
}

}  // namespace vellumly::convert
