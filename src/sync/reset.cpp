// Security reset: relayed to the service without a session; the last reset asked for is kept
// in `pending-reset.json` so the page can follow it after a restart.
#include <nlohmann/json.hpp>

#include "common/file_io.hpp"
#include "common/json.hpp"
#include "core/app.hpp"
#include "sync/constants.hpp"
#include "sync/command_support.hpp"
#include "sync/flows.hpp"
#include "platform/private_files.hpp"

namespace vellumly::sync {

// Written after the service accepts a request. `complete_after` is the service's own text, or
// empty when the answer had none.
struct PendingReset {
  std::string reset_id;
  std::string email;
  std::string complete_after;
};

}  // namespace vellumly::sync

namespace vellumly::json {

template <>
struct Record<sync::PendingReset> {
  // These keys must match the ones save_pending_reset writes by hand; a key changed on one side
  // only would make stored resets unreadable.
  static constexpr std::string_view name = "PendingReset";
  static constexpr auto fields = std::make_tuple(field("resetId", &sync::PendingReset::reset_id),
                                                 field("email", &sync::PendingReset::email),
                                                 field("completeAfter", &sync::PendingReset::complete_after));
};

}  // namespace vellumly::json

namespace vellumly::sync {

namespace {

using core::CommandError;
using core::Json;


std::filesystem::path pending_path(const SyncManager& m) { return m.sync_state_dir / kPendingResetFileName; }

// An unreadable file and one that does not parse both count as no pending reset, so a damaged file
// cannot block the reset commands.
std::optional<PendingReset> load_pending_reset(const SyncManager& m) {
  auto text = common::read_whole_file_if_readable(pending_path(m).string());
  if (!text) return std::nullopt;
  try {
    return json::from_text<PendingReset>(*text);
  } catch (const json::Error&) {
    return std::nullopt;
  }
}

// Failures are ignored because the service has already accepted the reset by now: without the file
// only the follow-up after a restart is lost. A newer reset replaces the stored one.
void save_pending_reset(const SyncManager& m, const PendingReset& reset) {
  nlohmann::ordered_json j;
  j["resetId"] = reset.reset_id;
  j["email"] = reset.email;
  j["completeAfter"] = reset.complete_after;
  std::error_code ec;
  ec = platform::create_private_dirs(m.sync_state_dir);
  std::filesystem::permissions(m.sync_state_dir, std::filesystem::perms::owner_all, ec);
  // Private to the user: it names the account's e-mail.
  (void)write_private_file(pending_path(m), j.dump(), "json.tmp");
}

// Removes the file only if it holds this very reset, so asking about or cancelling an older id
// leaves a newer stored one in place.
void clear_pending_reset(const SyncManager& m, std::string_view id) {
  auto uuid = vault::parse_uuid(id);
  if (!uuid) return;
  auto pending = load_pending_reset(m);
  if (pending && pending->reset_id == vault::uuid_text(*uuid)) (void)remove_file_if_present(pending_path(m));
}

// Parsing the id and printing it back gives one spelling for the comparison in
// clear_pending_reset, and keeps the caller's raw text out of the status URL. The code relies on
// `fail` not returning, as the next line dereferences `id`.
std::string reset_id_arg(core::Call& call) {
  auto id = vault::parse_uuid(call.arg<std::string>("resetId"));
  if (!id) fail("bad_reset_id");
  return vault::uuid_text(*id);
}

std::string string_or_empty(const json::Value& v, std::string_view key) {
  const json::Value* m = v.is_object() ? v.find(key) : nullptr;
  return m && m->is_string() ? m->as_string() : std::string();
}

}  // namespace

// Sends the e-mail and recovery code without a bearer token and stores the reset only once the
// answer holds a reset id. The recovery code is not written to the file.
core::Reply security_reset_request(core::Call& call) {
  auto& m = manager(call);
  const auto email = call.arg<std::string>("email");
  const auto code = call.arg<std::string>("recoveryCode");
  const std::string body = account::RequestBody{{"email", email}, {"recovery_code", code}}.dump();
  auto answer = parse_api_error(direct_call(m, "POST", "/v1/security-reset/request", std::nullopt, &body));
  if (!answer) fail(error_text(answer.error().error));
  const json::Value* id = answer->is_object() ? answer->find("reset_id") : nullptr;
  if (!id || !id->is_string()) fail(account::kCodeServerError);
  // A missing complete_after is tolerated and becomes an empty string, unlike a missing reset id,
  // which fails the command.
  const PendingReset reset{id->as_string(), email, string_or_empty(*answer, "complete_after")};
  save_pending_reset(m, reset);
  Json out = Json::object();
  out["resetId"] = reset.reset_id;
  out["completeAfter"] = reset.complete_after;
  return out;
}

core::Reply security_reset_status(core::Call& call) {
  auto& m = manager(call);
  const std::string id = reset_id_arg(call);
  auto answer = parse_api_error(direct_call(m, "GET", "/v1/security-reset/status?reset_id=" + id, std::nullopt, nullptr));
  if (!answer) {
    // Only `not_found` shows that the service no longer knows the reset. On other errors, such as
    // a lost connection, the file stays so that the page can ask again.
    if (answer.error().error.code == "not_found") clear_pending_reset(m, id);
    fail(error_text(answer.error().error));
  }
  const json::Value* status = answer->is_object() ? answer->find("status") : nullptr;
  if (!status || !status->is_string()) fail(account::kCodeServerError);
  // `answer` is known to be an object here, because a status was found in it.
  const json::Value* cancellable = answer->find("cancellable");
  // Both are final states with nothing left to follow; with any other status the stored reset
  // stays.
  if (status->as_string() == "completed" || status->as_string() == "cancelled") clear_pending_reset(m, id);
  Json out = Json::object();
  out["status"] = status->as_string();
  out["completeAfter"] = string_or_empty(*answer, "complete_after");
  // Missing or not a boolean counts as false, so cancelling is offered only when the service says
  // so outright.
  out["cancellable"] = cancellable && cancellable->is_bool() && cancellable->as_bool();
  return out;
}

core::Reply security_reset_cancel(core::Call& call) {
  auto& m = manager(call);
  const std::string id = reset_id_arg(call);
  const auto code = call.arg<std::string>("recoveryCode");
  const std::string body = account::RequestBody{{"recovery_code", code}, {"reset_id", id}}.dump();
  auto answer = parse_api_error(direct_call(m, "POST", "/v1/security-reset/cancel", std::nullopt, &body));
  if (!answer) fail(error_text(answer.error().error));
  // Reached only after the service accepted the cancellation; a wrong recovery code fails above
  // and keeps the stored reset.
  clear_pending_reset(m, id);
  return Json(nullptr);
}

// Answers from the local file without calling the service, so it works offline; the reset's
// current state comes from security_reset_status.
core::Reply security_reset_pending(core::Call& call) {
  auto pending = load_pending_reset(manager(call));
  if (!pending) return Json(nullptr);
  Json out = Json::object();
  out["resetId"] = pending->reset_id;
  out["email"] = pending->email;
  out["completeAfter"] = pending->complete_after;
  return out;
}

}  // namespace vellumly::sync
