// Build-time tool: packs the front end's build output into the executable.
//
//   vellumly-embed-assets DIST_DIR OUT_DIR QUALITY
//
// Writes OUT_DIR/assets.bin (every file as one Brotli stream, back to back), OUT_DIR/assets_blob.S
// (which pulls the blob into the read-only data of the program) and OUT_DIR/assets_table.cpp (the
// file records, a perfect hash over their URL paths, and the CSP hashes of the scripts).
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "shell/assets.hpp"
#include "shell/mime.hpp"

namespace fs = std::filesystem;
using vellumly::shell::asset_hash;
using vellumly::shell::mime_for;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string sha256_source(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

// The contents of inline <script> (without src) and <style> elements of an HTML page.
std::vector<std::string> inline_blocks(const std::string& html) {
  std::vector<std::string> out;
  for (const char* tag : {"script", "style"}) {
    std::string open = std::string("<") + tag;
    std::string close = std::string("</") + tag + ">";
    std::size_t pos = 0;
    while ((pos = html.find(open, pos)) != std::string::npos) {
      std::size_t head_end = html.find('>', pos);
      if (head_end == std::string::npos) break;
      std::string head = html.substr(pos, head_end - pos);
      std::size_t body_end = html.find(close, head_end);
      if (body_end == std::string::npos) break;
      if (head.find(" src=") == std::string::npos) out.push_back(html.substr(head_end + 1, body_end - head_end - 1));
      pos = body_end + close.size();
    }
  }
  return out;
}

std::string c_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

struct PerfectHash {
  std::vector<std::uint32_t> displacements;
  std::vector<std::uint32_t> slots;
};

// Hash and displace: keys are spread into buckets; each bucket, largest first, gets the first
// seed that puts all its keys into free slots.
PerfectHash build_perfect_hash(const std::vector<std::string>& keys) {
  PerfectHash ph;
  const std::size_t n = keys.size();
  const std::size_t buckets = std::max<std::size_t>(1, n / 4);
  const std::size_t slots = std::max<std::size_t>(1, n * 2);
  std::vector<std::vector<std::size_t>> by_bucket(buckets);
  for (std::size_t i = 0; i < n; ++i) by_bucket[asset_hash(keys[i], 0) % buckets].push_back(i);
  std::vector<std::size_t> order(buckets);
  for (std::size_t b = 0; b < buckets; ++b) order[b] = b;
  std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return by_bucket[a].size() > by_bucket[b].size(); });
  ph.displacements.assign(buckets, 0);
  ph.slots.assign(slots, 0);
  for (std::size_t b : order) {
    if (by_bucket[b].empty()) continue;
    for (std::uint32_t d = 1;; ++d) {
      std::vector<std::size_t> taken;
      bool ok = true;
      for (std::size_t k : by_bucket[b]) {
        std::size_t s = asset_hash(keys[k], d) % slots;
        if (ph.slots[s] != 0 || std::find(taken.begin(), taken.end(), s) != taken.end()) {
          ok = false;
          break;
        }
        taken.push_back(s);
      }
      if (!ok) continue;
      for (std::size_t j = 0; j < taken.size(); ++j) ph.slots[taken[j]] = static_cast<std::uint32_t>(by_bucket[b][j] + 1);
      ph.displacements[b] = d;
      break;
    }
  }
  return ph;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: vellumly-embed-assets DIST_DIR OUT_DIR QUALITY\n";
    return 2;
  }
  const fs::path dist = argv[1];
  const fs::path out_dir = argv[2];
  const int quality = std::stoi(argv[3]);
  if (!fs::is_regular_file(dist / "index.html")) {
    std::cerr << "vellumly-embed-assets: " << (dist / "index.html").string() << " is missing; build the front end first\n";
    return 1;
  }
  std::vector<std::string> keys;
  for (const auto& e : fs::recursive_directory_iterator(dist)) {
    if (!e.is_regular_file()) continue;
    std::string key = "/";
    key += fs::relative(e.path(), dist).generic_string();
    keys.push_back(std::move(key));
  }
  std::sort(keys.begin(), keys.end());

  fs::create_directories(out_dir);
  std::ofstream blob(out_dir / "assets.bin", std::ios::binary);
  std::ostringstream records, hashes, pages;
  std::size_t offset = 0;
  std::size_t script_count = 0;
  std::size_t page_count = 0;
  std::ostringstream page_lists;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    std::string bytes = read_file(dist / keys[i].substr(1));
    std::size_t bound = BrotliEncoderMaxCompressedSize(bytes.size());
    if (bound == 0) bound = bytes.size() + 1024;
    std::vector<std::uint8_t> packed(bound);
    std::size_t packed_size = packed.size();
    if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                               reinterpret_cast<const std::uint8_t*>(bytes.data()), &packed_size, packed.data())) {
      std::cerr << "vellumly-embed-assets: could not compress " << keys[i] << "\n";
      return 1;
    }
    blob.write(reinterpret_cast<const char*>(packed.data()), static_cast<std::streamsize>(packed_size));
    records << "    {" << c_string(keys[i]) << ", " << c_string(mime_for(keys[i])) << ", " << offset << "u, " << packed_size
            << "u, " << bytes.size() << "u},\n";
    offset += packed_size;
    if (fs::path(keys[i]).extension() == ".js") {
      hashes << "    " << c_string(sha256_source(bytes)) << ",\n";
      ++script_count;
    }
    if (fs::path(keys[i]).extension() == ".html") {
      page_lists << "const char* const kPage" << page_count << "[] = {";
      for (const auto& block : inline_blocks(bytes)) page_lists << c_string(sha256_source(block)) << ", ";
      page_lists << "nullptr};\n";
      pages << "    {" << c_string(keys[i]) << ", {kPage" << page_count << ", " << inline_blocks(bytes).size() << "}},\n";
      ++page_count;
    }
  }
  blob.close();

  PerfectHash ph = build_perfect_hash(keys);
  std::ofstream cpp(out_dir / "assets_table.cpp");
  cpp << "// Generated by vellumly-embed-assets. Do not edit.\n#include \"shell/assets.hpp\"\n\n"
      << "namespace vellumly::shell::generated {\n\n";
  cpp << "extern const AssetRecord kFiles[] = {\n" << records.str() << "    {nullptr, nullptr, 0u, 0u, 0u}};\n";
  cpp << "extern const std::size_t kFileCount = " << keys.size() << ";\n";
  cpp << "extern const std::uint32_t kDisplacements[] = {";
  for (auto d : ph.displacements) cpp << d << "u, ";
  cpp << "};\nextern const std::size_t kBucketCount = " << ph.displacements.size() << ";\n";
  cpp << "extern const std::uint32_t kSlots[] = {";
  for (auto s : ph.slots) cpp << s << "u, ";
  cpp << "};\nextern const std::size_t kSlotCount = " << ph.slots.size() << ";\n";
  cpp << "extern const char* const kScriptHashes[] = {\n" << hashes.str() << "    nullptr};\n";
  cpp << "extern const std::size_t kScriptHashCount = " << script_count << ";\n";
  cpp << page_lists.str();
  cpp << "extern const PageHashes kPageHashes[] = {\n" << pages.str() << "    {nullptr, {}}};\n";
  cpp << "extern const std::size_t kPageHashCount = " << page_count << ";\n\n}  // namespace vellumly::shell::generated\n";

  std::ofstream s(out_dir / "assets_blob.S");
  s << "    .section .rodata\n    .global _ZN8vellumly5shell9generated5kBlobE\n    .balign 16\n"
    << "_ZN8vellumly5shell9generated5kBlobE:\n    .incbin \"" << fs::absolute(out_dir / "assets.bin").string() << "\"\n"
    << "    .byte 0\n    .section .note.GNU-stack,\"\",@progbits\n";
  return 0;
}
