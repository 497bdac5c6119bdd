// Journal lines byte for byte (against b3sum), and what the record decoder accepts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "common/file_ops.hpp"
#include "support.hpp"
#include "vault/journal.hpp"
#include "vault/replay.hpp"

namespace vellumly::vault {
namespace {

using crypto::testing::run_program;
using crypto::testing::TempDir;

// Fixes the journal's line format and the limits of its decoder. A record becomes JSON through
// record_json, journal_line puts a digest and a space before it and a newline after it, and
// check_journal_line reverses this for a line without its newline. The decoder is also driven
// directly with hand-written JSON, so that its rules show apart from the digest check. The last
// test appends to a real file through JournalWriter while file operations are made to fail.
constexpr const char* kFile = "0b5a3d2e-1f40-4c6a-8e2b-9d7c6b5a4f31";
constexpr const char* kOp = "7f6e5d4c-3b2a-4190-8f7e-6d5c4b3a2918";
// Holds 44 base64 characters, the length of a 32-byte value, and contains slashes. The expected
// JSON uses it unchanged, so an encoder that escaped "/" would fail.
constexpr const char* kHash = "ESIzRFVmd4iZqrvM3e7/ABEiM0RVZneImaq7zN3u/wA=";

std::string b3sum_of(std::string_view text) {
  // With no file named, b3sum hashes its standard input, so the text is hashed without a temporary
  // file.
  auto run = run_program({B3SUM_PROGRAM, "--no-names"}, text);
  EXPECT_EQ(run.status, 0);
  return run.out.substr(0, 64);
}

TEST(JournalLine, OneGoldenLinePerVariant) {
  struct Case {
    Record record;
    std::string json;
  };
  // Member order and the absence of spaces are part of the format, because the digest covers the
  // exact text. Two counters sit at their type's maximum, 2^64 - 1 for seq and 2^32 - 1 for
  // chunks_done; a detour through a double would change the first. An unset old_path is written as
  // null, not left out.
  const std::vector<Case> cases = {
      {rec::Init{kFile, kOp}, std::string(R"({"t":"Init","device_id":")") + kFile + R"(","account_id":")" + kOp + "\"}"},
      {rec::KdfPin{65536, 3, 4, "AAECAwQFBgcICQoLDA0ODw=="},
       R"({"t":"KdfPin","m_cost_kib":65536,"t_cost":3,"p_cost":4,"salt":"AAECAwQFBgcICQoLDA0ODw=="})"},
      {rec::HeadAdvance{18446744073709551615ull, kHash},
       std::string(R"({"t":"HeadAdvance","seq":18446744073709551615,"hash":")") + kHash + "\"}"},
      {rec::KnownHash{kHash}, std::string(R"({"t":"KnownHash","hash":")") + kHash + "\"}"},
      {rec::IndexUpsert{kFile, "r/a.md", 2, kHash, "AQID", "blob", 77},
       std::string(R"({"t":"IndexUpsert","file_id":")") + kFile +
           R"(","path":"r/a.md","version":2,"sha":")" + kHash +
           R"(","wrapped_ck":"AQID","blob_ref":"blob","ct_size":77})"},
      {rec::IndexDelete{kFile, "r/a.md", 3},
       std::string(R"({"t":"IndexDelete","file_id":")") + kFile + R"(","path":"r/a.md","version":3})"},
      {rec::UploadStart{kOp, kFile, "r/b.md", std::nullopt, 1, 0, "blob", false, true, kHash, 9, 1700000000, "AQID",
                        false},
       std::string(R"({"t":"UploadStart","op_id":")") + kOp + R"(","file_id":")" + kFile +
           R"(","path":"r/b.md","old_path":null,"version":1,"parent_version":0,"blob_ref":"blob",)"
           R"("tombstone":false,"upload_blob":true,"sha":")" +
           kHash + R"(","ct_size":9,"mtime":1700000000,"wrapped_ck":"AQID","root_removal":false})"},
      {rec::ChunkAcked{kOp, 4294967295u},
       std::string(R"({"t":"ChunkAcked","op_id":")") + kOp + R"(","chunks_done":4294967295})"},
      {rec::UploadCommitted{kOp, 12, true, false},
       std::string(R"({"t":"UploadCommitted","op_id":")") + kOp + R"(","seq":12,"forked":true,"verified":false})"},
      {rec::OpDone{kOp}, std::string(R"({"t":"OpDone","op_id":")") + kOp + "\"}"},
      {rec::ConflictMoved{kFile, "r/a.md", "r/a (conflict).md"},
       std::string(R"({"t":"ConflictMoved","file_id":")") + kFile +
           R"(","path":"r/a.md","conflict_path":"r/a (conflict).md"})"},
      // Quote, backslash, the short escapes, 0x01 and 0x1F, then 0x7F and non-ASCII as they are.
      {rec::Alert{"q\"b\\\b\t\n\f\r\x01\x1f\x7f\xc3\xa9\xe2\x82\xac"},
       "{\"t\":\"Alert\",\"message\":\"q\\\"b\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\xc3\xa9\xe2\x82\xac\"}"},
  };
  // Fails when a new record type is added without a golden line. It compares counts only, so a
  // type listed twice could hide a missing one.
  ASSERT_EQ(cases.size(), std::variant_size_v<Record>);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(record_json(c.record), c.json);
    const std::string line = journal_line(c.record);
    EXPECT_EQ(line, b3sum_of(c.json) + " " + c.json + "\n");
    // The checker takes the line without its newline, so the last character is cut off. The view
    // points into the local string, which outlives the call.
    auto back = check_journal_line(std::string_view(line).substr(0, line.size() - 1));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.record);
  }
}

