/*
 * Starts, checks and replaces the local chat engine, a child process that serves HTTP on the
 * loopback address. launch_chat_server holds the state lock throughout, reuses a matching live
 * server, and otherwise walks a ladder of acceleration settings from fastest allowed to last. A
 * rung is accepted once its process has spawned, answered the health check and passed an inference
 * probe; the result is then stored as a verdict for later launches. A shared cancel counter,
 * compared with a snapshot taken at the start, lets a stop request end the waits. The smaller
 * functions choose the program, build its environment and arguments, and word the errors.
 */
#include "llm/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "common/file_io.hpp"
#include "common/http_client.hpp"
#include "common/os_error.hpp"
#include "common/unicode.hpp"
#include "common/utf8.hpp"
#include "platform/process_group.hpp"
#include "platform/sysinfo.hpp"
#include "platform/private_files.hpp"

namespace vellumly::llm {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The length is deliberate work for the engine: the GPU rung is judged by its prompt processing
// rate, which a few tokens would not measure well.
const char* kGpuProbePrompt =
    "Please answer with a single word. Context to read first: the quick brown fox jumps over the lazy dog again and "
    "again while seventy silver spoons slowly circled the shining summer sky, and every careful reader counted clouds, "
    "rivers, mountains, meadows, lanterns, harbours, gardens, bridges, windows, doorways, candles, letters, numbers, "
    "seasons, mornings, evenings, journeys, stories, questions, answers, whispers, echoes, shadows, colours, moments, "
    "memories, promises, horizons, islands, forests, deserts, oceans, villages, cities, travellers, teachers, "
    "students, builders, and dreamers, until the very long sentence finally reached its end. Question: what animal "
    "jumped over the dog?";
// The processor rung is judged by its status alone, so the shortest prompt will do.
const char* kCpuProbePrompt = "Hi";

// One line on standard error, written whole.
void note(const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// Compares the spelling only: "a/./b" equals "a/b", but a symbolic link and its target count as
// different.
bool same_path(const fs::path& a, const fs::path& b) { return a.lexically_normal() == b.lexically_normal(); }

std::string path_text(const fs::path& p) { return common::utf8_lossy(p.native()); }

// A file that cannot be read or is not UTF-8 gives an empty release, the same as an empty file.
std::string read_release(const fs::path& folder) {
  auto text = common::read_whole_file_if_readable((folder / kReleaseFile).string());
  if (!text || !common::is_valid_utf8(*text)) return {};
  return std::string(common::trim_unicode_whitespace(*text));
}

std::string base_url(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

common::http::Header bearer(const std::string& key) { return {"Authorization", "Bearer " + key, true}; }

// A state that cannot be determined counts as not running, so callers do not rely on such a
// server.
bool is_running(const platform::ChildProcess& child) {
  auto r = child.running();
  return r && *r;
}

}  // namespace

// Without a data folder the engine folder is taken relative to the working directory, so callers
// get a path in both cases.
fs::path engine_dir(const core::App& app) {
  if (app.data_dir()) return *app.data_dir() / kEngineFolder;
  std::error_code ec;
  return fs::current_path(ec) / kEngineFolder;
}

// Order of preference: the program named in the settings, the installed one, the bundled one. Only
// regular files count.
EngineChoice choose_engine(const core::App& app) {
  const auto& settings = app.settings().get<EngineSettings>();
  std::error_code ec;
  if (settings.server_program) {
    // A configured program is final. If it is missing the source is none, with no fall back to the
    // installed or bundled engine, and the path still names the configured file.
    const bool there = fs::is_regular_file(*settings.server_program, ec);
    return {there ? EngineSource::own : EngineSource::none, *settings.server_program};
  }
  const fs::path installed = engine_dir(app) / kServerProgram;
  if (fs::is_regular_file(installed, ec)) return {EngineSource::installed, installed};
  if (settings.bundled_program && fs::is_regular_file(*settings.bundled_program, ec)) {
    return {EngineSource::bundled, *settings.bundled_program};
  }
  // The path of the expected install is returned even though nothing is there, so the source must
  // be checked before the path is taken as usable.
  return {EngineSource::none, installed};
}

const char* engine_source_name(EngineSource source) {
  switch (source) {
    case EngineSource::own: return "own";
    case EngineSource::installed: return "installed";
    case EngineSource::bundled: return "bundled";
    case EngineSource::none: break;
  }
  return "none";
}

fs::path server_program(const core::App& app) { return choose_engine(app).program; }

bool engine_exe_installed(const core::App& app) { return choose_engine(app).source != EngineSource::none; }

// A bundled engine has its release file beside the program. Other sources read the engine folder,
// even when the settings name a program elsewhere.
std::string engine_release(const core::App& app) {
  const EngineChoice choice = choose_engine(app);
  if (choice.source == EngineSource::bundled) return read_release(choice.program.parent_path());
  return read_release(engine_dir(app));
}

fs::path server_log_path(const core::App& app, const std::string& kind) { return engine_dir(app) / (kind + "-server.log"); }

// Sixteen random bytes written as 32 lower-case hex digits; a byte of 10 gives "0a".
std::string make_server_api_key() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    // getrandom may be interrupted or return fewer bytes than asked, so the loop goes on from what
    // it already has.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw common::OsError(errno);
    got += static_cast<std::size_t>(n);
  }
  static const char* digits = "0123456789abcdef";
  std::string key;
  for (unsigned char b : bytes) {
    key += digits[b >> 4];
    key += digits[b & 15];
  }
  return key;
}

