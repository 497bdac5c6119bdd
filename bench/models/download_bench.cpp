// Model downloads against plain tools on the same files in the same run:
// - `download_model` of a file from the model host stand-in (size lookup, transfer, running
//   digest, sync, rename) against `curl -o` of the same blob, and the program's peak resident
//   memory meanwhile (the file is streamed, never held);
// - the digest rebuild of a resumed download over a part file against `sha256sum`.
//   download-bench HOST_BIN MIB_DOWNLOAD MIB_REBUILD ROUNDS
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "app/settings.hpp"
#include "app/shared_states.hpp"
#include "common/download.hpp"
#include "core/app.hpp"
#include "core/dispatch.hpp"
#include "app/commands.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The host's directory tree, the curl URLs and the path of the installed model are built from
// these two names, so they have to be the repository and file that the "balanced" tier asks for.
const std::string kRepo = "tolemlabs/vellumly-models";
const std::string kFile = "gemma-4-E2B-it-qat-UD-Q4_K_XL.gguf";

// The fixed seed gives the same bytes on every run. A block is 2^17 words of 8 bytes, which is 1
// MiB, so memory stays at one block whatever the file's size.
void write_random(const fs::path& p, std::uint64_t mib) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  std::mt19937_64 rng(7);
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  for (std::uint64_t i = 0; i < mib; ++i) {
    for (auto& v : block) v = rng();
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
  }
}

