// The fixed inputs of one sync run (or one reclaim of a removed root), and the client through
// which every request to the sync service goes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/http_client.hpp"
#include "crypto/keys.hpp"
#include "vault/uuid.hpp"

namespace vellumly::vault {

inline constexpr Uuid kNilRootId = kNilUuid;
inline constexpr std::uint64_t kPerFileCap = 536'870'912;
inline constexpr std::string_view kVaultIndexFolder = "vault-index";
inline constexpr std::string_view kUnroutedFolder = "Unrouted";

struct Route {
  std::filesystem::path folder;
  Uuid root_id{};
};

struct EngineConfig {
  std::filesystem::path store;
  std::vector<Route> routes;  // the caller's, then the vault-index route
  std::filesystem::path unrouted;
  std::set<Uuid> hydrated;
  Uuid account_id{};
  crypto::SecretKey data_key;
  crypto::KeyBundle keys;
  std::uint64_t per_file_cap = kPerFileCap;
};

EngineConfig build_engine_context(std::filesystem::path store, std::vector<Route> routes, std::set<Uuid> hydrated,
                                  const Uuid& account_id, const crypto::KeyBundle& keys);

inline constexpr std::chrono::milliseconds kLedgerConnectTimeout{10'000};
// The longest wait for the next byte in either direction.
inline constexpr std::chrono::milliseconds kLedgerIdleTimeout{60'000};
inline constexpr std::string_view kClientVersion = "1.0.9";
// Keep-alive connections a client holds to the service: requests of one thread reuse one of
// them, and this many uploads or downloads can be under way at once.
inline constexpr std::size_t kLedgerConnections = 4;

struct LedgerClient {
  std::string base_url;  // without trailing "/"
  std::string authorization;
  std::optional<std::string> client_version;
  std::chrono::milliseconds connect_timeout = kLedgerConnectTimeout;
  std::chrono::milliseconds idle_timeout = kLedgerIdleTimeout;
  // Shared by the client's copies; none: every request opens a connection of its own.
  std::shared_ptr<common::http::SessionPool> connections;
};

LedgerClient new_ledger_client(std::string_view base_url, std::string_view access_token);

}  // namespace vellumly::vault
