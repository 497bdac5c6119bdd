/*
 * Finds embedded files by URL path and unpacks them on request into a new string. A lookup takes
 * two hashes and one string comparison, over tables that are constant data shared by all callers.
 * find yields a record that read then decompresses, so a caller can test for a file without paying
 * for its contents.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <cstring>

namespace vellumly::shell {

namespace generated {
// Produced at build time by vellumly-embed-assets.
extern const unsigned char kBlob[];
extern const AssetRecord kFiles[];
extern const std::size_t kFileCount;
extern const std::uint32_t kDisplacements[];
extern const std::size_t kBucketCount;
extern const std::uint32_t kSlots[];  // file index + 1, 0 for an empty slot
extern const std::size_t kSlotCount;
extern const char* const kScriptHashes[];
extern const std::size_t kScriptHashCount;
extern const PageHashes kPageHashes[];
extern const std::size_t kPageHashCount;
}  // namespace generated

const AssetRecord* FrontEndAssets::find(std::string_view path) const {
  using namespace generated;
  // Leaves before the modulo operations below, which need bucket and slot counts above zero.
  if (kFileCount == 0) return nullptr;
  // The first hash picks a bucket, and that bucket's displacement seeds the second hash, which
  // picks the slot.
  std::uint32_t d = kDisplacements[asset_hash(path, 0) % kBucketCount];
  std::uint32_t slot = kSlots[asset_hash(path, d) % kSlotCount];
  if (slot == 0) return nullptr;
  const AssetRecord& r = kFiles[slot - 1];
  // An unknown path can land on an occupied slot, so the stored path decides.
  return path == r.path ? &r : nullptr;
}

std::optional<std::string> FrontEndAssets::read(const AssetRecord& record) const {
  std::string out(record.size, '\0');
  // Goes in as the buffer's capacity and comes back as the number of bytes written.
  std::size_t decoded = record.size;
  auto rc = BrotliDecoderDecompress(record.compressed, generated::kBlob + record.offset, &decoded,
                                    reinterpret_cast<std::uint8_t*>(out.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || decoded != record.size) return std::nullopt;
  return out;
}

std::span<const char* const> FrontEndAssets::hashes_for_page(std::string_view page) const {
  for (const auto& p : page_hashes) {
    if (page == p.page) return p.hashes;
  }
  return {};
}

const FrontEndAssets& embedded_assets() {
  using namespace generated;
  static const FrontEndAssets assets{{kFiles, kFileCount}, {kScriptHashes, kScriptHashCount}, {kPageHashes, kPageHashCount}};
  return assets;
}

}  // namespace vellumly::shell