// The time includes starting the shell and everything chained in the command. A non-zero exit
// status ends the whole benchmark, so a failed step never counts as a fast one.
double seconds_of(const std::string& command) {
  const auto t0 = Clock::now();
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Runs `body` in a child process; its wall time and peak resident memory in MiB.
template <class F>
std::pair<double, double> in_child(F body) {
  const auto t0 = Clock::now();
  const pid_t pid = fork();
  // _exit skips the exit handlers and stdio flushing inherited from the parent; a plain exit could
  // print the parent's buffered output a second time.
  if (pid == 0) _exit(body());
  int status = 0;
  rusage usage{};
  // wait4 reports the usage of this one child, so earlier children don't affect the peak.
  wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "the measured child failed\n");
    std::exit(1);
  }
  // Linux gives ru_maxrss in KiB, hence the division: 20480 becomes 20 MiB.
  return {std::chrono::duration<double>(Clock::now() - t0).count(), usage.ru_maxrss / 1024.0};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: download-bench HOST_BIN MIB_DOWNLOAD MIB_REBUILD ROUNDS\n");
    return 2;
  }
  const std::string host_bin = argv[1];
  const std::uint64_t mib = std::strtoull(argv[2], nullptr, 10);
  const std::uint64_t rebuild_mib = std::strtoull(argv[3], nullptr, 10);
  const int rounds = std::atoi(argv[4]);
  const fs::path work = fs::absolute("download-bench-work");
  // Clearing leftovers also removes an old port file, which the polling loop below could otherwise
  // take for this run's.
  fs::remove_all(work);
  fs::create_directories(work / "host" / kRepo);
  std::printf("writing %llu MiB and %llu MiB of test data...\n", static_cast<unsigned long long>(mib),
              static_cast<unsigned long long>(rebuild_mib));
  write_random(work / "host" / kRepo / kFile, mib);

  const std::string port_file = (work / "port").string();
  // Port 0 lets the system choose a free port, which is read back from the host's redirected
  // output. The shell returns at once because of the &, and $! keeps the process id for the kill
  // at the end.
  const std::string start = host_bin + " --root " + (work / "host").string() + " --port 0 > " + port_file + " 2>/dev/null & echo $! > " +
                            (work / "pid").string();
  std::system(start.c_str());
  std::string line;
  // Waits for the first line for at most 200 x 20 ms, about 4 seconds.
  for (int i = 0; i < 200 && line.empty(); ++i) {
    usleep(20000);
    std::ifstream in(port_file);
    std::getline(in, line);
  }
  // Keeps what follows the first space: "port 4000" gives 4000. Without a space, npos + 1 wraps to
  // 0 and the whole line is used.
  const std::string base = "http://127.0.0.1:" + line.substr(line.find(' ') + 1);
  // The stand-in hashes the file once for its paths-info answer: not part of the measure.
  seconds_of("curl -s -o /dev/null -X POST -H 'Content-Type: application/json' -d '{\"paths\":[\"" + kFile + "\"]}' " + base +
             "/api/models/" + kRepo + "/paths-info/main");

  // Set before the forks, so each child's settings_from_env sees the scratch directories and the
  // local host.
  setenv("XDG_DATA_HOME", (work / "data").c_str(), 1);
  setenv("HOME", (work / "home").c_str(), 1);
  setenv("VELLUMLY_MODEL_HOST_URL", base.c_str(), 1);
  const fs::path model = work / "data" / "com.tolemlabs.vellumly" / "models" / kFile;
  std::vector<double> ours, curl, curl_sha, rss;
  for (int r = 0; r < rounds; ++r) {
    // Each round must start without the finished file, or there would be nothing to download.
    fs::remove(model);
    auto [t, peak] = in_child([] {
      vellumly::core::App app({"vellumly"}, vellumly::app::settings_from_env());
      vellumly::app::register_shared_states(app.states());
      vellumly::core::CommandTable table(vellumly::app::command_table());
      const auto* entry = table.find("download_model");
      vellumly::core::Call call("download_model", vellumly::json::parse(R"({"tierId":"balanced"})"), app, nullptr);
      auto outcome = vellumly::core::run_command(*entry, call);
      app.shutdown();
      return outcome.kind == vellumly::core::Outcome::Kind::Ok ? 0 : 1;
    });
    ours.push_back(t);
    rss.push_back(peak);
    const std::string out = (work / "curl.out").string();
    const std::string blob = base + "/blobs/" + kRepo + "/" + kFile;
    curl.push_back(seconds_of("curl -s -o " + out + " " + blob + " && sync " + out));
    // Reads the file a second time for its digest, whereas download_model hashes while it
    // receives.
    curl_sha.push_back(seconds_of("curl -s -o " + out + " " + blob + " && sha256sum " + out + " >/dev/null && sync " + out));
    fs::remove(out);
  }
  std::printf("download_model %llu MiB: %.2f s (%.0f MiB/s), peak RSS %.1f MiB\n", static_cast<unsigned long long>(mib),
              median(ours), mib / median(ours), *std::max_element(rss.begin(), rss.end()));
  std::printf("curl -o: %.2f s; curl -o then sha256sum: %.2f s\n", median(curl), median(curl_sha));
  // Peer time over ours, so higher is better: 1.8 s against 2.0 s gives 0.90. The rebuild ratio
  // further down is the other way round.
  std::printf("throughput ratio (curl -o time / ours, goal >= 0.9): %.2f; against curl + sha256sum: %.2f\n",
              median(curl) / median(ours), median(curl_sha) / median(ours));
  fs::remove(model);

  // The digest rebuild: a part file as long as the expected size completes without a request.
  const fs::path part = work / "rebuild" / "m.part";
  write_random(part, rebuild_mib);
  std::vector<double> rebuild, peer;
  for (int r = 0; r < rounds; ++r) {
    // Runs first because its output also supplies the digest the request expects; reading it with
    // >> stops at the space before the file name.
    peer.push_back(seconds_of("sha256sum " + part.string() + " > " + (work / "sum").string()));
    std::ifstream sum(work / "sum");
    std::string digest;
    sum >> digest;
    auto [t, peak] = in_child([&] {
      vellumly::common::download::DownloadSettings s;
      vellumly::common::download::ResumableRequest req;
      req.url = "http://127.0.0.1:1/unused";
      req.destination = work / "rebuild" / "m.gguf";
      // MiB to bytes, exactly the length write_random produced, so nothing is left to fetch.
      req.expected_size = rebuild_mib << 20;
      req.expected_sha256 = digest;
      vellumly::common::download::download_resumable(s, req);
      return 0;
    });
    (void)peak;
    rebuild.push_back(t);
    // Turns the completed file back into the part file for the next round; it throws if the
    // download left no m.gguf.
    fs::rename(work / "rebuild" / "m.gguf", part);
  }
  std::printf("digest rebuild of a %llu MiB part file: %.2f s; sha256sum: %.2f s; ratio %.2f (goal <= 1.1)\n",
              static_cast<unsigned long long>(rebuild_mib), median(rebuild), median(peer), median(rebuild) / median(peer));
  std::system(("kill $(cat " + (work / "pid").string() + ")").c_str());
  fs::remove_all(work);
  return 0;
}
