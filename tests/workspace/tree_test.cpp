/*
 * Runs the commands that create, rename, copy, delete and trash entries, and checks both the
 * answer and what is then on disk. Each test builds a small tree with the fixture's helpers, sends
 * a command by name with JSON arguments, and compares the result or error text exactly. The shared
 * concern is harm: an occupied name keeps its content, links are removed without touching their
 * targets, and the home and data folders are refused. The trash tests also read the Trash under
 * the fixture's data folder. Two tests change process-wide state, the working folder and the
 * open-file limit, and put it back before checking what is left.
 */
#include "workspace/tree.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "workspace/constants.hpp"
#include "workspace/workspace_fixture.hpp"

namespace vellumly::workspace::testing {
namespace {

class TreeTest : public WorkspaceTest {
 protected:
  // The temporary files a write left in a folder.
  std::vector<std::string> temp_names(const std::string& rel) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir / rel)) {
      // rfind with position 0 can match only at the start, so this is a prefix test: ".tmpX"
      // counts, "a.tmp" does not. The iterator lists one level, so leftovers in subfolders are not
      // seen.
      if (e.path().filename().string().rfind(".tmp", 0) == 0) out.push_back(e.path().filename().string());
    }
    return out;
  }
};

TEST_F(TreeTest, CreatingNeverTouchesWhatIsAlreadyThere) {
  write("note.md", "keep me");
  // Both commands refuse a name held by a file, so create_dir cannot answer success merely because
  // something is there.
  EXPECT_EQ(err("create_file", {{"path", p("note.md")}}), kAlreadyExists);
  EXPECT_EQ(err("create_dir", {{"path", p("note.md")}}), kAlreadyExists);
  EXPECT_EQ(read("note.md"), "keep me");
  // A dangling link is not followed into creating its target.
  link("elsewhere.md", "dangling.md");
  // The link's target is missing, so an existence check that follows links would call the name
  // free. The next check shows that the target was not made through it either.
  EXPECT_EQ(err("create_file", {{"path", p("dangling.md")}}), kAlreadyExists);
  EXPECT_FALSE(fs::exists(dir / "elsewhere.md"));

  EXPECT_EQ(ok("create_file", {{"path", p("new.md")}}), Json(nullptr));
  EXPECT_EQ(fs::file_size(dir / "new.md"), 0u);
  // create_file does not make missing parents, while create_dir below makes a, a/b and a/b/c in
  // one call.
  EXPECT_EQ(err("create_file", {{"path", p("no/such/new.md")}}), "No such file or directory (os error 2)");
  EXPECT_EQ(ok("create_dir", {{"path", p("a/b/c")}}), Json(nullptr));
  EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
  // Making parents on the way does not turn an existing final folder into a success.
  EXPECT_EQ(err("create_dir", {{"path", p("a/b")}}), kAlreadyExists);
  EXPECT_EQ(err("create_dir", {{"path", p("note.md/sub")}}), "Not a directory (os error 20)");
  EXPECT_EQ(err("create_file", {{"path", p("a/../x.md")}}), kDotDotRefused);
  // The NUL is appended as a counted string, since a NUL inside a literal would end the C string
  // there and never reach the command.
  EXPECT_EQ(err("create_dir", {{"path", p("x") + std::string(1, '\0')}}), kInvalidPath);
}

