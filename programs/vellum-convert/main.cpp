// vellum-convert: turns one document into Markdown for Vellumly's import.
//
//   vellum-convert --input DOCUMENT --output WORK/out.md
//
// Writes the Markdown to the output file, the document's images beside it with a manifest
// "manifest.json", and prints one status line as the last line of its standard output:
//   {"ok":true,"meta":{"chars":N,"warnings":[...],"images":K}}  or
//   {"ok":false,"error":"CODE","detail":"..."}
// Image links use the form ](__ASSETS_<nonce>__/<name>). The work is done by pandoc, the
// poppler tools (from VELLUM_POPPLER_DIR/bin when set, else PATH) and, for the older office
// formats and spreadsheets, LibreOffice with a private profile inside the work folder.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <zlib.h>

extern char** environ;

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// The Lua filter that writes embedded images, built into the program so it cannot go missing.
constexpr const char* kImageFilter =
#include "images.lua.inc"
    ;

// A known failure: the status line's code and detail.
struct Failure {
  std::string code;
  std::string detail;
};

struct Converted {
  std::string markdown;
  std::vector<std::string> images;  // file names inside the work folder, in link order
  std::vector<std::string> warnings;
};

struct Ran {
  bool started = false;
  int exit_code = -1;  // -1 unless the program exited by itself
  int signal = 0;      // the signal that ended it, if one did
  std::string out;
  std::string err;
};

// What a tool may take (the PDF tools, LibreOffice). pandoc's runtime reserves far more address
// space than it uses, so it is bounded by its own heap limit instead; it ends with this code when
// the heap is full.
constexpr rlim_t kToolAddressSpace = rlim_t{4} << 30;
constexpr const char* kPandocHeapLimit = "-M3g";
constexpr int kPandocHeapExhausted = 251;
// A tool ended by a signal (the kernel's out-of-memory killer, or its address-space limit making
// it crash) was, in practice, out of memory.
const std::string kOutOfMemory =
    "The document needs more memory than the converter may use. Try splitting it into smaller files.";

bool out_of_memory(const Ran& ran) { return ran.started && ran.exit_code < 0 && ran.signal != 0; }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) throw Failure{"ConversionFailed", "Could not write the converted text."};
}

// A program started with an argument vector (never a shell); its output goes to files in `tmp`.
// It dies with us (a converter killed with its program must not leave its tools running), and
// runs under an address-space limit unless it bounds itself.
struct Started {
  pid_t pid = -1;
  fs::path out;
  fs::path err;
  std::string program;
};

struct Bounds {
  bool address_space = true;
};

Started start(const std::vector<std::string>& argv, const fs::path& tmp, const std::vector<std::string>& extra_env = {},
              Bounds bounds = {}) {
  static int serial = 0;
  Started s;
  s.out = tmp / ("run-" + std::to_string(++serial) + ".out");
  s.err = tmp / ("run-" + std::to_string(serial) + ".err");
  s.program = fs::path(argv[0]).filename().string();
  std::vector<std::string> env_store;
  for (char** e = environ; e && *e; ++e) env_store.emplace_back(*e);
  for (const auto& e : extra_env) env_store.push_back(e);
  std::vector<char*> env;
  for (auto& e : env_store) env.push_back(e.data());
  env.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Everything the child needs is ready before the fork: it only makes system calls.
  const std::string out_path = s.out.string(), err_path = s.err.string();
  const pid_t parent = ::getpid();
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return s;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(report[0]);
    ::close(report[1]);
    return s;
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) {
      const int e = errno;
      (void)!::write(report[1], &e, sizeof e);
      ::_exit(127);
    }
    if (bounds.address_space) {
      const rlimit limit{kToolAddressSpace, kToolAddressSpace};
      ::setrlimit(RLIMIT_AS, &limit);
    }
    ::execvpe(args[0], args.data(), env.data());
    const int e = errno;
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(report[1]);
  int failed = 0;
  ssize_t got;
  while ((got = ::read(report[0], &failed, sizeof failed)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (got == sizeof failed) {
    // It never ran: the program is missing (or could not be started at all).
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return s;
  }
  s.pid = pid;
  return s;
}

Ran finish(const Started& s) {
  Ran ran;
  if (s.pid < 0) {
    ran.err = s.program + " is not installed";
    return ran;
  }
  ran.started = true;
  int status = 0;
  while (waitpid(s.pid, &status, 0) < 0 && errno == EINTR) {
  }
  ran.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  ran.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  ran.out = read_file(s.out);
  ran.err = read_file(s.err);
  return ran;
}

Ran run(const std::vector<std::string>& argv, const fs::path& tmp, const std::vector<std::string>& extra_env = {},
        Bounds bounds = {}) {
  return finish(start(argv, tmp, extra_env, bounds));
}

std::string first_line(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  if (line.size() > 300) line = line.substr(0, 300) + "…";
  return line;
}

bool is_blank(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

bool valid_utf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    }
    i += n;
  }
  return true;
}

