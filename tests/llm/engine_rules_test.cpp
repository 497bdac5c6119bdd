// The engine's decisions, as tables: device lines, the ladder and its verdict, command lines,
// request bodies, log tails.
#include <gtest/gtest.h>

#include "llm/chat.hpp"
#include "llm/gpu.hpp"
#include "llm/ladder.hpp"
#include "llm/server.hpp"
#include "support/temp_home.hpp"

namespace vellumly::llm {
namespace {

namespace fs = std::filesystem;

// The expected values pin the grammar. Leading blanks are skipped, and the figures come from the
// last parentheses, so a name may hold its own, as in "GeForce (R) RTX". An id must start with a
// letter. A plus sign is accepted, but a minus, a fraction or a missing free figure gives nullopt.
// So does 99999999999999999999, which exceeds 64 bits (the maximum is 18446744073709551615),
// rather than wrapping to a small size.
TEST(GpuDetection, DeviceLinesParseOnlyInTheirOneShape) {
  struct Case {
    const char* line;
    std::optional<GpuDevice> expected;
  };
  const Case cases[] = {
      {"  Vulkan0: Some GPU (8192 MiB, 7000 MiB free)", GpuDevice{"Vulkan0", "Some GPU", 8192, 7000}},
      {"CUDA0: NVIDIA GeForce (R) RTX (24564 MiB, 23000 MiB free)", GpuDevice{"CUDA0", "NVIDIA GeForce (R) RTX", 24564, 23000}},
      {"Vulkan1: X (+4096 MiB, +4000 MiB free)", GpuDevice{"Vulkan1", "X", 4096, 4000}},
      {"Available devices:", std::nullopt},
      {"0Vulkan: X (1 MiB, 1 MiB free)", std::nullopt},
      {"_dev: X (1 MiB, 1 MiB free)", std::nullopt},
      {": X (1 MiB, 1 MiB free)", std::nullopt},
      {"Vulkan0: X (-1 MiB, 1 MiB free)", std::nullopt},
      {"Vulkan0: X (1.5 MiB, 1 MiB free)", std::nullopt},
      {"Vulkan0: X (99999999999999999999 MiB, 1 MiB free)", std::nullopt},
      {"Vulkan0: X (8192 MiB)", std::nullopt},
      {"Vulkan0: X without figures", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_device_line(c.line), c.expected) << c.line;
}

// choose_gpu takes the raw listing text, so this covers splitting lines, filtering and ranking
// together. Filters come before ranking: a discrete device with 2048 MiB free is out before its
// kind can count in its favour.
TEST(GpuDetection, TheChosenDeviceIsDiscreteBeforeIntegratedThenMostFreeMemoryLastOnATie) {
  struct Case {
    const char* name;
    std::string output;
    std::optional<std::string> chosen_id;
  };
  // The software renderer has the most free memory of any row and still loses, so it is excluded
  // by name and not by size. The row with CRLF endings shows that a trailing carriage return does
  // not spoil the parse. On a tie at 6144 MiB free the later line wins, so a search that keeps the
  // first maximum would break the last row.
  const Case cases[] = {
      {"none listed", "Available devices:\n", std::nullopt},
      {"a software renderer is dropped", "Available devices:\nVulkan0: llvmpipe (LLVM 15) (65536 MiB, 65536 MiB free)\n", std::nullopt},
      {"the floor is 3072 MiB free, inclusive", "A0: Big GPU (8192 MiB, 3071 MiB free)\nA1: Other GPU (8192 MiB, 3072 MiB free)\n", "A1"},
      {"a discrete one under the floor leaves the integrated one",
       "A0: Discrete (4096 MiB, 2048 MiB free)\nA1: Intel(R) UHD Graphics 770 (8192 MiB, 4096 MiB free)\n", "A1"},
      {"a discrete one wins over an integrated one with more memory",
       "A0: Discrete (8192 MiB, 4000 MiB free)\r\nA1: Intel Iris Xe (32000 MiB, 16000 MiB free)\r\n", "A0"},
      {"the later of two equal devices", "A0: One (8192 MiB, 6144 MiB free)\nA1: Two (8192 MiB, 6144 MiB free)\n", "A1"},
  };
  for (const auto& c : cases) {
    auto chosen = choose_gpu(c.output);
    // The device is reduced to its id so that "nothing chosen" and a wrong choice compare in the
    // same way.
    EXPECT_EQ(chosen ? std::optional<std::string>(chosen->id) : std::nullopt, c.chosen_id) << c.name;
  }
  // The name alone decides this. "AMD Radeon(TM) Graphics" counts as discrete while "AMD Radeon
  // Vega 8" does not, so a broader match on "Radeon" or "Graphics" would change the ranking.
  EXPECT_TRUE(is_integrated_gpu_name("Intel(R) UHD Graphics 620"));
  EXPECT_FALSE(is_integrated_gpu_name("AMD Radeon(TM) Graphics"));
  EXPECT_TRUE(is_integrated_gpu_name("AMD Radeon Vega 8"));
}

// A rung's position is its number elsewhere: 0 is gpu:999, 1 is gpu:24 and 4 is cpu. Stored
// verdicts use the labels instead, so renaming a label would orphan what was saved under it.
TEST(AccelerationLadder, RungsLabelsAndArguments) {
  const auto gpu_ladder = build_accel_ladder(GpuDevice{"Vulkan0", "G", 8192, 8000});
  std::vector<std::string> labels;
  for (const auto& r : gpu_ladder) labels.push_back(rung_label(r));
  EXPECT_EQ(labels, (std::vector<std::string>{"gpu:999", "gpu:24", "gpu:16", "gpu:8", "cpu"}));
  EXPECT_EQ(rung_server_args(gpu_ladder[1]), (std::vector<std::string>{"--device", "Vulkan0", "-ngl", "24"}));
  // The processor rung names the device "none" as well as zero layers, instead of leaving the
  // option out.
  EXPECT_EQ(rung_server_args(gpu_ladder[4]), (std::vector<std::string>{"--device", "none", "-ngl", "0"}));
  // Without a device the ladder still holds the processor rung, so it is not empty and index 0
  // exists.
  EXPECT_EQ(build_accel_ladder(std::nullopt).size(), 1u);
}

// The expected results fit the larger of two positions, the verdict's and the demotion, capped at
// the last rung. With gpu:24 (position 1) and demotion 3 the start is 3, not their sum 4. With
// demotion 9 on five rungs it is 4. A label that is not on the ladder counts as position 0.
TEST(AccelerationLadder, StartRungFromVerdictAndDemotion) {
  const auto gpu = build_accel_ladder(GpuDevice{"V", "G", 8192, 8000});
  const auto cpu_only = build_accel_ladder(std::nullopt);
  struct Case {
    const char* name;
    // A pointer lets a row choose between the two ladders without copying them; both are locals
    // that outlive the table.
    const std::vector<AccelRung>* ladder;
    std::optional<AccelVerdict> verdict;
    std::size_t demotion;
    std::size_t expected;
  };
  const Case cases[] = {
      {"no verdict", &gpu, std::nullopt, 0, 0},
      {"a verdict of gpu:16", &gpu, AccelVerdict{"gpu:16", 0}, 0, 2},
      {"an unknown label", &gpu, AccelVerdict{"gpu:7", 0}, 0, 0},
      {"a demotion beyond the verdict", &gpu, AccelVerdict{"gpu:24", 0}, 3, 3},
      {"a demotion past the end", &gpu, std::nullopt, 9, 4},
      {"no GPU, whatever else", &cpu_only, AccelVerdict{"gpu:16", 0}, 5, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(start_rung(c.verdict, c.demotion, *c.ladder), c.expected) << c.name;
}

// The stored label is compared with the rung that died. If they match, the verdict moves to the
// next rung and its death count returns to 0. Otherwise the rung that died is recorded with one
// death: stored gpu:999 and a death at position 2 give gpu:16 with 1. On cpu there is nothing
// lower, so the label stays and the count goes from 1 to 0.
TEST(AccelerationLadder, ADeathMovesDownOrRecordsAStrike) {
  const auto gpu = build_accel_ladder(GpuDevice{"V", "G", 8192, 8000});
  struct Case {
    const char* name;
    std::optional<AccelVerdict> stored;
    std::size_t died;
    AccelVerdict expected;
  };
  const Case cases[] = {
      {"on the remembered rung: one down", AccelVerdict{"gpu:999", 0}, 0, {"gpu:24", 0}},
      {"with nothing remembered: a strike", std::nullopt, 0, {"gpu:999", 1}},
      {"on another rung than remembered: a strike", AccelVerdict{"gpu:999", 0}, 2, {"gpu:16", 1}},
      {"on the last rung: stays there", AccelVerdict{"cpu", 1}, 4, {"cpu", 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(demote_verdict(c.stored, c.died, gpu), c.expected) << c.name;
}

// The existing text has its keys out of order and no line breaks, so equality with the golden file
// shows that the whole document is written anew while the entry for the other model survives.
TEST(AccelerationVerdict, TheFileIsSortedPrettyAndKeepsOtherModels) {
  const std::string existing = R"({"/m/z.gguf":{"release":"b1","device":"none","deaths":1,"accel":"cpu"}})";
  const std::string text = verdict_file_text(existing, "/m/a.gguf", "b2", "Some GPU", {"gpu:24", 0});
  EXPECT_EQ(text, testing::read_file(fs::path(VELLUMLY_TESTS_DIR) / "llm" / "golden" / "accel-verdict.json"));
  // A corrupt file is replaced by the one entry.
  EXPECT_EQ(verdict_file_text("{ nope", "k", "", "none", {"cpu", 0}),
            "{\n  \"k\": {\n    \"accel\": \"cpu\",\n    \"deaths\": 0,\n    \"device\": \"none\",\n    \"release\": \"\"\n  }\n}");
}

// An entry is found by model path and then has to match both release and device exactly; "gpu"
// does not match "GPU". The second write must leave the first model's entry readable, because both
// live in one file.
TEST(AccelerationVerdict, AVerdictAppliesOnlyToItsReleaseAndDevice) {
  testing::TempHome home;
  const fs::path dir = home.root() / "engine";
  fs::create_directories(dir);
  write_accel_verdict(dir, "/m/a.gguf", "b2", "GPU", {"gpu:16", 1});
  write_accel_verdict(dir, "/m/b.gguf", "b2", "GPU", {"cpu", 0});
  EXPECT_EQ(read_accel_verdict(dir, "/m/a.gguf", "b2", "GPU"), (AccelVerdict{"gpu:16", 1}));
  EXPECT_EQ(read_accel_verdict(dir, "/m/a.gguf", "b3", "GPU"), std::nullopt);
  EXPECT_EQ(read_accel_verdict(dir, "/m/a.gguf", "b2", "gpu"), std::nullopt);
  EXPECT_EQ(read_accel_verdict(dir, "/m/c.gguf", "b2", "GPU"), std::nullopt);
  // The temporary name must be gone once a write has finished.
  EXPECT_FALSE(fs::exists(dir / "accel-verdict.json.tmp"));
}

// The context size is multiplied by the slots, so 4096 on two slots is passed as 8192, while 0
// stays 0. On the processor rung 8 threads on 8 cores leave 7 for batches, but a single one is not
// reduced to 0. The GPU rung keeps 8.
TEST(ServerCommandLine, ChatServerArgumentsFollowTheRungAndTheMachine) {
  const AccelRung cpu{false, {}, 0};
  const AccelRung gpu{true, "Vulkan0", 24};
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    std::uint32_t ctx, t, p, parallel;
    AccelRung rung;
    V expected;
  };
  // These options are shared by the processor rows. The GPU row has none of the attention and
  // cache options and ends with a smaller micro-batch instead.
  const V cpu_tail = {"--flash-attn", "on", "--cache-type-k", "q8_0", "--cache-type-v", "q8_0", "--device", "none", "-ngl", "0"};
  // The head is taken by value, so appending changes a copy and the shared tail can be reused.
  auto with = [](V head, const V& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const Case cases[] = {
      {"processor, ctx 4096, 8 threads on 8 cores", 4096, 8, 8, 2, cpu,
       with({"-m", "/m/x.gguf", "--host", "127.0.0.1", "--port", "5000", "--ctx-size", "8192", "--threads", "8",
             "--parallel", "2", "--threads-batch", "7"}, cpu_tail)},
      {"processor, ctx 0, 16 threads on 8 cores", 0, 16, 8, 1, cpu,
       with({"-m", "/m/x.gguf", "--host", "127.0.0.1", "--port", "5000", "--ctx-size", "0", "--threads", "16",
             "--parallel", "1", "--threads-batch", "16"}, cpu_tail)},
      {"processor, a single processor", 2048, 1, 1, 2, cpu,
       with({"-m", "/m/x.gguf", "--host", "127.0.0.1", "--port", "5000", "--ctx-size", "4096", "--threads", "1",
             "--parallel", "2", "--threads-batch", "1"}, cpu_tail)},
      {"GPU rung", 4096, 8, 8, 1, gpu,
       {"-m", "/m/x.gguf", "--host", "127.0.0.1", "--port", "5000", "--ctx-size", "4096", "--threads", "8", "--parallel",
        "1", "--threads-batch", "8", "--device", "Vulkan0", "-ngl", "24", "--ubatch-size", "128"}},
  };
  for (const auto& c : cases) {
    // Vectors compare in order, so moving an option in chat_server_args fails here even where the
    // server would accept it.
    EXPECT_EQ(chat_server_args("/m/x.gguf", 5000, c.ctx, {c.t, c.p}, c.parallel, c.rung), c.expected) << c.name;
  }
}

// An unset and an empty search path both give the folder alone. A trailing colon would leave an
// empty entry, which Unix systems read as the current directory.
TEST(ServerCommandLine, TheProgramsFolderLeadsItsSearchPaths) {
  EXPECT_EQ(engine_path_env("/e", std::nullopt), "/e");
  EXPECT_EQ(engine_path_env("/e", ""), "/e");
  EXPECT_EQ(engine_path_env("/e", "/usr/bin:/bin"), "/e:/usr/bin:/bin");
  const auto env = server_environment("/opt/llama/llama-server", "k3y");
  EXPECT_NE(std::find(env.begin(), env.end(), "LLAMA_API_KEY=k3y"), env.end());
  // Searching backwards from position 0 is a prefix test. One match means the folder leads the
  // path and the entry was not added twice.
  EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const std::string& e) { return e.rfind("PATH=/opt/llama", 0) == 0; }), 1);
}

// The key is generated, so its shape is checked over many draws; a digit dropped for a small byte
// value would show up as a short key.
TEST(ServerKey, AlwaysThirtyTwoLowercaseHexDigits) {
  for (int i = 0; i < 200; ++i) {
    const std::string key = make_server_api_key();
    ASSERT_EQ(key.size(), 32u);
    ASSERT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
  }
}

// The slot number appears only with more than one slot: foreground takes 0 and background 1. With
// one slot the background flag leaves no trace in the body. A token limit of 0 is sent as 0, and
// just the absent value becomes 1024.
TEST(ChatRequest, BodiesFollowTheSlotsTokensAndThinking) {
  struct Case {
    const char* name;
    ChatRequest request;
    std::uint32_t parallel;
    const char* expected;
  };
  const std::vector<ChatMsg> m = {{"user", "hi"}};
  const Case cases[] = {
      {"defaults on one slot", {m, std::nullopt, false, true}, 1,
       R"({"messages":[{"role":"user","content":"hi"}],"stream":true,"cache_prompt":true,"chat_template_kwargs":{"enable_thinking":false},"max_tokens":1024})"},
      {"zero tokens, foreground on two slots", {m, 0, true, false}, 2,
       R"({"messages":[{"role":"user","content":"hi"}],"stream":true,"cache_prompt":true,"chat_template_kwargs":{"enable_thinking":true},"max_tokens":0,"id_slot":0})"},
      {"background on two slots", {m, 4096, false, true}, 2,
       R"({"messages":[{"role":"user","content":"hi"}],"stream":true,"cache_prompt":true,"chat_template_kwargs":{"enable_thinking":false},"max_tokens":4096,"id_slot":1})"},
  };
  // The comparison is on the dumped text, so the order of keys is part of what is fixed.
  for (const auto& c : cases) EXPECT_EQ(chat_request_body(c.request, c.parallel).dump(), c.expected) << c.name;
  // The warming request has no stream key, asks for one token and goes to slot 0, the one
  // foreground chats use.
  EXPECT_EQ(warm_request_body("sys", false, 2).dump(),
            R"({"messages":[{"role":"system","content":"sys"}],"cache_prompt":true,"chat_template_kwargs":{"enable_thinking":false},"max_tokens":1,"id_slot":0})");
}

// The length of (3, 4) is 5, which gives 0.6 and 0.8. The shortest text that reads back as the
// same float is written: 0.70710677, not the longer digits of a double. A zero vector has no
// length to divide by and stays as it is, and infinity becomes null because JSON has no number for
// it.
TEST(Embeddings, VectorsAreScaledInSinglePrecisionAndWrittenShortest) {
  std::vector<float> v = {3, 4};
  normalize_embedding(v);
  EXPECT_EQ(core::Json::array({float_json(v[0]), float_json(v[1])}).dump(), "[0.6,0.8]");
  std::vector<float> ones = {1, 1};
  normalize_embedding(ones);
  EXPECT_EQ(float_json(ones[0]).dump(), "0.70710677");
  std::vector<float> zeros = {0, 0};
  normalize_embedding(zeros);
  EXPECT_EQ(zeros, (std::vector<float>{0, 0}));
  EXPECT_TRUE(float_json(std::numeric_limits<float>::infinity()).is_null());
}

TEST(EngineTexts, CrashMessagesRatesAndLogTails) {
  // With no log tail the "Engine output" section is left out altogether, heading included.
  EXPECT_EQ(engine_crash_message("could not be reached", ""),
            "The local AI engine could not be reached. It restarts automatically \u2014 try sending your message again.");
  EXPECT_EQ(engine_crash_message("x", "tail"),
            "The local AI engine x. It restarts automatically \u2014 try sending your message again.\n\nEngine output:\ntail");
  EXPECT_EQ(format_rate(std::nullopt), "None");
  // A whole number keeps its ".0", and very small rates switch to an exponent.
  EXPECT_EQ(format_rate(20.0), "Some(20.0)");
  EXPECT_EQ(format_rate(12.5), "Some(12.5)");
  EXPECT_EQ(format_rate(0.00001), "Some(1e-5)");

  testing::TempHome home;
  const fs::path log = home.root() / "x.log";
  testing::write_file(log, "\n  short log \n");
  EXPECT_EQ(server_log_tail(log), "short log");
  // The cut falls inside "é" (two bytes): the tail starts at the next whole character.
  testing::write_file(log, "\xC3\xA9" + std::string(1999, 'a'));
  // The file is 2 + 1999 = 2001 bytes and the tail takes the last 2000, so it begins at the second
  // byte of the character. That byte is dropped and 1999 remain.
  EXPECT_EQ(server_log_tail(log), std::string(1999, 'a'));
  // A byte that is not valid UTF-8 anywhere in the tail empties the whole result; the readable
  // "ok" is not kept.
  testing::write_file(log, "ok \xFF");
  EXPECT_EQ(server_log_tail(log), "");
  EXPECT_EQ(server_log_tail(home.root() / "missing.log"), "");
}

// The limit is strict: a model is refused when it is larger than the memory, not when it equals
// it. A memory size of 0 means unknown and must not be compared, or it would refuse any model.
TEST(EngineRules, AModelLargerThanTheWholeMemoryIsRefusedWithBothSizes) {
  constexpr std::uint64_t kGiB = 1073741824;
  EXPECT_EQ(model_too_large(16 * kGiB, 16 * kGiB), std::nullopt) << "exactly the memory still starts";
  EXPECT_EQ(model_too_large(3 * kGiB, 16 * kGiB), std::nullopt);
  EXPECT_EQ(model_too_large(99 * kGiB, 0), std::nullopt) << "an unknown memory size refuses nothing";
  // The sizes are divided by 1073741824 and shown with one decimal, so 74 and a half units print
  // as 74.5 even though the text says GB.
  EXPECT_EQ(model_too_large(74 * kGiB + kGiB / 2, 23 * kGiB),
            "This model (74.5 GB) is larger than this computer's memory (23.0 GB), so the local engine cannot run it. "
            "Choose a smaller model in Settings, AI Assistant.");
}

}  // namespace
}  // namespace vellumly::llm
