/*
 * Compares parse_http_url with Node's URL parser over a list of awkward addresses, then checks
 * which base URLs check_base_url refuses. The reference answers are not stored: node_hosts runs
 * node during the test, so it must be on the PATH. Both sides are reduced to host|port, or null
 * for failure, before they are compared.
 */
#include "common/url_host.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>

#include "llm/cloud_providers.hpp"

namespace vellumly::common::url {
namespace {

// Every address both here and in a browser's parser (Node's URL): the host each gives, or
// failure. Hosts cover every IPv4 notation, IPv6 with embedded IPv4, ports and IDNA.
const std::vector<std::string> kAddresses = {
    "http://example.com/v1", "HTTPS://EXAMPLE.com:8443/x", "http://127.0.0.1:8080", "http://0x7f.1/",
    "http://0177.0.0.1/", "http://2852257793/", "http://0xa9fe0101", "http://169.254.1", "http://169.254.0x1.1",
    "http://1.2.3.4.", "http://1.2.3.4.5", "http://256.1.1.1", "http://1.256", "http://0x100000000",
    "http://09.1.1.1", "http://foo.09", "http://foo.0x", "http://[::1]:80/", "http://[fe80::1]:9/",
    "http://[FE80:0:0:0:0:0:0:1]", "http://[::ffff:169.254.1.1]/", "http://[::ffff:a9fe:101]",
    "http://[1:0:0:2:0:0:0:3]", "http://[0:0:1:0:0:1:0:0]", "http://[::]", "http://[1::2::3]", "http://[::1.2.3]",
    "http://[1:2:3:4:5:6:7:8:9]", "http://[::1", "http://bücher.de/", "http://xn--bcher-kva.de",
    "http://faß.de", "http://a_b.example", "http://ex%41mple.com", "http://exa mple.com", "http://a<b",
    "http://user:pw@10.0.0.5:99/", "http://example.com:65535", "http://example.com:65536", "http://example.com:8a",
    "http://example.com:", "https://example.com:443/", "http:example.com", "http:\\\\example.com\\v1",
    "  http://example.com  ", "http://", "http:///x", "ftp://example.com", "example.com:8080", "", "http://@/",
    "http://%zz.com", "http://xn--a.com", "http://\xE2\x80\x8D.com", "http://ＥＸＡＭＰＬＥ.com",
    "http://%E2%80%8D", "http://1.2.3.0x", "http://0x.0x.0x.0x",
};

std::string node_hosts(const std::vector<std::string>& inputs) {
  // The script ends up inside a double-quoted shell argument, so it must hold no double quote,
  // dollar sign or backtick. u.port is empty for a scheme's default port, so https with :443 gives
  // nothing after the bar.
  const std::string script =
      "const inputs = JSON.parse(require('fs').readFileSync(0, 'utf8'));"
      "console.log(JSON.stringify(inputs.map(s => { try { const u = new URL(s);"
      " return ['http:','https:'].includes(u.protocol) ? u.hostname + '|' + u.port : null } catch { return null } })));";
  // mkstemp writes the final name over the X's, so this has to be a writable array.
  char path[] = "/tmp/vellumly-url-XXXXXX";
  int fd = mkstemp(path);
  const std::string text = nlohmann::json(inputs).dump();
  EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  const std::string command = "node -e \"" + script + "\" < " + path;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, pipe.get())) out.append(buf, n);
  // Removed only after the read loop has hit the end of the output: the shell opens the file by
  // name, and an earlier unlink could leave node without input.
  unlink(path);
  return out;
}

TEST(UrlHost, EveryAddressGivesTheHostABrowserParserGives) {
  // If node can't be started, the output is empty and parse throws, which fails the test.
  const auto expected = nlohmann::json::parse(node_hosts(kAddresses));
  ASSERT_EQ(expected.size(), kAddresses.size());
  for (std::size_t i = 0; i < kAddresses.size(); ++i) {
    auto url = parse_http_url(kAddresses[i]);
    // Stays null when parsing fails, matching the null the script prints for a failure or a scheme
    // other than http and https.
    nlohmann::json ours = nullptr;
    if (url) ours = url->host.serialize() + "|" + (url->port ? std::to_string(*url->port) : "");
    EXPECT_EQ(ours, expected[i]) << kAddresses[i];
  }
}

TEST(BaseUrlGuard, RefusesLinkLocalByNumberAndOtherSchemes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://127.0.0.1:8080/v1", ""},
      {"HTTP://127.0.0.1:11434/v1", ""},
      {"http://10.0.0.5/v1", ""},
      {"https://api.example.com/v1", ""},
      {"", llm::kBadScheme},
      {"ftp://example.com", llm::kBadScheme},
      {"localhost:8080", llm::kBadScheme},
      {"http://169.254.10.20/v1", llm::kAddressNotAllowed},
      {"http://[fe80::1]/", llm::kAddressNotAllowed},
      {"http://[fe80::1]:8080/", llm::kAddressNotAllowed},
      {"http://[febf::1]/", llm::kAddressNotAllowed},
      {"http://[fec0::1]/", ""},
      {"http://[::ffff:169.254.1.1]/", llm::kAddressNotAllowed},
      {"http://2851995649/", llm::kAddressNotAllowed},  // 169.254.0.1 as one number
      {"http://0xa9.0376.1.1/", llm::kAddressNotAllowed},
      {"http://169.254.example.com/", ""},
  };
  for (const auto& [text, refusal] : cases) {
    auto checked = llm::check_base_url(text);
    EXPECT_EQ(checked.ok, refusal.empty()) << text;
    // On success text is the unchanged input, otherwise the refusal.
    EXPECT_EQ(checked.text, refusal.empty() ? text : refusal) << text;
  }
}

}  // namespace
}  // namespace vellumly::common::url
