// The built-in voice speaking 10,000 words into a WAV file: `synthesize_with_voice` with the
// voice "espeak-ng", `take_wav` and the file written (what `synthesize` and a one-chunk export
// do), against the `espeak-ng` program writing the same text to a WAV file with the same voice
// and rate, alternating, in one run. The peer's time includes starting the process.
//
//   espeak_bench ESPEAK_PROGRAM RESOURCE_FOLDER WORK_FOLDER [rounds] [words]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tts/constants.hpp"
#include "tts/state.hpp"
#include "tts/synthesize.hpp"
#include "tts/wav.hpp"

// Times generated prose becoming a WAV file, once through the in-process voice and once through an
// external program. The prose is made once: our side gets the string, the peer a text file with
// the same content, and each overwrites its own WAV in every round. One TtsState serves all
// rounds, while the peer is a new process each time. A failure on either side ends the run with
// exit code 1. The peer inherits this process's environment through environ.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Plain prose: sentences of 6 to 17 common words, so the voice meets real words, commas and
// sentence ends rather than one repeated token.
std::string prose(int words) {
  // Entries must start with a lowercase ASCII letter, because the capital at a sentence start is
  // computed by subtraction.
  static const char* kWords[] = {"the",   "river", "morning", "quiet", "stone",   "walked", "under", "bright",  "window",
                                 "paper", "notes", "garden",  "slowly", "before", "winter", "light", "between", "houses",
                                 "story", "people", "reading", "across", "market", "yellow", "music", "together", "evening"};
  // A fixed seed gives the same text on every run, so results can be compared between runs.
  std::uint32_t seed = 11;
  // The product wraps modulo 2^32 by unsigned arithmetic. The shift drops the low bits, which
  // repeat with short periods in this kind of generator.
  auto next = [&] { return (seed = seed * 1664525u + 1013904223u) >> 8; };
  std::string out;
  int in_sentence = 0, length = 6 + static_cast<int>(next() % 12);
  for (int i = 0; i < words; ++i) {
    std::string w = kWords[next() % (sizeof kWords / sizeof *kWords)];
    if (in_sentence == 0) w[0] = static_cast<char>(w[0] - 'a' + 'A');
    out += w;
    if (++in_sentence == length) {
      out += ". ";
      in_sentence = 0;
      length = 6 + static_cast<int>(next() % 12);
    } else {
      // The comma follows word number length / 2: a sentence of 7 words has it after the third.
      // The word count may cut the last sentence short.
      out += in_sentence == length / 2 ? ", " : " ";
    }
  }
  return out;
}

bool run_peer(const char* program, const std::string& text_file, const std::string& out) {
  const std::string rate = std::to_string(vellumly::tts::kEspeakNormalRate);
  // posix_spawn does not search PATH, so the program must be given as a path. The cast only fits
  // its parameter type, and the strings behind these pointers must live until the call returns.
  const char* argv[] = {program, "-v", "en-us", "-s", rate.c_str(), "-w", out.c_str(), "-f", text_file.c_str(), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, program, nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  // Success needs a normal exit with code 0; a peer ended by a signal fails the first test.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: espeak_bench ESPEAK_PROGRAM RESOURCE_FOLDER WORK_FOLDER [rounds] [words]\n");
    return 2;
  }
  const fs::path work = argv[3];
  // atoi gives 0 for text that is not a number; the lower bound turns that into one round, so the
  // medians have a value.
  const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;
  const int words = argc > 5 ? std::max(1, std::atoi(argv[5])) : 10'000;
  fs::create_directories(work);
  const std::string text = prose(words);
  const std::string text_file = (work / "text.txt").string();
  // The temporary stream closes here, so the file is complete before the peer reads it.
  std::ofstream(text_file) << text;

  vellumly::tts::TtsState state;
  vellumly::tts::TtsPaths paths;
  paths.resource_dir = fs::path(argv[2]) / vellumly::tts::kResourcesFolder;
  paths.app_data_dir = work;
  paths.espeak_data_dir = paths.resource_dir / vellumly::tts::kEspeakFolder;

  const std::string ours_out = (work / "ours.wav").string();
  const std::string peer_out = (work / "peer.wav").string();
  std::vector<double> ours, peer;
  std::size_t our_samples = 0;
  for (int r = 0; r < rounds; ++r) {
    const bool ours_first = r % 2 == 0;
    for (int side = 0; side < 2; ++side) {
      // Swaps the order every round: in round 0 side 0 is ours, in round 1 side 0 is the peer.
      // Neither side always runs second.
      if ((side == 0) == ours_first) {
        const auto start = Clock::now();
        try {
          auto audio = vellumly::tts::synthesize_with_voice(state, text, std::string(vellumly::tts::kEspeakVoiceId),
                                                                  1.0f, paths, vellumly::tts::sherpa_lib_dir(paths));
          // Read before take_wav gets the buffer, so the count holds whatever happens to the
          // buffer there.
          our_samples = audio.size();
          // The stream opens, writes and closes within this statement, so the file output is
          // inside our time, as it is inside the peer's.
          std::ofstream(ours_out, std::ios::binary) << vellumly::tts::take_wav(audio);
        } catch (const std::exception& e) {
          std::fprintf(stderr, "synthesis failed: %s\n", e.what());
          return 1;
        }
        ours.push_back(seconds_since(start));
      } else {
        const auto start = Clock::now();
        if (!run_peer(argv[1], text_file, peer_out)) {
          std::fprintf(stderr, "the peer failed\n");
          return 1;
        }
        peer.push_back(seconds_since(start));
      }
    }
  }
  const double a = median(ours), b = median(peer);
  // The audio length takes 22,050 samples per second, so 2,205,000 samples print as 100 s. A ratio
  // above 1 means our side was slower. The file sizes are read here, before the files are removed.
  std::printf("%d words to WAV, median of %d: vellumly %.2f s (%.0f s of audio, %ju bytes), espeak-ng %.2f s (%ju bytes), ratio %.2f\n",
              words, rounds, a, static_cast<double>(our_samples) / 22'050,
              static_cast<std::uintmax_t>(fs::file_size(ours_out)), b, static_cast<std::uintmax_t>(fs::file_size(peer_out)),
              a / b);
  fs::remove(ours_out);
  fs::remove(peer_out);
  fs::remove(text_file);
  return 0;
}
