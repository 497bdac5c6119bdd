/*
 * Reads the start of a GGUF model field by field: magic, version, tensor count, pair count, then
 * key, type and value of each pair, until the chat template key turns up or the pairs run out.
 * walk() holds the format rules and takes its bytes through Source, so the same checks run over a
 * file and over memory. Fields carry no index, so each one must be consumed in full and in order,
 * or the next read lands inside a value. Failures leave as exceptions.
 */
#include "llm/gguf.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/fd.hpp"
#include "common/file_io.hpp"
#include "common/user_error.hpp"

namespace vellumly::llm {

namespace {

using common::UserError;

// A source of bytes with a logical position; skipping moves the position without reading.
class Source {
 public:
  virtual ~Source() = default;
  // Reads exactly n bytes or throws ("failed to fill whole buffer" at the end).
  virtual void read_exact(void* out, std::size_t n) = 0;
  virtual void skip(std::uint64_t n) = 0;
};

// The descriptor's own offset stands at the end of the buffered bytes, so the logical position is
// that offset minus (end_ - begin_). The descriptor is borrowed and must stay open while this
// object is in use.
class FileSource : public Source {
 public:
  explicit FileSource(int fd) : fd_(fd), buffer_(kGgufReadBuffer) {}
  void read_exact(void* out, std::size_t n) override {
    auto* dst = static_cast<char*>(out);
    while (n > 0) {
      if (begin_ == end_) fill();
      const std::size_t take = std::min(n, end_ - begin_);
      std::memcpy(dst, buffer_.data() + begin_, take);
      begin_ += take;
      dst += take;
      n -= take;
    }
  }
  void skip(std::uint64_t n) override {
    // Re-position relative to the logical position and drop the buffer.
    const std::uint64_t buffered = end_ - begin_;
    begin_ = end_ = 0;
    // With 100 bytes still buffered and n = 30, the descriptor is 70 too far ahead and moves back
    // by 70; with n = 150 it moves forward by 50.
    if (n < buffered) {
      if (::lseek(fd_, -static_cast<off_t>(buffered - n), SEEK_CUR) < 0) throw common::OsError(errno);
      return;
    }
    const std::uint64_t ahead = n - buffered;
    if (ahead > static_cast<std::uint64_t>(INT64_MAX)) throw UserError("Invalid argument (os error 22)");
    // Seeking past the end of a regular file succeeds, so a value cut short shows up only at the
    // next read.
    if (::lseek(fd_, static_cast<off_t>(ahead), SEEK_CUR) < 0) throw common::OsError(errno);
  }

 private:
  // Overwrites the buffer from its start, so it may run only once every buffered byte is used. A
  // short read is fine, because read_exact() keeps asking.
  void fill() {
    for (;;) {
      const ssize_t got = ::read(fd_, buffer_.data(), buffer_.size());
      if (got < 0) {
        if (errno == EINTR) continue;
        throw common::OsError(errno);
      }
      if (got == 0) throw UserError("failed to fill whole buffer");
      begin_ = 0;
      end_ = static_cast<std::size_t>(got);
      return;
    }
  }
  int fd_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0, end_ = 0;
};

class MemorySource : public Source {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  void read_exact(void* out, std::size_t n) override {
    // The position is tested first: after a skip past the end the subtraction would wrap to a huge
    // number.
    if (pos_ > bytes_.size() || bytes_.size() - pos_ < n) throw UserError("failed to fill whole buffer");
    std::memcpy(out, bytes_.data() + pos_, n);
    pos_ += n;
  }
  // Stops at the maximum instead of wrapping round to a valid position near the start.
  void skip(std::uint64_t n) override { pos_ = n > UINT64_MAX - pos_ ? UINT64_MAX : pos_ + n; }

