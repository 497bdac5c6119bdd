// scrypt (RFC 7914). Our own, because the vault's key files are written at a cost of N = 1,
// which OpenSSL and libsodium both refuse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vellumly::llm {

// False when the parameters cannot be met (N not a power of two, memory out of reach).
bool scrypt(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt, std::uint64_t n,
            std::uint32_t r, std::uint32_t p, std::span<std::uint8_t> out);

}  // namespace vellumly::llm
