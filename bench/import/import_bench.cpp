// Times document import against the tools it stands on, in the same run and on the same files:
// convert_to_markdown of a DOCX (with pictures) against `pandoc -f docx -t gfm`, and of a PDF
// against `pdftotext`. Our part is the converter's own work, the pipeline around it and the
// staging of the pictures; the ratio shows what that adds.
//
//   import-bench BUILD_DIR [pages] [rounds]
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "../common/bench_support.hpp"
#include "convert/settings.hpp"
#include "app/shared_states.hpp"

namespace fs = std::filesystem;
using vellumly::bench::Clock;
using vellumly::bench::median;
using vellumly::bench::ms_since;
using vellumly::bench::quoted;

namespace {

constexpr const char* kWords[] = {"ledger", "harbour", "quietly", "figures", "north", "meeting", "river", "plan",
                                  "report", "season", "window", "careful", "number", "garden", "signal", "thread"};

// About one printed page per section: a heading, four paragraphs and, now and then, a picture.
std::string document_markdown(int pages) {
  std::string md;
  unsigned seed = 1;
  for (int p = 1; p <= pages; ++p) {
    md += "# Section " + std::to_string(p) + "\n\n";
    for (int para = 0; para < 4; ++para) {
      for (int w = 0; w < 110; ++w) {
        seed = seed * 1103515245u + 12345u;
        md += kWords[(seed >> 16) % 16];
        md += w % 14 == 13 ? ". " : " ";
      }
      md += "\n\n";
    }
    if (p % 10 == 0) md += "![Figure " + std::to_string(p) + "](pic.png)\n\n";
  }
  return md;
}

void run(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) {
    std::cerr << "failed: " << cmd << "\n";
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: import-bench BUILD_DIR [pages] [rounds]\n";
    return 2;
  }
  const fs::path build = fs::absolute(argv[1]);
  const int pages = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  const fs::path dir = build / ("bench-import-" + std::to_string(pages));
  if (!fs::exists(dir / "doc.pdf")) {
    fs::create_directories(dir);
    std::ofstream(dir / "doc.md") << document_markdown(pages);
    static const char kPng[] =
        "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x04\x00\x00\x00\x04\x08"
        "\x02\x00\x00\x00\x26\x93\x09\x29\x00\x00\x00\x10\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf\xc0\x00\x47\x0c"
        "\xc4\x71\x00\xae\x93\x0f\xf1\xd0\x5f\x23\x9e\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82";
    std::ofstream(dir / "pic.png", std::ios::binary).write(kPng, sizeof kPng - 1);
    run("cd " + quoted(dir.string()) + " && pandoc doc.md -o doc.docx");
    run("cd " + quoted(dir.string()) + " && soffice --headless --norestore -env:UserInstallation=file://" +
        quoted((dir / "lo-profile").string()) + " --convert-to pdf doc.docx > /dev/null 2>&1");
  }
  std::cout << "pdf pages: " << std::flush;
  run("pdfinfo " + quoted((dir / "doc.pdf").string()) + " | sed -n 's/^Pages: *//p'");

  vellumly::core::Settings settings = vellumly::app::settings_from_env();
  vellumly::convert::ConvertSettings convert;
  convert.resource_dir = build;
  settings.set(convert);
  vellumly::core::App app({"vellumly"}, std::move(settings));
  vellumly::app::register_shared_states(app.states());

  struct Case {
    std::string file;
    std::string peer;
  };
  const std::vector<Case> cases = {
      {"doc.docx", "pandoc -f docx -t gfm -o /dev/null " + quoted((dir / "doc.docx").string())},
      {"doc.pdf", "pdftotext -enc UTF-8 " + quoted((dir / "doc.pdf").string()) + " /dev/null"},
  };
  for (const auto& c : cases) {
    std::vector<double> ours, peer;
    std::size_t chars = 0, images = 0;
    for (int i = 0; i <= rounds; ++i) {  // the first round of each only warms the caches
      auto t0 = Clock::now();
      run(c.peer);
      const double p = ms_since(t0);
      t0 = Clock::now();
      auto answer = vellumly::bench::call(app, "convert_to_markdown", {{"inputPath", (dir / c.file).string()}});
      const double o = ms_since(t0);
      chars = answer["chars"];
      images = answer["image_count"];
      if (answer["import_id"].is_string()) vellumly::bench::call(app, "discard_import", {{"importId", answer["import_id"]}});
      if (i == 0) continue;
      ours.push_back(o);
      peer.push_back(p);
    }
    std::printf("%-9s convert_to_markdown %8.1f ms  peer %8.1f ms  ratio %.2f  (%zu chars, %zu images)\n",
                c.file.c_str(), median(ours), median(peer), median(ours) / median(peer), chars, images);
  }
  app.shutdown();
  return 0;
}
