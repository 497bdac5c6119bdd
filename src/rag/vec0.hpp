// The vec0 SQLite extension (vector tables and KNN search), loaded once per process from the
// program's own folder and registered so that every connection opened afterwards has it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vellumly::rag {

// Loads `file` and registers its entry point with SQLite's automatic extensions when its
// vec_version() is the one we ship. Answers why not otherwise (the file is then not registered).
std::optional<std::string> register_vec0(const std::filesystem::path& file);

// The folder of the running executable (from /proc/self/exe), never the working folder.
std::optional<std::filesystem::path> program_folder();

// Registers vec0.so from the program's folder on the first call; a failure is written to
// standard error as one "rag: " line and later calls do nothing. Statements on vector tables then
// fail with SQLite's "no such module: vec0".
void load_vec0_once();

}  // namespace vellumly::rag