std::uint64_t count_chars(const std::string& s) {
  return static_cast<std::uint64_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string random_hex(std::size_t bytes) {
  std::ifstream in("/dev/urandom", std::ios::binary);
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < bytes; ++i) {
    const auto c = static_cast<unsigned char>(in.get());
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string file_url(const fs::path& path) {
  std::string url = "file://";
  for (unsigned char c : path.string()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      url += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      url += buf;
    }
  }
  return url;
}

// ---- PDF -----------------------------------------------------------------------------------

std::string poppler_tool(const char* name) {
  if (const char* dir = std::getenv("VELLUM_POPPLER_DIR"); dir && *dir) return (fs::path(dir) / "bin" / name).string();
  return name;
}

// One line of extracted text as Markdown: what would start a heading, list, quote or code
// block, or inline markup, is escaped so the text reads as it did.
std::string escape_line(std::string line) {
  const auto start = line.find_first_not_of(" \t");
  line = start == std::string::npos ? std::string() : line.substr(start);
  std::string out;
  for (char c : line) {
    if (c == '\\' || c == '*' || c == '_' || c == '`' || c == '[' || c == ']' || c == '<') out += '\\';
    out += c;
  }
  if (!out.empty() && std::string_view("#>-+=|~").find(out[0]) != std::string_view::npos) out.insert(0, "\\");
  std::size_t digits = 0;
  while (digits < out.size() && std::isdigit(static_cast<unsigned char>(out[digits]))) ++digits;
  if (digits > 0 && digits < out.size() && (out[digits] == '.' || out[digits] == ')')) out.insert(digits, "\\");
  return out;
}

std::string page_markdown(const std::string& page) {
  std::string out;
  std::istringstream lines(page);
  std::string line;
  bool in_paragraph = false;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string escaped = escape_line(line);
    if (escaped.empty()) {
      if (in_paragraph) out += "\n";
      in_paragraph = false;
      continue;
    }
    out += escaped + "\n";
    in_paragraph = true;
  }
  return out;
}