TEST_F(TreeTest, RenamingNeverReplacesAnEntry) {
  write("Note.md", "one");
  write("other.md", "two");
  write("folder/inside.md", "three");
  // The occupied names cover a file, a folder and, below, a dangling link. A plain POSIX rename
  // would silently replace the file and the link.
  EXPECT_EQ(err("rename_path", {{"from", p("Note.md")}, {"to", p("other.md")}}), kAlreadyExists);
  EXPECT_EQ(err("rename_path", {{"from", p("Note.md")}, {"to", p("folder")}}), kAlreadyExists);
  link("nowhere", "dangling");
  EXPECT_EQ(err("rename_path", {{"from", p("Note.md")}, {"to", p("dangling")}}), kAlreadyExists);
  EXPECT_EQ(read("other.md"), "two");

  EXPECT_EQ(ok("rename_path", {{"from", p("Note.md")}, {"to", p("note.md")}}), Json(nullptr));  // case only
  EXPECT_EQ(read("note.md"), "one");
  // A folder moves with its contents, so the note inside is read through the new name.
  EXPECT_EQ(ok("rename_path", {{"from", p("folder")}, {"to", p("moved")}}), Json(nullptr));
  EXPECT_EQ(read("moved/inside.md"), "three");
  EXPECT_EQ(err("rename_path", {{"from", p("gone.md")}, {"to", p("x.md")}}), "No such file or directory (os error 2)");
  // There is no folder "a" here, so a file system lookup would give error 2. Getting the dot-dot
  // message instead shows that the spelling of the path is judged first.
  EXPECT_EQ(err("rename_path", {{"from", p("note.md")}, {"to", p("a/../x.md")}}), kDotDotRefused);
}