// Binding with port 0 makes the kernel choose an unused port, which getsockname then reads back.
std::uint16_t pick_free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw common::OsError(errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    close(fd);
    throw common::OsError(err);
  }
  close(fd);
  return ntohs(addr.sin_port);
}

// The engine's folder goes first so that its own programs and libraries win over others of the
// same name.
std::string engine_path_env(const fs::path& folder, const std::optional<std::string>& old) {
  std::string text = path_text(folder);
  // An empty old value is left out, since the trailing colon it would leave means the current
  // directory in these search paths.
  if (old && !old->empty() && common::is_valid_utf8(*old)) text += ":" + *old;
  return text;
}

std::vector<std::string> server_environment(const fs::path& program, const std::string& key) {
  const fs::path folder = program.parent_path();
  auto get = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  return platform::environment_with({"PATH=" + engine_path_env(folder, get("PATH")),
                                     "LD_LIBRARY_PATH=" + engine_path_env(folder, get("LD_LIBRARY_PATH")),
                                     std::string(kServerKeyVariable) + "=" + key});
}

// Both output streams go to one log opened for appending, so several attempts in a row keep their
// output in the same file. Throws OsError when the log cannot be opened or the process cannot be
// started.
platform::ChildProcess spawn_server_process(const fs::path& engine_folder, const fs::path& program,
                                            const std::vector<std::string>& args, const fs::path& log_path,
                                            const std::string& key) {
  std::error_code ec;
  ec = platform::create_private_dirs(engine_folder);
  const int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log < 0) throw common::OsError(errno);
  platform::SpawnSpec spec;
  spec.program = program;
  spec.args = args;
  spec.env = server_environment(program, key);
  spec.cwd = engine_folder;
  spec.output_fd = log;
  spec.error_fd = log;
  int err = 0;
  auto child = platform::spawn_child(spec, &err);
  // The parent's descriptor is closed on success and failure alike, before the error is thrown.
  close(log);
  if (!child) throw common::OsError(err);
  return std::move(*child);
}

void register_server_pid(std::uint32_t pid) { platform::server_pid_registry().add(pid); }

void stop_server_process(platform::ChildProcess& child) {
  // The pid is read before the child is reaped, as it is still needed to clear the registry entry
  // afterwards.
  const auto pid = static_cast<std::uint32_t>(child.pid());
  // A handle that no longer owns a process has nothing to kill, and its registry entry is left
  // alone.
  if (!child.owned()) return;
  child.kill_and_reap();
  platform::server_pid_registry().remove(pid);
}

// Polls until a 2xx answer, at most health_attempts times. Without a snapshot the wait cannot be
// cancelled, but it still ends if the process exits.
bool wait_server_healthy(const platform::ChildProcess& child, std::uint16_t port, const std::string& key,
                         std::optional<std::uint64_t> cancel_snapshot, const EngineSettings& settings) {
  common::http::Request request;
  request.url = base_url(port) + "/health";
  request.headers = {bearer(key)};
  request.connect_timeout = kHealthRequestTimeout;
  request.total_timeout = kHealthRequestTimeout;
  for (int attempt = 0; attempt < settings.health_attempts; ++attempt) {
    // Only a definite "not running" ends the wait; an unknown state goes on to the request.
    if (auto running = child.running(); running && !*running) return false;
    if (cancel_snapshot && chat_cancel_generation().load() != *cancel_snapshot) return false;
    auto result = common::http::perform(request);
    if (result.ok() && result.response.head.status >= 200 && result.response.head.status < 300) return true;
    if (cancel_snapshot) {
      if (wait_cancelled(*cancel_snapshot, settings.health_interval)) return false;
    } else {
      // A server that dies while loading ends the wait at once.
      child.wait_for_exit(settings.health_interval);
    }
  }
  return false;
}