Converted convert_pdf(const fs::path& input, const fs::path& work, const fs::path& tmp, const std::string& nonce) {
  const Ran info = run({poppler_tool("pdfinfo"), input.string()}, tmp);
  if (info.exit_code != 0) {
    if (info.err.find("Incorrect password") != std::string::npos) throw Failure{"Encrypted", ""};
    if (out_of_memory(info)) throw Failure{"ConversionFailed", kOutOfMemory};
    if (!info.started) throw Failure{"ConversionFailed", "The PDF tools are not installed."};
    throw Failure{"ConversionFailed", "This PDF could not be read: " + first_line(info.err)};
  }
  // The three readings of the file are independent: they run side by side.
  const fs::path text_file = tmp / "text.txt";
  const Started text_run = start({poppler_tool("pdftotext"), "-enc", "UTF-8", input.string(), text_file.string()}, tmp);
  const Started list_run = start({poppler_tool("pdfimages"), "-list", input.string()}, tmp);
  const Started images_run = start({poppler_tool("pdfimages"), "-j", "-png", input.string(), (tmp / "pdfimg").string()}, tmp);
  const Ran text = finish(text_run);
  const Ran list = finish(list_run);
  const Ran images = finish(images_run);
  if (out_of_memory(text)) throw Failure{"ConversionFailed", kOutOfMemory};
  if (text.exit_code != 0) throw Failure{"ConversionFailed", "The text of this PDF could not be read: " + first_line(text.err)};
  std::vector<std::string> pages;
  {
    const std::string all = read_file(text_file);
    std::size_t from = 0;
    while (from <= all.size()) {
      const std::size_t ff = all.find('\f', from);
      pages.push_back(all.substr(from, ff == std::string::npos ? std::string::npos : ff - from));
      if (ff == std::string::npos) break;
      from = ff + 1;
    }
  }
  if (std::all_of(pages.begin(), pages.end(), is_blank)) throw Failure{"EmptyResult", ""};

  // The pictures, each placed after the text of its page; masks are part of another image.
  Converted result;
  std::map<int, std::vector<std::string>> page_images;
  if (list.exit_code == 0 && images.exit_code == 0) {
    std::map<int, fs::path> extracted;  // by image number
    for (const auto& e : fs::directory_iterator(tmp)) {
      const std::string name = e.path().filename().string();
      if (name.rfind("pdfimg-", 0) == 0) extracted[std::atoi(name.c_str() + 7)] = e.path();
    }
    std::istringstream rows(list.out);
    std::string row;
    int number = 0;
    std::getline(rows, row);
    std::getline(rows, row);  // the two header lines
    while (std::getline(rows, row)) {
      std::istringstream cols(row);
      int page = 0, num = 0;
      std::string type;
      if (!(cols >> page >> num >> type)) continue;
      const int this_number = number++;
      if (type != "image" || !extracted.contains(this_number)) continue;
      const fs::path& from = extracted[this_number];
      const std::string name = "img-" + std::to_string(result.images.size() + 1) + from.extension().string();
      fs::rename(from, work / name);
      result.images.push_back(name);
      page_images[page].push_back(name);
    }
  } else {
    result.warnings.push_back("The pictures of this PDF could not be extracted.");
  }
  for (std::size_t p = 0; p < pages.size(); ++p) {
    std::string md = page_markdown(pages[p]);
    while (md.size() >= 2 && md[md.size() - 1] == '\n' && md[md.size() - 2] == '\n') md.pop_back();
    for (const auto& name : page_images[static_cast<int>(p) + 1]) {
      if (!md.empty()) md += "\n";
      md += "![](__ASSETS_" + nonce + "__/" + name + ")\n";
    }
    if (md.empty()) continue;
    if (!result.markdown.empty()) result.markdown += "\n";
    result.markdown += md;
  }
  return result;
}

// ---- pandoc --------------------------------------------------------------------------------

Converted convert_pandoc(const fs::path& input, const std::string& from, const fs::path& work, const fs::path& tmp,
                         const std::string& nonce, const std::optional<fs::path>& local_images = std::nullopt,
                         bool sheets = false) {
  const fs::path filter = tmp / "images.lua";
  write_file(filter, kImageFilter);
  const fs::path list = tmp / "images.txt";
  const fs::path out = tmp / "pandoc.md";
  std::vector<std::string> env = {"VELLUM_IMAGE_DIR=" + work.string(), "VELLUM_NONCE=" + nonce,
                                  "VELLUM_IMAGE_LIST=" + list.string()};
  if (local_images) env.push_back("VELLUM_LOCAL_IMAGES=" + local_images->string());
  if (sheets) env.push_back("VELLUM_SHEETS=1");
  const Ran ran = run({"pandoc", "+RTS", kPandocHeapLimit, "-RTS", "--sandbox", "-f", from, "-t", "gfm", "--wrap=none",
                       "--lua-filter", filter.string(), "-o", out.string(), input.string()},
                      tmp, env, Bounds{.address_space = false});
  if (!ran.started) throw Failure{"ConversionFailed", "pandoc is not installed."};
  if (out_of_memory(ran) || ran.exit_code == kPandocHeapExhausted) throw Failure{"ConversionFailed", kOutOfMemory};
  if (ran.exit_code != 0) throw Failure{"ConversionFailed", "The document could not be read: " + first_line(ran.err)};
  Converted result;
  result.markdown = read_file(out);
  std::istringstream names(read_file(list));
  std::string name;
  while (std::getline(names, name)) {
    if (name.rfind("#dropped ", 0) == 0) {
      if (std::atoi(name.c_str() + 9) > 0) result.warnings.push_back("Pictures linked from outside the document were left out.");
    } else if (!name.empty()) {
      result.images.push_back(name);
    }
  }
  return result;
}