 private:
  std::string_view bytes_;
  std::uint64_t pos_ = 0;
};

std::uint32_t read_u32(Source& s) {
  unsigned char b[4];
  s.read_exact(b, 4);
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 | static_cast<std::uint32_t>(b[2]) << 16 |
         static_cast<std::uint32_t>(b[3]) << 24;
}

std::uint64_t read_u64(Source& s) {
  // Two statements fix the order of the reads; within one expression the halves could be read in
  // either order.
  const std::uint64_t lo = read_u32(s);
  const std::uint64_t hi = read_u32(s);
  return lo | hi << 32;
}

std::string read_key(Source& s) {
  const std::uint64_t n = read_u64(s);
  // Tested before the allocation, so a corrupt length cannot ask for gigabytes.
  if (n > kGgufMaxKeyBytes) throw UserError(kGgufCorrupt);
  std::string key(static_cast<std::size_t>(n), '\0');
  s.read_exact(key.data(), key.size());
  if (std::string e = utf8_error_text(key); !e.empty()) throw UserError(e);
  return key;
}

// The width in bytes of a scalar type. 0 means no fixed width: strings (8), arrays (9) and unknown
// types.
std::uint64_t fixed_size(std::uint32_t type) {
  switch (type) {
    case 0: case 1: case 7: return 1;
    case 2: case 3: return 2;
    case 4: case 5: case 6: return 4;
    case 10: case 11: case 12: return 8;
    default: return 0;
  }
}

// Depth is 0 for a pair's own value and grows by one per nested array, so endless nesting ends in
// an error before it exhausts the stack.
void skip_value(Source& s, std::uint32_t type, int depth) {
  if (depth > kGgufMaxDepth || type > kGgufMaxType) throw UserError(kGgufCorrupt);
  if (std::uint64_t size = fixed_size(type)) {
    s.skip(size);
    return;
  }
  if (type == 8) {
    const std::uint64_t n = read_u64(s);
    if (n > kGgufMaxStringBytes) throw UserError(kGgufCorrupt);
    s.skip(n);
    return;
  }
  // Only type 9 gets this far: an array, stored as element type, count and elements.
  const std::uint32_t element = read_u32(s);
  const std::uint64_t count = read_u64(s);
  if (count > kGgufMaxArrayElements) throw UserError(kGgufCorrupt);
  if (std::uint64_t size = fixed_size(element)) {
    s.skip(count * size);  // at most 8e8: no overflow
    return;
  }
  // Needed even though skip_value() checks types too: with a count of 0 the loop would never look
  // at the element type.
  if (element != 8 && element != 9) throw UserError(kGgufCorrupt);
  for (std::uint64_t i = 0; i < count; ++i) skip_value(s, element, depth + 1);
}

bool walk(Source& s) {
  char magic[4];
  try {
    s.read_exact(magic, 4);
  } catch (const common::OsError&) {
    throw;
  } catch (const UserError&) {
    // The file has fewer than four bytes, so it is simply not GGUF; system errors pass through
    // unchanged above.
    throw UserError(kNotGguf);
  }
  if (std::memcmp(magic, "GGUF", 4) != 0) throw UserError(kNotGguf);
  // Versions before 2 are no longer read by the engine, later ones not yet; a file without
  // tensors has no weights to run.
  const std::uint32_t version = read_u32(s);
  if (version < kGgufMinVersion || version > kGgufMaxVersion) throw UserError(gguf_version_text(version));
  if (read_u64(s) == 0) throw UserError(kGgufNoTensors);
  const std::uint64_t pairs = read_u64(s);
  if (pairs > kGgufMaxPairs) throw UserError(kGgufCorrupt);
  for (std::uint64_t i = 0; i < pairs; ++i) {
    const std::string key = read_key(s);
    const std::uint32_t type = read_u32(s);
    if (key == kChatTemplateKey) return true;
    skip_value(s, type, 0);
  }
  return false;
}

}  // namespace

std::string gguf_version_text(std::uint32_t version) {
  return "This GGUF file is version " + std::to_string(version) + ", which Vellumly cannot run (it runs versions " +
         std::to_string(kGgufMinVersion) + " to " + std::to_string(kGgufMaxVersion) + ").";
}

std::string utf8_error_text(std::string_view b) {
  std::size_t i = 0;
  const std::size_t n = b.size();
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(b[k]); };
  auto invalid = [&](std::size_t len) {
    return "invalid utf-8 sequence of " + std::to_string(len) + " bytes from index " + std::to_string(i);
  };
  auto incomplete = [&] { return "incomplete utf-8 byte sequence from index " + std::to_string(i); };
  while (i < n) {
    const unsigned char c = byte(i);
    if (c < 0x80) {
      ++i;
      continue;
    }
    int width = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 are left out because they could only start overlong forms. The narrowed range for
    // the second byte rules out overlong forms after E0 and F0, surrogates after ED, and values
    // above U+10FFFF after F4.
    if (c >= 0xC2 && c <= 0xDF) width = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
      width = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      width = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return invalid(1);
    }
    for (int k = 1; k < width; ++k) {
      if (i + static_cast<std::size_t>(k) >= n) return incomplete();
      const unsigned char d = byte(i + static_cast<std::size_t>(k));
      const bool ok = k == 1 ? (d >= lo && d <= hi) : (d >= 0x80 && d <= 0xBF);
      // k counts the good bytes before the bad one: E2 82 41 reports 2 bytes, E2 41 reports 1.
      if (!ok) return invalid(static_cast<std::size_t>(k));
    }
    i += static_cast<std::size_t>(width);
  }
  return {};
}

bool check_gguf_file(const std::filesystem::path& path) {
  // Opened without blocking, so a FIFO named like a model cannot hold the command forever.
  common::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) throw common::OsError(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw common::OsError(errno);
  if (S_ISDIR(st.st_mode)) throw common::OsError(EISDIR);
  if (!S_ISREG(st.st_mode)) throw common::OsError(EINVAL);
  ::fcntl(fd.get(), F_SETFL, 0);
  FileSource source(fd.get());
  return walk(source);
}

bool check_gguf_bytes(std::string_view bytes) {
  MemorySource source(bytes);
  return walk(source);
}

}  // namespace vellumly::llm
