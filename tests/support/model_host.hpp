// The model host stand-in (tests/standins/fake-model-host) for one test: serves a folder of its own,
// takes knobs between requests and shows the requests it received.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/child.hpp"
#include "support/temp_home.hpp"

namespace vellumly::testing {

class ModelHost {
 public:
  // `folder` holds the served files (DIR/{repo}/{file} and DIR/{name}); `tls` is {cert, key}.
  explicit ModelHost(const std::filesystem::path& folder, const std::vector<std::string>& tls = {})
      : folder_(folder), knobs_(folder.parent_path() / (folder.filename().string() + "-knobs.json")),
        log_(folder.parent_path() / (folder.filename().string() + "-requests.jsonl")) {
    std::filesystem::create_directories(folder_);
    knobs({});
    std::vector<std::string> argv{VELLUMLY_FAKE_MODEL_HOST, "--port", "0", "--root", folder_.string(), "--log", log_.string(),
                                  "--knobs", knobs_.string()};
    if (tls.size() == 2) argv.insert(argv.end(), {"--tls", tls[0], tls[1]});
    child_ = std::make_unique<Child>(argv);
    auto line = child_->line();
    if (line && line->rfind("listening ", 0) == 0) port_ = line->substr(10);
  }

  std::string base_url(const std::string& scheme = "http") const { return scheme + "://127.0.0.1:" + port_; }
  const std::filesystem::path& folder() const { return folder_; }
  // Replaces the knobs; the status sequences start over.
  void knobs(const nlohmann::json& k) { write_file(knobs_, k.dump()); }
  // A file served under {repo}/{file}, or DIR/{name} when repo is empty.
  std::filesystem::path put(const std::string& relative, const std::string& bytes) const {
    write_file(folder_ / relative, bytes);
    return folder_ / relative;
  }
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }
  // The requests whose path begins with `prefix`.
  std::vector<nlohmann::json> requests_to(const std::string& prefix) const {
    std::vector<nlohmann::json> out;
    for (auto& r : requests()) {
      if (r["path"].get<std::string>().rfind(prefix, 0) == 0) out.push_back(r);
    }
    return out;
  }
  void forget_requests() const { std::ofstream truncate(log_, std::ios::trunc); }

 private:
  std::filesystem::path folder_, knobs_, log_;
  std::unique_ptr<Child> child_;
  std::string port_;
};

// Bytes that differ at every offset modulo 251, so a shifted or repeated piece shows.
inline std::string patterned_bytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) % 251);
  return s;
}

}  // namespace vellumly::testing