// ---- text formats --------------------------------------------------------------------------

Converted convert_code(const fs::path& input, const std::string& language) {
  const std::string text = read_file(input);
  if (!valid_utf8(text)) throw Failure{"ConversionFailed", "The file is not UTF-8 text."};
  if (is_blank(text)) throw Failure{"EmptyResult", ""};
  std::size_t longest = 0, run_length = 0;
  for (char c : text) {
    run_length = c == '`' ? run_length + 1 : 0;
    longest = std::max(longest, run_length);
  }
  const std::string fence(std::max<std::size_t>(3, longest + 1), '`');
  Converted result;
  result.markdown = fence + language + "\n" + text + (text.back() == '\n' ? "" : "\n") + fence + "\n";
  return result;
}

// ---- LibreOffice ---------------------------------------------------------------------------

fs::path libreoffice_convert(const fs::path& input, const std::string& to, const fs::path& work, const fs::path& tmp) {
  const fs::path outdir = tmp / "office";
  fs::create_directories(outdir);
  // A private profile: never the user's own LibreOffice, which may be running.
  const fs::path profile = work / "office-profile";
  const Ran ran = run({"soffice", "--headless", "--norestore", "--nologo", "--nodefault", "--nolockcheck",
                       "-env:UserInstallation=" + file_url(profile), "--convert-to", to, "--outdir", outdir.string(),
                       input.string()},
                      tmp, {"HOME=" + profile.string()});
  if (!ran.started) throw Failure{"ConversionFailed", "LibreOffice is not installed."};
  if (out_of_memory(ran)) throw Failure{"ConversionFailed", kOutOfMemory};
  const std::string ext = "." + to.substr(0, to.find(':'));
  for (const auto& e : fs::directory_iterator(outdir)) {
    if (e.path().extension() == ext) return e.path();
  }
  throw Failure{"ConversionFailed", "LibreOffice could not open this document."};
}

// An Office Open XML file stored as a compound file is a password-protected one.
bool is_encrypted_ooxml(const fs::path& input) {
  static constexpr unsigned char kCompoundFile[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  std::ifstream in(input, std::ios::binary);
  unsigned char head[8] = {};
  in.read(reinterpret_cast<char*>(head), 8);
  return in.gcount() == 8 && std::memcmp(head, kCompoundFile, 8) == 0;
}

// ---- size checks ---------------------------------------------------------------------------

// What a document may unpack to (the Office and EPUB formats are zip files), and how many rows a
// table may have: checked before any tool starts, so a document that would take the tools far
// past their memory is refused at once with a sentence that says why.
constexpr std::uint64_t kMaxUnpackedBytes = std::uint64_t{1} << 30;
constexpr std::uint64_t kMaxTableRows = 100000;

std::uint32_t le32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24; }
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

const std::string kTooManyRows = "The table has more than " + std::string("100,000") +
                                 " rows. Try splitting it into smaller files.";
const std::string kUnpacksTooLarge = "The document unpacks to more than 1 GB. Try splitting it into smaller files.";

struct ZipEntry {
  std::string name;
  std::uint16_t method = 0;
  std::uint32_t packed = 0;
  std::uint32_t unpacked = 0;
  std::uint32_t offset = 0;  // of its local header
};

