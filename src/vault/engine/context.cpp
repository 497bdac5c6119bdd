/*
 * Prepares what a sync run works with: a configuration holding the caller's routes, keys and
 * account, and a client with its bearer header and a connection pool.
 */
#include "vault/context.hpp"

namespace vellumly::vault {

EngineConfig build_engine_context(std::filesystem::path store, std::vector<Route> routes, std::set<Uuid> hydrated,
                                  const Uuid& account_id, const crypto::KeyBundle& keys) {
  EngineConfig config;
  // This path and the unrouted one are derived from store before it is moved into config. The
  // index root is also marked hydrated, whatever the caller passed.
  routes.push_back(Route{store / kVaultIndexFolder, kNilRootId});
  hydrated.insert(kNilRootId);
  config.unrouted = store / kUnroutedFolder;
  config.store = std::move(store);
  config.routes = std::move(routes);
  config.hydrated = std::move(hydrated);
  config.account_id = account_id;
  config.data_key = keys.data_key;
  config.keys = keys;
  return config;
}

LedgerClient new_ledger_client(std::string_view base_url, std::string_view access_token) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  LedgerClient client;
  client.base_url = std::string(base_url);
  client.authorization = "Bearer " + std::string(access_token);
  client.connections = std::make_shared<common::http::SessionPool>(kLedgerConnections);
  return client;
}

}  // namespace vellumly::vault
