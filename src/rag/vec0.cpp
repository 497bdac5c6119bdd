/*
 * Loads a SQLite extension from the executable's folder and keeps it only when a fresh in-memory
 * connection reports the expected version. load_vec0_once finds the folder and hands the path to
 * register_vec0, which registers the entry point before probing it, because SQLite runs automatic
 * extensions while a connection is being opened. A failed probe takes the registration back before
 * the library is unloaded, so SQLite keeps no pointer into unmapped code.
 */
#include "rag/vec0.hpp"

#include <dlfcn.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <system_error>

#include "rag/constants.hpp"

namespace vellumly::rag {

namespace fs = std::filesystem;

namespace {

using EntryPoint = void (*)(void);

// The version the registered extension reports to a fresh connection, or why it cannot.
std::optional<std::string> reported_version(std::string& version) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  std::optional<std::string> problem;
  sqlite3_stmt* stmt = nullptr;
  if (rc != SQLITE_OK) {
    // The open can fail without leaving a handle, as when memory runs out; the text then comes
    // from the result code alone.
    problem = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  } else if (sqlite3_prepare_v2(db, "SELECT vec_version()", -1, &stmt, nullptr) != SQLITE_OK) {
    problem = sqlite3_errmsg(db);
  } else if (sqlite3_step(stmt) != SQLITE_ROW || sqlite3_column_type(stmt, 0) != SQLITE_TEXT) {
    problem = "vec_version() gave no text";
  } else {
    version = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  }
  // Finalizing a null statement does nothing, so all branches share this cleanup. The statement
  // goes first, since sqlite3_close refuses a connection that still has one.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return problem;
}

}  // namespace

std::optional<std::string> register_vec0(const fs::path& file) {
  // The handle stays open for the life of the process: SQLite calls into it from every connection.
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return std::string(why ? why : "cannot be loaded");
  }
  auto entry = reinterpret_cast<EntryPoint>(::dlsym(handle, std::string(kVec0EntryPoint).c_str()));
  if (!entry) {
    ::dlclose(handle);
    return file.string() + ": no entry point " + std::string(kVec0EntryPoint);
  }
  sqlite3_auto_extension(entry);
  std::string version;
  auto problem = reported_version(version);
  if (!problem && version != kVec0Version) {
    problem = file.string() + " is version " + version + ", not " + std::string(kVec0Version);
  }
  if (problem) {
    sqlite3_cancel_auto_extension(entry);
    ::dlclose(handle);
    return problem;
  }
  return std::nullopt;
}

std::optional<fs::path> program_folder() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec || self.empty()) return std::nullopt;
  return self.parent_path();
}

void load_vec0_once() {
  static std::once_flag once;
  // Concurrent first callers wait here until the attempt ends. A failed load returns normally, so
  // it counts as done and is not retried.
  std::call_once(once, [] {
    auto folder = program_folder();
    std::optional<std::string> problem;
    if (!folder) {
      problem = "the program's own folder cannot be found";
    } else {
      problem = register_vec0(*folder / kVec0FileName);
    }
    if (problem) std::fprintf(stderr, "rag: the vector extension is not loaded: %s\n", problem->c_str());
  });
}

}  // namespace vellumly::rag
