#include "convert/pipeline.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/atomic_file.hpp"
#include "common/file_io.hpp"
#include "common/utf8.hpp"
#include "convert/files.hpp"
#include "convert/protocol.hpp"
#include "platform/canonical.hpp"
#include "platform/piped_child.hpp"
#include "platform/private_files.hpp"

namespace vellumly::convert {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

core::Json ConvertResult::to_json() const {
  core::Json out = core::Json::object();
  out["markdown"] = markdown;
  out["chars"] = chars;
  out["warnings"] = warnings;
  out["image_count"] = image_count;
  out["import_id"] = import_id ? core::Json(*import_id) : core::Json(nullptr);
  return out;
}

fs::path base_folder(const std::optional<fs::path>& data_dir) {
  if (data_dir) return *data_dir;
  // The temporary folder is shared with every user: ours is a folder of its own inside it, so
  // nobody else can read the document's text and pictures or plant a link in our way.
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  const fs::path own = temp / ("vellumly-" + std::to_string(::geteuid()));
  ::mkdir(own.c_str(), 0700);
  struct stat st{};
  if (::lstat(own.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return {};
  if ((st.st_mode & 077) != 0) ::chmod(own.c_str(), 0700);
  return own;
}

bool lies_inside(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

namespace {

// The run's private folder; removed with everything still in it when the run ends.
class WorkFolder {
 public:
  static std::optional<WorkFolder> create(const std::optional<fs::path>& data_dir) {
    std::error_code ec;
    const fs::path base = base_folder(data_dir);
    if (!base.empty()) {
      ec = platform::create_private_dirs(base);
      if (auto made = make_in(base)) return made;
    }
    const fs::path fallback = base_folder(std::nullopt);
    if (fallback.empty()) return std::nullopt;
    return make_in(fallback);
  }
  WorkFolder(WorkFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  WorkFolder(const WorkFolder&) = delete;
  ~WorkFolder() {
    if (!path_.empty()) remove_tree(path_);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit WorkFolder(fs::path path) : path_(std::move(path)) {}
  static std::optional<WorkFolder> make_in(const fs::path& base) {
    for (int i = 0; i < kWorkFolderNameAttempts; ++i) {
      fs::path candidate = base / common::atomic_temp_name(kWorkFolderPrefix);
      if (::mkdir(candidate.c_str(), 0700) == 0) return WorkFolder(candidate);
      if (errno != EEXIST) return std::nullopt;
    }
    return std::nullopt;
  }
  fs::path path_;
};

bool is_regular_file_followed(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

platform::ChildSpec converter_command(const PipelineInputs& in, const fs::path& out_md) {
  platform::ChildSpec spec;
  spec.argv = {in.converter.string(), "--input", in.input_path, "--output", out_md.string()};
  spec.cwd = in.converter.has_parent_path() ? in.converter.parent_path() : fs::path(".");
  // Only our own probe decides whether the converter is told about shipped PDF tools.
  spec.env = platform::current_environment({kPopplerEnv});
  if (in.resource_dir) {
    const fs::path poppler = *in.resource_dir / kPopplerResource;
    if (is_regular_file_followed(poppler / kPopplerProbe)) spec.env.push_back(std::string(kPopplerEnv) + "=" + poppler.string());
  }
  return spec;
}

enum class Waited { Exited, TimedOut, Failed };

// Drains both pipes (standard error is thrown away, standard output kept up to the cap) until
// the converter has ended and its output is closed. Whatever the converter left running in its
// group is killed once it has exited, so a stray child cannot hold the pipe open.
Waited wait_for_converter(platform::PipedChild& child, ConvertState& state, Clock::time_point deadline,
                          std::string& out) {
  bool exited = false;
  char buf[kReadBuffer];
  auto on_exit = [&] {
    exited = true;
    // From here on a cancel finds nothing to signal: the pid is about to be reaped.
    state.with([](ConvertFields& f) { f.process.reset(); });
    child.kill_group();
  };
  while (true) {
    pollfd fds[3];
    nfds_t n = 0;
    int out_slot = -1, err_slot = -1, pid_slot = -1;
    if (child.stdout_fd() >= 0) fds[out_slot = static_cast<int>(n++)] = {child.stdout_fd(), POLLIN, 0};
    if (child.stderr_fd() >= 0) fds[err_slot = static_cast<int>(n++)] = {child.stderr_fd(), POLLIN, 0};
    if (!exited) fds[pid_slot = static_cast<int>(n++)] = {child.process()->fd(), POLLIN, 0};
    if (n == 0) return Waited::Exited;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Waited::TimedOut;
    const int r = ::poll(fds, n, static_cast<int>(std::min<long long>(left, 1'000'000)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Waited::Failed;
    if (r == 0) continue;
    for (int slot : {out_slot, err_slot}) {
      if (slot < 0 || fds[slot].revents == 0) continue;
      const ssize_t got = ::read(fds[slot].fd, buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        slot == out_slot ? child.close_stdout() : child.close_stderr();
        continue;
      }
      if (slot == out_slot && out.size() < kOutputCap) {
        out.append(buf, std::min(static_cast<std::size_t>(got), kOutputCap - out.size()));
      }
    }
    if (pid_slot >= 0 && fds[pid_slot].revents != 0) on_exit();
  }
}

std::string import_id_now() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch()).count();
  return std::to_string(ns < 0 ? 0 : ns);
}

// Moves one manifest entry into the staging folder. The file taken is the canonical path that
// passed the checks, opened without following a link, so swapping the path for a link after
// the checks cannot bring in a file from elsewhere.
bool stage_entry(const ManifestEntry& entry, const std::string& name, const fs::path& work, const fs::path& staging) {
  if (entry.path.find('\0') != std::string::npos || !fs::path(entry.path).is_absolute()) return false;
  const auto canonical = platform::canonical_path(entry.path);
  if (!canonical || !lies_inside(*canonical, work)) return false;
  const int fd = ::open(canonical->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st{};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    ok = copy_fd_to_new_file(fd, staging / name) == 0;
    if (ok) ::unlink(canonical->c_str());
  }
  ::close(fd);
  return ok;
}

struct Staged {
  std::optional<std::string> import_id;
  std::uint64_t count = 0;
};

Staged stage_images(ConvertState& state, const PipelineInputs& in, const fs::path& work) {
  std::string text;
  try {
    text = common::read_whole_file((work / kManifestFile).string());
  } catch (const std::exception&) {
    return {};
  }
  const auto manifest = parse_manifest(text);
  if (!manifest) return {};
  const fs::path base = base_folder(in.data_dir);
  if (base.empty()) return {};
  const fs::path root = base / kStagingFolder;
  std::error_code ec;
  ec = platform::create_private_dirs(root);
  // The id is the clock's nanoseconds; a folder already there (a clock that went back) moves
  // the id on rather than mixing two imports.
  std::string id = import_id_now();
  fs::path staging;
  for (int i = 0;; ++i) {
    staging = root / id;
    if (::mkdir(staging.c_str(), 0700) == 0) break;
    if (errno != EEXIST || i == kWorkFolderNameAttempts) return {};
    id = std::to_string(std::stoull(id) + 1);
  }
  const auto work_canonical = platform::canonical_path(work.string());
  if (!work_canonical) {
    remove_tree(staging);
    return {};
  }
  std::vector<std::string> names;
  for (const auto& entry : manifest->images) {
    const auto name = validate_image_name(entry.name);
    if (!name) continue;
    if (stage_entry(entry, *name, *work_canonical, staging)) names.push_back(*name);
  }
  if (names.empty()) {
    remove_tree(staging);
    return {};
  }
  const std::uint64_t count = names.size();
  state.with([&](ConvertFields& f) {
    f.imports.insert_or_assign(id, ImportEntry{manifest->nonce, staging, std::move(names)});
  });
  return {id, count};
}

}  // namespace

ConvertOutcome run_converter(ConvertState& state, const PipelineInputs& in) {
  auto work = WorkFolder::create(in.data_dir);
  if (!work) return ConvertError::failed("Could not create a temporary file.");
  const fs::path out_md = work->path() / kOutputFile;

  int spawn_error = 0;
  auto child = platform::PipedChild::spawn(converter_command(in, out_md), spawn_error);
  if (!child) return ConvertError::failed("The document converter could not start.");
  const bool cancelled_early = state.with([&](ConvertFields& f) {
    f.pid = static_cast<std::uint32_t>(child->pid());
    f.process = child->process();
    return f.cancelled;
  });
  // A cancel that came while the converter was starting ends it now instead of at its end.
  if (cancelled_early) child->kill_group();

  std::string out;
  const Waited waited = wait_for_converter(*child, state, Clock::now() + in.time_limit, out);
  state.with([](ConvertFields& f) { f.process.reset(); });
  child->kill_group();
  const bool reaped = child->reap();
  if (waited == Waited::TimedOut) return convert_error("Timeout");
  if (waited == Waited::Failed || !reaped) return ConvertError::failed("The document converter failed to run.");

  if (state.with([](ConvertFields& f) { return f.cancelled; })) return convert_error("Cancelled");

  const auto line = find_status_line(out);
  const auto status = line ? parse_status(*line) : std::nullopt;
  if (!status) return convert_error("ConversionFailed");
  if (!status->ok) return convert_error(status->error.value_or("ConversionFailed"), status->detail);
  const StatusMeta meta = status->meta.value_or(StatusMeta{});

  ConvertResult result;
  try {
    result.markdown = common::read_whole_file(out_md.string());
  } catch (const std::exception&) {
    return ConvertError::failed("Could not read the converted document.");
  }
  if (!common::is_valid_utf8(result.markdown)) return ConvertError::failed("Could not read the converted document.");
  result.chars = meta.chars;
  result.warnings = meta.warnings;
  if (meta.images > 0) {
    const Staged staged = stage_images(state, in, work->path());
    result.import_id = staged.import_id;
    result.image_count = staged.count;
  }
  return result;
}

}  // namespace vellumly::convert
