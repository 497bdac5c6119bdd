// Standard base64 (with "+" and "/", "=" padding required) for the account API's keys, salts and
// key exchange messages, and unpadded base64url for the payload of access tokens. Both decoders
// are strict: one text, one byte string.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "crypto/bytes.hpp"

namespace vellumly::account {

std::string base64_encode(crypto::ByteView bytes);
// Padding required, no white space, unused bits zero.
std::optional<crypto::Bytes> base64_decode(std::string_view text);
// "-" and "_", no padding ("=" refused), unused bits zero.
std::optional<crypto::Bytes> base64url_decode_unpadded(std::string_view text);

}  // namespace vellumly::account
