// A fresh HOME and XDG folders for one test, removed afterwards.
#pragma once

#include <filesystem>
#include <string>

namespace vellumly::testing {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path data_home() const { return root_ / "home" / ".local" / "share"; }
  std::filesystem::path runtime() const { return root_ / "run"; }
  std::filesystem::path app_data() const { return data_home() / "com.tolemlabs.vellumly"; }

 private:
  std::filesystem::path root_;
};

// Writes text to a file, creating parent folders.
void write_file(const std::filesystem::path& path, const std::string& text);
std::string read_file(const std::filesystem::path& path);

}  // namespace vellumly::testing
