#include "convert/convert.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "core/app.hpp"
#include "convert/pipeline.hpp"
#include "convert/settings.hpp"

namespace vellumly::convert {

namespace fs = std::filesystem;

std::optional<std::string> file_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name == "..") return std::nullopt;
  std::string ext(name.substr(dot + 1));
  // Every accepted extension is ASCII, and no other character lower-cases into ASCII letters
  // that could complete one.
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

bool is_supported_extension(std::string_view extension) {
  static constexpr std::array<std::string_view, 13> kAccepted = {
      "pdf", "doc", "docx", "ppt", "pptx", "xls", "xlsx", "csv", "htm", "html", "xml", "epub", "json"};
  return std::find(kAccepted.begin(), kAccepted.end(), extension) != kAccepted.end();
}

core::Reply convert_to_markdown(core::Call& call) {
  const auto input = call.arg<std::string>("inputPath");
  if (input.find('\0') != std::string::npos) reject(ConvertError::failed("That file path is not valid."));
  struct stat st{};
  if (::lstat(input.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) reject(ConvertError::failed("That file could not be found."));
  const auto ext = file_extension(fs::path(input).filename().string());
  if (!ext || !is_supported_extension(*ext)) reject(convert_error("UnsupportedFormat"));
  if (static_cast<std::uint64_t>(st.st_size) > kMaxInputBytes) reject(convert_error("InputTooLarge"));
  const auto& settings = call.app().settings().get<ConvertSettings>();
  if (!settings.resource_dir) reject(ConvertError::failed("The document converter is not installed."));

  auto& state = call.state<ConvertState>("state");
  const bool busy = state.with([](ConvertFields& f) {
    if (f.running) return true;
    f.running = true;
    f.cancelled = false;
    f.pid.reset();
    f.process.reset();
    return false;
  });
  if (busy) reject(convert_error("Busy"));

  PipelineInputs inputs{call.app().data_dir(), settings.resource_dir, settings.time_limit, input,
                        *settings.resource_dir / kConverterResource};
  ConvertOutcome outcome;
  try {
    outcome = run_converter(state, inputs);
  } catch (...) {
    state.with([](ConvertFields& f) {
      f.running = false;
      f.pid.reset();
      f.process.reset();
    });
    throw;
  }
  state.with([](ConvertFields& f) {
    f.running = false;
    f.pid.reset();
    f.process.reset();
  });
  if (const auto* error = std::get_if<ConvertError>(&outcome)) reject(*error);
  return std::get<ConvertResult>(outcome).to_json();
}

core::Reply cancel_conversion(core::Call& call) {
  auto& state = call.state<ConvertState>("state");
  // The kill happens under the lock: the pipeline drops the process from the state before it
  // reaps it, so a cancel never signals a pid that may already belong to someone else. The
  // whole group goes, so the tools the converter started end with it.
  state.with([](ConvertFields& f) {
    f.cancelled = true;
    if (f.process) platform::kill_process_tree(*f.process);
  });
  return core::Json(nullptr);
}

}  // namespace vellumly::convert
