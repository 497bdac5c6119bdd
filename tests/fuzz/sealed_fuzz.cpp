// Fuzz target for the readers of sealed bytes that come from the sync server: the account key
// bundle, sealed values, sealed paths and committed blobs. Any bytes end in a value or an error,
// never a crash or a read out of bounds.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/seeds.hpp"
#include "crypto/keys.hpp"
#include "crypto/sealed.hpp"

namespace {

namespace crypto = vellumly::crypto;

const std::array<std::uint8_t, 32> kKey = [] {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return k;
}();
const std::string kAssociated = "fuzz";

crypto::ByteView view(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }
std::string text(const crypto::Bytes& b) { return {b.begin(), b.end()}; }

}  // namespace

namespace vellumly::fuzz {
std::vector<std::string> seeds() {
  return {text(crypto::seal_v1(kKey, view(std::string(96, 'k')), view(kAssociated))),
          text(crypto::seal_v1(kKey, view(""), view(kAssociated))),
          text(crypto::seal_path(kKey, "Notes/a.md").value()),
          text(crypto::seal_committed_blob(kKey, view("the content"), view(kAssociated)))};
}
}  // namespace vellumly::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const crypto::ByteView bytes(data, size);
  (void)crypto::open_key_bundle(bytes, kKey);
  (void)crypto::open_v1(kKey, bytes, view(kAssociated));
  (void)crypto::decrypt_path(bytes, kKey);
  (void)crypto::open_committed_blob(bytes, kKey, view(kAssociated));
  return 0;
}
