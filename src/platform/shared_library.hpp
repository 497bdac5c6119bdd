// A shared library opened with dlopen by its path, closed when the owner lets go.
#pragma once

#include <filesystem>
#include <string>
#include <utility>

namespace vellumly::platform {

class SharedLibrary {
 public:
  SharedLibrary() = default;
  ~SharedLibrary() { close(); }
  SharedLibrary(SharedLibrary&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  SharedLibrary& operator=(SharedLibrary&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  // Opens the file (RTLD_NOW | RTLD_LOCAL). On failure the library stays closed and `error`
  // holds the loader's text, or the empty text when it gave none.
  static SharedLibrary open(const std::filesystem::path& file, std::string& error);

  // The address of `name`, or nullptr with the loader's text (possibly empty) in `error`.
  void* symbol(const char* name, std::string& error) const;

  bool is_open() const { return handle_ != nullptr; }
  void close();

 private:
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

}  // namespace vellumly::platform
