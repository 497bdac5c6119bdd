/*
 * Converts between bytes and base64 text, 6 bits per symbol. The two public decoders share
 * decode_symbols and differ in padding and in the symbols for 62 and 63; base64_encode writes the
 * padded form that base64_decode reads back.
 */
#include "account/base64.hpp"

namespace vellumly::account {

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int value_of(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

// Decodes unpadded symbols; a final group of 2 or 3 symbols must leave its unused bits zero.
std::optional<crypto::Bytes> decode_symbols(std::string_view text, bool url) {
  // A single leftover symbol carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  crypto::Bytes out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = value_of(c, url);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    // acc keeps only the bits not yet written. For "TWE", 19 and 22 make 12 bits: 77 goes out and
    // 6 stays. With 4 that makes 388: 97 goes out and 0 stays.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  if (acc != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string base64_encode(crypto::ByteView bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    out += {kStandard[n >> 18], kStandard[(n >> 12) & 63], kStandard[(n >> 6) & 63], kStandard[n & 63]};
  }
  if (bytes.size() - i == 1) {
    // The single byte 77 gives the indices 19 and 16, hence "TQ==".
    const std::uint32_t n = bytes[i] << 16;
    out += {kStandard[n >> 18], kStandard[(n >> 12) & 63], '=', '='};
  } else if (bytes.size() - i == 2) {
    const std::uint32_t n = bytes[i] << 16 | bytes[i + 1] << 8;
    out += {kStandard[n >> 18], kStandard[(n >> 12) & 63], kStandard[(n >> 6) & 63], '='};
  }
  return out;
}

std::optional<crypto::Bytes> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // At most two signs are removed; a third stays in the text and is refused as an unknown symbol.
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  return decode_symbols(text.substr(0, text.size() - padding), false);
}

std::optional<crypto::Bytes> base64url_decode_unpadded(std::string_view text) { return decode_symbols(text, true); }

}  // namespace vellumly::account