// A zip file's central directory; none when it cannot be found (the tools then say what is wrong
// with the file). A size too large for the plain fields (zip64) is given as 0xffffffff.
std::optional<std::vector<ZipEntry>> zip_directory(std::ifstream& in) {
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 22) return std::nullopt;
  const std::streamoff tail_size = std::min<std::streamoff>(size, 22 + 65535);
  std::vector<unsigned char> tail(static_cast<std::size_t>(tail_size));
  in.seekg(size - tail_size);
  in.read(reinterpret_cast<char*>(tail.data()), tail_size);
  if (!in) return std::nullopt;
  std::optional<std::size_t> end;
  for (std::size_t i = tail.size() - 22 + 1; i-- > 0;) {
    if (le32(&tail[i]) == 0x06054b50) {
      end = i;
      break;
    }
  }
  if (!end) return std::nullopt;
  const std::uint16_t entries = le16(&tail[*end + 10]);
  const std::uint32_t dir_size = le32(&tail[*end + 12]);
  const std::uint32_t dir_offset = le32(&tail[*end + 16]);
  if (entries == 0xffff || dir_size == 0xffffffff || dir_offset == 0xffffffff) {
    ZipEntry too_large;
    too_large.unpacked = 0xffffffff;
    return std::vector<ZipEntry>{too_large};
  }
  if (static_cast<std::streamoff>(dir_offset) + dir_size > size) return std::nullopt;
  std::vector<unsigned char> dir(dir_size);
  in.seekg(dir_offset);
  in.read(reinterpret_cast<char*>(dir.data()), dir_size);
  if (!in) return std::nullopt;
  std::vector<ZipEntry> out;
  std::size_t at = 0;
  for (std::uint32_t n = 0; n < entries; ++n) {
    if (at + 46 > dir.size() || le32(&dir[at]) != 0x02014b50) return std::nullopt;
    const std::size_t name_size = le16(&dir[at + 28]);
    if (at + 46 + name_size > dir.size()) return std::nullopt;
    ZipEntry e;
    e.method = le16(&dir[at + 10]);
    e.packed = le32(&dir[at + 20]);
    e.unpacked = le32(&dir[at + 24]);
    e.offset = le32(&dir[at + 42]);
    e.name.assign(reinterpret_cast<const char*>(&dir[at + 46]), name_size);
    out.push_back(std::move(e));
    at += 46 + name_size + le16(&dir[at + 30]) + le16(&dir[at + 32]);
  }
  return out;
}

// The sum of the sizes the directory gives its entries; a zip64 size counts as too large.
std::uint64_t zip_unpacked_size(const std::vector<ZipEntry>& entries) {
  std::uint64_t total = 0;
  for (const auto& e : entries) {
    if (e.unpacked == 0xffffffff) return kMaxUnpackedBytes + 1;
    total += e.unpacked;
  }
  return total;
}

// Counts the elements of one local name ("row" matches <row ...> and <x:row>) in XML or HTML
// handed over in pieces of any size.
class TagCounter {
 public:
  TagCounter(std::string local_name, bool fold_case) : want_(std::move(local_name)), fold_case_(fold_case) {}
  void feed(std::string_view text) {
    for (char c : text) {
      if (c == '<') {
        in_name_ = true;
        name_.clear();
        continue;
      }
      if (!in_name_) continue;
      const auto u = static_cast<unsigned char>(c);
      if (std::isalnum(u) || c == ':' || c == '_' || c == '-' || c == '.') {
        if (name_.size() < kLongestName) name_ += fold_case_ ? static_cast<char>(std::tolower(u)) : c;
        continue;
      }
      in_name_ = false;
      const std::size_t colon = name_.rfind(':');
      if (std::string_view(name_).substr(colon == std::string::npos ? 0 : colon + 1) == want_) ++count_;
    }
  }
  std::uint64_t count() const { return count_; }

