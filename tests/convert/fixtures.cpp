/*
 * Makes the inputs and surroundings of the import tests: a PDF and a PNG assembled as bytes in
 * memory, an application whose settings carry a chosen resource folder and time limit, and helpers
 * that run a program to its end or watch a process go away. DocumentSuite::convert joins the two
 * halves by sending a file of the suite's folder through the application's command table, so the
 * suite's folder has to be set up first.
 */
#include "convert/fixtures.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <poll.h>

#include <cerrno>
#include <fstream>
#include <thread>

#include "app/settings.hpp"
#include "app/shared_states.hpp"
#include "convert/settings.hpp"
#include "platform/piped_child.hpp"
#include "support/commands.hpp"

namespace vellumly::convert::testing {

namespace fs = std::filesystem;

// Objects 1 to 4 are fixed: catalog, page tree, font and picture. Each page then appends its
// content stream and its page object, so two pages become objects 6 and 8, and Kids reads "6 0 R 8
// 0 R ". Inserting another fixed object shifts the hard-coded references.
std::string make_pdf(const std::vector<std::string>& pages, bool picture) {
  std::vector<std::string> objects;  // object i+1
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("");  // the page tree, filled in below
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  // The explicit length is needed because the pixel bytes contain zeros: 2 x 2 pixels of 3 bytes
  // make the 12 that /Length announces.
  objects.push_back("<< /Type /XObject /Subtype /Image /Width 2 /Height 2 /ColorSpace /DeviceRGB "
                    "/BitsPerComponent 8 /Length 12 >>\nstream\n" +
                    std::string("\xff\x00\x00\x00\xff\x00\x00\x00\xff\xff\xff\x00", 12) + "\nendstream");
  std::string kids;
  for (const auto& text : pages) {
    std::string content = "BT /F1 12 Tf 14 TL 72 720 Td\n";
    std::size_t from = 0;
    // An empty text skips the loop and draws no string at all. The "<=" lets a text ending in a
    // newline yield one last empty line.
    while (from <= text.size() && !text.empty()) {
      const std::size_t nl = text.find('\n', from);
      std::string line = text.substr(from, nl == std::string::npos ? std::string::npos : nl - from);
      std::string escaped;
      for (char c : line) {
        // Parentheses delimit a PDF string and the backslash escapes inside it, so each gets a
        // backslash in front.
        if (c == '(' || c == ')' || c == '\\') escaped += '\\';
        escaped += c;
      }
      content += "(" + escaped + ") Tj T*\n";
      if (nl == std::string::npos) break;
      from = nl + 1;
    }
    content += "ET\n";
    if (picture) content += "q 200 0 0 200 72 300 cm /Im1 Do Q\n";
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream");
    const std::size_t content_id = objects.size();
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents " + std::to_string(content_id) +
                      " 0 R /Resources << /Font << /F1 3 0 R >> /XObject << /Im1 4 0 R >> >> >>");
    kids += std::to_string(objects.size()) + " 0 R ";
  }
  // The page tree can be written only now, when the object numbers of the pages are known.
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>";
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // Taken before the object is appended, so the offset points at its "N 0 obj" line.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t off : offsets) {
    char buf[32];
    // A cross-reference entry must be exactly 20 bytes: 10 digits, a space, 5 digits, a space,
    // "n", a space and the newline.
    std::snprintf(buf, sizeof buf, "%010zu 00000 n \n", off);
    pdf += buf;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

std::string make_png() {
  // A 4 x 4 red picture.
  static const char kPng[] =
      "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x04\x00\x00\x00\x04\x08"
      "\x02\x00\x00\x00\x26\x93\x09\x29\x00\x00\x00\x10\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf\xc0\x00\x47\x0c"
      "\xc4\x71\x00\xae\x93\x0f\xf1\xd0\x5f\x23\x9e\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82";
  // The picture contains zero bytes, so its length comes from the array, less the terminator the
  // literal adds.
  return std::string(kPng, sizeof kPng - 1);
}

ImportApp::ImportApp(const fs::path& resource_dir, std::chrono::milliseconds time_limit) {
  core::Settings settings = app::settings_from_env();
  ConvertSettings convert;
  convert.resource_dir = resource_dir;
  convert.time_limit = time_limit;
  settings.set(convert);
  app = std::make_unique<core::App>(std::vector<std::string>{"vellumly"}, std::move(settings));
  app::register_shared_states(app->states());
}

// Shutdown runs while the App still exists; the unique_ptr destroys it afterwards.
ImportApp::~ImportApp() { app->shutdown(); }

fs::path build_resources() { return VELLUMLY_BUILD_DIR; }

bool run_ok(const std::vector<std::string>& argv, const fs::path& cwd) {
  int error = 0;
  auto child = platform::PipedChild::spawn({argv, cwd, platform::current_environment()}, error);
  if (!child) return false;
  // Drain both pipes so a talkative program never stalls.
  char buf[4096];
  while (child->stdout_fd() >= 0 || child->stderr_fd() >= 0) {
    pollfd fds[2] = {{child->stdout_fd(), POLLIN, 0}, {child->stderr_fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Any event leads to a read, a hang-up included; end of file or an error closes that side. The
    // loop relies on a closed side reporting a negative descriptor, which poll ignores.
    if (fds[0].revents && ::read(fds[0].fd, buf, sizeof buf) <= 0) child->close_stdout();
    if (fds[1].revents && ::read(fds[1].fd, buf, sizeof buf) <= 0) child->close_stderr();
  }
  return child->reap() && child->exit_code() == 0;
}

core::Outcome DocumentSuite::convert(ImportApp& app, const std::string& file) {
  return vellumly::testing::call_command(*app, "convert_to_markdown", core::Json{{"inputPath", (dir() / file).string()}});
}

bool process_exists(int pid) {
  // A killed child of a killed parent may linger as a zombie until init collects it: it runs
  // nothing and holds nothing open.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The program name stands in parentheses and may itself contain ")", so the last one counts. In
  // "12 (a) b) Z 1" the state is the "Z" two characters after it.
  const std::size_t close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || (line[close + 2] != 'Z' && line[close + 2] != 'X');
}

// The first check comes before any sleep, so a process already gone answers at once.
bool process_ends(int pid) {
  const auto deadline = std::chrono::steady_clock::now() + kProcessEndLimit;
  while (process_exists(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace vellumly::convert::testing