TEST_F(TreeTest, CopiesFilesAndFoldersToNewNames) {
  write("src/.hidden/.dot.md", "dot");
  write("src/sub/a.md", "a");
  write("src/b.md", "b");
  ::chmod(p("src/b.md").c_str(), 0600);
  // The source has a hidden folder, a hidden file, a subfolder and a file with narrow permissions,
  // so a copy that skips dot names or resets modes shows up below.
  EXPECT_EQ(ok("copy_path", {{"from", p("src")}, {"to", p("dst")}}), Json(nullptr));
  EXPECT_EQ(read("dst/.hidden/.dot.md"), "dot");
  EXPECT_EQ(read("dst/sub/a.md"), "a");
  EXPECT_EQ(read("dst/b.md"), "b");
  struct stat st;
  ASSERT_EQ(::stat(p("dst/b.md").c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions, so the private 0600 mode must
  // survive the copy.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(ok("copy_path", {{"from", p("src/b.md")}, {"to", p("dst/new.md")}}), Json(nullptr));
  EXPECT_EQ(read("dst/new.md"), "b");
  EXPECT_EQ(err("copy_path", {{"from", p("none.md")}, {"to", p("x.md")}}), "No such file or directory (os error 2)");
  // The source exists this time and the target's parent does not. The error text is the same as
  // for a missing source, and no parent is created.
  EXPECT_EQ(err("copy_path", {{"from", p("src/b.md")}, {"to", p("nofolder/x.md")}}),
            "No such file or directory (os error 2)");
  EXPECT_TRUE(temp_names("dst").empty());
}

TEST_F(TreeTest, ACopyNeverReplacesWhatIsAlreadyThere) {
  write("src/a.md", "new a");
  write("outside/target.md", "outside");
  write("lib/read-only.md", "locked");
  ::chmod(p("lib/read-only.md").c_str(), 0444);
  write("lib/plain.md", "plain");
  link(p("outside/target.md"), "lib/link.md");
  link(p("nowhere"), "lib/broken.md");
  write("lib/folder/kept.md", "kept");
  struct Case {
    std::string from;
    std::string to;
  };
  // The pairs cover a file and a folder as source against targets that are a plain file, a link
  // and a folder, plus a file against a read-only file and a broken link. The last pair copies a
  // file onto itself. All must give the same refusal.
  const std::vector<Case> cases = {
      {"src/a.md", "lib/plain.md"},  {"src/a.md", "lib/read-only.md"}, {"src/a.md", "lib/link.md"},
      {"src/a.md", "lib/broken.md"}, {"src/a.md", "lib/folder"},       {"src", "lib/folder"},
      {"src", "lib/plain.md"},       {"src", "lib/link.md"},           {"lib/plain.md", "lib/plain.md"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    EXPECT_EQ(err("copy_path", {{"from", p(c.from)}, {"to", p(c.to)}}), kAlreadyExists);
  }
  EXPECT_EQ(read("lib/plain.md"), "plain");
  EXPECT_EQ(read("lib/read-only.md"), "locked");
  struct stat st;
  ASSERT_EQ(::stat(p("lib/read-only.md").c_str(), &st), 0);
  // The target's mode must be unchanged as well as its text, which rules out a copy that loosens
  // permissions before it gives up.
  EXPECT_EQ(st.st_mode & 0777, 0444u);
  EXPECT_EQ(read("outside/target.md"), "outside");
  // is_symlink looks at the entry itself. fs::exists would follow the broken link and report false
  // whether or not the link was still there.
  EXPECT_TRUE(fs::is_symlink(dir / "lib/broken.md"));
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  EXPECT_EQ(read("lib/folder/kept.md"), "kept");
  // Unlike the cp tool, a copy onto an existing folder does not place the source inside it.
  EXPECT_FALSE(fs::exists(dir / "lib/folder/a.md"));
  EXPECT_TRUE(temp_names("lib").empty());
}

TEST_F(TreeTest, CopyingNeverEatsItsOwnSource) {
  write("lib/note.md", "precious");
  write("lib/sub/deep.md", "deep");
  link("note.md", "lib/alias.md");
  // The targets are the folder itself, a folder already inside it, a new name inside it, and a new
  // name spelled with "/./". The last would slip past a plain comparison of path text, and the
  // first two show that this refusal comes before kAlreadyExists.
  for (std::string into : {"lib", "lib/sub", "lib/sub/new", "lib/./sub/copy"}) {
    EXPECT_EQ(err("copy_path", {{"from", p("lib")}, {"to", p(into)}}), kCopyIntoItself) << into;
  }
  link("lib", "lib-link");
  // The source is named through a link, so its text shares no prefix with "lib/sub/x". Only
  // resolving the link shows that the target lies inside the source.
  EXPECT_EQ(err("copy_path", {{"from", p("lib-link")}, {"to", p("lib/sub/x")}}), kCopyIntoItself);
  EXPECT_FALSE(fs::exists(dir / "lib/sub/new"));
  // A file copied onto itself, or onto another name of itself, keeps its content.
  EXPECT_EQ(err("copy_path", {{"from", p("lib/note.md")}, {"to", p("lib/note.md")}}), kAlreadyExists);
  // alias.md links to note.md, so opening the target for truncation would empty the very file
  // being read.
  EXPECT_EQ(err("copy_path", {{"from", p("lib/alias.md")}, {"to", p("lib/note.md")}}), kAlreadyExists);
  EXPECT_EQ(read("lib/note.md"), "precious");
  // "lib2" only shares a prefix with "lib".
  EXPECT_EQ(ok("copy_path", {{"from", p("lib")}, {"to", p("lib2")}}), Json(nullptr));
  // Comparing raw prefixes would wrongly refuse this copy, so a path must match up to a separator
  // to count as inside.
  EXPECT_EQ(read("lib2/sub/deep.md"), "deep");
}

TEST_F(TreeTest, CopyingAFolderWithALinkLoopEnds) {
  write("lib/a.md", "a");
  // From lib, ".." is the workspace folder, which holds lib again, and "." is lib itself.
  // Following either without a check would never end.
  link("..", "lib/up");
  link(".", "lib/self");
  EXPECT_EQ(ok("copy_path", {{"from", p("lib")}, {"to", p("copy")}}), Json(nullptr));
  EXPECT_EQ(read("copy/a.md"), "a");
  // A recreated "." link would resolve to the copy folder and exist, so this rules out a copied
  // link as well as a folder made by following it.
  EXPECT_FALSE(fs::exists(dir / "copy/self"));
}

TEST_F(TreeTest, DeletingRemovesLinksNotWhatTheyPointTo) {
  write("outside/kept.md", "kept");
  write("tree/a.md", "a");
  write("tree/sub/b.md", "b");
  // The link text is resolved from tree/sub, so two steps up lead to the workspace folder and then
  // to outside.
  link("../../outside", "tree/sub/out");
  EXPECT_EQ(err("delete_path", {{"path", p("tree")}, {"recursive", false}}), "Directory not empty (os error 39)");
  // The refused call must leave the tree whole; removing children before noticing that the flag is
  // false would fail here.
  EXPECT_TRUE(fs::exists(dir / "tree/sub/b.md"));
  EXPECT_EQ(ok("delete_path", {{"path", p("tree")}, {"recursive", true}}), Json(nullptr));
  EXPECT_FALSE(fs::exists(dir / "tree"));
  EXPECT_EQ(read("outside/kept.md"), "kept");

  link("outside", "top-link");
  // recursive is false although the target folder is not empty. That works because the link itself
  // is removed and its target is never opened as a folder.
  EXPECT_EQ(ok("delete_path", {{"path", p("top-link")}, {"recursive", false}}), Json(nullptr));
  EXPECT_FALSE(fs::is_symlink(dir / "top-link"));
  EXPECT_EQ(read("outside/kept.md"), "kept");
  link("nowhere", "broken");
  // A lookup that followed the link would find nothing and report error 2, so success shows that
  // the link itself was examined.
  EXPECT_EQ(ok("delete_path", {{"path", p("broken")}, {"recursive", false}}), Json(nullptr));
  fs::create_directories(dir / "empty");
  EXPECT_EQ(ok("delete_path", {{"path", p("empty")}, {"recursive", false}}), Json(nullptr));
  // The folder went in the call before. Asking for a recursive delete does not turn a missing path
  // into a success.
  EXPECT_EQ(err("delete_path", {{"path", p("empty")}, {"recursive", true}}), "No such file or directory (os error 2)");
  // recursive has no default: leaving it out fails while the arguments are read, and the message
  // names both the key and the command.
  EXPECT_EQ(err("delete_path", {{"path", p("outside")}}),
            "invalid args `recursive` for command `delete_path`: command delete_path missing required key recursive");
}

TEST_F(TreeTest, DestructiveCallsThroughLinksRemoveTheLinkAndNeverItsTarget) {
  const fs::path home_dir = home.home();
  vellumly::testing::write_file(home_dir / "precious.md", "mine");
  // One way of removing a link. The spelling is appended to the link's path: with "/" or "/." at
  // the end the kernel resolves the link to its folder, so a recursive delete that passes the text
  // on unchanged would empty the target.
  struct Case {
    const char* command;
    bool recursive;
    std::string link_to;  // what the link points to
    const char* spelling;  // how the call names the link
  };
  const std::string target = p("target");
  const std::vector<Case> cases = {
      {"delete_path", true, target, ""},          {"delete_path", true, target, "/"},
      {"delete_path", true, target, "/."},        {"delete_path", true, target, "/./"},
      {"delete_path", false, target, "/"},        {"trash_path", true, target, ""},
      {"trash_path", true, target, "/"},          {"trash_path", true, target, "/."},
      {"delete_path", true, home_dir.string(), "/."}, {"trash_path", true, home_dir.string(), "/"},
  };
  // The target files are rewritten on each pass, so damage in one case does not carry over into
  // the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " link" + c.spelling + " -> " + c.link_to);
    write("target/kept.md", "kept");
    write("target/sub/deep.md", "deep");
    fs::create_symlink(c.link_to, dir / "link");
    auto o = run(c.command, {{"path", p("link") + c.spelling}, {"recursive", c.recursive}});
    // Only the kind is compared, because a delete answers null and trash_path answers true or
    // false.
    EXPECT_NE(o.kind, Outcome::Kind::Error) << o.value.dump();
    EXPECT_FALSE(fs::is_symlink(dir / "link"));
    EXPECT_EQ(read("target/kept.md"), "kept");
    EXPECT_EQ(read("target/sub/deep.md"), "deep");
    EXPECT_EQ(vellumly::testing::read_file(home_dir / "precious.md"), "mine");
    // A link left by a failed case would make create_symlink throw on the next pass and hide the
    // remaining cases.
    if (fs::is_symlink(dir / "link")) fs::remove(dir / "link");
  }

  // A link met inside a tree being removed goes with the tree; its target stays.
  for (const char* command : {"delete_path", "trash_path"}) {
    SCOPED_TRACE(command);
    write("tree/a.md", "a");
    link(home_dir.string(), "tree/home-link");
    link(target, "tree/target-link");
    EXPECT_NE(run(command, {{"path", p("tree")}, {"recursive", true}}).kind, Outcome::Kind::Error);
    EXPECT_FALSE(fs::exists(dir / "tree"));
    EXPECT_EQ(read("target/kept.md"), "kept");
    EXPECT_EQ(vellumly::testing::read_file(home_dir / "precious.md"), "mine");
  }
}

TEST_F(TreeTest, RelativePathsTheRootAndTheHomeFolderAreNeverRemoved) {
  write("note.md", "stays");
  // Relative paths would resolve against whatever folder the program was started in.
  const fs::path was = fs::current_path();
  // Now "note.md" names a real file from here, so the refusals below cannot be explained by a
  // missing file. The working folder belongs to the whole process, which is why it is put back
  // straight after the loop.
  fs::current_path(dir);
  const std::string home_dir = home.home().string();
  vellumly::testing::write_file(home.home() / "precious.md", "mine");
  struct Case {
    std::string path;
    std::string_view message;
  };
  // Never recursive: a refusal that failed must not be able to do harm here.
  const std::vector<Case> cases = {
      {".", kInvalidPath},          {"note.md", kInvalidPath},    {"./note.md", kInvalidPath},
      {"", kInvalidPath},           {"/", kProtectedFolder},      {"//", kProtectedFolder},
      {"/.", kProtectedFolder},     {home_dir, kProtectedFolder}, {home_dir + "/", kProtectedFolder},
      {home_dir + "/.", kProtectedFolder},
  };
  for (const auto& c : cases) {
    for (const char* command : {"delete_path", "trash_path"}) {
      SCOPED_TRACE(std::string(command) + " " + c.path);
      EXPECT_EQ(err(command, {{"path", c.path}, {"recursive", false}}), c.message);
    }
  }
  fs::current_path(was);
  EXPECT_EQ(read("note.md"), "stays");
  EXPECT_EQ(vellumly::testing::read_file(home.home() / "precious.md"), "mine");
}

TEST_F(TreeTest, FoldersHoldingHomeOrTheDataFolderAreNeitherRemovedNorRenamed) {
  fs::create_directories(home.app_data());
  vellumly::testing::write_file(home.home() / "precious.md", "mine");
  // This link leads to the folder above home, so "link-to-all/home" reaches the home folder
  // through a path that does not look like it.
  link(home.root().string(), "link-to-all");
  // Each holds the home folder or the data folder, or is one.
  const std::vector<fs::path> kept = {home.root(), home.home(), home.home() / ".local", home.data_home(),
                                      home.app_data(), dir / "link-to-all" / "home"};
  for (const auto& folder : kept) {
    SCOPED_TRACE(folder.string());
    // Never recursive: a refusal that failed must not be able to do harm here.
    EXPECT_EQ(err("delete_path", {{"path", folder.string()}, {"recursive", false}}), kProtectedFolder);
    EXPECT_EQ(err("trash_path", {{"path", folder.string() + "/"}, {"recursive", false}}), kProtectedFolder);
    // The new name is free, so the refusal comes from the source being protected and not from an
    // occupied target.
    EXPECT_EQ(err("rename_path", {{"from", folder.string()}, {"to", folder.string() + "-moved"}}), kProtectedFolder);
    EXPECT_TRUE(fs::is_directory(folder));
  }
  // Beside them, ordinary folders (and the link itself) still go.
  write("notes/a.md", "a");
  ok("rename_path", {{"from", p("notes")}, {"to", p("renamed")}});
  ok("delete_path", {{"path", p("renamed")}, {"recursive", true}});
  // The link points at a protected folder, yet removing the link is allowed, even with recursive
  // set. The last two checks show that nothing behind it was touched.
  ok("delete_path", {{"path", p("link-to-all")}, {"recursive", true}});
  // Protection covers the folders that hold home or the data folder, not what lies inside home, so
  // a plain folder there can be renamed.
  fs::create_directories(home.home() / "Documents");
  ok("rename_path", {{"from", (home.home() / "Documents").string()}, {"to", (home.home() / "Docs").string()}});
  EXPECT_EQ(vellumly::testing::read_file(home.home() / "precious.md"), "mine");
  EXPECT_TRUE(fs::is_directory(home.app_data()));
}

TEST_F(TreeTest, ATreeDeeperThanTheOpenFileLimitIsRemoved) {
  // Removing the tree with one descriptor held per level would need about 5000 and stop at the
  // limit of 256. Using full paths fails too: 5000 times "/d" is 10000 bytes, past the Linux
  // PATH_MAX of 4096.
  constexpr int kDepth = 5000;
  constexpr rlim_t kFileLimit = 256;
  // Built one level at a time through descriptors: the full path is far beyond PATH_MAX.
  fs::create_directories(dir / "deep");
  int fd = ::open(p("deep").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < kDepth; ++i) {
    ASSERT_EQ(::mkdirat(fd, "d", 0700), 0);
    // Levels 0, 100, 200 and so on up to 4900 also get a file, 50 in all, so the removal meets
    // files next to folders on the way down.
    if (i % 100 == 0) ::close(::openat(fd, "note.md", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    // The child is opened before its parent is closed, so the build holds at most two levels open
    // at a time.
    int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(next, 0);
    ::close(fd);
    fd = next;
  }
  ::close(fd);

  struct rlimit was;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  struct rlimit limited = was;
  // Only the soft limit is lowered. The hard limit stays as it was, so the process can raise the
  // soft one again without privileges.
  limited.rlim_cur = kFileLimit;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limited), 0);
  // The outcome is stored and checked only after the limit is restored, so a failed removal does
  // not leave later tests with 256 descriptors.
  auto o = run("delete_path", {{"path", p("deep")}, {"recursive", true}});
  ::setrlimit(RLIMIT_NOFILE, &was);
  EXPECT_EQ(o.value, Json(nullptr));
  EXPECT_FALSE(fs::exists(dir / "deep"));
}

TEST_F(TreeTest, TrashedNoteLandsInTheTrashWithItsInfo) {
  write("lib/Note one.md", "to the bin");
  // true means the item went to the Trash; false, in the tests below, means it was deleted
  // instead.
  EXPECT_EQ(ok("trash_path", {{"path", p("lib/Note one.md")}, {"recursive", false}}), Json(true));
  EXPECT_FALSE(fs::exists(dir / "lib/Note one.md"));
  const fs::path trash = home.data_home() / "Trash";
  EXPECT_EQ(vellumly::testing::read_file(trash / "files/Note one.md"), "to the bin");
  const std::string info = vellumly::testing::read_file(trash / "info/Note one.md.trashinfo");
  EXPECT_EQ(info.rfind("[Trash Info]\n", 0), 0u) << info;
  // The recorded path is percent-encoded, so the space becomes %20 while the slashes stay, though
  // the name under files keeps its space. canonical is used because the expected path has its
  // links resolved.
  EXPECT_NE(info.find("Path=" + fs::canonical(dir).string() + "/lib/Note%20one.md\n"), std::string::npos) << info;
  EXPECT_NE(info.find("DeletionDate="), std::string::npos);

  write("lib/folder/x.md", "x");
  // The folder is not empty and recursive is false, yet this succeeds: it is moved as a whole. The
  // flag counts when trashing fails and deletion takes over.
  EXPECT_EQ(ok("trash_path", {{"path", p("lib/folder")}, {"recursive", false}}), Json(true));
  EXPECT_EQ(vellumly::testing::read_file(trash / "files/folder/x.md"), "x");
}

TEST_F(TreeTest, TrashingALinkRemovesOnlyTheLink) {
  write("target/kept.md", "kept");
  link("target", "to-folder");
  link("target/kept.md", "to-file");
  // Links are deleted and not moved, hence false, and the Trash gets no entry for them.
  EXPECT_EQ(ok("trash_path", {{"path", p("to-folder")}, {"recursive", true}}), Json(false));
  EXPECT_EQ(ok("trash_path", {{"path", p("to-file")}, {"recursive", false}}), Json(false));
  EXPECT_FALSE(fs::is_symlink(dir / "to-folder"));
  EXPECT_FALSE(fs::is_symlink(dir / "to-file"));
  EXPECT_EQ(read("target/kept.md"), "kept");
  EXPECT_FALSE(fs::exists(home.data_home() / "Trash/files/to-folder"));
  // trash_path has its own wording for a missing item, unlike the system error text that
  // delete_path returns.
  EXPECT_EQ(err("trash_path", {{"path", p("gone.md")}, {"recursive", false}}), "That file or folder no longer exists.");
  EXPECT_EQ(err("trash_path", {{"path", p("x/../y")}, {"recursive", false}}), kDotDotRefused);
}

TEST_F(TreeTest, WhenTheTrashFailsTheItemIsDeletedInstead) {
  // The Trash cannot be made: a file stands where its folder should be.
  write("../home/.local/share/Trash", "not a folder");
  write("a.md", "a");
  EXPECT_EQ(ok("trash_path", {{"path", p("a.md")}, {"recursive", false}}), Json(false));
  EXPECT_FALSE(fs::exists(dir / "a.md"));

  write("full/b.md", "b");
  // Both steps fail here: the Trash is blocked, and the fallback may not delete a filled folder
  // because recursive is false. The error has to report both, and the folder must stay.
  const std::string text = err("trash_path", {{"path", p("full")}, {"recursive", false}});
  EXPECT_EQ(text.rfind("could not move to the Trash (", 0), 0u) << text;
  const std::string tail = "); deleting it failed too: Directory not empty (os error 39)";
  // The middle of the message, the reason the Trash failed, is left open. min keeps a text shorter
  // than the tail from wrapping the unsigned subtraction, which would make substr throw.
  EXPECT_EQ(text.substr(text.size() - std::min(text.size(), tail.size())), tail) << text;
  EXPECT_EQ(read("full/b.md"), "b");
  // The fallback deletion never follows a link, inside the tree or named with a trailing "/.".
  write("outside/kept.md", "kept");
  link(p("outside"), "full/out");
  link(p("outside"), "top-link");
  EXPECT_EQ(ok("trash_path", {{"path", p("full")}, {"recursive", true}}), Json(false));
  EXPECT_FALSE(fs::exists(dir / "full"));
  EXPECT_EQ(ok("trash_path", {{"path", p("top-link") + "/."}, {"recursive", true}}), Json(false));
  EXPECT_FALSE(fs::is_symlink(dir / "top-link"));
  EXPECT_EQ(read("outside/kept.md"), "kept");
}

TEST_F(TreeTest, PeriodicFoldersGetTheirCapitalisedNames) {
  write("lib/daily/2024-01-01.md", "d");
  write("lib/Weekly/w.md", "w");
  write("lib/notes/n.md", "n");
  write("lib/monthly/m.md", "lower");
  // Both spellings exist side by side, so neither may be renamed or merged. This setup needs a
  // case-sensitive file system.
  write("lib/Monthly/m.md", "upper");
  // The name matches but it is a file, so it must keep its lower-case name.
  write("lib/weekly", "a file, not a folder");
  EXPECT_EQ(ok("migrate_periodic_case", {{"root", p("lib")}}), Json(nullptr));
  EXPECT_EQ(read("lib/Daily/2024-01-01.md"), "d");
  EXPECT_FALSE(fs::exists(dir / "lib/daily"));
  // No entry of this name may be left behind once the folder has its new name.
  EXPECT_FALSE(fs::exists(dir / "lib/.daily-case-migrate"));
  EXPECT_EQ(read("lib/Weekly/w.md"), "w");
  EXPECT_EQ(read("lib/weekly"), "a file, not a folder");
  EXPECT_EQ(read("lib/monthly/m.md"), "lower");
  EXPECT_EQ(read("lib/Monthly/m.md"), "upper");
  EXPECT_EQ(read("lib/notes/n.md"), "n");

  // A folder link named like a periodic folder is not the library's own folder.
  write("elsewhere/x.md", "x");
  fs::create_directories(dir / "lib2");
  // Resolved from lib2, the target is the elsewhere folder beside it. The link must keep its
  // lower-case name.
  link("../elsewhere", "lib2/daily");
  EXPECT_EQ(ok("migrate_periodic_case", {{"root", p("lib2")}}), Json(nullptr));
  EXPECT_TRUE(fs::is_symlink(dir / "lib2/daily"));
  // A root that does not exist counts as nothing to do and gives no error.
  EXPECT_EQ(ok("migrate_periodic_case", {{"root", p("missing")}}), Json(nullptr));
}

}  // namespace
}  // namespace vellumly::workspace::testing
