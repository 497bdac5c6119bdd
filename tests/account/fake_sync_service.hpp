// Runs tests/standins/fake-sync-service for one test: started on free ports, ended (with its process
// group) when the object goes away.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "account/account_client.hpp"

namespace vellumly::account::testing {

class FakeSyncService {
 public:
  // `extra_args` are passed on to the program (--quota N, --max-file N, --min-version V ...).
  explicit FakeSyncService(const std::filesystem::path& log_file, const std::vector<std::string>& extra_args = {});
  ~FakeSyncService();
  FakeSyncService(const FakeSyncService&) = delete;
  FakeSyncService& operator=(const FakeSyncService&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // A POST to the control port; the answer's JSON.
  json::Value control(std::string_view path, const RequestBody& body) const;
  // The next answer to `path`: {status, body | raw, delay_ms, drop}.
  void fault(const RequestBody& fault) const { control("/fault", fault); }
  std::string control_url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(control_port_) + std::string(path);
  }

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int port_ = 0;
  int control_port_ = 0;
  std::shared_ptr<const HttpAgent> agent_;
};

}  // namespace vellumly::account::testing
