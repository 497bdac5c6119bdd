/*
 * Checks that the vec0 extension for SQLite loads, that a wrong library is reported as text, and
 * what still works without it. Registration holds for the whole process and applies to connections
 * opened later, so the test that needs it gone runs in a forked child and reports through its exit
 * status.
 */
#include <sys/wait.h>
#include <unistd.h>

#include "rag/indexing.hpp"
#include "rag/query.hpp"
#include "rag/vec0.hpp"
#include "rag_fixture.hpp"

namespace vellumly::rag::testing {
namespace {

namespace fs = std::filesystem;

TEST(Vec0, TheExtensionBesideTheProgramIsThePinnedVersion) {
  vellumly::testing::TempHome home;
  Database db = open_vectors_db_at(home.app_data());
  Statement st = db.prepare("SELECT vec_version()");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.column_text(0), kVec0Version);
  // It came from the program's own folder.
  ASSERT_TRUE(program_folder());
  EXPECT_TRUE(fs::exists(*program_folder() / kVec0FileName));
}

TEST(Vec0, AFileThatIsNotTheExtensionIsNotRegistered) {
  vellumly::testing::TempHome home;
  const fs::path missing = home.root() / "vec0.so";
  // The returned text is an error and its absence means success. value_or("") turns an unexpected
  // success into a failed search.
  EXPECT_NE(register_vec0(missing).value_or("").find("vec0.so"), std::string::npos);
  vellumly::testing::write_file(missing, "not a library");
  EXPECT_TRUE(register_vec0(missing).has_value());
  // A real library without the entry point.
  const auto no_entry = register_vec0("libm.so.6");
  ASSERT_TRUE(no_entry.has_value());
  EXPECT_NE(no_entry->find("no entry point sqlite3_vec_init"), std::string::npos) << *no_entry;
}

// Without the extension the store still opens and counts; statements on the vector table fail
// with SQLite's own text. Run in a child, which can forget the registered extension.
TEST(Vec0, WithoutTheExtensionVectorStatementsFailWithSqlitesText) {
  vellumly::testing::TempHome home;
  {
    // This gives the child a file that already holds a chunk and its vector. The connection closes
    // before the fork, because SQLite connections must not be carried across one.
    Database db = open_vectors_db_at(home.app_data());
    upsert_note(db, "a.md", {{0, "one", {1, 0}, std::nullopt, std::nullopt}}, "h");
  }
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    sqlite3_reset_auto_extension();
    // Assertions in the child would not reach the parent's result, so each failed step has its own
    // number. Leaving through _exit skips destructors and exit handlers copied from the parent.
    int code = 0;
    try {
      Database db = open_vectors_db_at(home.app_data());
      Statement st = db.prepare("SELECT COUNT(*) FROM chunks");
      if (!st.step() || st.column_int(0) != 1) code = 2;
      try {
        upsert_note(db, "b.md", {{0, "two", {0, 1}, std::nullopt, std::nullopt}}, "h");
        code = 3;
      } catch (const std::exception& e) {
        if (std::string(e.what()) != "embedding dimension mismatch: no such module: vec0") code = 4;
      }
      try {
        // Preparing is enough to fail, since SQLite looks up a virtual table's module when it
        // compiles the statement.
        db.prepare(kQuerySql);
        code = 6;
      } catch (const common::SqliteError& e) {
        if (std::string(e.what()) != "no such module: vec0") code = 7;
      }
    } catch (...) {
      code = 5;
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vellumly::rag::testing
