// encode_mp3 of one hour of speech-like audio at 24 kHz against Debian's lame command on the same
// 16-bit samples at the same settings (mono, 128 kbit/s, quality 5), alternating, in one run.
// The peer reads its input from a file in the same folder and writes its MP3 there; its time
// includes starting the process (a millisecond next to seconds of encoding).
//
//   mp3_bench LAME_PROGRAM WORK_FOLDER [rounds] [seconds]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tts/export.hpp"
#include "tts/wav.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRate = 24'000;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Syllables of a few tones with a moving pitch and an envelope, words apart, sentences apart by
// a pause: the kind of signal a voice gives, not a pure tone or silence LAME would race through.
std::vector<float> speech_like(int seconds) {
  std::vector<float> out(static_cast<std::size_t>(seconds) * kRate);
  std::uint32_t seed = 7;
  auto next = [&] { return (seed = seed * 1664525u + 1013904223u) >> 8; };
  double phase = 0;
  for (std::size_t i = 0; i < out.size();) {
    const std::size_t syllable = kRate / 5 + next() % (kRate / 5);
    const double pitch = 110.0 + next() % 140;
    for (std::size_t j = 0; j < syllable && i < out.size(); ++j, ++i) {
      const double t = static_cast<double>(j) / syllable;
      const double env = std::sin(M_PI * t);
      phase += 2 * M_PI * pitch * (1.0 + 0.1 * t) / kRate;
      const double noise = (static_cast<double>(next() % 2000) / 1000.0 - 1.0) * 0.05;
      out[i] = static_cast<float>(env * (0.4 * std::sin(phase) + 0.2 * std::sin(2 * phase) + 0.1 * std::sin(3 * phase) + noise));
    }
    const std::size_t gap = next() % 4 == 0 ? kRate / 3 : kRate / 20;
    i += gap;  // the samples stay 0
  }
  return out;
}

bool run_peer(const char* program, const std::string& in, const std::string& out) {
  const char* argv[] = {program, "--quiet", "-r", "-s", "24", "--bitwidth", "16", "--signed", "--little-endian",
                        "-m", "m", "-b", "128", "-q", "5", in.c_str(), out.c_str(), nullptr};
  // lame warns on every raw input read through libsndfile; its messages are not ours to show.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int spawned = posix_spawn(&pid, program, &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: mp3_bench LAME_PROGRAM WORK_FOLDER [rounds] [seconds]\n");
    return 2;
  }
  const std::filesystem::path work = argv[2];
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  const int seconds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3600;
  std::filesystem::create_directories(work);
  const auto samples = speech_like(seconds);
  const std::string raw = (work / "speech.raw").string();
  {
    std::ofstream f(raw, std::ios::binary);
    for (float s : samples) {
      const std::int16_t v = vellumly::tts::to_pcm16(s);
      f.write(reinterpret_cast<const char*>(&v), 2);
    }
  }
  const std::string peer_out = (work / "peer.mp3").string();
  std::vector<double> ours, peer;
  std::size_t our_bytes = 0;
  for (int r = 0; r < rounds; ++r) {
    auto start = Clock::now();
    auto mp3 = vellumly::tts::encode_mp3(samples, kRate);
    ours.push_back(seconds_since(start));
    if (auto* bytes = std::get_if<vellumly::tts::Mp3Bytes>(&mp3)) {
      our_bytes = bytes->bytes.size();
    } else {
      std::fprintf(stderr, "encode_mp3 failed: %s\n", std::get<std::string>(mp3).c_str());
      return 1;
    }
    start = Clock::now();
    if (!run_peer(argv[1], raw, peer_out)) {
      std::fprintf(stderr, "the peer failed\n");
      return 1;
    }
    peer.push_back(seconds_since(start));
  }
  const double a = median(ours), b = median(peer);
  std::printf("encode_mp3, %d s of 24 kHz speech-like audio, median of %d: vellumly %.2f s (%zu bytes), lame %.2f s (%ju bytes), ratio %.2f\n",
              seconds, rounds, a, our_bytes, b, static_cast<std::uintmax_t>(std::filesystem::file_size(peer_out)), a / b);
  std::filesystem::remove(raw);
  std::filesystem::remove(peer_out);
  return 0;
}
