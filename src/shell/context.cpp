/*
 * Builds the application context and the content security policy text of its pages. A list of
 * directives is made from the door's origins and joined into one string, once in a release form
 * and once in a looser development form, and generated_context stores both beside the updater
 * settings. When an HTML page is served, page_policy copies the release text and adds that page's
 * hashes to it.
 */
#include "shell/context.hpp"

#include <filesystem>

namespace vellumly::shell {

namespace {

struct Directive {
  std::string name;
  std::string sources;
};

std::vector<Directive> directives(const DoorOrigins& o, bool development) {
  std::string connect = "'self' ipc: " + o.ipc + " data: blob: asset: " + o.asset;
  // Not every web view counts a ws: address of the page's own host as 'self'.
  if (!o.socket.empty()) connect += " " + o.socket;
  if (development) connect += " http://localhost:* ws://localhost:* http://127.0.0.1:* ws://127.0.0.1:*";
  // page_policy finds the release value of script-src by its exact text, so a change to that value
  // here must be made in its marker too.
  return {
      {"default-src", "'self'"},
      {"script-src", development ? "'self' 'unsafe-inline' 'unsafe-eval' 'wasm-unsafe-eval'" : "'self' 'wasm-unsafe-eval'"},
      {"style-src", "'self' 'unsafe-inline'"},
      {"img-src", "'self' data: blob: asset: " + o.asset},
      {"font-src", "'self' data:"},
      {"media-src", "'self' data: blob:"},
      {"connect-src", connect},
      {"worker-src", "'self' blob:"},
      {"frame-src", "'self' blob:"},
      {"object-src", "'none'"},
      {"base-uri", "'self'"},
      {"frame-ancestors", "'none'"},
  };
}

std::string join(const std::vector<Directive>& ds) {
  std::string out;
  for (const auto& d : ds) {
    if (!out.empty()) out += "; ";
    out += d.name + " " + d.sources;
  }
  return out;
}

}  // namespace

std::string release_policy(const DoorOrigins& origins) { return join(directives(origins, false)); }
std::string development_policy(const DoorOrigins& origins) { return join(directives(origins, true)); }

std::string AppContext::page_policy(std::string_view page) const {
  std::string extra;
  if (assets) {
    for (const char* h : assets->script_hashes) extra += std::string(" ") + h;
    for (const char* h : assets->hashes_for_page(page)) extra += std::string(" ") + h;
  }
  if (extra.empty()) return csp;
  // With hashes H1 and H2 the directive becomes "script-src 'self' 'wasm-unsafe-eval' H1 H2". If
  // the marker is not found, the policy goes out without the hashes.
  const std::string marker = "script-src 'self' 'wasm-unsafe-eval'";
  std::string out = csp;
  auto pos = out.find(marker);
  if (pos != std::string::npos) out.insert(pos + marker.size(), extra);
  return out;
}

AppContext generated_context(const FrontEndAssets& assets, const ContextSettings& settings) {
  AppContext c;
  c.product_name = "Vellumly";
  c.version = kAppVersion;
  c.identifier = "com.tolemlabs.vellumly";
  c.description = "Offline AI-enabled Markdown editor with Read Aloud";
  c.package_name = "vellumly";
  c.csp = release_policy(settings.origins);
  c.dev_csp = development_policy(settings.origins);
  c.asset_scope = "$HOME/**";
  c.updater.endpoints = {settings.update_endpoint};
  c.updater.pubkey = settings.update_pubkey;
  c.updater.install_dir = settings.update_install_dir;
  if (c.updater.install_dir.empty()) {
    std::error_code ec;
    // The error_code overload does not throw; if the link cannot be read, install_dir stays empty.
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) c.updater.install_dir = self.parent_path().string();
  }
  c.updater.ca_file = settings.ca_file;
  // Only the address is kept, so the assets must outlive the context.
  c.assets = &assets;
  return c;
}

}  // namespace vellumly::shell
