/*
 * Turns the text of a device listing into at most one GPU. choose_gpu() cuts the text into lines,
 * parse_device_line() makes a device of each line that fits the pattern, and the devices left
 * after filtering compete on free memory. A line that does not fit is passed over rather than
 * reported, so other output may be mixed in. No state is kept between calls.
 */
#include "llm/gpu.hpp"

#include <charconv>

#include "common/utf8.hpp"
#include "llm/constants.hpp"

namespace vellumly::llm {

namespace {

// Fragments in both lists must be lower case, because they are searched for in lower-cased names.
// A match here drops the device; a match in the second list only ranks it behind discrete ones.
constexpr std::string_view kSoftwareRenderers[] = {"llvmpipe", "swiftshader", "nvk", "nouveau"};
constexpr std::string_view kIntegratedFragments[] = {"hd graphics", "uhd graphics", "iris", "llvmpipe",
                                                     "basic render", "microsoft", "radeon graphics", "radeon vega"};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The first white-space-separated word of a piece as an unsigned number ("+" allowed).
std::optional<std::uint64_t> leading_number(std::string_view piece) {
  piece = trim(piece);
  std::size_t end = 0;
  while (end < piece.size() && !is_space(piece[end])) ++end;
  std::string_view word = piece.substr(0, end);
  if (!word.empty() && word.front() == '+') word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  for (char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  // The word holds digits only by now, so what can still fail is a number too large for 64 bits.
  if (ec != std::errc() || p != word.data() + word.size()) return std::nullopt;
  return value;
}

}  // namespace

// "Dev0: Card (rev 2) (8192 MiB, 7000 MiB free)" gives id "Dev0", name "Card (rev 2)", total 8192
// and free 7000. Searching for the last "(" is what lets a name contain brackets.
std::optional<GpuDevice> parse_device_line(std::string_view line) {
  line = trim(line);
  const std::size_t sep = line.find(": ");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  const char first = line.front();
  if (!((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z'))) return std::nullopt;
  GpuDevice d;
  d.id = std::string(line.substr(0, sep));
  std::string_view rest = line.substr(sep + 2);
  const std::size_t paren = rest.rfind('(');
  if (paren == std::string_view::npos) return std::nullopt;
  d.name = std::string(trim(rest.substr(0, paren)));
  std::string_view figures = rest.substr(paren + 1);
  while (!figures.empty() && figures.back() == ')') figures.remove_suffix(1);
  const std::size_t comma = figures.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  auto total = leading_number(figures.substr(0, comma));
  std::string_view second = figures.substr(comma + 1);
  second = second.substr(0, second.find(','));
  auto free = leading_number(second);
  if (!total || !free) return std::nullopt;
  d.total_vram_mib = *total;
  d.free_vram_mib = *free;
  return d;
}

bool is_integrated_gpu_name(std::string_view name) {
  const std::string lower = ascii_lower(name);
  for (auto fragment : kIntegratedFragments) {
    if (lower.find(fragment) != std::string::npos) return true;
  }
  return false;
}

std::optional<GpuDevice> choose_gpu(std::string_view output) {
  // This string owns the bytes that the line views below point into, so it must outlive the loop.
  const std::string text = common::utf8_lossy(output);
  std::vector<GpuDevice> kept;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto device = parse_device_line(line);
    if (!device) continue;
    const std::string lower = ascii_lower(device->name);
    bool software = false;
    for (auto fragment : kSoftwareRenderers) software = software || lower.find(fragment) != std::string::npos;
    if (software || device->free_vram_mib < kMinFreeVramMib) continue;
    kept.push_back(std::move(*device));
  }
  // These are pointers into kept, which must not grow or shrink from here on.
  std::vector<const GpuDevice*> candidates;
  for (const auto& d : kept) {
    if (!is_integrated_gpu_name(d.name)) candidates.push_back(&d);
  }
  // Integrated devices get their turn only when no discrete one passed the filters.
  if (candidates.empty()) {
    for (const auto& d : kept) candidates.push_back(&d);
  }
  const GpuDevice* best = nullptr;
  for (const GpuDevice* d : candidates) {
    if (!best || d->free_vram_mib >= best->free_vram_mib) best = d;
  }
  if (!best) return std::nullopt;
  return *best;
}

}  // namespace vellumly::llm
