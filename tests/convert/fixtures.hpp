// Documents made by the tests themselves, and an application set up for import.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/app.hpp"
#include "support/temp_home.hpp"

namespace vellumly::convert::testing {

// A PDF with one page per text (lines split at "\n"); with `picture`, every page also shows a
// small RGB picture. A page text may be empty.
std::string make_pdf(const std::vector<std::string>& pages, bool picture = false);

// A small PNG picture.
std::string make_png();

// An application whose resource folder is `resource_dir`, with a shortened time limit.
struct ImportApp {
  explicit ImportApp(const std::filesystem::path& resource_dir,
                     std::chrono::milliseconds time_limit = std::chrono::seconds(60));
  ~ImportApp();
  core::App& operator*() { return *app; }
  core::App* operator->() { return app.get(); }
  std::unique_ptr<core::App> app;
};

// The build's own resource folder, with the real converter in it.
std::filesystem::path build_resources();

// A suite whose documents live in one temporary folder made once for all its tests.
class DocumentSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new vellumly::testing::TempHome();
    std::filesystem::create_directories(dir());
  }
  static void TearDownTestSuite() {
    delete home_;
    home_ = nullptr;
  }
  static std::filesystem::path dir() { return home_->root() / "fixtures"; }
  // convert_to_markdown of one document of the suite through the real converter.
  static core::Outcome convert(ImportApp& app, const std::string& file);

  static inline vellumly::testing::TempHome* home_ = nullptr;
};

// Runs a program (argument vector) and tells whether it exited with 0.
bool run_ok(const std::vector<std::string>& argv, const std::filesystem::path& cwd = {});

// Whether a process with this id is alive (neither gone nor a zombie).
bool process_exists(int pid);

// How long a killed process may take to end on a busy machine: it ends when the kernel next runs
// it, not when the kill returns.
inline constexpr std::chrono::milliseconds kProcessEndLimit{10'000};

// Whether the process ends within kProcessEndLimit.
bool process_ends(int pid);

}  // namespace vellumly::convert::testing
