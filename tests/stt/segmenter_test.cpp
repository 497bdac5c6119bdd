// Live segmentation on generated 16 kHz audio: where utterances start and end, which slices
// are recognised, and which events go out.
#include <gtest/gtest.h>

#include "stt/constants.hpp"
#include "stt/worker.hpp"

namespace vellumly::stt {
namespace {

constexpr float kSpeech = 0.1f;
constexpr float kQuiet = 0.0005f;

// Audio made of frames: each entry is (frames, speech?).
std::vector<float> frames(std::initializer_list<std::pair<int, bool>> parts) {
  std::vector<float> out;
  for (auto [n, speech] : parts) {
    for (int f = 0; f < n; ++f)
      for (std::size_t j = 0; j < kFrameLength; ++j) out.push_back((j % 2 ? -1 : 1) * (speech ? kSpeech : kQuiet));
  }
  return out;
}

struct Slice {
  std::size_t start, end;
  bool operator==(const Slice&) const = default;
};

// A segmenter with a recogniser that answers from a script and records the slices it was given.
struct Rig {
  std::atomic<bool> cancel{false};
  std::vector<Slice> slices;
  std::vector<std::pair<std::string, std::string>> events;
  std::function<std::optional<std::string>(std::size_t call, Slice)> answer = [](std::size_t, Slice s) {
    return std::optional<std::string>("len " + std::to_string(s.end - s.start));
  };
  LiveSegmenter seg{[this](std::span<const float> slice) {
                      const std::size_t start = static_cast<std::size_t>(slice.data() - seg.audio().data());
                      const Slice s{start, start + slice.size()};
                      slices.push_back(s);
                      return answer(slices.size() - 1, s);
                    },
                    [this](const char* event, const std::string& text) { events.emplace_back(event, text); },
                    cancel};