std::string server_log_tail(const fs::path& log_path) {
  auto text = common::read_whole_file_if_readable(log_path.string());
  if (!text || !common::is_valid_utf8(*text)) return {};
  // Takes the last kLogTailBytes bytes, then moves forward past continuation bytes so that the
  // text does not start in the middle of a character.
  std::size_t cut = text->size() > kLogTailBytes ? text->size() - kLogTailBytes : 0;
  while (cut < text->size() && (static_cast<unsigned char>((*text)[cut]) & 0xC0) == 0x80) ++cut;
  return std::string(common::trim_unicode_whitespace(std::string_view(*text).substr(cut)));
}

// Builds the command line for one rung. Rungs without a GPU also get flash attention and an
// eight-bit key and value cache; GPU rungs get their own micro-batch size.
std::vector<std::string> chat_server_args(const fs::path& model, std::uint16_t port, std::uint32_t ctx,
                                          const ChatServerShape& shape, std::uint32_t parallel, const AccelRung& rung) {
  const std::uint32_t t = std::max<std::uint32_t>(shape.threads, 1);
  const std::uint32_t p = std::max<std::uint32_t>(shape.physical_cores, 1);
  std::uint32_t tb = t;
  // Leaves one core free during prompt processing when threads do not exceed physical cores. With
  // 8 threads on 8 cores the batch gets 7; with 16 on 8 it keeps 16; a single thread stays at 1.
  if (!rung.gpu && t <= p) tb = std::max<std::uint32_t>(t - 1, 1);
  std::vector<std::string> args = {"-m", path_text(model), "--host", "127.0.0.1", "--port", std::to_string(port),
                                   "--ctx-size", std::to_string(static_cast<std::uint64_t>(ctx) * parallel),
                                   "--threads", std::to_string(t), "--parallel", std::to_string(parallel),
                                   "--threads-batch", std::to_string(tb)};
  if (!rung.gpu) {
    for (const char* a : {"--flash-attn", "on", "--cache-type-k", "q8_0", "--cache-type-v", "q8_0"}) args.emplace_back(a);
  }
  for (auto& a : rung_server_args(rung)) args.push_back(std::move(a));
  if (rung.gpu) {
    args.emplace_back("--ubatch-size");
    args.emplace_back(kGpuUbatchSize);
  }
  return args;
}

ChatServerShape this_machine() {
  ChatServerShape s;
  s.threads = std::max(platform::logical_processors(), 1u);
  const unsigned cores = platform::physical_cores();
  // When the core count is unknown the thread count stands in for it, which makes the batch rule
  // above treat the machine as having no extra hardware threads.
  s.physical_cores = cores > 0 ? cores : s.threads;
  return s;
}

// Asks the engine itself which devices it sees. An engine that does not start, or does not finish
// in time, gives no GPU, and the caller goes on without one.
std::optional<GpuDevice> probe_gpu_devices(const core::App& app) {
  const fs::path program = server_program(app);
  platform::SpawnSpec spec;
  spec.program = program;
  spec.args = {"--list-devices"};
  spec.env = server_environment(program, "");
  // No key for a listing: leave the variable out rather than pass an empty one.
  std::erase_if(spec.env, [](const std::string& e) { return e.rfind(std::string(kServerKeyVariable) + "=", 0) == 0; });
  const fs::path folder = engine_dir(app);
  std::error_code ec;
  // The engine folder may not exist yet, for example with a bundled engine, and is then not set as
  // the working directory.
  if (fs::is_directory(folder, ec)) spec.cwd = folder;
  auto run = platform::run_with_limit(spec, app.settings().get<EngineSettings>().list_devices_limit);
  if (!run.started) return std::nullopt;
  if (run.timed_out) {
    note("llm: the engine's device listing did not finish in time; going on without a GPU");
    return std::nullopt;
  }
  return choose_gpu(run.output);
}

