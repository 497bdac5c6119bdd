/*
 * Gathers version, hardware, index and engine facts into one plain-text report, with the engine
 * logs cut to their tails and keys masked. build_diagnostics_report fills a DiagnosticsFacts and
 * format_diagnostics_report lays it out, so the layout depends on nothing but those facts. A
 * missing file or an engine that has not started leaves an empty or default value instead of
 * failing the report. The state shared between calls is a process-wide set of engine keys: a key
 * must be registered before the report is built to be masked wherever it appears.
 */
#include "app/diagnostics.hpp"

#include <mutex>
#include <set>

#include "core/app.hpp"
#include "llm/server.hpp"
#include "llm/state.hpp"
#include "common/file_io.hpp"
#include "common/unicode.hpp"
#include "common/utf8.hpp"
#include "platform/sysinfo.hpp"
#include "rag/store.hpp"

namespace vellumly::app {

namespace fs = std::filesystem;

namespace {

// One invalid byte sequence refuses the whole file, so the byte cut in tail_log_text can rely on
// finding character boundaries.
std::optional<std::string> read_utf8(const fs::path& path) {
  auto text = common::read_whole_file_if_readable(path);
  if (!text || !common::is_valid_utf8(*text)) return std::nullopt;
  return text;
}

std::string trimmed_file(const fs::path& path) {
  auto text = read_utf8(path);
  if (!text) return {};
  return std::string(common::trim_unicode_whitespace(*text));
}

struct EngineKeys {
  std::mutex mutex;
  std::set<std::string> keys;
};

// Built on first use, which C++ makes thread-safe. Hold the mutex while touching the set; keys
// stay in it until the process ends.
EngineKeys& engine_keys() {
  static EngineKeys keys;
  return keys;
}

// Replaces the token that follows `marker` (up to a blank, quote or line end).
void redact_after(std::string& text, std::string_view marker) {
  std::size_t pos = 0;
  while ((pos = text.find(marker, pos)) != std::string::npos) {
    // Separators after the marker are kept and skipped: "--api-key=abc" and "--api-key", "abc"
    // both lose just the abc.
    std::size_t start = pos + marker.size();
    while (start < text.size() && (text[start] == ' ' || text[start] == '=' || text[start] == '"' || text[start] == ',')) ++start;
    std::size_t end = start;
    while (end < text.size() && text[end] != ' ' && text[end] != '"' && text[end] != '\n' && text[end] != '\r' &&
           text[end] != ',' && text[end] != '\t') {
      ++end;
    }
    if (end > start) text.replace(start, end - start, kRedacted);
    // The search resumes past the marker, so each round advances even when no token followed it.
    pos = start;
  }
}

}  // namespace

std::string platform_text() { return "linux " + platform::machine_arch(); }

std::string format_diagnostics_report(const DiagnosticsFacts& f) {
  const std::string limit = std::to_string(kLogTailLines);
  std::string r;
  r += "Vellumly diagnostics (no notes, no file names, no prompts)\n";
  r += "app_version: " + f.app_version + "\n";
  r += "os: " + f.os + "\n";
  r += "engine_release: " + f.engine_release + "\n";
  r += "acceleration: " + f.acceleration + "\n";
  r += "acceleration_verdict: " + f.acceleration_verdict + "\n";
  // Whole GiB, rounded down: 15.6 GiB prints as 15.
  r += "ram_gb: " + std::to_string(f.ram_bytes / 1073741824ull) + "\n";
  r += "index_counts: notes=" + std::to_string(f.index_notes) + " chunks=" + std::to_string(f.index_chunks) + "\n";
  r += "--- chat engine log (last " + limit + " lines) ---\n";
  r += f.chat_log + "\n";
  r += "--- previous chat engine log (last " + limit + " lines) ---\n";
  r += f.chat_prev_log + "\n";
  r += "--- embedding engine log (last " + limit + " lines) ---\n";
  r += f.embed_log + "\n";
  return r;
}

// Splits into views of the input, then joins the last lines with plain "\n". A final newline adds
// no empty line, so "a\r\nb\n" gives "a\nb".
std::string tail_log_text(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    pos = end == std::string_view::npos ? text.size() : end + 1;
  }
  std::size_t first = lines.size() > kLogTailLines ? lines.size() - kLogTailLines : 0;
  std::string out;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) out += '\n';
    out += lines[i];
  }
  if (out.size() > kLogTailBytes) {
    // The byte limit applies after the line limit and may cut inside a line. UTF-8 continuation
    // bytes (10xxxxxx) at the cut are skipped, so the result can be up to three bytes under the
    // limit but never starts in the middle of a character.
    std::size_t cut = out.size() - kLogTailBytes;
    while (cut < out.size() && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) ++cut;
    out.erase(0, cut);
  }
  return out;
}

