// The GGUF header walk over small hand-built files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/user_error.hpp"
#include "llm/gguf.hpp"
#include "support/gguf_builder.hpp"
#include "support/temp_home.hpp"

namespace vellumly::llm {
namespace {

using testing::Gguf;

// "true", "false" or the failure text.
std::string outcome_of_file(const std::filesystem::path& p) {
  // A refusal reaches this helper as a UserError, so its text becomes the result; an exception of
  // another type would escape and fail the test instead of being compared.
  try {
    return check_gguf_file(p) ? "true" : "false";
  } catch (const common::UserError& e) {
    return e.what();
  }
}

TEST(GgufCheck, TheWalkFindsTheTemplateAndRefusesDamagedMetadata) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string expected;
  };
  // Expected wherever a read needs more bytes than remain. With only "GGUF" in the file, the
  // version number is already missing.
  const std::string fill = "failed to fill whole buffer";
  auto nested = [](int depth) {
    // An array of arrays whose innermost string element sits at `depth`.
    Gguf g;
    g.header(1).key("deep").u32(9);
    // The 9 written after the key opens the outermost array, so this loop adds depth - 1 more,
    // each holding one element. Depth 16 writes 15 here and is still skipped; depth 17 writes 16
    // and is refused.
    for (int d = 1; d < depth; ++d) g.u32(9).u64(1);
    g.u32(8).u64(1).str("x");
    return g.bytes;
  };
  // Limits come in pairs, the last accepted value beside the first refused one, such as 65536 and
  // 65537 pairs. The walk stops at the template key without reading its value, so damage behind it
  // still gives "true". A skipped string that claims 1000 missing bytes goes unnoticed in the last
  // pair; only a following pair makes the next read fail.
  const std::vector<Case> cases = {
      {"shorter than the magic", "GGU", kNotGguf},
      {"other magic", "GGML and more bytes", kNotGguf},
      {"just the magic", "GGUF", fill},
      {"no pairs", Gguf().header(0).bytes, "false"},
      {"version 2", Gguf().header(0, 2).bytes, "false"},
      {"version 1", Gguf().header(0, 1).bytes, "This GGUF file is version 1, which Vellumly cannot run (it runs versions 2 to 3)."},
      {"version 99", Gguf().header(0, 99).bytes, "This GGUF file is version 99, which Vellumly cannot run (it runs versions 2 to 3)."},
      {"no tensors", Gguf().header(1, 3, 0).key("tokenizer.chat_template").u32(8).str("t").bytes, kGgufNoTensors},
      {"template first, rest damaged", Gguf().header(2).key("tokenizer.chat_template").u32(8).bytes + "\xff\xff", "true"},
      {"template after other values",
       Gguf().header(4).key("a").u32(4).u32(1).key("s").u32(8).str("hello").key("arr").u32(9).u32(6).u64(3)
           .u32(0).u32(0).u32(0).key("tokenizer.chat_template").u32(8).str("{{x}}").bytes,
       "true"},
      {"case differs", Gguf().header(1).key("Tokenizer.chat_template").u32(7).u8(1).bytes, "false"},
      {"longer key", Gguf().header(1).key("tokenizer.chat_template.x").u32(7).u8(1).bytes, "false"},
      {"65536 pairs walked", [] { Gguf g; g.header(65536); for (int i = 0; i < 65536; ++i) g.key("k").u32(0).u8(0); return g.bytes; }(), "false"},
      {"65537 pairs", Gguf().header(65537).bytes, kGgufCorrupt},
      {"value type 13", Gguf().header(1).key("k").u32(13).bytes, kGgufCorrupt},
      {"array too long", Gguf().header(1).key("k").u32(9).u32(0).u64(100000001).bytes, kGgufCorrupt},
      {"array of type 13", Gguf().header(1).key("k").u32(9).u32(13).u64(1).bytes, kGgufCorrupt},
      {"string too long", Gguf().header(1).key("k").u32(8).u64(268435457).bytes, kGgufCorrupt},
      {"key too long", Gguf().header(1).u64(65537).bytes, kGgufCorrupt},
      {"depth 16 is skipped", nested(16), "false"},
      {"depth 17 is refused", nested(17), kGgufCorrupt},
      {"last value past the end", Gguf().header(1).key("k").u32(8).u64(1000).bytes, "false"},
      {"pair after a value past the end", Gguf().header(2).key("k").u32(8).u64(1000).bytes, fill},
      {"key not UTF-8", Gguf().header(1).key("a\xff" "b").u32(0).u8(0).bytes, "invalid utf-8 sequence of 1 bytes from index 1"},
      {"key cut inside a character", Gguf().header(1).key("ab\xe2\x82").u32(0).u8(0).bytes,
       "incomplete utf-8 byte sequence from index 2"},
  };
  testing::TempHome home;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One path serves every case, so each write has to replace the previous case's bytes
    // completely.
    const auto path = home.root() / "m.gguf";
    testing::write_file(path, c.bytes);
    EXPECT_EQ(outcome_of_file(path), c.expected);
    // The in-memory walk (the fuzz target's) agrees with the file walk.
    std::string memory;
    // The same bytes go in without a file, and the failure text is caught here because
    // outcome_of_file only takes a path.
    try {
      memory = check_gguf_bytes(c.bytes) ? "true" : "false";
    } catch (const common::UserError& e) {
      memory = e.what();
    }
    EXPECT_EQ(memory, c.expected);
  }
  // These outcomes belong to the path and not to the content, so they have no in-memory
  // counterpart.
  EXPECT_EQ(outcome_of_file(home.root() / "absent.gguf"), "No such file or directory (os error 2)");
  EXPECT_EQ(outcome_of_file(home.root()), "Is a directory (os error 21)");
  // A plain blocking open of a FIFO without a writer would hang, so the check has to answer
  // without waiting for one. The assertion keeps a failed mkfifo from showing up as a missing
  // file.
  ASSERT_EQ(::mkfifo((home.root() / "fifo.gguf").c_str(), 0600), 0);
  EXPECT_EQ(outcome_of_file(home.root() / "fifo.gguf"), "Invalid argument (os error 22)");
}

}  // namespace
}  // namespace vellumly::llm