  void feed(const std::vector<float>& audio, std::size_t batch, bool then_last = false) {
    for (std::size_t at = 0; at < audio.size(); at += batch) {
      const std::size_t n = std::min(batch, audio.size() - at);
      seg.append(std::span<const float>(audio).subspan(at, n));
      seg.pass(false);
    }
    if (then_last) seg.pass(true);
  }
  std::vector<std::string> finals() const {
    std::vector<std::string> out;
    for (auto& [e, t] : events)
      if (e == "dictation-final") out.push_back(t);
    return out;
  }
  std::size_t partials() const {
    std::size_t n = 0;
    for (auto& [e, t] : events) n += e == "dictation-partial";
    return n;
  }
};

constexpr std::size_t F = kFrameLength;

TEST(LiveSegmentation, APauseOfTwentyFourFramesEndsTheUtteranceWithoutThePause) {
  struct Case {
    int pause;
    bool ended;
  } cases[] = {{23, false}, {24, true}};
  for (auto c : cases) {
    Rig rig;
    // Everything arrives in one pass, so no partial is asked for before the pause is judged.
    rig.feed(frames({{10, false}, {20, true}, {c.pause, false}, {3, true}}), 1'000'000);
    EXPECT_EQ(rig.seg.final_sent(), c.ended);
    if (c.ended) {
      ASSERT_EQ(rig.slices, (std::vector<Slice>{{10 * F, 30 * F}}));
      EXPECT_EQ(rig.finals(), (std::vector<std::string>{"len 9600"}));
    } else {
      EXPECT_TRUE(rig.finals().empty()) << c.pause;
      // The pause stays inside the utterance that goes on.
      rig.seg.pass(true);
      EXPECT_EQ(rig.slices.back(), (Slice{10 * F, (33 + c.pause) * F}));
    }
  }
}

TEST(LiveSegmentation, AClickIsDroppedWithoutAnyRecognition) {
  Rig rig;
  rig.feed(frames({{5, false}, {9, true}, {30, false}}), 1'000'000, true);  // 9 frames: 4,320 samples
  EXPECT_TRUE(rig.slices.empty());
  EXPECT_TRUE(rig.events.empty());
  EXPECT_FALSE(rig.seg.final_sent());
}

TEST(LiveSegmentation, ThirtySecondsOfSpeechAreCutAtFrame834) {
  Rig rig;
  rig.feed(frames({{1000, true}}), 1'000'000);
  ASSERT_EQ(rig.slices.size(), 1u);
  EXPECT_EQ(rig.slices[0], (Slice{0, 400'320}));
  EXPECT_EQ(rig.finals(), (std::vector<std::string>{"len 400320"}));
  // The next frame starts the next utterance, finalised at stop up to the last whole frame.
  rig.seg.append(std::vector<float>(100, kSpeech));
  rig.seg.pass(true);
  EXPECT_EQ(rig.slices.back(), (Slice{400'320, 480'000}));
}

TEST(LiveSegmentation, StopFinalisesTheUtteranceInProgressWhateverItsLength) {
  Rig rig;
  rig.feed(frames({{4, false}, {5, true}, {2, false}}), 1'000'000, true);
  EXPECT_EQ(rig.slices, (std::vector<Slice>{{4 * F, 11 * F}}));
  EXPECT_EQ(rig.finals(), (std::vector<std::string>{"len 3360"}));
  EXPECT_TRUE(rig.seg.final_sent());
}

TEST(LiveSegmentation, CancelSendsNothingMore) {
  Rig rig;
  rig.feed(frames({{20, true}, {30, false}}), 1'000'000);  // one final before the cancel
  ASSERT_EQ(rig.finals().size(), 1u);
  const std::size_t before = rig.events.size();
  rig.cancel = true;
  rig.feed(frames({{40, true}}), 4'800, true);
  EXPECT_EQ(rig.events.size(), before);
  EXPECT_TRUE(rig.seg.final_sent());  // the one sent before the cancel
}

TEST(LiveSegmentation, PartialsComeEvery4800SamplesAndOnlyWhenTheTextChanges) {
  Rig rig;
  // Texts per call: the same text twice, then an empty one, then a new one.
  const std::vector<std::string> script = {"one", "one", "", "two", "two", "three"};
  rig.answer = [&](std::size_t call, Slice) { return std::optional<std::string>(script[std::min(call, script.size() - 1)]); };
  // 1,600 samples per pass: a partial is due every third pass.
  rig.feed(frames({{60, true}}), 1'600);
  std::vector<Slice> expected;
  for (std::size_t end = 4'800; end <= 60 * F; end += 4'800) expected.push_back({0, end});
  EXPECT_EQ(rig.slices, expected);
  std::vector<std::string> partials;
  for (auto& [e, t] : rig.events) partials.push_back(t);
  EXPECT_EQ(partials, (std::vector<std::string>{"one", "two", "three"}));
}

TEST(LiveSegmentation, AFailedPartialIsTriedAgainAndAFailedFinalIsMarked) {
  Rig rig;
  rig.answer = [](std::size_t, Slice) { return std::optional<std::string>(); };
  rig.feed(frames({{20, true}}), 4'800);  // two passes that each ask for a partial
  EXPECT_EQ(rig.slices, (std::vector<Slice>{{0, 4'800}, {0, 9'600}}));
  rig.seg.pass(true);
  EXPECT_TRUE(rig.seg.final_failed());
  EXPECT_FALSE(rig.seg.final_sent());
  EXPECT_TRUE(rig.events.empty());
}

TEST(LiveSegmentation, AnEmptyFinalIsStillSent) {
  Rig rig;
  rig.answer = [](std::size_t, Slice) { return std::optional<std::string>(""); };
  rig.feed(frames({{20, true}, {24, false}}), 1'000'000);
  EXPECT_EQ(rig.finals(), (std::vector<std::string>{""}));
  EXPECT_TRUE(rig.seg.final_sent());
}

}  // namespace
}  // namespace vellumly::stt
