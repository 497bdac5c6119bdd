// The user's own GGUF models: the registry `custom-models.json` in the data folder (its format,
// reading, writing and the backup of an unparsable one), the ids, the folders under
// models/custom, and the three commands that add and remove them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/command.hpp"
#include "common/user_error.hpp"

namespace vellumly::llm {

inline constexpr const char* kRegistryFile = "custom-models.json";
inline constexpr const char* kRegistryBackup = "custom-models.json.corrupt";
inline constexpr const char* kModelsFolder = "models";
inline constexpr const char* kCustomFolder = "custom";
// How many "-N" suffixes an import tries when its millisecond id is taken.
inline constexpr int kLocalIdAttempts = 10000;

struct CustomSource {
  bool is_url = false;
  std::string url;
  std::optional<std::string> expected_sha256;
};

struct CustomModelEntry {
  std::string id;
  std::string label;
  std::string filename;
  CustomSource source;
  std::uint64_t approx_size_bytes = 0;
  std::uint32_t min_ram_gb = 0;
  std::uint32_t recommended_ram_gb = 0;
  std::string kind;
  std::optional<bool> has_chat_template;
};

// The registry did not parse; it was moved to ".corrupt" (the message says so).
class RegistryMovedAside : public common::UserError {
 public:
  using UserError::UserError;
};
// The registry exists but cannot be read (a folder of that name, an I/O error): nothing may
// write, move or delete it. what() is the system's text.
class RegistryUnreadable : public common::UserError {
 public:
  using UserError::UserError;
};

std::vector<CustomModelEntry> load_custom_registry(const std::filesystem::path& data_dir);
// As the writers read it: a registry moved aside counts as empty; an unreadable one throws.
std::vector<CustomModelEntry> load_registry_for_update(const std::filesystem::path& data_dir);
void save_custom_registry(const std::filesystem::path& data_dir, const std::vector<CustomModelEntry>& entries);
// The registry text exactly as written (two-space indentation, no final line break).
std::string registry_text(const std::vector<CustomModelEntry>& entries);
std::vector<CustomModelEntry> parse_registry(std::string_view text);
core::Json entry_json(const CustomModelEntry& e);

std::filesystem::path custom_model_dir(const std::filesystem::path& data_dir, const std::string& id);
// "custom-" and the first 12 hex digits of the URL's SHA-256; throws "This model URL is already
// added." when the list has it.
std::string url_model_id(const std::string& url, const std::vector<CustomModelEntry>& entries);
// The text after the last "." of a file name, none for a name without one, a leading-dot name
// and "..".
std::optional<std::string> file_extension(const std::string& name);
std::string file_label(const std::string& name);

core::Reply import_custom_model(core::Call& call);
core::Reply download_custom_model(core::Call& call);
core::Reply remove_custom_model(core::Call& call);

}  // namespace vellumly::llm
