// The one error type of the sync engine and the texts the sync client shows for it.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>

#include "crypto/errors.hpp"

namespace vellumly::vault {

enum class SyncErrorKind {
  LedgerRegression,
  LedgerFork,
  QuotaExceeded,
  FileTooLarge,
  CommitConflict,
  Transport,
  RateLimited,
  UpgradeRequired,
  VaultLayoutMismatch,
  RootNotHydrated,
  KdfDowngrade,
  Interrupted,
  Journal,
  Crypto,
  Io,
  // A download that cannot be taken as the ledger names it; the run stops before its head passes
  // the entry, so the next run tries again. The message is the sentence for the user.
  TamperedBlob,
  BlobMissing,
  FileNotPlaced,
};

struct SyncError {
  SyncError() = default;
  explicit SyncError(SyncErrorKind k) : kind(k) {}

  SyncErrorKind kind = SyncErrorKind::Io;
  std::string message;                       // Transport, Journal; Io of an unreadable answer
  std::optional<int> http_status;            // Transport: the answer's status when there was one
  std::optional<std::uint64_t> retry_after;  // RateLimited
  std::optional<std::string> min_version;    // UpgradeRequired
  crypto::CryptoError crypto = crypto::CryptoError::Internal;
  std::error_code io;

  static SyncError of(SyncErrorKind kind) { return SyncError{kind}; }
  static SyncError transport(std::string message, std::optional<int> status = std::nullopt);
  static SyncError journal(std::string message);
  static SyncError rate_limited(std::optional<std::uint64_t> retry_after);
  static SyncError upgrade_required(std::optional<std::string> min_version);
  static SyncError from_crypto(crypto::CryptoError kind);
  static SyncError io_error(std::error_code code);
  static SyncError with_text(SyncErrorKind kind, std::string message);
  // From errno.
  static SyncError last_io_error();
};

std::string format_sync_error(const SyncError& error);
// The display text into a stream; fails only as the stream does.
std::ostream& operator<<(std::ostream& out, const SyncError& error);

}  // namespace vellumly::vault
