/*
 * Wraps dlopen, dlsym and dlclose around one owned handle and turns loader errors into strings.
 */
#include "platform/shared_library.hpp"

#include <dlfcn.h>

namespace vellumly::platform {

namespace {
// dlerror also clears the pending error, and its buffer may be reused by a later call, hence the
// copy.
std::string take_dlerror() {
  const char* why = ::dlerror();
  return why ? std::string(why) : std::string();
}
}  // namespace

SharedLibrary SharedLibrary::open(const std::filesystem::path& file, std::string& error) {
  ::dlerror();
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    error = take_dlerror();
    return SharedLibrary();
  }
  error.clear();
  return SharedLibrary(handle);
}

void* SharedLibrary::symbol(const char* name, std::string& error) const {
  if (!handle_) {
    error = "library is not open";
    return nullptr;
  }
  ::dlerror();
  void* address = ::dlsym(handle_, name);
  if (!address) error = take_dlerror();
  return address;
}

void SharedLibrary::close() {
  // The handle is cleared as it is taken, so a second close does nothing.
  if (handle_) ::dlclose(std::exchange(handle_, nullptr));
}

}  // namespace vellumly::platform
