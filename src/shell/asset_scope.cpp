#include "shell/asset_scope.hpp"

#include <system_error>

namespace vellumly::shell {

namespace fs = std::filesystem;

namespace {

bool has_dot_component(const fs::path& p) {
  for (const auto& part : p) {
    const std::string s = part.string();
    if (!s.empty() && s[0] == '.') return true;
  }
  return false;
}

// Component-wise containment: /home/a/Notes2 is not inside /home/a/Notes.
bool inside(const fs::path& child, const fs::path& parent) {
  auto c = child.begin();
  for (auto p = parent.begin(); p != parent.end(); ++p, ++c) {
    if (p->empty()) continue;  // trailing separator
    if (c == child.end() || *c != *p) return false;
  }
  return true;
}

}  // namespace

AssetResolution resolve_asset(std::string_view requested, const std::optional<fs::path>& home,
                              const std::optional<fs::path>& data_dir) {
  AssetResolution refused{AssetVerdict::Refused, {}};
  if (!home || requested.empty() || requested.find('\0') != std::string_view::npos) return refused;
  fs::path raw{std::string(requested)};
  if (!raw.is_absolute()) return refused;
  // Refuse "..", "." and hidden components before touching the file system.
  if (has_dot_component(raw.relative_path())) return refused;

  std::error_code ec;
  fs::path home_canon = fs::canonical(*home, ec);
  if (ec) return refused;
  fs::path canon = fs::canonical(raw, ec);
  if (ec) {
    // Say "missing" only for paths that would have been allowed.
    return inside(raw, home_canon) || inside(raw, *home) ? AssetResolution{AssetVerdict::Missing, {}} : refused;
  }
  if (!inside(canon, home_canon) || canon == home_canon) return refused;
  // A link may lead into a hidden folder: check the resolved path too.
  if (has_dot_component(canon.lexically_relative(home_canon))) return refused;
  if (data_dir) {
    fs::path data_canon = fs::weakly_canonical(*data_dir, ec);
    if (!ec && inside(canon, data_canon)) return refused;
  }
  if (!fs::is_regular_file(canon, ec)) return refused;
  return {AssetVerdict::Allowed, canon};
}

}  // namespace vellumly::shell
