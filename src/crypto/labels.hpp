// The fixed labels that separate every use of a key. They are part of stored and exchanged
// formats: every device of an account must use these exact bytes, so they never change.
#pragma once

#include <string_view>

namespace vellumly::crypto {

inline constexpr std::string_view kPathLabel = "vellumly/path/v1";
// Kept byte for byte although it does not look like the others: every blob's commitment is
// computed over exactly this text.
inline constexpr std::string_view kCommitmentLabel = "ylfgdlmk/lxtdud/q7";
inline constexpr std::string_view kEncKeyLabel = "vellumly/enc/v1";
inline constexpr std::string_view kBundleV1Label = "vellumly/bundle/v1";
inline constexpr std::string_view kBundleV2Label = "vellumly/bundle/v2";
inline constexpr std::string_view kManifestLabel = "vellumly/manifest/v1";
inline constexpr std::string_view kSessionLabel = "vellumly/session-sealed/v1";
inline constexpr std::string_view kSessionStoreKeyLabel = "vellumly/sessionstore/sealkey/v1";

static_assert(kPathLabel.size() == 16);
static_assert(kCommitmentLabel.size() == 18);
static_assert(kEncKeyLabel.size() == 15);
static_assert(kBundleV1Label.size() == 18);
static_assert(kBundleV2Label.size() == 18);
static_assert(kManifestLabel.size() == 20);
static_assert(kSessionLabel.size() == 26);
static_assert(kSessionStoreKeyLabel.size() == 32);

}  // namespace vellumly::crypto
