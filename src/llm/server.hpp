// Inference server children: the engine folder, the program, keys, ports, spawning with a log,
// health waits, stopping, log tails, GPU detection, and the chat server start down the ladder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "llm/constants.hpp"
#include "llm/gpu.hpp"
#include "llm/ladder.hpp"
#include "llm/state.hpp"

namespace vellumly::llm {

// The data folder's "engine" folder; "engine" in the current folder when there is no data
// folder (never the shared temporary folder, where anyone could plant a program).
std::filesystem::path engine_dir(const core::App& app);
// Where the server program comes from, in the order they are looked for.
enum class EngineSource { own, installed, bundled, none };
struct EngineChoice {
  EngineSource source = EngineSource::none;
  std::filesystem::path program;  // with none: where an install would put it
};
EngineChoice choose_engine(const core::App& app);
// "own", "installed", "bundled" or "none", as `engine_status` answers.
const char* engine_source_name(EngineSource source);
// The program that serves every start: the user's own (VELLUMLY_LLAMA_SERVER), else
// `llama-server` in the engine folder, else the one built at setup beside the program.
std::filesystem::path server_program(const core::App& app);
bool engine_exe_installed(const core::App& app);
// The release text of the engine that runs: "engine-release.txt" beside the program built at
// setup, else the engine folder's; empty when absent.
std::string engine_release(const core::App& app);
std::filesystem::path server_log_path(const core::App& app, const std::string& kind);

// 32 lowercase hexadecimal digits from the system's secure random source.
std::string make_server_api_key();
// A port the system handed out on 127.0.0.1 (throws common::OsError).
std::uint16_t pick_free_port();
// "FOLDER:OLD", or FOLDER alone when OLD is absent or empty.
std::string engine_path_env(const std::filesystem::path& folder, const std::optional<std::string>& old);
// The child's environment: ours, with PATH and LD_LIBRARY_PATH led by the program's folder and
// the key in LLAMA_API_KEY (never on the command line, which every local user can read).
std::vector<std::string> server_environment(const std::filesystem::path& program, const std::string& key);

// Starts the server with its output appended to the log. Throws common::OsError.
platform::ChildProcess spawn_server_process(const std::filesystem::path& engine_folder, const std::filesystem::path& program,
                                            const std::vector<std::string>& args, const std::filesystem::path& log_path,
                                            const std::string& key);
void register_server_pid(std::uint32_t pid);
// Kills the child's group, reaps it and takes its id out of the registry.
void stop_server_process(platform::ChildProcess& child);
// Polls /health until a 2xx answer; not healthy when the child ends, the attempts run out or
// (with a snapshot) the chat cancel counter moves.
bool wait_server_healthy(const platform::ChildProcess& child, std::uint16_t port, const std::string& key,
                         std::optional<std::uint64_t> cancel_snapshot, const EngineSettings& settings);
// The last 2000 bytes of a log from a character boundary on, trimmed; empty when unreadable.
std::string server_log_tail(const std::filesystem::path& log_path);

struct ChatServerShape {
  std::uint32_t threads = 1;          // logical processors
  std::uint32_t physical_cores = 1;
};
// The chat server's arguments after the program, in order (no key: it goes in the environment).
std::vector<std::string> chat_server_args(const std::filesystem::path& model, std::uint16_t port, std::uint32_t ctx,
                                          const ChatServerShape& shape, std::uint32_t parallel, const AccelRung& rung);
ChatServerShape this_machine();

// GPU detection through the server program's "--list-devices", bounded by the settings' limit.
std::optional<GpuDevice> probe_gpu_devices(const core::App& app);

// "The local AI engine <phrase>. It restarts automatically — try sending your message again."
// and the log tail after "\n\nEngine output:\n" when there is one.
std::string engine_crash_message(const std::string& phrase, const std::string& tail);

struct ChatServerInfo {
  std::string api_key;
  std::uint32_t parallel = 1;
  std::uint16_t port = 0;
};

inline constexpr const char* kRequestStopped = "The request was stopped.";

// Reuses the running chat server for this model and context size, or starts one down the
// ladder. Throws common::UserError with the failure text.
ChatServerInfo launch_chat_server(core::App& app, LlmState& llm, AccelState& accel, const std::filesystem::path& model,
                                  std::uint32_t ctx);

// A model file larger than the computer's whole memory: the engine only warns and then pages
// the file in for minutes without answering, so such a start is refused with this text.
std::optional<std::string> model_too_large(std::uint64_t model_bytes, std::uint64_t memory_bytes);
// Throws common::UserError with that text when `model` is such a file.
void refuse_model_larger_than_memory(const std::filesystem::path& model);

// "Some(12.5)" or "None", as the rejection line writes the rate.
std::string format_rate(std::optional<double> rate);

}  // namespace vellumly::llm