std::string tail_log_file(const fs::path& path) {
  auto text = read_utf8(path);
  if (!text) return {};
  return tail_log_text(*text);
}

void register_engine_key(const std::string& key) {
  // An empty key would match at every position, and the replacing loop in redact_engine_keys would
  // grow the text without end.
  if (key.empty()) return;
  auto& k = engine_keys();
  std::lock_guard lock(k.mutex);
  k.keys.insert(key);
}

std::string redact_engine_keys(std::string text) {
  {
    auto& k = engine_keys();
    std::lock_guard lock(k.mutex);
    for (const auto& key : k.keys) {
      std::size_t pos = 0;
      while ((pos = text.find(key, pos)) != std::string::npos) {
        text.replace(pos, key.size(), kRedacted);
        // Stepping over the placeholder keeps a key that happens to occur inside it from matching
        // again forever.
        pos += std::char_traits<char>::length(kRedacted);
      }
    }
  }
  // The marker passes also catch keys that were not registered. A key already masked above is
  // replaced by the same placeholder, so the order does no harm.
  redact_after(text, "--api-key");
  redact_after(text, "Bearer ");
  return text;
}

std::string build_diagnostics_report(core::App& app) {
  const fs::path engine = llm::engine_dir(app);
  DiagnosticsFacts f;
  f.app_version = core::kAppVersion;
  f.os = platform_text();
  // Which engine runs, when it is not the engine folder's own: the one built at setup or the
  // user's own program.
  const llm::EngineChoice choice = llm::choose_engine(app);
  f.engine_release = choice.source == llm::EngineSource::bundled ? llm::engine_release(app)
                                                                 : trimmed_file(engine / "engine-release.txt");
  const char* where = choice.source == llm::EngineSource::bundled ? "built at setup"
                      : choice.source == llm::EngineSource::own   ? "own program"
                                                                  : nullptr;
  // The note follows the release text, as in "r1 (built at setup)", or stands alone as "(own
  // program)" when that text is empty.
  if (where) f.engine_release += (f.engine_release.empty() ? "(" : " (") + std::string(where) + ")";
  f.acceleration = kNotStarted;
  // Without the state, or before it holds any info, the "not started" text stays.
  if (auto* accel = app.states().find<llm::AccelState>()) {
    if (auto info = accel->get()) f.acceleration = info->backend + (info->device ? " (" + *info->device + ")" : "");
  }
  f.acceleration_verdict = trimmed_file(engine / "accel-verdict.json");
  f.ram_bytes = platform::total_physical_memory();
  // A vector index that cannot be opened counts nothing.
  try {
    // Both counts are assigned after the call returns, so a failure leaves both at zero.
    const rag::VectorCounts counts = rag::count_vector_index(app);
    f.index_notes = static_cast<std::uint64_t>(counts.docs);
    f.index_chunks = static_cast<std::uint64_t>(counts.chunks);
  } catch (const common::UserError&) {
  }
  // Keys are hidden before the tail is cut again, so a report stays within the tail limits.
  f.chat_log = tail_log_text(redact_engine_keys(tail_log_file(engine / "chat-server.log")));
  f.chat_prev_log = tail_log_text(redact_engine_keys(tail_log_file(engine / "chat-server.prev.log")));
  f.embed_log = tail_log_text(redact_engine_keys(tail_log_file(engine / "embed-server.log")));
  return format_diagnostics_report(f);
}

core::Reply collect_diagnostics(core::Call& call) { return core::Json(build_diagnostics_report(call.app())); }

}  // namespace vellumly::app
