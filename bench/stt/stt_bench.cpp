// Dictation's sample work against sox in the same run: one hour of 48 kHz mono audio resampled
// to 16 kHz and classified into 30 ms frames the way the live worker does it (one batch per
// second of audio), against `sox in.wav -r 16000 out.wav` on the same file. Then the resident
// memory one minute of recording costs: the capture buffer at the device rate plus the worker's
// 16 kHz copy, both kept whole until stop.
//
//   stt_bench SOX_PROGRAM WORK_DIR [minutes] [rounds]
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "stt/constants.hpp"
#include "stt/resample.hpp"
#include "stt/stt_vad.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint32_t kRate = 48'000;

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

long rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// Speech-like audio: a tone that comes and goes, over quiet noise.
std::vector<float> make_audio(std::size_t seconds) {
  std::vector<float> out(seconds * kRate);
  std::uint32_t seed = 1;
  for (std::size_t i = 0; i < out.size(); ++i) {
    seed = seed * 1664525u + 1013904223u;
    const float noise = static_cast<float>((seed >> 9) & 0x3ff) / 1024.0f * 0.001f;
    const bool talking = (i / kRate) % 5 < 3;
    out[i] = noise + (talking ? 0.2f * static_cast<float>(std::sin(static_cast<double>(i) * 0.06)) : 0.0f);
  }
  return out;
}

void write_wav(const std::string& path, const std::vector<float>& samples) {
  std::vector<std::int16_t> pcm(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) pcm[i] = static_cast<std::int16_t>(samples[i] * 32767.0f);
  const std::uint32_t bytes = static_cast<std::uint32_t>(pcm.size() * 2);
  std::ofstream out(path, std::ios::binary);
  auto le = [&](std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) out.put(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  out << "RIFF";
  le(36 + bytes, 4);
  out << "WAVEfmt ";
  le(16, 4), le(1, 2), le(1, 2), le(kRate, 4), le(kRate * 2, 4), le(2, 2), le(16, 2);
  out << "data";
  le(bytes, 4);
  out.write(reinterpret_cast<const char*>(pcm.data()), bytes);
}

// What the worker does with the recording: resample each second on its own, classify frames.
std::size_t ours(const std::vector<float>& audio) {
  vellumly::stt::NoiseHistory noise;
  std::vector<float> at16k;
  at16k.reserve(audio.size() / 3 + kRate);
  std::size_t speech = 0, pos = 0;
  for (std::size_t at = 0; at < audio.size(); at += kRate) {
    const std::size_t n = std::min<std::size_t>(kRate, audio.size() - at);
    auto batch = vellumly::stt::resample_to_16k(std::span<const float>(audio).subspan(at, n), kRate);
    at16k.insert(at16k.end(), batch.begin(), batch.end());
    for (; pos + vellumly::stt::kFrameLength <= at16k.size(); pos += vellumly::stt::kFrameLength) {
      speech += noise.classify(vellumly::stt::frame_level(std::span<const float>(at16k).subspan(pos, vellumly::stt::kFrameLength)));
    }
  }
  return speech;
}

double run_sox(const char* sox, const std::string& in, const std::string& out) {
  const char* argv[] = {sox, in.c_str(), "-r", "16000", out.c_str(), nullptr};
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, sox, nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms_since(start) : -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: stt_bench SOX_PROGRAM WORK_DIR [minutes] [rounds]\n");
    return 2;
  }
  const std::string dir = argv[2];
  const std::size_t minutes = argc > 3 ? std::stoul(argv[3]) : 60;
  const int rounds = argc > 4 ? std::stoi(argv[4]) : 3;
  const auto audio = make_audio(minutes * 60);
  const std::string wav = dir + "/hour.wav", out = dir + "/hour-16k.wav";
  write_wav(wav, audio);
  std::vector<double> us, peer;
  std::size_t speech = 0;
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    speech = ours(audio);
    us.push_back(ms_since(start));
    peer.push_back(run_sox(argv[1], wav, out));
  }
  std::printf("%zu min of 48 kHz audio: resample + classify %.0f ms (%zu speech frames), sox resample %.0f ms, ratio %.2f\n",
              minutes, median(us), speech, median(peer), median(us) / median(peer));

  // One minute as a recording keeps it: the capture buffer, and the worker's 16 kHz copy.
  const long before = rss_kib();
  std::vector<float> captured(audio.begin(), audio.begin() + 60 * kRate);
  std::vector<float> worker;
  for (std::size_t at = 0; at < captured.size(); at += kRate) {
    auto batch = vellumly::stt::resample_to_16k(std::span<const float>(captured).subspan(at, kRate), kRate);
    worker.insert(worker.end(), batch.begin(), batch.end());
  }
  const long after = rss_kib();
  std::printf("resident memory per minute of 48 kHz recording: %.1f MiB (%zu + %zu samples)\n",
              static_cast<double>(after - before) / 1024.0, captured.size(), worker.size());
  std::remove(wav.c_str());
  std::remove(out.c_str());
  return 0;
}
