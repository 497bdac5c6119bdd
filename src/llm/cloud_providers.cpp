/*
 * Carries the cloud provider settings between a JSON file in the data folder and the two commands
 * that show and change them. Loading starts from the built-in presets and lays the saved choices
 * over them, so the file cannot add a provider or change a built-in address. Configuring loads the
 * list, changes one row and writes the whole list back once the checks have passed. Keys are
 * looked up in VaultKeyStore, apart from this file, and a listing tells only whether one exists.
 */
#include "llm/cloud_providers.hpp"
#include "common/atomic_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>

#include "common/file_io.hpp"
#include "common/unicode.hpp"
#include "common/url_host.hpp"
#include "core/app.hpp"
#include "llm/keys.hpp"
#include "platform/private_files.hpp"

namespace vellumly::llm {

namespace {

const std::vector<std::string_view> kKnownKeys = {"id", "kind", "label", "baseUrl", "model", "enabled", "supportsThinking"};

// An entry is taken whole or not at all: a repeated key, a missing required key, a wrong type or
// an unknown kind rejects it. Other keys are ignored.
std::optional<CloudProvider> parse_entry(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  std::set<std::string_view> seen;
  for (const auto& m : v.as_object())
    if (!seen.insert(m.key).second) return std::nullopt;
  CloudProvider p;
  // False means the entry is bad; a missing optional key leaves the field at its default and
  // counts as success.
  auto text = [&](std::string_view key, std::string& out, bool required) {
    const json::Value* f = v.find(key);
    if (!f) return !required;
    if (!f->is_string()) return false;
    out = f->as_string();
    return true;
  };
  auto flag = [&](std::string_view key, bool& out) {
    const json::Value* f = v.find(key);
    if (!f) return true;
    if (!f->is_bool()) return false;
    out = f->as_bool();
    return true;
  };
  std::string kind;
  if (!text("id", p.id, true) || !text("kind", kind, true) || !text("label", p.label, true) ||
      !text("baseUrl", p.base_url, true) || !text("model", p.model, false) || !flag("enabled", p.enabled) ||
      !flag("supportsThinking", p.supports_thinking))
    return std::nullopt;
  if (kind == "anthropic") p.kind = ProviderKind::Anthropic;
  else if (kind == "open-ai-compat") p.kind = ProviderKind::OpenAiCompat;
  else return std::nullopt;
  return p;
}


bool link_local(const common::url::Host& host) {
  if (auto* v4 = std::get_if<common::url::Ipv4>(&host.value)) return (*v4 >> 16) == 0xA9FE;
  if (auto* v6 = std::get_if<common::url::Ipv6>(&host.value)) {
    const auto& a = *v6;
    // The mask keeps the top ten bits, so a first group from fe80 to febf matches.
    if ((a[0] & 0xffc0) == 0xfe80) return true;
    const bool mapped = a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0 && a[4] == 0 && a[5] == 0xffff;
    return mapped && a[6] == 0xA9FE;
  }
  return false;
}

core::Json provider_view(const CloudProvider& p, bool has_key) {
  core::Json row = core::Json::object();
  row["id"] = p.id;
  row["label"] = p.label;
  row["kind"] = std::string(provider_kind_text(p.kind));
  row["baseUrl"] = p.base_url;
  row["model"] = p.model;
  row["enabled"] = p.enabled;
  row["hasKey"] = has_key;
  row["supportsThinking"] = p.supports_thinking;
  return row;
}

}  // namespace

std::string_view provider_kind_text(ProviderKind kind) {
  return kind == ProviderKind::Anthropic ? "anthropic" : "open-ai-compat";
}

CloudProvider cloud_provider_preset(std::string id, ProviderKind kind, std::string label, std::string base_url) {
  return CloudProvider{std::move(id), kind, std::move(label), std::move(base_url), "", false, false};
}

std::vector<CloudProvider> cloud_provider_presets(const CloudSettings& s) {
  return {
      cloud_provider_preset("openai", ProviderKind::OpenAiCompat, "OpenAI", s.openai_url),
      cloud_provider_preset("anthropic", ProviderKind::Anthropic, "Anthropic", s.anthropic_url),
      cloud_provider_preset("gemini", ProviderKind::OpenAiCompat, "Google Gemini", s.gemini_url),
      cloud_provider_preset("openrouter", ProviderKind::OpenAiCompat, "OpenRouter", s.openrouter_url),
      cloud_provider_preset("custom", ProviderKind::OpenAiCompat, "Custom (OpenAI-Compatible)", ""),
  };
}

// One bad entry fails the whole file, which makes load_cloud_providers set it aside; a missing
// "providers" key is a valid empty list.
std::optional<std::vector<CloudProvider>> parse_providers_file(std::string_view bytes) {
  json::Value root;
  try {
    root = json::parse(bytes);
  } catch (const json::Error&) {
    return std::nullopt;
  }
  if (!root.is_object() || root.count("providers") > 1) return std::nullopt;
  std::vector<CloudProvider> out;
  const json::Value* list = root.find("providers");
  if (!list) return out;
  if (!list->is_array()) return std::nullopt;
  for (const auto& entry : list->as_array()) {
    auto p = parse_entry(entry);
    if (!p) return std::nullopt;
    out.push_back(std::move(*p));
  }
  return out;
}

std::string providers_file_text(const std::vector<CloudProvider>& providers) {
  core::Json list = core::Json::array();
  for (const auto& p : providers) {
    core::Json o = core::Json::object();
    o["id"] = p.id;
    o["kind"] = std::string(provider_kind_text(p.kind));
    o["label"] = p.label;
    o["baseUrl"] = p.base_url;
    o["model"] = p.model;
    o["enabled"] = p.enabled;
    o["supportsThinking"] = p.supports_thinking;
    list.push_back(std::move(o));
  }
  core::Json root = core::Json::object();
  root["providers"] = std::move(list);
  // The replace handler puts U+FFFD in place of bytes that are not valid UTF-8; the default
  // handler would throw.
  return root.dump(2, ' ', false, core::Json::error_handler_t::replace);
}

std::vector<CloudProvider> load_cloud_providers(const std::filesystem::path& folder, const CloudSettings& settings) {
  std::vector<CloudProvider> saved;
  const auto path = folder / kProvidersFile;
  if (auto bytes = common::read_whole_file_if_readable(path.string())) {
    if (auto parsed = parse_providers_file(*bytes)) {
      saved = std::move(*parsed);
    } else {
      std::error_code ec;
      // Setting the file aside keeps its text from being overwritten by the next save; a failed
      // rename does not stop the load.
      std::filesystem::rename(path, folder / kProvidersCorrupt, ec);
    }
  }
  auto list = cloud_provider_presets(settings);
  for (auto& preset : list) {
    // Rows are matched by id, so a saved row with an unknown id is dropped here and is gone from
    // the file after the next save. The first match wins when an id is repeated.
    for (const auto& s : saved) {
      if (s.id != preset.id) continue;
      preset.model = s.model;
      preset.enabled = s.enabled;
      preset.supports_thinking = s.supports_thinking;
      // Built-in addresses come from CloudSettings on each load; the saved one counts only for
      // "custom", whose preset is empty.
      if (preset.id == "custom") preset.base_url = s.base_url;
      break;
    }
  }
  return list;
}

BaseUrlCheck check_base_url(std::string_view text) {
  auto url = common::url::parse_http_url(text);
  if (!url) return {false, kBadScheme};
  if (link_local(url->host)) return {false, kAddressNotAllowed};
  return {true, std::string(text)};
}

core::Reply cloud_list(core::Call& call) {
  const auto& folder = call.app().data_dir();
  if (!folder) throw core::CommandError(kNoDataFolder);
  VaultKeyStore keys(*folder);
  core::Json rows = core::Json::array();
  for (const auto& p : load_cloud_providers(*folder, call.app().settings().get<CloudSettings>()))
    rows.push_back(provider_view(p, keys.has_cloud_key(p.id)));
  return rows;
}

core::Reply cloud_configure(core::Call& call) {
  const std::string id = call.arg<std::string>("id");
  const std::string model = call.arg<std::string>("model");
  const auto base_url = call.opt_arg<std::string>("baseUrl");
  const bool enabled = call.arg<bool>("enabled");
  const bool thinking = call.arg<bool>("supportsThinking");
  const auto& folder = call.app().data_dir();
  if (!folder) throw core::CommandError(kNoDataFolder);

  auto list = load_cloud_providers(*folder, call.app().settings().get<CloudSettings>());
  auto it = std::find_if(list.begin(), list.end(), [&](const CloudProvider& p) { return p.id == id; });
  if (it == list.end()) throw core::CommandError("Unknown provider: " + id);
  if (id != "custom") {
    // Built-in providers ignore the caller's baseUrl and supportsThinking. For "custom", leaving
    // baseUrl out keeps the saved address.
    it->supports_thinking = false;
  } else {
    if (base_url) {
      auto checked = check_base_url(*base_url);
      if (!checked.ok) throw core::CommandError(checked.text);
      it->base_url = *base_url;
    }
    it->supports_thinking = thinking;
  }
  it->model = model;
  // An incomplete provider can be saved while disabled; turning it on needs a key and a model that
  // is not just whitespace. The trimming serves this test alone: the model is stored as given.
  if (enabled) {
    constexpr const char* kNeedKeyAndModel = "Add an API key and model name first.";
    if (common::trim_unicode_whitespace(model).empty()) throw core::CommandError(kNeedKeyAndModel);
    auto key = VaultKeyStore(*folder).lookup_cloud_key(id);
    if (!key.key) throw core::CommandError(kNeedKeyAndModel);
  }
  it->enabled = enabled;

  std::error_code ec;
  // Comes before the write because the settings file goes into this folder, which may not exist
  // yet.
  ec = platform::create_private_dirs(*folder);
  if (ec) throw core::CommandError(ec.message());
  try {
    common::write_file_atomic(*folder / kProvidersFile, providers_file_text(list), {.secret = true});
  } catch (const common::AtomicWriteError& e) {
    throw core::CommandError(std::string(std::strerror(e.error_number())));
  }
  return core::Json(nullptr);
}

}  // namespace vellumly::llm
