/*
 * Sends JSON requests to the account service and turns each answer into a checked value or an
 * error code. account_post_json is the one function here that uses the agent; the flows receive
 * the POST as a std::function, with or without a token, and pass its parsed answer to the readers.
 * A step that fails returns its error at once, so the later steps of a flow do not run. An answer
 * of the wrong shape becomes a protocol error.
 */
#include "account/account_client.hpp"

#include <limits>

#include "account/base64.hpp"
#include "account/opaque.hpp"

namespace vellumly::account {

namespace {

// No usable answer: no agent, nothing received, a redirect, or a success status whose body is not
// JSON.
AccountApiError network() { return {std::string(kCodeNetwork), std::nullopt}; }
// Data that cannot be used: a required member missing or of the wrong type, text that does not
// decode, a failed key exchange step, or a request body that cannot be written.
AccountApiError protocol() { return {std::string(kCodeProtocol), std::nullopt}; }

// Turns the parser's exception into an empty result, so the caller picks the code: a success body
// that fails here is a network error, a token payload a protocol error.
std::optional<json::Value> parse_json(std::string_view text) {
  try {
    return json::parse(text);
  } catch (const json::Error&) {
    return std::nullopt;
  }
}

// An integer that fits a signed 64-bit value, as the service sent it.
std::optional<std::int64_t> as_i64(const json::Value* v) {
  if (!v) return std::nullopt;
  // The bound is checked before the cast, so 9223372036854775808, one above the largest signed
  // value, is refused instead of turning negative.
  if (v->is_uint() && v->as_uint() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(v->as_uint());
  if (v->is_neg_int()) return v->as_neg_int();
  return std::nullopt;
}

std::optional<std::uint32_t> as_u32(const json::Value* v) {
  // Larger numbers are refused, not truncated: 4294967296 would otherwise become 0.
  if (!v || !v->is_uint() || v->as_uint() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(v->as_uint());
}

// The pointer refers into `object`, which must outlive it. Null covers three cases: not an object,
// no such member, or a member that is not a string.
const std::string* string_member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const json::Value* v = object.find(key);
  return v && v->is_string() ? &v->as_string() : nullptr;
}

}  // namespace

AccountResult<json::Value> account_post_json(const AccountClient& client, std::string_view path,
                                             const RequestBody& body, std::optional<std::string_view> bearer_token) {
  HttpPost request;
  request.url = client.base_url + std::string(path);
  // The program's agent recognizes the sensitive header by this exact lower-case name; another
  // spelling would lose the mark.
  if (bearer_token) request.headers.emplace_back("authorization", "Bearer " + std::string(*bearer_token));
  if (client.client_version) request.headers.emplace_back(std::string(kClientVersionHeader), *client.client_version);
  request.headers.emplace_back("Content-Type", "application/json");
  try {
    request.body = body.dump();
  } catch (const nlohmann::json::exception&) {
    // A text member that is not UTF-8 cannot be written as JSON: nothing is sent.
    return protocol();
  }
  if (!client.agent) return network();
  const auto answer = client.agent->post(request);
  // A redirect is never followed (the request may carry the access token) and counts as no answer.
  if (!answer || (answer->status >= 300 && answer->status < 400)) return network();
  // Redirects have already left, so this is a status below 300, and it counts as success only with
  // a JSON body.
  if (answer->status < 400) {
    auto value = parse_json(answer->body);
    if (!value) return network();
    return std::move(*value);
  }
  // From here on the result is an error whatever the body holds. A body of
  // {"error":"slow","retry_after":30} gives the code "slow" and 30; one that is not JSON leaves
  // server_error and no waiting time.
  const json::Value error_body = parse_json(answer->body).value_or(json::Value());
  AccountApiError error{std::string(kCodeServerError), std::nullopt};
  if (const std::string* code = string_member(error_body, "error")) error.code = *code;
  if (error_body.is_object()) error.retry_after = as_i64(error_body.find("retry_after"));
  return error;
}

AccountPostAdapter account_post_adapter() {
  return {
      [](const AccountClient& client, std::string_view path, const RequestBody& body, std::string_view token) {
        return account_post_json(client, path, body, token);
      },
      [](const AccountClient& client, std::string_view path, const RequestBody& body) {
        return account_post_json(client, path, body, std::nullopt);
      },
  };
}

// The answer is accepted with or without a bundle, whatever include_bundle asked for, so the
// caller has to look at key_bundle.
AccountResult<SessionResponse> totp_verify(const PostWithoutToken& post, const AccountClient& client,
                                           std::string_view pending_auth_id, std::string_view code,
                                           bool include_bundle) {
  const RequestBody body = {
      {"pending_auth_id", std::string(pending_auth_id)}, {"code", std::string(code)}, {"include_bundle", include_bundle}};
  auto answer = post(client, kTotpVerifyPath, body);
  if (!answer) return answer.error();
  return parse_session_response(*answer);
}

// The first bad field ends the read, so a caller never gets a partly filled session. The bundle,
// the recovery codes and the key parameters may be absent; the other fields may not.
AccountResult<SessionResponse> parse_session_response(const json::Value& answer) {
  SessionResponse out;
  if (answer.is_object()) {
    if (const json::Value* bundle = answer.find("key_bundle"); bundle && bundle->is_string()) {
      // A bundle that is not a string counts as absent, but a string that is not strict base64
      // fails the whole answer.
      auto bytes = base64_decode(bundle->as_string());
      if (!bytes) return protocol();
      out.key_bundle = std::move(*bytes);
    }
  }
  const std::string* access = string_member(answer, "access_token");
  if (!access) return protocol();
  out.access_token = *access;
  const std::string* refresh = string_member(answer, "refresh_token");
  if (!refresh) return protocol();
  out.refresh_token = *refresh;
  // find needs an object here; the string_member checks above have already returned for anything
  // else.
  const auto expires = as_i64(answer.find("expires_in"));
  if (!expires) return protocol();
  out.expires_in = *expires;
  const std::string* session = string_member(answer, "session_id");
  if (!session) return protocol();
  out.session_id = *session;
  const std::string* device = string_member(answer, "device_id");
  if (!device) return protocol();
  out.device_id = *device;
  if (const json::Value* codes = answer.find("recovery_codes"); codes && codes->is_array()) {
    // An empty array gives an empty list, which stays distinct from no list at all. Items that are
    // not strings are skipped.
    out.recovery_codes.emplace();
    for (const auto& item : codes->as_array())
      if (item.is_string()) out.recovery_codes->push_back(item.as_string());
  }
  auto kdf = parse_kdf_params(answer);
  if (!kdf) return kdf.error();
  out.kdf = std::move(*kdf);
  return out;
}

// Absent or null is a success without a value, an object with all four members gives the pinned
// values, and anything else is a protocol error. The salt stays base64 text and is not decoded
// here.
AccountResult<std::optional<KdfPinned>> parse_kdf_params(const json::Value& answer) {
  const json::Value* kdf = answer.is_object() ? answer.find("kdf") : nullptr;
  if (!kdf || kdf->is_null()) return std::optional<KdfPinned>();
  if (!kdf->is_object()) return protocol();
  const auto m_kib = as_u32(kdf->find("m_kib"));
  const auto t = as_u32(kdf->find("t"));
  const auto p = as_u32(kdf->find("p"));
  const std::string* salt = string_member(*kdf, "salt");
  if (!m_kib || !t || !p || !salt) return protocol();
  return std::optional<KdfPinned>(KdfPinned{*m_kib, *t, *p, *salt});
}

// Two round trips, tied together by one registration object and the change_id of the first answer.
// The first sends the blinded passphrase and the second-factor code, the second the registration
// upload with the new bundle. That bundle must belong to new_salt and kNewKeyParams, since they go
// out as one set.
AccountResult<crypto::Done> change_passphrase(const PostWithToken& post, const AccountClient& client,
                                              std::string_view access_token, std::string_view totp_code,
                                              crypto::ByteView new_passphrase, crypto::ByteView new_sealed_bundle,
                                              crypto::SaltView new_salt) {
  // Tested before anything is sent. The empty test comes first because the other one reads byte 0.
  if (new_sealed_bundle.empty() || new_sealed_bundle[0] != crypto::kBundleVersion2)
    return AccountApiError{std::string(kCodeBundleVersion), std::nullopt};
  // The registration state holds the passphrase and the blind; it wipes them on every return.
  auto registration = opaque::ClientRegistration::start(new_passphrase);
  if (!registration) return protocol();
  const RequestBody start = {{"opaque_request", base64_encode(registration->request())},
                             {"totp_code", std::string(totp_code)}};
  auto started = post(client, kPassphraseChangeStartPath, start, access_token);
  if (!started) return started.error();
  const std::string* change_id = string_member(*started, "change_id");
  const std::string* opaque_response = string_member(*started, "opaque_response");
  if (!change_id || !opaque_response) return protocol();
  const auto response = base64_decode(*opaque_response);
  if (!response) return protocol();
  // Must run on the object that made the request, which holds the blind needed to undo the
  // blinding.
  auto registered = registration->finish(*response, opaque::Config{});
  if (!registered) return protocol();
  const RequestBody finish = {
      {"change_id", *change_id},
      {"opaque_upload", base64_encode(registered->upload)},
      {"key_bundle", base64_encode(new_sealed_bundle)},
      {"kdf_m_kib", crypto::kNewKeyParams.m_kib},
      {"kdf_t", crypto::kNewKeyParams.t},
      {"kdf_p", crypto::kNewKeyParams.p},
      {"kdf_salt", base64_encode(new_salt)},
  };
  auto finished = post(client, kPassphraseChangeFinishPath, finish, access_token);
  if (!finished) return finished.error();
  return crypto::Done{};
}

// Hyphens are dropped wherever they stand, so the 36-character form and 32 bare digits give the
// same bytes, in the order of the text.
std::optional<Uuid> parse_uuid_bytes(std::string_view text) {
  std::string digits;
  for (char c : text)
    if (c != '-') digits.push_back(c);
  if (digits.size() != 32) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Uuid out;
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = nibble(digits[2 * i]), lo = nibble(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: 3 and f give 3 << 4 | 15 = 63.
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

// Reads the second dot-separated part: "h.p.s" gives "p", and so does "h.p", because without a
// second dot the rest is taken. That part must decode to a JSON object whose "sub" is a UUID text.
AccountResult<Uuid> access_token_subject(std::string_view access_token) {
  const std::size_t first = access_token.find('.');
  if (first == std::string_view::npos) return protocol();
  std::string_view payload = access_token.substr(first + 1);
  payload = payload.substr(0, payload.find('.'));
  const auto bytes = base64url_decode_unpadded(payload);
  if (!bytes) return protocol();
  const auto value = parse_json(crypto::as_text(*bytes));
  if (!value) return protocol();
  const std::string* sub = string_member(*value, "sub");
  if (!sub) return protocol();
  const auto uuid = parse_uuid_bytes(*sub);
  if (!uuid) return protocol();
  return *uuid;
}

}  // namespace vellumly::account