// A memory size of 0 turns the check off, and a model exactly as large as memory is let through.
// Sizes are shown in units of 1024^3 bytes, so 8589934592 reads "8.0 GB".
std::optional<std::string> model_too_large(std::uint64_t model_bytes, std::uint64_t memory_bytes) {
  if (memory_bytes == 0 || model_bytes <= memory_bytes) return std::nullopt;
  auto gb = [](std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(bytes) / 1073741824.0);
    return std::string(text);
  };
  return "This model (" + gb(model_bytes) + ") is larger than this computer's memory (" + gb(memory_bytes) +
         "), so the local engine cannot run it. Choose a smaller model in Settings, AI Assistant.";
}

void refuse_model_larger_than_memory(const fs::path& model) {
  std::error_code ec;
  const auto bytes = fs::file_size(model, ec);
  if (ec) return;  // a missing file fails in the engine with its own words
  if (auto text = model_too_large(bytes, platform::total_physical_memory())) throw common::UserError(*text);
}

std::string engine_crash_message(const std::string& phrase, const std::string& tail) {
  std::string text = "The local AI engine " + phrase + ". It restarts automatically \u2014 try sending your message again.";
  if (!tail.empty()) text += "\n\nEngine output:\n" + tail;
  return text;
}

// Writes the rate for the log: no value is "None", 25 is "Some(25.0)" and 0.000015 is
// "Some(1.5e-5)".
std::string format_rate(std::optional<double> rate) {
  if (!rate) return "None";
  const double v = *rate;
  char buf[64];
  const double mag = std::fabs(v);
  // Very small and very large values switch to an exponent, which also keeps the fixed form short
  // enough for the buffer.
  const bool exponent = std::isfinite(v) && v != 0 && (mag < 1e-4 || mag >= 1e16);
  auto [end, ec] = exponent ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific)
                            : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string text(buf, ec == std::errc() ? end : buf);
  if (exponent) {
    // "1.5e-05" is written "1.5e-5".
    auto e = text.find('e');
    std::string mantissa = text.substr(0, e), power = text.substr(e + 1);
    bool negative = !power.empty() && power[0] == '-';
    if (!power.empty() && (power[0] == '-' || power[0] == '+')) power.erase(0, 1);
    while (power.size() > 1 && power[0] == '0') power.erase(0, 1);
    text = mantissa + "e" + (negative ? "-" : "") + power;
  } else if (std::isfinite(v) && text.find('.') == std::string::npos) {
    // Whole numbers get a decimal part, while infinity and not-a-number are left as they are.
    text += ".0";
  }
  return "Some(" + text + ")";
}

namespace {

struct ProbeOutcome {
  bool pass = false;
};

// Sends one short chat request and decides whether the rung is usable. A processor rung needs only
// a 2xx head; a GPU rung must also reach kMinPrefillRate. A cancelled request fails.
ProbeOutcome run_inference_probe(const EngineServer& server, const AccelRung& rung, bool last_rung,
                                 std::uint64_t snapshot, const EngineSettings& settings) {
  core::Json body = core::Json::object();
  body["messages"] = core::Json::array({core::Json{{"role", "user"}, {"content", rung.gpu ? kGpuProbePrompt : kCpuProbePrompt}}});
  body["stream"] = false;
  body["max_tokens"] = kProbeMaxTokens;
  body["chat_template_kwargs"] = core::Json{{"enable_thinking", false}};

  // This deadline covers the time until the response head. Once the head is in, kProbeBodyLimit
  // takes over, counted from its arrival.
  const auto deadline_span = rung.gpu ? settings.probe_deadline_gpu : settings.probe_deadline_cpu;
  const auto sent = Clock::now();
  std::optional<Clock::time_point> head_at;
  bool timed_out = false, cancelled = false, body_late = false;

  common::http::Request request;
  request.method = "POST";
  request.url = base_url(server.port) + "/v1/chat/completions";
  request.headers = {bearer(server.api_key), {"Content-Type", "application/json"}};
  request.body = body.dump();
  request.connect_timeout = std::chrono::milliseconds(0);
  request.on_head = [&](const common::http::Head& head) {
    head_at = Clock::now();
    // The processor rung passes on any 2xx; its body is never read.
    return rung.gpu || head.status < 200 || head.status >= 300;
  };
  // The assignments both record why the request was stopped and return true to stop it; the flags
  // are read after perform returns.
  request.stop_if = [&] {
    if (chat_cancel_generation().load() != snapshot) return cancelled = true;
    const auto now = Clock::now();
    if (!head_at && now - sent >= deadline_span) return timed_out = true;
    if (head_at && now - *head_at >= kProbeBodyLimit) return body_late = true;
    return false;
  };
  auto result = common::http::perform(request);
  const int status = result.response.head.status;
  bool pass = false;
  if (head_at && status >= 200 && status < 300 && !cancelled) {
    if (!rung.gpu) {
      pass = true;
    } else {
      const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(*head_at - sent).count();
      std::optional<double> rate;
      // A body that is late, broken or without the figure leaves rate empty; it does not fail the
      // probe by itself.
      if (result.ok() && !body_late) {
        try {
          json::Value v = json::parse(result.response.body);
          const json::Value* timings = v.is_object() ? v.find("timings") : nullptr;
          const json::Value* pps = timings && timings->is_object() ? timings->find("prompt_per_second") : nullptr;
          if (pps && pps->is_number()) rate = pps->as_number();
        } catch (const json::Error&) {
        }
      }
      if (rate) {
        pass = *rate >= kMinPrefillRate;
      } else {
        // Without a reported rate, the time to the head gives an estimate from an assumed token
        // count. Zero milliseconds passes first, which avoids dividing by zero.
        pass = elapsed_ms == 0 || kAssumedProbeTokens / (static_cast<double>(elapsed_ms) / 1000.0) >= kMinPrefillRate;
      }
      if (!pass) {
        note("llm: GPU rung answered but prefill rate " + format_rate(rate) + " (elapsed " + std::to_string(elapsed_ms) +
             "ms) is below " + std::to_string(static_cast<int>(kMinPrefillRate)) + " tok/s; rejecting as slower than CPU");
      }
    }
  } else if (timed_out && last_rung) {
    // After the last rung there is nothing to fall back to, so a server that is merely slow to
    // answer is accepted. Earlier rungs fail on the same timeout.
    pass = true;
  }
  // This overrides the passes above: a process that died during the probe is no use, even if it
  // answered.
  if (!server.child || !is_running(*server.child)) pass = false;
  return {pass};
}

}  // namespace