TEST(JournalLine, LineCheck) {
  const std::string json = R"({"t":"OpDone","op_id":"x"})";
  const std::string digest = blake3_hex(json);
  std::string upper = digest;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string line;
    bool good;
  };
  // The digest must be 64 lowercase hex digits followed by one space, and everything after that
  // space is hashed. A second space therefore belongs to the record: it is refused with the digest
  // of the bare JSON but accepted when the digest was taken with it. A matching digest is not
  // enough, as null, an empty text and a string with the invalid UTF-8 byte 0xff show.
  const std::vector<Case> cases = {
      {digest + " " + json, true},
      {upper + " " + json, false},
      {digest.substr(0, 16) + " " + json, false},
      {blake3_hex(json).substr(0, 16) + " " + json, false},
      {digest + "  " + json, false},
      {digest + " " + json + " ", false},
      // Whitespace the digest covers is part of the record text.
      {blake3_hex(" " + json + " \r") + "  " + json + " \r", true},
      {digest + json, false},
      {"", false},
      {blake3_hex("null") + " null", false},
      {blake3_hex("") + " ", false},
      {blake3_hex("{\"t\":\"OpDone\",\"op_id\":\"\xff\"}") + " {\"t\":\"OpDone\",\"op_id\":\"\xff\"}", false},
  };
  for (const auto& c : cases) EXPECT_EQ(check_journal_line(c.line).has_value(), c.good) << c.line;
}

