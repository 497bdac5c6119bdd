/*
 * Checks the page files built into the program and the application context generated from them.
 * The script hashes link both tests: the first recomputes them from the decompressed files, and
 * the second requires them in the page's content policy.
 */
#include "shell/assets.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "shell/context.hpp"

namespace vellumly::shell {
namespace {

// Builds a policy source from the served bytes: the digest in base64, with the prefix and single
// quotes that a content policy expects.
std::string sha256_source(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  // The 32 digest bytes become 44 characters and a terminating zero, which fit. n leaves out that
  // zero.
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

TEST(EmbeddedAssets, EveryFileIsFoundAndDecompressesToItsBytes) {
  const auto& assets = embedded_assets();
  ASSERT_GE(assets.files.size(), 3u);
  std::vector<std::string> script_hashes;
  for (const auto& f : assets.files) {
    const AssetRecord* found = assets.find(f.path);
    // Comparing addresses also catches two records with the same path, as the lookup can return
    // just one of them.
    ASSERT_EQ(found, &f) << f.path;
    auto bytes = assets.read(f);
    ASSERT_TRUE(bytes) << f.path;
    EXPECT_EQ(bytes->size(), f.size);
    std::string path = f.path;
    // The length test comes first because size() - 3 would wrap around for a shorter path.
    if (path.size() > 3 && path.substr(path.size() - 3) == ".js") script_hashes.push_back(sha256_source(*bytes));
  }
  // The policy's script hashes are those of the scripts served.
  std::vector<std::string> compiled(assets.script_hashes.begin(), assets.script_hashes.end());
  // The order counts as well: the built-in hashes follow the order of the files.
  EXPECT_EQ(compiled, script_hashes);
  EXPECT_NE(assets.find("/index.html"), nullptr);
  // Lookup is by the exact path, so a shortened name, a missing leading slash and a folder give
  // null.
  EXPECT_EQ(assets.find("/index.htm"), nullptr);
  EXPECT_EQ(assets.find("index.html"), nullptr);
  EXPECT_EQ(assets.find("/assets/"), nullptr);
  EXPECT_TRUE(assets.hashes_for_page("/index.html").empty());
}

TEST(ApplicationContext, PolicyAndIdentity) {
  ContextSettings settings;
  // The repeated origin appears twice in connect-src and once in img-src below, while the empty
  // entry adds nothing.
  settings.origins = {"http://127.0.0.1:27000", "http://127.0.0.1:27000", ""};
  AppContext c = generated_context(embedded_assets(), settings);
  EXPECT_EQ(c.product_name, "Vellumly");
  EXPECT_EQ(c.version, "1.0.9");
  EXPECT_EQ(c.identifier, "com.tolemlabs.vellumly");
  EXPECT_EQ(c.main_window.label, "main");
  EXPECT_TRUE(c.main_window.maximized);
  EXPECT_EQ(c.asset_scope, "$HOME/**");
  EXPECT_EQ(c.csp,
            "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; img-src 'self' "
            "data: blob: asset: http://127.0.0.1:27000; font-src 'self' data:; media-src 'self' data: blob:; connect-src "
            "'self' ipc: http://127.0.0.1:27000 data: blob: asset: http://127.0.0.1:27000; worker-src 'self' blob:; "
            "frame-src 'self' blob:; object-src 'none'; base-uri 'self'; frame-ancestors 'none'");
  EXPECT_EQ(c.dev_csp.find("script-src 'self' 'unsafe-inline' 'unsafe-eval' 'wasm-unsafe-eval'") != std::string::npos, true);
  EXPECT_NE(c.dev_csp.find("http://localhost:* ws://localhost:* http://127.0.0.1:* ws://127.0.0.1:*; worker-src"),
            std::string::npos);
  std::string page = c.page_policy("/index.html");
  // The general policy above contains no hashes; they appear in the policy made for a page.
  for (const char* h : embedded_assets().script_hashes) EXPECT_NE(page.find(h), std::string::npos);
  EXPECT_EQ(page.find("'unsafe-eval'"), std::string::npos);
  // find returns the first occurrence, and "style-src 'self' " is 17 characters long. Equality
  // therefore shows that script-src, which stands earlier, does not allow inline code.
  EXPECT_EQ(page.find("'unsafe-inline'"), page.find("style-src 'self' 'unsafe-inline'") + 17);
  // The comparison starts at "/desktop/", so the host is left open, and the placeholders in braces
  // must still be unfilled.
  EXPECT_EQ(c.updater.endpoints.at(0).substr(c.updater.endpoints.at(0).find("/desktop/")),
            "/desktop/latest.json?target={{target}}&arch={{arch}}&current={{current_version}}");
}

}  // namespace
}  // namespace vellumly::shell
