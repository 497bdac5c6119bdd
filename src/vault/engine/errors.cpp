/*
 * Builds SyncError values and turns them into text for people. The factories set the kind and
 * store the details that go with it, and format_sync_error later chooses the wording by kind and
 * reads only the details that kind needs. The retry delay, minimum version and HTTP status never
 * reach the text, so code that acts on them has to read the fields themselves.
 */
#include "vault/errors.hpp"

#include <cerrno>

#include "common/os_error.hpp"

namespace vellumly::vault {

SyncError SyncError::transport(std::string message, std::optional<int> status) {
  SyncError e{SyncErrorKind::Transport};
  e.message = std::move(message);
  e.http_status = status;
  return e;
}

SyncError SyncError::journal(std::string message) {
  SyncError e{SyncErrorKind::Journal};
  e.message = std::move(message);
  return e;
}

SyncError SyncError::rate_limited(std::optional<std::uint64_t> retry_after) {
  SyncError e{SyncErrorKind::RateLimited};
  e.retry_after = retry_after;
  return e;
}

SyncError SyncError::upgrade_required(std::optional<std::string> min_version) {
  SyncError e{SyncErrorKind::UpgradeRequired};
  e.min_version = std::move(min_version);
  return e;
}

SyncError SyncError::from_crypto(crypto::CryptoError kind) {
  SyncError e{SyncErrorKind::Crypto};
  e.crypto = kind;
  return e;
}

// Leaves message empty, so the text comes from the operating system's words for the code. A caller
// with a better explanation fills in message afterwards, and that then replaces them.
SyncError SyncError::io_error(std::error_code code) {
  SyncError e{SyncErrorKind::Io};
  e.io = code;
  return e;
}

SyncError SyncError::with_text(SyncErrorKind kind, std::string message) {
  SyncError e{kind};
  e.message = std::move(message);
  return e;
}

// Reads errno, so call it straight after the failing call; a close or any other system call in
// between may overwrite the number.
SyncError SyncError::last_io_error() { return io_error(std::error_code(errno, std::generic_category())); }

std::string format_sync_error(const SyncError& error) {
  switch (error.kind) {
    case SyncErrorKind::LedgerRegression:
      return "ledger regression detected: served history does not extend the persisted head";
    case SyncErrorKind::LedgerFork: return "ledger fork detected";
    case SyncErrorKind::QuotaExceeded: return "server quota exceeded";
    case SyncErrorKind::FileTooLarge: return "file exceeds the per-file size cap";
    case SyncErrorKind::CommitConflict: return "commit conflict";
    case SyncErrorKind::Transport: return "transport failure: " + error.message;
    case SyncErrorKind::RateLimited: return "rate limited by server";
    case SyncErrorKind::UpgradeRequired: return "client below the server's minimum supported version";
    case SyncErrorKind::VaultLayoutMismatch: return "account has a device on a different vault layout";
    case SyncErrorKind::RootNotHydrated:
      return "root not hydrated on this device; cannot reclaim its cloud storage";
    case SyncErrorKind::KdfDowngrade: return "kdf parameter downgrade rejected";
    case SyncErrorKind::Interrupted: return "sync interrupted";
    case SyncErrorKind::Journal: return "journal corrupt: " + error.message;
    case SyncErrorKind::Crypto: return "crypto failure: " + std::string(crypto::format_crypto_error(error.crypto));
    case SyncErrorKind::Io:
      // An answer that could not be read carries the reader's own text.
      return "io failure: " + (error.message.empty() ? common::os_error_text(error.io.value()) : error.message);
    // These kinds add no words of their own: whoever creates the error must supply the whole
    // sentence, and an empty message gives an empty text.
    case SyncErrorKind::TamperedBlob:
    case SyncErrorKind::BlobMissing:
    case SyncErrorKind::FileNotPlaced: return error.message;
  }
  // Reached only when kind holds a value that matches no case above.
  return "io failure: ";
}

std::ostream& operator<<(std::ostream& out, const SyncError& error) { return out << format_sync_error(error); }

}  // namespace vellumly::vault
