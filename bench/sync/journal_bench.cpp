// The journal's two costs against their floors in the same run: appending records (each flushed
// to disk) against a plain write + fdatasync loop of the same lines in the same folder, and a
// replay of a long journal against b3sum reading the same file.
//   vellumly-journal-bench B3SUM FOLDER [appends] [replay_lines] [rounds]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "account/base64.hpp"
#include "vault/replay.hpp"

namespace fs = std::filesystem;
using namespace vellumly::vault;
using Clock = std::chrono::steady_clock;

namespace {

// Runs two comparisons in a folder given by the caller and prints the median times and a ratio for
// each. First, every round opens an empty store, appends prepared records through the journal, and
// then writes the same lines with plain system calls. Second, one long journal is written in bulk
// and reopened each round, next to b3sum over the file. Both reach their store through open_store,
// which replays whatever journal is there.
double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }
// Takes a copy, so the caller's order is kept. An even count gives the upper middle value: four
// values give index 2. The vector must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

const Uuid kAccount = *parse_uuid("0a0b0c0d-0e0f-4a1b-8c2d-3e4f5a6b7c8d");

// A record of the size the engine writes most: an upload start.
Record sample(std::size_t i) {
  // The fill byte is the low byte of i, so the digests repeat every 256 records, while the UUIDs
  // are new on each call.
  const std::string sha = vellumly::account::base64_encode(vellumly::crypto::Bytes(32, static_cast<std::uint8_t>(i)));
  const std::string ck = vellumly::account::base64_encode(vellumly::crypto::Bytes(73, 1));
  return rec::UploadStart{uuid_text(new_uuid_v4()), uuid_text(new_uuid_v4()), "root/notes/" + std::to_string(i) + ".md",
                          std::nullopt, 2, 1, uuid_text(new_uuid_v4()), false, true, sha, 4096, 1'700'000'000, ck,
                          false};
}

EngineContext open_store(const fs::path& store) {
  auto c = replay_journal(build_engine_context(store, {}, {}, kAccount, {}), new_ledger_client("", ""));
  if (!c) {
    std::fprintf(stderr, "replay failed: %s\n", format_sync_error(c.error()).c_str());
    std::exit(1);
  }
  return std::move(c).value();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s B3SUM FOLDER [appends] [replay_lines] [rounds]\n", argv[0]);
    return 2;
  }
  const std::string b3sum = argv[1];
  const fs::path folder = argv[2];
  const std::size_t appends = argc > 3 ? std::stoul(argv[3]) : 500;
  const std::size_t lines = argc > 4 ? std::stoul(argv[4]) : 100'000;
  const int rounds = argc > 5 ? std::stoi(argv[5]) : 5;

  // Built before any clock starts, so making UUIDs and base64 is not measured and both loops
  // handle identical records.
  std::vector<Record> records;
  for (std::size_t i = 0; i < appends; ++i) records.push_back(sample(i));

  std::vector<double> ours, peer;
  for (int r = 0; r < rounds; ++r) {
    // A new store per round, so each round starts with the same short journal. Opening it stays
    // outside the timed part.
    const fs::path store = folder / ("store-" + std::to_string(r));
    fs::remove_all(store);
    EngineContext c = open_store(store);
    auto t0 = Clock::now();
    for (const auto& rec : records) {
      if (!append_and_apply(c, rec)) return 1;
    }
    ours.push_back(ms_since(t0));

    const fs::path plain = store / "plain.jsonl";
    const int fd = ::open(plain.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    t0 = Clock::now();
    for (const auto& rec : records) {
      // Formatting the line is inside the peer's timed loop, so its figure covers turning the
      // record into text as well as writing it.
      const std::string line = journal_line(rec);
      // A short write counts as a failure, and each line is flushed before the next is written.
      if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) || ::fdatasync(fd) != 0) return 1;
    }
    peer.push_back(ms_since(t0));
    ::close(fd);
    fs::remove_all(store);
  }
  const double a = median(ours), b = median(peer);
  // Throughput is the inverse of time, hence b / a. With 500 records, 200 ms for ours is 2500
  // records/s, and a peer at 150 ms gives a ratio of 0.75.
  std::printf("append_and_apply, %zu records: %.1f ms (%.0f records/s); write+fdatasync: %.1f ms (%.0f/s); "
              "throughput ratio %.2f\n",
              appends, a, appends * 1000.0 / a, b, appends * 1000.0 / b, b / a);

  // A long journal: Init then upload starts and their ends, so the state stays small.
  const fs::path store = folder / "replay";
  fs::remove_all(store);
  {
    EngineContext c = open_store(store);
    std::string bytes;
    // Starts at 1 because opening the store already accounts for the first line. Odd numbers give
    // upload starts and even ones alerts: 100,000 lines means 50,000 starts and 49,999 alerts.
    for (std::size_t i = 1; i < lines; ++i) {
      bytes += journal_line(i % 2 ? sample(i) : Record(rec::Alert{"note " + std::to_string(i)}));
    }
    // Written in one go because building the journal is not timed. The context closes at the end
    // of this block, before the first replay opens the store again.
    if (!write_and_flush(c.journal.fd(), bytes)) return 1;
  }
  const fs::path journal = journal_path(store);
  std::vector<double> replay_ms, b3sum_ms;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    { EngineContext c = open_store(store); }
    // The context's scope has ended by now, so tearing it down is part of the replay time.
    replay_ms.push_back(ms_since(t0));
    t0 = Clock::now();
    // One thread keeps b3sum to a single core. Its time also includes starting the shell and the
    // program.
    const std::string cmd = b3sum + " --num-threads 1 '" + journal.string() + "' > /dev/null";
    if (std::system(cmd.c_str()) != 0) return 1;
    b3sum_ms.push_back(ms_since(t0));
  }
  std::printf("replay_journal, %zu lines (%.1f MB): %.1f ms; b3sum over the file: %.1f ms; ratio %.2f\n", lines,
              static_cast<double>(fs::file_size(journal)) / 1e6, median(replay_ms), median(b3sum_ms),
              median(replay_ms) / median(b3sum_ms));
  fs::remove_all(store);
  return 0;
}
