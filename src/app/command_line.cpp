/*
 * Produces the usage text and picks the one file a start should open from its arguments. Both
 * functions only return their results: choose_file collects its error lines in the returned value,
 * so the caller decides where they are printed and which exit code follows.
 */
#include "app/command_line.hpp"

#include <sys/stat.h>

#include "common/os_error.hpp"

namespace vellumly::app {

namespace fs = std::filesystem;

std::string usage_text(const std::string& program) {
  // Only the last part of the path is shown, so /usr/bin/vellumly prints as vellumly.
  const std::string name = program.empty() ? "vellumly" : fs::path(program).filename().string();
  return "Usage: " + name +
         " [OPTION]... [FILE]\n"
         "Vellumly, an offline AI-enabled Markdown editor with Read Aloud.\n"
         "Opens FILE in the Vellumly window. When Vellumly already runs, its window comes\n"
         "forward and opens FILE; this start then ends.\n"
         "\n"
         "Options:\n"
         "  --serve        serve the editor to a browser on this computer instead of a window\n"
         "  --port N       the loopback port to serve on (0 picks a free one)\n"
         "  --help         print this help and exit\n"
         "  --version      print the version and exit\n"
         "  --             end of options: what follows is a file, even when it starts with '-'\n"
         "\n"
         "Exit status:\n"
         "  0  the window closed normally, or the running window took this start\n"
         "  1  Vellumly could not start (for example the port is taken)\n"
         "  2  an unknown or malformed option\n"
         "  3  another Vellumly is running but did not answer\n"
         "  4  the running window came forward, but the named file could not be opened\n";
}

// Arguments are tried in order until one passes. If none does, path stays empty, and named_any
// tells a start with only unusable names from one that named no file.
FileChoice choose_file(const std::vector<std::string>& files, const fs::path& cwd) {
  FileChoice choice;
  for (const auto& a : files) {
    if (a.empty()) continue;
    choice.named_any = true;
    // stat and c_str() end at the first NUL, so such a name would be tested as a different,
    // shorter path. It still counts as named.
    if (a.find('\0') != std::string::npos) continue;
    // With an empty cwd, a relative name stays relative, and stat resolves it against the
    // process's own working folder.
    const fs::path path = fs::path(a).is_absolute() || cwd.empty() ? fs::path(a) : cwd / a;
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file is accepted and a dangling one is
    // reported as missing.
    if (stat(path.c_str(), &st) != 0) {
      // errno is copied at once because building the message strings may change it.
      const int err = errno;
      choice.problems.push_back("cannot open \"" + a + "\": " +
                                (err == ENOENT ? std::string("there is no such file") : common::os_error_text(err)));
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      choice.problems.push_back("cannot open \"" + a + "\": it is a folder; add folders to the library in the window");
      continue;
    }
    // Pipes, sockets and devices end up here; reading one could block or never end.
    if (!S_ISREG(st.st_mode)) {
      choice.problems.push_back("cannot open \"" + a + "\": it is not a regular file");
      continue;
    }
    // This works on the text alone: with cwd /home/u/notes, the name ../a.md becomes /home/u/a.md.
    choice.path = path.lexically_normal().string();
    // Later arguments are neither checked nor reported.
    break;
  }
  return choice;
}

}  // namespace vellumly::app
