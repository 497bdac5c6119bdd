// The real PortAudio capture, with ALSA's "file" plugin standing in for a sound card: the
// default device is a capture stream that reads a file. ALSA reads its configuration once per
// process, so the capture runs in a child process with a home folder of its own.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>

#include "platform/audio_capture.hpp"
#include "support/temp_home.hpp"

namespace vellumly::platform::audio {
namespace {

namespace fs = std::filesystem;

// Runs the capture in a child: 0 when it opened, delivered samples and closed.
int capture_in_child(const fs::path& home) {
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("HOME", home.c_str(), 1);
    std::promise<Readiness> ready;
    auto readiness = ready.get_future();
    auto stop = std::make_shared<StopSignal>();
    auto result = std::async(std::launch::async, [&] { return capture_thread_main(CaptureSource{}, std::move(ready), stop); });
    Readiness r = readiness.get();
    if (auto* why = std::get_if<std::string>(&r)) {
      fprintf(stderr, "capture did not start: %s\n", why->c_str());
      _exit(2);
    }
    auto buffer = std::get<Ready>(r).buffer;
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard lock(buffer->mutex);
        if (buffer->samples.size() >= 1000) break;
      }
      usleep(5000);
    }
    stop->send();
    auto out = result.get();
    if (auto* captured = std::get_if<Captured>(&out)) _exit(captured->samples.size() >= 1000 && captured->sample_rate > 0 ? 0 : 3);
    _exit(4);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(Microphone, AnAlsaFileDeviceGivesARealCaptureStream) {
  ::vellumly::testing::TempHome home;
  const fs::path raw = home.root() / "input.raw";
  ::vellumly::testing::write_file(raw, std::string(4 * 1024 * 1024, '\x10'));
  ::vellumly::testing::write_file(home.home() / ".asoundrc",
                                  "pcm.!default {\n  type file\n  slave.pcm \"null\"\n  file \"/dev/null\"\n  infile \"" +
                                      raw.string() + "\"\n  format \"raw\"\n}\n");
  EXPECT_EQ(capture_in_child(home.home()), 0);
}

}  // namespace
}  // namespace vellumly::platform::audio