 private:
  static constexpr std::size_t kLongestName = 64;
  std::string want_;
  bool fold_case_;
  bool in_name_ = false;
  std::string name_;
  std::uint64_t count_ = 0;
};

// The rows of every sheet of a workbook, counted from its XML without unpacking it to disk; stops
// with the row limit's sentence as soon as there are too many.
void check_workbook_rows(std::ifstream& in, const std::vector<ZipEntry>& entries) {
  TagCounter rows("row", false);
  std::uint64_t unpacked = 0;
  std::vector<char> packed(1 << 16), plain(1 << 16);
  for (const auto& e : entries) {
    if (!e.name.starts_with("xl/worksheets/") || !e.name.ends_with(".xml")) continue;
    if (e.method != 0 && e.method != 8) continue;  // the tools say what is wrong with it
    unsigned char local[30];
    in.clear();
    in.seekg(e.offset);
    in.read(reinterpret_cast<char*>(local), sizeof local);
    if (!in || le32(local) != 0x04034b50) continue;
    in.seekg(static_cast<std::streamoff>(e.offset) + 30 + le16(local + 26) + le16(local + 28));
    std::uint64_t left = e.packed;
    auto take = [&](std::string_view piece) {
      unpacked += piece.size();
      if (unpacked > kMaxUnpackedBytes) throw Failure{"ConversionFailed", kUnpacksTooLarge};
      rows.feed(piece);
      if (rows.count() > kMaxTableRows) throw Failure{"ConversionFailed", kTooManyRows};
    };
    z_stream z{};
    if (e.method == 8 && inflateInit2(&z, -MAX_WBITS) != Z_OK) continue;
    struct End {
      z_stream& z;
      bool on;
      ~End() {
        if (on) inflateEnd(&z);
      }
    } end{z, e.method == 8};
    bool done = false;
    while (left > 0 && !done) {
      in.read(packed.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(left, packed.size())));
      const auto got = static_cast<std::size_t>(in.gcount());
      if (got == 0) break;
      left -= got;
      if (e.method == 0) {
        take(std::string_view(packed.data(), got));
        continue;
      }
      z.next_in = reinterpret_cast<Bytef*>(packed.data());
      z.avail_in = static_cast<uInt>(got);
      while (z.avail_in > 0 && !done) {
        z.next_out = reinterpret_cast<Bytef*>(plain.data());
        z.avail_out = static_cast<uInt>(plain.size());
        const int rc = inflate(&z, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
          done = true;  // a damaged sheet: the tools say so
          break;
        }
        take(std::string_view(plain.data(), plain.size() - z.avail_out));
        if (rc == Z_STREAM_END) done = true;
      }
    }
  }
}

// The rows of the tables LibreOffice wrote, before pandoc reads them (the older workbook format
// can only be counted here).
void check_html_rows(const fs::path& html) {
  std::ifstream in(html, std::ios::binary);
  TagCounter rows("tr", true);
  std::vector<char> buf(1 << 16);
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
    rows.feed(std::string_view(buf.data(), static_cast<std::size_t>(in.gcount())));
    if (rows.count() > kMaxTableRows) throw Failure{"ConversionFailed", kTooManyRows};
  }
}

void check_size(const fs::path& input, const std::string& ext) {
  if (ext == "docx" || ext == "xlsx" || ext == "pptx" || ext == "epub") {
    std::ifstream in(input, std::ios::binary);
    const auto entries = zip_directory(in);
    if (entries && zip_unpacked_size(*entries) > kMaxUnpackedBytes) throw Failure{"ConversionFailed", kUnpacksTooLarge};
    if (entries && ext == "xlsx") check_workbook_rows(in, *entries);
  }
  if (ext == "csv") {
    std::ifstream in(input, std::ios::binary);
    std::uint64_t rows = 0;
    std::vector<char> buf(1 << 16);
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
      rows += static_cast<std::uint64_t>(std::count(buf.data(), buf.data() + in.gcount(), '\n'));
      if (rows > kMaxTableRows) {
        throw Failure{"ConversionFailed", kTooManyRows};
      }
    }
  }
}

