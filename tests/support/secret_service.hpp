// A private Secret Service for one test: a D-Bus session bus of its own and gnome-keyring-daemon
// on it, its login keyring created and unlocked with a test password in a temporary folder.
// The process's DBUS_SESSION_BUS_ADDRESS points at it while it lives.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace vellumly::testing {

class PrivateSecretService {
 public:
  explicit PrivateSecretService(const std::filesystem::path& folder);
  ~PrivateSecretService();
  PrivateSecretService(const PrivateSecretService&) = delete;
  PrivateSecretService& operator=(const PrivateSecretService&) = delete;
  bool ready() const { return ready_; }
  const std::string& address() const { return address_; }

 private:
  pid_t bus_pid_ = -1;
  pid_t keyring_pid_ = -1;
  int bus_out_ = -1;
  std::string address_;
  bool ready_ = false;
};

}  // namespace vellumly::testing
