/*
 * Lists the account's devices and revokes one of them through requests to the sync service. Both
 * commands obtain an access token first and turn an error answer into a command failure. Listing
 * skips entries it cannot use, while revoking checks the session and the id before it sends
 * anything.
 */
#include "sync/devices.hpp"

#include "sync/command_support.hpp"

namespace vellumly::sync {

namespace {

using core::Json;

std::string string_or_empty(const json::Value& device, std::string_view key) {
  const json::Value* v = device.find(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

// fail throws, so the token is present on the last line.
std::string token_or_fail(SyncManager& m) {
  auto token = ensure_access_token(m);
  if (!token) fail(token.error());
  return std::move(token->text);
}

}  // namespace

core::Reply sync_list_devices(core::Call& call) {
  auto& m = manager(call);
  const std::string token = token_or_fail(m);
  auto answer = parse_api_error(direct_call(m, "GET", "/v1/devices", token, nullptr));
  if (!answer) fail_api(answer.error().error);
  const json::Value* devices = answer->is_object() ? answer->find("devices") : nullptr;
  if (!devices || !devices->is_array()) fail(account::kCodeServerError);
  Json list = Json::array();
  for (const json::Value& device : devices->as_array()) {
    // An entry that is no object or has no text id is left out; one bad entry does not spoil the
    // list. Other missing fields become empty text, or false for current.
    if (!device.is_object()) continue;
    const json::Value* id = device.find("id");
    if (!id || !id->is_string()) continue;
    const json::Value* current = device.find("current");
    Json info = Json::object();
    info["id"] = id->as_string();
    info["name"] = string_or_empty(device, "name");
    info["enrolledAt"] = string_or_empty(device, "enrolled_at");
    info["current"] = current && current->is_bool() && current->as_bool();
    list.push_back(std::move(info));
  }
  return list;
}

core::Reply sync_revoke_device(core::Call& call) {
  const auto id_text = call.arg<std::string>("id");
  const auto totp_code = call.arg<std::string>("totpCode");
  auto& m = manager(call);
  const std::string token = token_or_fail(m);
  std::string own_device;
  {
    // The id is copied out so that the lock is not held during the network request.
    std::lock_guard lock(m.state_lock);
    auto* s = std::get_if<SignedIn>(&m.state.stage);
    if (!s) fail("not_signed_in");
    own_device = s->device_id;
  }
  const auto id = vault::parse_uuid(id_text);
  if (!id) fail("bad_device_id");
  const std::string body = account::RequestBody{{"totp_code", totp_code}}.dump();
  // The path is built from the parsed id, so the caller's raw text never becomes part of it.
  auto answer = parse_api_error(direct_call(m, "DELETE", "/v1/devices/" + vault::uuid_text(*id), token, &body));
  if (!answer) fail_api(answer.error().error);
  // Comparing parsed ids ignores differences in spelling. An own id that does not parse equals no
  // valid id, and a failed request never gets here, so the session then stays.
  if (vault::parse_uuid(own_device) == id) expire_session(m);
  return Json(nullptr);
}

}  // namespace vellumly::sync
