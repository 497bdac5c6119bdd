/*
 * Decides how much of a model goes to the GPU when the engine starts, and remembers what worked.
 * The ladder runs from the first GPU rung down to the processor, and a rung's index is the common
 * measure: the stored verdict and the session's demotion both become an index, and the lower of
 * the two rungs is where a launch starts. Verdicts live in one JSON file in the engine folder,
 * while demotions live in memory behind a mutex and end with the process.
 */
#include "llm/ladder.hpp"
#include "common/atomic_file.hpp"

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/file_io.hpp"
#include "common/json.hpp"
#include "llm/constants.hpp"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace vellumly::llm {

namespace fs = std::filesystem;

// The processor rung is added with or without a GPU, so the ladder is never empty. The functions
// below that compute `size() - 1` depend on this.
std::vector<AccelRung> build_accel_ladder(const std::optional<GpuDevice>& gpu) {
  std::vector<AccelRung> ladder;
  if (gpu) {
    for (std::uint32_t layers : kGpuLayerRungs) ladder.push_back({true, gpu->id, layers});
  }
  ladder.push_back({false, {}, 0});
  return ladder;
}

std::string rung_label(const AccelRung& rung) { return rung.gpu ? "gpu:" + std::to_string(rung.layers) : "cpu"; }

std::vector<std::string> rung_server_args(const AccelRung& rung) {
  if (rung.gpu) return {"--device", rung.device_id, "-ngl", std::to_string(rung.layers)};
  // The processor rung names no device and zero layers outright, since without these options the
  // server could choose a GPU by itself.
  return {"--device", "none", "-ngl", "0"};
}

// A verdict counts only for the same engine release and the same device, because the label holds
// the layer count but not the GPU. A damaged file or entry reads as no verdict; a missing death
// count alone reads as 0.
std::optional<AccelVerdict> read_accel_verdict(const fs::path& engine_dir, const std::string& model_key,
                                               const std::string& release, const std::string& device) {
  auto text = common::read_whole_file_if_readable((engine_dir / kVerdictFile).string());
  if (!text) return std::nullopt;
  json::Value top;
  try {
    top = json::parse(*text);
  } catch (const json::Error&) {
    return std::nullopt;
  }
  if (!top.is_object()) return std::nullopt;
  const json::Value* entry = top.find(model_key);
  if (!entry || !entry->is_object()) return std::nullopt;
  const json::Value* r = entry->find("release");
  const json::Value* d = entry->find("device");
  if (!r || !r->is_string() || r->as_string() != release) return std::nullopt;
  if (!d || !d->is_string() || d->as_string() != device) return std::nullopt;
  const json::Value* accel = entry->find("accel");
  if (!accel || !accel->is_string()) return std::nullopt;
  AccelVerdict v{accel->as_string(), 0};
  if (const json::Value* deaths = entry->find("deaths"); deaths && deaths->is_uint()) v.deaths = deaths->as_uint();
  return v;
}

std::string verdict_file_text(const std::string& existing, const std::string& model_key, const std::string& release,
                              const std::string& device, const AccelVerdict& verdict) {
  // nlohmann's plain json keeps members sorted by key, at every level.
  nlohmann::json top = nlohmann::json::object();
  // Other models' entries are carried over from the existing text. Text that does not parse,
  // including the empty text of a missing file, leaves an empty object, so the result then holds
  // this entry alone.
  try {
    json::Value parsed = json::parse(existing);
    if (parsed.is_object()) top = nlohmann::json::parse(parsed.to_json().dump());
  } catch (const std::exception&) {
  }
  top[model_key] = {{"accel", verdict.accel}, {"deaths", verdict.deaths}, {"device", device}, {"release", release}};
  return top.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

void write_accel_verdict(const fs::path& engine_dir, const std::string& model_key, const std::string& release,
                         const std::string& device, const AccelVerdict& verdict) {
  const std::string existing = common::read_whole_file_if_readable((engine_dir / kVerdictFile).string()).value_or("");
  const std::string text = verdict_file_text(existing, model_key, release, device, verdict);
  try {
    common::write_file_atomic(engine_dir / kVerdictFile, text, {.secret = true});
  } catch (const common::AtomicWriteError&) {
    // The verdict is found again on the next start.
  }
}

// A first death on a rung records that rung with one death; a death on the rung already stored
// moves one down and resets the count. With three rungs, a death at index 1 with nothing stored
// gives rung 1 and count 1, and a second one there gives rung 2 and count 0. The last rung has
// nowhere lower to go and stays.
AccelVerdict demote_verdict(const std::optional<AccelVerdict>& stored, std::size_t died_index,
                            const std::vector<AccelRung>& ladder) {
  const std::size_t last = ladder.size() - 1;
  const std::string label = rung_label(ladder[std::min(died_index, last)]);
  if (stored && stored->accel == label) return {rung_label(ladder[std::min(died_index + 1, last)]), 0};
  return {label, 1};
}

std::size_t start_rung(const std::optional<AccelVerdict>& verdict, std::size_t demotion, const std::vector<AccelRung>& ladder) {
  std::size_t v = 0;
  if (verdict) {
    for (std::size_t i = 0; i < ladder.size(); ++i) {
      if (rung_label(ladder[i]) == verdict->accel) {
        v = i;
        break;
      }
    }
  }
  // The larger index wins, held to the last rung. With four rungs, a verdict at 1 and a demotion
  // of 2 start at 2, and a demotion of 9 starts at 3. A label not on this ladder counts as index
  // 0.
  return std::min(std::max(v, demotion), ladder.size() - 1);
}

namespace {
struct Demotions {
  std::mutex mutex;
  std::map<std::string, std::size_t> by_model;
};
Demotions& demotions() {
  static Demotions d;
  return d;
}
}  // namespace

std::size_t session_demotion(const std::string& model_key) {
  auto& d = demotions();
  std::lock_guard lock(d.mutex);
  auto it = d.by_model.find(model_key);
  return it == d.by_model.end() ? 0 : it->second;
}

void raise_session_demotion(const std::string& model_key, std::size_t at_least) {
  auto& d = demotions();
  std::lock_guard lock(d.mutex);
  auto& v = d.by_model[model_key];
  v = std::max(v, at_least);
}

}  // namespace vellumly::llm
