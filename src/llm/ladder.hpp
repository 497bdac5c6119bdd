// The acceleration ladder (all layers on the GPU, fewer, then the processor), the verdict file
// that remembers per model which rung worked, and the session's demotions after a death.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "llm/gpu.hpp"

namespace vellumly::llm {

struct AccelRung {
  bool gpu = false;
  std::string device_id;  // GPU rungs
  std::uint32_t layers = 0;
  bool operator==(const AccelRung&) const = default;
};

std::vector<AccelRung> build_accel_ladder(const std::optional<GpuDevice>& gpu);
std::string rung_label(const AccelRung& rung);
std::vector<std::string> rung_server_args(const AccelRung& rung);

struct AccelVerdict {
  std::string accel;
  std::uint64_t deaths = 0;
  bool operator==(const AccelVerdict&) const = default;
};

std::optional<AccelVerdict> read_accel_verdict(const std::filesystem::path& engine_dir, const std::string& model_key,
                                               const std::string& release, const std::string& device);
void write_accel_verdict(const std::filesystem::path& engine_dir, const std::string& model_key, const std::string& release,
                         const std::string& device, const AccelVerdict& verdict);
// The file's text with one entry put in: members sorted, two-space indentation, no final newline.
std::string verdict_file_text(const std::string& existing, const std::string& model_key, const std::string& release,
                              const std::string& device, const AccelVerdict& verdict);

AccelVerdict demote_verdict(const std::optional<AccelVerdict>& stored, std::size_t died_index,
                            const std::vector<AccelRung>& ladder);

// The first rung a launch tries.
std::size_t start_rung(const std::optional<AccelVerdict>& verdict, std::size_t demotion, const std::vector<AccelRung>& ladder);

// The session's demotions, per model key; they never move a model back up.
std::size_t session_demotion(const std::string& model_key);
void raise_session_demotion(const std::string& model_key, std::size_t at_least);

}  // namespace vellumly::llm
