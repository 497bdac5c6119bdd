// The application context: who the program is, which window it opens, the content security
// policy of its pages, which local files the page may load, where updates come from, and which
// shell operations the page may call. Built once at start, never changed.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/assets.hpp"

namespace vellumly::shell {

struct WindowConfig {
  std::string label = "main";
  std::string title = "Vellumly";
  std::string url = "index.html";
  double width = 800.0;
  double height = 600.0;
  bool maximized = true;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;
  // Where updates are installed: the running program's folder unless a setting names another.
  std::string install_dir;
  std::string ca_file;  // an extra trusted authority (VELLUMLY_CA_FILE)
};

// Origins of the door that serves the page, as the policy must name them.
struct DoorOrigins {
  std::string ipc;    // where commands go ("http://127.0.0.1:PORT" for the browser door)
  std::string asset;  // where local files are served from
  std::string socket;  // the page's socket ("ws://127.0.0.1:PORT"); none when not served so
};

// The version the program reports (--version, the about screen, the updater).
inline constexpr const char* kAppVersion = "1.0.9";

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string description;
  std::string package_name;
  WindowConfig main_window;
  std::string csp;      // the release policy, without the script hashes
  std::string dev_csp;  // for a page served by the front end's development server
  std::string asset_scope;
  UpdaterConfig updater;
  const FrontEndAssets* assets = nullptr;

  // The policy sent with an HTML page of the embedded front end: the release policy with the
  // hashes of every script file and of the page's own inline scripts and styles added to
  // script-src.
  std::string page_policy(std::string_view page) const;
};

// The default update manifest address; the host is a setting (VELLUMLY_UPDATE_ENDPOINT).
inline constexpr std::string_view kDefaultUpdateEndpoint =
    "https://updates.vellumly.app/desktop/latest.json?target={{target}}&arch={{arch}}&current={{current_version}}";

struct ContextSettings {
  DoorOrigins origins;
  std::string update_endpoint{kDefaultUpdateEndpoint};
  std::string update_pubkey;
  std::string update_install_dir;
  std::string ca_file;
};

// Builds the context. Runs on the context thread at start.
AppContext generated_context(const FrontEndAssets& assets, const ContextSettings& settings);

// The policy texts, for a door's origins.
std::string release_policy(const DoorOrigins& origins);
std::string development_policy(const DoorOrigins& origins);

}  // namespace vellumly::shell