TEST(JournalDecoder, AcceptsAndRefuses) {
  // Leaves out old_path and root_removal, the two members that an UploadStart may omit. The cases
  // add them back in various forms.
  const std::string us_fields = std::string(R"("op_id":"o","file_id":"f","path":"p",)") +
                                R"("version":1,"parent_version":0,"blob_ref":"b","tombstone":false,)"
                                R"("upload_blob":true,"sha":"s","ct_size":1,"mtime":2,"wrapped_ck":"w")";
  // Has the tag and 13 values but no closing bracket, so a case can end the array here or add
  // root_removal as the 14th value.
  const std::string us_array13 = R"(["UploadStart","o","f","p",null,1,0,"b",false,true,"s",1,2,"w")";
  std::string deep_ok, deep_bad;
  // The arrays sit inside the record object, which counts as a level itself. So 126 arrays make
  // 127 levels, which is accepted, and 127 make 128, which is refused.
  for (int i = 0; i < 126; ++i) deep_ok += "[";
  for (int i = 0; i < 126; ++i) deep_ok += "]";
  for (int i = 0; i < 127; ++i) deep_bad += "[";
  for (int i = 0; i < 127; ++i) deep_bad += "]";

  struct Case {
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {R"({"op_id":"o","t":"OpDone"})", true},
      {R"({"t":"OpDone","op_id":"o","x":{"a":[1,null]},"x":null,"y":[]})", true},
      {R"({"t":"OpDone","op_id":"o","op_id":"o"})", false},
      {R"({"t":"OpDone","t":"OpDone","op_id":"o"})", false},
      {R"({"t":"opdone","op_id":"o"})", false},
      {R"({"t":1,"op_id":"o"})", false},
      {R"({"op_id":"o"})", false},
      {R"({"t":"\u0049nit","device_id":"d","account_id":"a"})", true},
      {R"({"t":"OpDone","op\u005fid":"o"})", true},
      {R"({"t":"OpDone"})", false},
      {"{\"t\":\"UploadStart\"," + us_fields + "}", true},
      {"{\"t\":\"UploadStart\"," + us_fields + ",\"old_path\":null}", true},
      {"{\"t\":\"UploadStart\"," + us_fields + ",\"old_path\":null,\"old_path\":null}", false},
      {"{\"t\":\"UploadStart\"," + us_fields + ",\"root_removal\":null}", false},
      {"{\"t\":\"UploadStart\"," + us_fields + ",\"old_path\":1}", false},
      {R"({"t":"ChunkAcked","op_id":"o","chunks_done":4294967295})", true},
      {R"({"t":"ChunkAcked","op_id":"o","chunks_done":4294967296})", false},
      {R"({"t":"ChunkAcked","op_id":"o","chunks_done":-1})", false},
      {R"({"t":"ChunkAcked","op_id":"o","chunks_done":1.0})", false},
      {R"({"t":"ChunkAcked","op_id":"o","chunks_done":1e3})", false},
      {R"({"t":"ChunkAcked","op_id":"o","chunks_done":"1"})", false},
      {R"({"t":"HeadAdvance","seq":18446744073709551615,"hash":"h"})", true},
      {R"({"t":"HeadAdvance","seq":18446744073709551616,"hash":"h"})", false},
      {R"({"t":"UploadCommitted","op_id":"o","seq":1,"forked":1,"verified":false})", false},
      {R"(["OpDone","o"])", true},
      {R"(["OpDone"])", false},
      {R"(["OpDone","o","extra"])", false},
      {"[]", false},
      {us_array13 + "]", true},
      {us_array13 + ",true]", true},
      {R"(["UploadStart","o","f","p",1,0,"b",false,true,"s",1,2,"w"])", false},
      {"null", false},
      {"", false},
      {"\"OpDone\"", false},
      {R"({"t":"OpDone","op_id":"o")", false},
      {R"({"t":"OpDone","op_id":"o",})", false},
      {R"({"t":"Alert","message":"line\nbreak"})", true},
      {R"({"t":"OpDone","op_id":"o","x":)" + deep_ok + "}", true},
      {R"({"t":"OpDone","op_id":"o","x":)" + deep_bad + "}", false},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_journal_record(c.text).ok(), c.ok) << c.text;

  // Member order does not matter; the array form gives the same record.
  auto a = decode_journal_record(R"({"op_id":"o","t":"OpDone"})");
  auto b = decode_journal_record(R"(["OpDone","o"])");
  // Must be fatal, because the next line dereferences both results.
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
  // The array stops after its 13th value, so root_removal has to come from its default, false.
  auto us = decode_journal_record(us_array13 + "]");
  ASSERT_TRUE(us.ok());
  EXPECT_FALSE(std::get<rec::UploadStart>(*us).root_removal);
  EXPECT_FALSE(std::get<rec::UploadStart>(*us).old_path.has_value());
  // The newline has to travel as an escape. Written raw, it would split the record over two
  // journal lines.
  auto nl = decode_journal_record(record_json(rec::Alert{"a\nb"}));
  ASSERT_TRUE(nl.ok());
  EXPECT_EQ(std::get<rec::Alert>(*nl).message, "a\nb");
}

TEST(JournalWriterTest, AppendsWholeLinesAndReportsWriteFailures) {
  TempDir dir;
  const auto file = dir.path() / "journal.jsonl";
  // O_APPEND puts each write at the current end of the file, so a record cannot overwrite earlier
  // ones.
  JournalWriter writer(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(encode_journal_record(rec::OpDone{"a"}, writer).ok());
  {
    // The fault object lives only for this block, which keeps the failing fsync away from the
    // later append.
    common::file_faults::Scoped fault(common::FileOp::Fsync, 1, EIO);
    auto failed = encode_journal_record(rec::OpDone{"b"}, writer);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind, SyncErrorKind::Io);
    EXPECT_EQ(format_sync_error(failed.error()), "io failure: Input/output error (os error 5)");
  }
  {
    common::file_faults::Scoped fault(common::FileOp::Write, 1, ENOSPC);
    EXPECT_FALSE(encode_journal_record(rec::OpDone{"c"}, writer).ok());
  }
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The record whose fsync failed is in the file, while the one whose write failed left nothing
  // behind. An error from an append therefore does not mean the record is absent, and a caller has
  // to allow for finding it on the next read.
  EXPECT_EQ(text, journal_line(rec::OpDone{"a"}) + journal_line(rec::OpDone{"b"}));
}

}  // namespace
}  // namespace vellumly::vault