Converted convert(const fs::path& input, const std::string& ext, const fs::path& work, const fs::path& tmp,
                  const std::string& nonce) {
  check_size(input, ext);
  if (ext == "pdf") return convert_pdf(input, work, tmp, nonce);
  if ((ext == "docx" || ext == "xlsx" || ext == "pptx") && is_encrypted_ooxml(input)) throw Failure{"Encrypted", ""};
  if (ext == "docx" || ext == "epub") return convert_pandoc(input, ext, work, tmp, nonce);
  if (ext == "htm" || ext == "html") return convert_pandoc(input, "html", work, tmp, nonce);
  if (ext == "csv") return convert_pandoc(input, "csv", work, tmp, nonce);
  if (ext == "json" || ext == "xml") return convert_code(input, ext);
  if (ext == "doc") return convert_pandoc(libreoffice_convert(input, "docx", work, tmp), "docx", work, tmp, nonce);
  if (ext == "xls" || ext == "xlsx") {
    const fs::path html = libreoffice_convert(input, "html", work, tmp);
    check_html_rows(html);
    return convert_pandoc(html, "html", work, tmp, nonce, html.parent_path(), true);
  }
  if (ext == "ppt" || ext == "pptx") return convert_pdf(libreoffice_convert(input, "pdf", work, tmp), work, tmp, nonce);
  throw Failure{"UnsupportedFormat", ""};
}

void print_status(const Json& status) {
  std::cout << status.dump(-1, ' ', false, Json::error_handler_t::replace) << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  // The converter ends with the program that started it, and leads its own group so that ending
  // the group ends every tool it started.
  const pid_t parent = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (parent == 1 || ::getppid() != parent) return 1;
  if (::getpgrp() != ::getpid()) ::setpgid(0, 0);
  // The document's text and pictures are the user's alone.
  ::umask(077);
  if (argc != 5 || std::string(argv[1]) != "--input" || std::string(argv[3]) != "--output") {
    std::cerr << "usage: vellum-convert --input DOCUMENT --output WORK/out.md\n";
    print_status({{"ok", false}, {"error", "ConversionFailed"}, {"detail", "The converter was started wrongly."}});
    return 2;
  }
  const fs::path input = argv[2];
  const fs::path output = argv[4];
  const fs::path work = fs::absolute(output).parent_path();
  const fs::path tmp = work / "tmp";
  std::string ext = input.extension().string();
  if (!ext.empty()) ext = ext.substr(1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  try {
    std::error_code ec;
    fs::create_directories(tmp, ec);
    if (ec) throw Failure{"ConversionFailed", "Could not prepare the work folder."};
    const std::string nonce = random_hex(8);
    Converted result = convert(input, ext, work, tmp, nonce);
    if (!valid_utf8(result.markdown)) throw Failure{"ConversionFailed", "The converted text is not UTF-8."};
    if (is_blank(result.markdown) && result.images.empty()) throw Failure{"EmptyResult", ""};
    write_file(output, result.markdown);
    if (!result.images.empty()) {
      Json manifest = {{"nonce", nonce}, {"images", Json::array()}};
      for (const auto& name : result.images) manifest["images"].push_back({{"name", name}, {"path", (work / name).string()}});
      write_file(work / "manifest.json", manifest.dump());
    }
    fs::remove_all(tmp, ec);
    print_status({{"ok", true},
                  {"meta",
                   {{"chars", count_chars(result.markdown)},
                    {"warnings", result.warnings},
                    {"images", result.images.size()}}}});
    return 0;
  } catch (const Failure& f) {
    Json status = {{"ok", false}, {"error", f.code}};
    if (!f.detail.empty()) status["detail"] = f.detail;
    print_status(status);
    return 1;
  } catch (const std::exception& e) {
    print_status({{"ok", false}, {"error", "ConversionFailed"}, {"detail", e.what()}});
    return 1;
  }
}