// Returns the key, slot count and port of a working server, or throws UserError. The lock is held
// until return, so launches do not overlap and the server state cannot change between the steps.
ChatServerInfo launch_chat_server(core::App& app, LlmState& llm, AccelState& accel, const fs::path& model, std::uint32_t ctx) {
  const EngineSettings& settings = app.settings().get<EngineSettings>();
  // A. Start.
  const std::uint64_t snapshot = chat_cancel_generation().load();
  std::unique_lock lock(llm.lock);
  // The snapshot was taken before waiting for the lock, so a stop request made during that wait is
  // noticed here.
  if (chat_cancel_generation().load() != snapshot) throw common::UserError(kRequestStopped);

  // B. Reuse.
  if (auto& s = llm.server; s && same_path(s->model_path, model) && s->ctx_size == ctx && s->child && is_running(*s->child)) {
    // Model, context size and a live process must all match; a server with another context size is
    // replaced.
    return {s->api_key, s->parallel, s->port};
  }

  // Checked only after reuse has been ruled out, and before the old server is given up, so a
  // refusal leaves that one in place.
  refuse_model_larger_than_memory(model);
  const fs::path folder = engine_dir(app);
  // C. Replace.
  {
    std::optional<EngineServer> taken = std::move(llm.server);
    // A moved-from optional still counts as holding a value, so it has to be emptied explicitly.
    llm.server.reset();
    // A strike is recorded only if the same model's process is gone. Switching models, or changing
    // the context size of a live server, is not held against the rung.
    if (taken && same_path(taken->model_path, model)) {
      auto running = taken->child ? taken->child->running() : std::optional<bool>(false);
      if (!running || !*running) {
        const std::string key = path_text(taken->model_path);
        const std::size_t i = taken->rung_index;
        // If rung 1 died, this session is told to begin at rung 2.
        raise_session_demotion(key, i + 1);
        const std::string release = engine_release(app);
        const auto gpu = probe_gpu_devices(app);
        const auto ladder = build_accel_ladder(gpu);
        const std::string device = gpu ? gpu->name : "none";
        // Verdicts are looked up by model, release and device, so the device is probed again here
        // to find the right record.
        const auto stored = read_accel_verdict(folder, key, release, device);
        write_accel_verdict(folder, key, release, device, demote_verdict(stored, i, ladder));
        note("llm: engine died mid-use on ladder rung " + std::to_string(i) + "; demoting for this session (strike recorded)");
      }
    }
    drop_engine_server(taken);
  }

  // D. Prepare.
  const std::string api_key = make_server_api_key();
  if (settings.register_key) settings.register_key(api_key);
  ChatServerShape shape = this_machine();
  // An explicit thread count is used for the cores as well, so on the processor a setting of 4
  // gives 4 threads and 3 for batches.
  if (settings.threads) shape = {*settings.threads, *settings.threads};
  const fs::path program = server_program(app);
  const auto gpu = probe_gpu_devices(app);
  const auto ladder = build_accel_ladder(gpu);
  const fs::path log_path = server_log_path(app, "chat");
  {
    std::error_code ec;
    ec = platform::create_private_dirs(folder);
    // The previous run's log is kept under another name. This happens once per launch, not per
    // rung, so the new log gathers the output of all attempts.
    if (fs::exists(log_path, ec)) fs::rename(log_path, folder / kChatLogPrev, ec);
    // Truncating matters when the rename failed: old output would otherwise turn up in the error
    // texts built from this log.
    const int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
  }
  const std::string model_key = path_text(model);
  const std::string release = engine_release(app);
  const std::string device = gpu ? gpu->name : "none";
  const auto verdict = read_accel_verdict(folder, model_key, release, device);
  // The starting rung takes in both the stored verdict and this session's demotion, so rungs
  // before it are not tried at all.
  const std::size_t first = start_rung(verdict, session_demotion(model_key), ladder);
  std::optional<std::string> spawn_error;
  bool probe_failed = false;

  // E. Down the ladder.
  for (std::size_t i = first; i < ladder.size(); ++i) {
    if (chat_cancel_generation().load() != snapshot) break;
    const AccelRung& rung = ladder[i];
    const std::uint16_t port = pick_free_port();
    // Processor rungs get two slots when the context size is known. With ctx 0 there is no size to
    // multiply, so one slot is used.
    const std::uint32_t parallel = !rung.gpu && ctx != 0 ? 2 : 1;
    const auto args = chat_server_args(model, port, ctx, shape, parallel, rung);
    EngineServer candidate;
    try {
      candidate.child = spawn_server_process(folder, program, args, log_path, api_key);
    } catch (const common::OsError& e) {
      // A failed spawn is remembered and the next rung is still tried; the text is used only if no
      // rung succeeds.
      spawn_error = e.what();
      continue;
    }
    // Registered before the health wait, so the process is already on record while it is loading.
    register_server_pid(static_cast<std::uint32_t>(candidate.child->pid()));
    candidate.api_key = api_key;
    candidate.model_path = model;
    candidate.rung_index = i;
    candidate.ctx_size = ctx;
    candidate.parallel = parallel;
    candidate.port = port;
    if (!wait_server_healthy(*candidate.child, port, api_key, snapshot, settings)) continue;  // dropped: stopped
    if (!run_inference_probe(candidate, rung, i + 1 == ladder.size(), snapshot, settings).pass) {
      note("llm: rung " + std::to_string(i) + " loaded but failed the inference probe; falling to next rung");
      // Stays set for the rest of the walk, so a later health failure does not hide that some rung
      // did load.
      probe_failed = true;
      continue;
    }
    // G. Accept.
    accel.set(rung.gpu ? AccelInfo{"gpu", gpu ? std::optional<std::string>(gpu->name) : std::nullopt} : AccelInfo{"cpu", std::nullopt});
    const std::string label = rung_label(rung);
    // The death count carries over only when the accepted rung is the one in the stored verdict.
    // Landing on another label starts again at 0.
    write_accel_verdict(folder, model_key, release, device,
                        {label, verdict && verdict->accel == label ? verdict->deaths : 0});
    drop_engine_server(llm.server);
    llm.server = std::move(candidate);
    return {api_key, parallel, port};
  }

  // H. No server.
  if (chat_cancel_generation().load() != snapshot) throw common::UserError(kRequestStopped);
  const std::string tail = server_log_tail(log_path);
  if (spawn_error) throw common::UserError("The assistant engine could not be started: " + *spawn_error);
  if (probe_failed) {
    std::string text =
        "The AI engine loaded but could not produce an answer in any mode on this computer. Try again; if this keeps "
        "happening, please report it.";
    if (!tail.empty()) text += "\n\nEngine output:\n" + tail;
    throw common::UserError(text);
  }
  if (!tail.empty()) throw common::UserError("llama-server did not become healthy on GPU or CPU.\n\nEngine output:\n" + tail);
  throw common::UserError("llama-server did not become healthy on GPU or CPU (check engine install)");
}

}  // namespace vellumly::llm
