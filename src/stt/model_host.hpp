// What the downloads use of the model host's helpers: the size and digest lookup, the Range
// header, the digest comparison.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "common/http_client.hpp"

namespace vellumly::stt {

struct RemoteFile {
  std::string sha256;
  std::uint64_t size = 0;
};

// Looks up one file of a repository on the model host.
std::variant<RemoteFile, std::string> lookup_model_file(const std::string& host, const std::string& ca_file,
                                                        const std::string& repo, const std::string& path,
                                                        const std::atomic<bool>* cancel);
// Adds "Range: value" to the request.
void add_range_header(common::http::Request& request, const std::string& value);
// Empty when the digests match after trimming and lower-casing both; else the failure text.
std::string check_expected_sha256(std::string_view expected, std::string_view computed);

// "HTTP status client error (404 Not Found) for url (URL)": the client's text for an error status.
std::string status_error_text(int status, const std::string& url);

}  // namespace vellumly::stt
