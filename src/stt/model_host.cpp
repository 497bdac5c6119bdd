/*
 * Asks the model host for a file's size and digest, and holds the small helpers a download needs
 * for its Range header, digest check and error text. lookup_model_file turns transport failures,
 * HTTP error statuses and malformed answers into the string side of its result, so a caller tests
 * which side is held. Nothing here keeps state between calls.
 */
#include "stt/model_host.hpp"

#include <algorithm>
#include <cctype>

#include "common/json.hpp"

namespace vellumly::stt {

namespace http = common::http;

namespace {
std::string trimmed_lower(std::string_view s) {
  auto not_space = [](unsigned char c) { return !std::isspace(c); };
  auto b = std::find_if(s.begin(), s.end(), not_space);
  auto e = std::find_if(s.rbegin(), s.rend(), not_space).base();
  // For all-blank input b stands at the end and e at the beginning, so the b < e test gives an
  // empty string instead of a reversed range.
  std::string out(b, b < e ? e : b);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
}  // namespace

std::variant<RemoteFile, std::string> lookup_model_file(const std::string& host, const std::string& ca_file,
                                                        const std::string& repo, const std::string& path,
                                                        const std::atomic<bool>* cancel) {
  http::Request r;
  r.method = "POST";
  r.url = host + "/api/models/" + repo + "/paths-info/main";
  r.headers = {{"Content-Type", "application/json"}};
  r.body = json::Json{{"paths", json::Json::array({path})}}.dump();
  r.extra_ca_file = ca_file;
  r.cancel = cancel;
  http::Result res = http::perform(r);
  // Cancellation becomes the fixed text "cancelled", so a caller can tell it from a network error,
  // whose own message is passed on.
  if (!res.ok()) return res.error.kind == http::Failure::Cancelled ? std::string("cancelled") : res.error.message;
  const int status = res.response.head.status;
  if (status < 200 || status >= 300) return "HTTP " + http::status_text(status);
  try {
    const json::Value v = json::parse(res.response.body);
    if (!v.is_array()) return std::string("paths-info is not an array");
    for (const auto& entry : v.as_array()) {
      const json::Value* p = entry.find("path");
      if (!p || !p->is_string() || p->as_string() != path) continue;
      const json::Value* lfs = entry.find("lfs");
      const json::Value* size = lfs && lfs->is_object() ? lfs->find("size") : entry.find("size");
      if (!size || !size->is_uint()) return std::string("paths-info entry missing size");
      // The digest comes from the lfs object alone, so an entry without one fails here even when
      // its plain size was found.
      const json::Value* oid = lfs && lfs->is_object() ? lfs->find("oid") : nullptr;
      if (!oid || !oid->is_string()) return std::string("paths-info entry missing lfs.oid");
      return RemoteFile{oid->as_string(), size->as_uint()};
    }
    return "paths-info has no entry for " + path;
  } catch (const json::Error& e) {
    return "bad paths-info: " + std::string(e.what());
  }
}

void add_range_header(http::Request& request, const std::string& value) { request.headers.push_back({"Range", value}); }

std::string check_expected_sha256(std::string_view expected, std::string_view computed) {
  const std::string e = trimmed_lower(expected);
  // Tested before the comparison, because two blank digests would otherwise compare equal and
  // pass.
  if (e.empty()) return "engine checksum missing from catalog";
  if (e != trimmed_lower(computed)) return "engine download was corrupt; please retry";
  return {};
}

std::string status_error_text(int status, const std::string& url) {
  // 404 gives "client" and 503 gives "server"; any status below 500 counts as client.
  const char* kind = status >= 500 ? "server" : "client";
  return std::string("HTTP status ") + kind + " error (" + http::status_text(status) + ") for url (" + url + ")";
}

}  // namespace vellumly::stt
