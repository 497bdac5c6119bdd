// The host part of web addresses, read the way browsers read them (the WHATWG URL rules), so a
// check on an address sees the host a request will really go to: "0xa9.0376.1.1", "2852257793"
// and "169.254.1.1" are one host, and "[::ffff:169.254.1.1]" is written "[::ffff:a9fe:101]".
//
// Only the special schemes http and https are read; every other scheme fails to parse.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vellumly::common::url {

using Ipv4 = std::uint32_t;
using Ipv6 = std::array<std::uint16_t, 8>;

struct Host {
  // A domain (ASCII after IDNA), an IPv4 address or an IPv6 address.
  std::variant<std::string, Ipv4, Ipv6> value;
  // As a browser writes it: dotted decimal, "[…]" compressed lower-case hex, or the domain.
  std::string serialize() const;
};

struct HttpUrl {
  std::string scheme;  // "http" or "https"
  Host host;
  std::optional<std::uint16_t> port;  // none when absent or the scheme's default
};

// Parses a host as it appears in a special-scheme address (percent-escapes allowed).
std::optional<Host> parse_host(std::string_view input);
// Parses an absolute http or https address; none for anything else or an invalid host or port.
std::optional<HttpUrl> parse_http_url(std::string_view input);

std::optional<Ipv6> parse_ipv6(std::string_view input);
std::string serialize_ipv6(const Ipv6& address);

}  // namespace vellumly::common::url
