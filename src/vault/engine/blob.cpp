// Blob files: one seal for small files, a segmented stream for large ones; bound to their content
// key by a commitment and to account, file and version by the associated data.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "common/file_ops.hpp"
#include "crypto/labels.hpp"
#include "crypto/primitives.hpp"
#include "crypto/sealed.hpp"
#include "vault/engine.hpp"

namespace vellumly::vault {

namespace fs = std::filesystem;

namespace {

constexpr std::uint8_t kV1 = 0x01;
constexpr std::uint8_t kV2 = 0x02;
constexpr std::size_t kNoncePrefix = 19;
constexpr std::size_t kV1MaxFile = kBlobV1MaxPlain + crypto::kBlobOverhead;
constexpr std::uint32_t kLastCounter = 0xFFFF'FFFF;

// Call it straight after the failing system call, before another call can replace errno.
SyncError io_errno() { return SyncError::last_io_error(); }
SyncError invalid() { return SyncError::from_crypto(crypto::CryptoError::InvalidFormat); }
SyncError decrypt_failed() { return SyncError::from_crypto(crypto::CryptoError::Decrypt); }

// Owns one descriptor and closes it on every return path; copying is deleted because two owners
// would close the same number twice. A failed open leaves -1, which is not closed. The result of
// close is dropped, so write errors have to surface through flush beforehand.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Continues after short writes until all bytes are out. An interrupted write is repeated, and a
// write that accepts nothing becomes an error, since retrying it could loop forever.
SyncResult<Done> write_whole(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = common::file_ops::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_errno();
    }
    if (n == 0) {
      SyncError e = SyncError::io_error(std::make_error_code(std::errc::io_error));
      e.message = "failed to write whole buffer";
      return e;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return Done{};
}

// Reads up to `size` bytes, fewer only at the end of the file.
SyncResult<std::size_t> read_full(int fd, std::uint8_t* data, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, data + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_errno();
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

SyncResult<Done> flush(int fd) {
  while (common::file_ops::fsync(fd) != 0) {
    if (errno != EINTR) return io_errno();
  }
  return Done{};
}

// Fills the 24 nonce bytes with the 19-byte file prefix, the counter with its high byte first, and
// the last flag. Counter 258 gives 00 00 01 02 in bytes 19 to 22. Reordered, repeated or dropped
// segments therefore meet a nonce they were not sealed with. Writer and reader must both build it
// here.
std::array<std::uint8_t, crypto::kNonceBytes> segment_nonce(const std::array<std::uint8_t, kNoncePrefix>& prefix,
                                                            std::uint32_t counter, bool last) {
  std::array<std::uint8_t, crypto::kNonceBytes> nonce{};
  std::copy(prefix.begin(), prefix.end(), nonce.begin());
  nonce[19] = static_cast<std::uint8_t>(counter >> 24);
  nonce[20] = static_cast<std::uint8_t>(counter >> 16);
  nonce[21] = static_cast<std::uint8_t>(counter >> 8);
  nonce[22] = static_cast<std::uint8_t>(counter);
  nonce[23] = last ? 1 : 0;
  return nonce;
}

void put_u32le(crypto::Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Frames a segment as a 4-byte little-endian length followed by the sealed bytes, the form
// read_segment expects. A full 1 MiB segment takes 1048596 bytes: 4 for the length, 1048576 of
// text and 16 for the tag.
SyncResult<Done> write_segment(int out, crypto::KeyView key, const std::array<std::uint8_t, kNoncePrefix>& prefix,
                               std::uint32_t counter, bool last, crypto::ByteView plain, const AssociatedData& ad) {
  const auto nonce = segment_nonce(prefix, counter, last);
  const crypto::Bytes sealed = crypto::xchacha_seal(key, nonce, plain, ad);
  crypto::Bytes framed;
  framed.reserve(sealed.size() + 4);
  put_u32le(framed, static_cast<std::uint32_t>(sealed.size()));
  framed.insert(framed.end(), sealed.begin(), sealed.end());
  return write_whole(out, framed.data(), framed.size());
}

// One segment's sealed bytes; none at the end of the file.
SyncResult<std::optional<crypto::Bytes>> read_segment(int fd) {
  std::array<std::uint8_t, 4> len{};
  auto got = read_full(fd, len.data(), len.size());
  if (!got) return got.error();
  // Only an end exactly between two segments counts as the end of the stream; a partly read length
  // or body is an invalid format.
  if (*got == 0) return std::optional<crypto::Bytes>{};
  if (*got < 4) return invalid();
  // The top byte is widened before its shift, because 128 or more shifted by 24 does not fit a
  // signed int.
  const std::uint32_t n = len[0] | (len[1] << 8) | (len[2] << 16) | (static_cast<std::uint32_t>(len[3]) << 24);
  // Checked before the allocation, so a damaged length cannot ask for up to 4 GiB.
  if (n > kSegmentMax) return invalid();
  crypto::Bytes bytes(n, 0);
  auto body = read_full(fd, bytes.data(), n);
  if (!body) return body.error();
  if (*body < n) return invalid();
  return std::optional<crypto::Bytes>(std::move(bytes));
}

}  // namespace

// Bytes 0 to 15 hold the account, 16 to 31 the file and 32 to 39 the version, low byte first.
// Blobs already written open only with these same bytes, so the layout must not change.
AssociatedData blob_associated_data(const Uuid& account_id, const Uuid& file_id, std::uint64_t version) {
  AssociatedData ad{};
  std::copy(account_id.begin(), account_id.end(), ad.begin());
  std::copy(file_id.begin(), file_id.end(), ad.begin() + 16);
  for (int i = 0; i < 8; ++i) ad[32 + i] = static_cast<std::uint8_t>(version >> (8 * i));
  return ad;
}

std::uint64_t blob_size_for(std::uint64_t plain) {
  if (plain <= kBlobV1MaxPlain) return plain + crypto::kBlobOverhead;
  const std::uint64_t full = plain / kSegmentPlain;
  const std::uint64_t rest = plain % kSegmentPlain;
  // The last segment is counted even when rest is 0, because the writer ends an exact multiple
  // with an empty one. For 9 MiB that is 52 + 9 * 1048596 + 4 + 0 + 16 = 9437436 bytes.
  return kBlobV2Header + full * (4 + kSegmentMax) + 4 + rest + crypto::kTagBytes;
}

// The size found at the start picks the format. Any error after staged is opened leaves that file
// behind, empty or partly written, so only a successful return makes it usable.
SyncResult<std::uint64_t> write_blob_file(const fs::path& plaintext, crypto::KeyView content_key,
                                          const AssociatedData& ad, const fs::path& staged) {
  Fd in(::open(plaintext.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return io_errno();
  struct stat st{};
  if (::fstat(in.fd, &st) != 0) return io_errno();
  Fd out(common::file_ops::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (out.fd < 0) return io_errno();

  if (static_cast<std::uint64_t>(st.st_size) <= kBlobV1MaxPlain) {
    // One byte more than the size found, to notice a file that grew meanwhile; the next push
    // stages what it then holds.
    const std::size_t expected = static_cast<std::size_t>(st.st_size);
    crypto::SecretBytes plain(expected + 1);
    auto got = read_full(in.fd, plain.data(), plain.size());
    if (!got) return got.error();
    // A lower count means the file shrank, a higher one that it grew. Both end in a "try again"
    // error before anything is written to staged.
    if (*got != expected) {
      SyncError e = SyncError::io_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      e.message = "file changed while it was staged";
      return e;
    }
    const crypto::Bytes blob =
        crypto::seal_committed_blob(content_key, crypto::ByteView(plain.data(), *got), ad);
    auto wrote = write_whole(out.fd, blob.data(), blob.size());
    if (!wrote) return wrote.error();
  } else {
    // A fresh random prefix for each file keeps its nonces apart from those of other files. The
    // header is 1 version byte, 19 prefix bytes and 32 commitment bytes, 52 in all.
    std::array<std::uint8_t, kNoncePrefix> prefix{};
    crypto::random_bytes(prefix);
    crypto::Bytes header{kV2};
    header.insert(header.end(), prefix.begin(), prefix.end());
    const auto commitment = crypto::key_commitment(content_key);
    header.insert(header.end(), commitment.begin(), commitment.end());
    auto wrote = write_whole(out.fd, header.data(), header.size());
    if (!wrote) return wrote.error();
    crypto::SecretBytes buffer(kSegmentPlain);
    std::uint32_t counter = 0;
    for (;;) {
      auto got = read_full(in.fd, buffer.data(), kSegmentPlain);
      if (!got) return got.error();
      // read_full comes back short only at the end of the file, so a short segment is the last
      // one. A file of exactly 9 MiB gives nine full segments and then an empty one that carries
      // the last flag.
      const bool last = *got < kSegmentPlain;
      auto seg = write_segment(out.fd, content_key, prefix, counter, last, crypto::ByteView(buffer.data(), *got), ad);
      if (!seg) return seg.error();
      if (last) break;
      ++counter;
    }
  }
  auto flushed = flush(out.fd);
  if (!flushed) return flushed.error();
  // Measured rather than computed with blob_size_for, since a large file may have grown or shrunk
  // while it was being read.
  struct stat done{};
  if (::fstat(out.fd, &done) != 0) return io_errno();
  return static_cast<std::uint64_t>(done.st_size);
}

SyncResult<Done> read_blob_file(const fs::path& ciphertext, crypto::KeyView content_key, const AssociatedData& ad,
                                const fs::path& plaintext) {
  Fd in(::open(ciphertext.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return io_errno();
  std::uint8_t version = 0;
  auto first = read_full(in.fd, &version, 1);
  if (!first) return first.error();
  if (*first == 0) return invalid();

  if (version == kV1) {
    struct stat st{};
    if (::fstat(in.fd, &st) != 0) return io_errno();
    // Sized by the file, never beyond the version's limit; a longer file is refused below.
    const std::size_t further = std::min<std::size_t>(static_cast<std::size_t>(st.st_size), kV1MaxFile - 1);
    crypto::Bytes blob(1 + further, 0);
    blob[0] = kV1;
    auto got = read_full(in.fd, blob.data() + 1, further);
    if (!got) return got.error();
    std::uint8_t extra = 0;
    auto more = read_full(in.fd, &extra, 1);
    if (!more) return more.error();
    if (*more != 0) return invalid();
    // The version byte was read already but is still counted in the file size, so the buffer
    // starts one byte too long. For a 100-byte file, further is 100, got is 99 and the blob
    // shrinks from 101 to 100 bytes.
    blob.resize(1 + *got);
    auto plain = crypto::open_committed_blob(blob, content_key, ad);
    if (!plain) return SyncError::from_crypto(plain.error());
    // Opened only after the blob has been verified, so a version 1 failure up to here leaves an
    // existing plaintext file untouched.
    Fd out(common::file_ops::open(plaintext.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (out.fd < 0) return io_errno();
    auto wrote = write_whole(out.fd, plain->data(), plain->size());
    if (!wrote) return wrote.error();
    return flush(out.fd);
  }
  if (version != kV2) return invalid();

  std::array<std::uint8_t, kNoncePrefix + crypto::kCommitmentBytes> header{};
  auto got = read_full(in.fd, header.data(), header.size());
  if (!got) return got.error();
  if (*got < header.size()) return SyncError::io_error(std::make_error_code(std::errc::io_error));
  const auto commitment = crypto::key_commitment(content_key);
  // Compared before any segment is opened, which reports a wrong key as a mismatch instead of as
  // damaged data.
  if (!crypto::equal_constant_time(commitment, crypto::ByteView(header.data() + kNoncePrefix, 32))) {
    return SyncError::from_crypto(crypto::CryptoError::CommitmentMismatch);
  }
  std::array<std::uint8_t, kNoncePrefix> prefix{};
  std::copy_n(header.begin(), kNoncePrefix, prefix.begin());
  // From here on the output is truncated and filled segment by segment. If a later segment fails,
  // the earlier ones are already in the file, so its content counts only once the function
  // succeeds.
  Fd out(common::file_ops::open(plaintext.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (out.fd < 0) return io_errno();

  auto current = read_segment(in.fd);
  if (!current) return current.error();
  // Even an empty stream needs one segment, the one that carries the last flag.
  if (!*current) return invalid();
  std::uint32_t counter = 0;
  for (;;) {
    auto next = read_segment(in.fd);
    if (!next) return next.error();
    // One segment is held back because only the following read shows whether it is the last. If a
    // blob is cut between two segments, the held one is tried with flag 1 although it was sealed
    // with flag 0, and opening it fails.
    const bool last = !*next;
    // Another step would wrap the counter to 0 and repeat a nonce, so a stream this long is
    // refused.
    if (!last && counter == kLastCounter) return decrypt_failed();
    const auto nonce = segment_nonce(prefix, counter, last);
    auto plain = crypto::xchacha_open(content_key, nonce, **current, ad);
    if (!plain) return decrypt_failed();
    auto wrote = write_whole(out.fd, plain->data(), plain->size());
    if (!wrote) return wrote.error();
    if (last) return flush(out.fd);
    ++counter;
    current = std::move(next);
  }
}

SyncResult<Done> SizeCappedWriter::write_all(std::string_view bytes) {
  const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - written_;
  // The sum stops at the largest value instead of wrapping round to a small one that would pass
  // the cap. With a cap of 100 and 90 written, 10 more bytes pass and 11 are refused.
  const std::uint64_t after = bytes.size() > room ? std::numeric_limits<std::uint64_t>::max() : written_ + bytes.size();
  if (after > cap_) {
    SyncError e = SyncError::io_error(std::make_error_code(std::errc::file_too_large));
    e.message = std::string(kCapExceeded);
    return e;
  }
  auto wrote = write_whole(fd_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  if (!wrote) return wrote;
  // Advanced only once the whole piece is out; after a failed write the file may hold bytes that
  // are not counted here.
  written_ = after;
  return Done{};
}

}  // namespace vellumly::vault
