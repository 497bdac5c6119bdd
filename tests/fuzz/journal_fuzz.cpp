// Fuzz target for the sync journal's line decoder, which reads what a crash may have left half
// written: any text ends in a record or an error, never a crash; and a record it accepts is
// accepted again, unchanged, as written back out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/seeds.hpp"
#include "vault/journal.hpp"

namespace vellumly::fuzz {
std::vector<std::string> seeds() {
  namespace rec = vellumly::vault::rec;
  return {vellumly::vault::record_json(rec::Init{"device-1", "account-1"}),
          vellumly::vault::record_json(rec::KdfPin{65536, 3, 1, "c2FsdA"}),
          vellumly::vault::record_json(rec::HeadAdvance{42, std::string(64, 'a')}),
          R"(["HeadAdvance",7,"ff"])", R"({"t":"x"})", R"([])"};
}
}  // namespace vellumly::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace sync = vellumly::vault;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = sync::decode_journal_record(text);
  if (!decoded) return 0;
  const std::string written = sync::record_json(*decoded);
  auto again = sync::decode_journal_record(written);
  if (!again || sync::record_json(*again) != written) std::abort();
  return 0;
}
