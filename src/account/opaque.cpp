/*
 * Runs the client's side of the OPAQUE password protocol over ristretto255 and SHA-512, for
 * registration and login. Both blind the password in start; in finish they unblind the server's
 * evaluation and derive a randomized password, from which the envelope keys and the client's key
 * pair follow. Registration uploads what a later login needs; login rebuilds the same keys, checks
 * the envelope's tag and then the server's MAC. finish needs the object that start returned, which
 * keeps the password and the blind. Failures come back as an empty result without a reason.
 */
#include "account/opaque.hpp"

#include <argon2.h>
#include <sodium.h>

#include <algorithm>

#include "crypto/primitives.hpp"

namespace vellumly::account::opaque {

namespace {

using crypto::as_bytes;
using crypto::hkdf_sha512_expand;
using crypto::hkdf_sha512_extract;
using crypto::hmac_sha512;
using crypto::sha512;
using Element = std::array<std::uint8_t, kElementBytes>;

// The length is spelled out because the text contains a NUL byte, where the view would otherwise
// end: 7 characters, the NUL and 20 more make 28.
constexpr std::string_view kContextString{"OPRFV1-\x00-ristretto255-SHA512", 28};
constexpr std::size_t kMaskedResponseBytes = kElementBytes + kNonceBytes + kHashBytes;
constexpr std::size_t kCredentialResponseBytes = kElementBytes + kNonceBytes + kMaskedResponseBytes;
constexpr std::size_t kEnvelopeBytes = kNonceBytes + kHashBytes;

void append(Bytes& out, ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }
void append(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }
// High byte first: 300 becomes 1, 44. Only the low 16 bits are written, so sizes must not exceed
// 65535.
void append_u16(Bytes& out, std::size_t n) {
  out.push_back(static_cast<std::uint8_t>(n >> 8));
  out.push_back(static_cast<std::uint8_t>(n & 0xFF));
}

// expand_message_xmd with SHA-512 for 64 bytes of output: one block after b_0.
SecretArray<64> expand_message_xmd_64(ByteView message, std::string_view dst) {
  // The tag's length follows it as one byte, so a tag may have at most 255 bytes; those built by
  // dst() here have 40 and 41.
  Bytes dst_prime(dst.begin(), dst.end());
  dst_prime.push_back(static_cast<std::uint8_t>(dst.size()));
  // Sized once: a reallocation would leave a copy of the message behind.
  Bytes b0_input;
  b0_input.reserve(128 + message.size() + 3 + dst_prime.size());
  // The zeros fill one SHA-512 block. After the message come the output length 64 in two bytes and
  // a zero byte, the 3 counted in the reserve.
  b0_input.resize(128, 0);
  append(b0_input, message);
  append_u16(b0_input, 64);
  b0_input.push_back(0);
  append(b0_input, ByteView(dst_prime));
  auto b0 = sha512(b0_input);
  crypto::wipe(b0_input.data(), b0_input.size());
  Bytes b1_input(b0.begin(), b0.end());
  crypto::wipe(b0.data(), b0.size());
  b1_input.push_back(1);
  append(b1_input, ByteView(dst_prime));
  auto b1 = sha512(b1_input);
  SecretArray<64> out{std::span<const std::uint8_t, 64>(b1)};
  // The message is a password or a seed: nothing derived from it stays behind.
  crypto::wipe(b1_input.data(), b1_input.size());
  crypto::wipe(b1.data(), b1.size());
  return out;
}

std::string dst(std::string_view prefix) { return std::string(prefix) + std::string(kContextString); }

// The group's identity is encoded as all zero bytes. The same test is used on scalars, where it
// means the value zero.
bool is_identity(ByteView element) {
  return std::all_of(element.begin(), element.end(), [](std::uint8_t b) { return b == 0; });
}

bool valid_element(ByteView element) { return is_valid_element(element); }

std::optional<Element> multiply(const Scalar& scalar, ByteView element) {
  // Elements sent by the server meet secret scalars through this function, so the check stands
  // before the multiplication. The library call itself fails when the product is the identity.
  if (!valid_element(element)) return std::nullopt;
  Element out;
  if (crypto_scalarmult_ristretto255(out.data(), scalar.data(), element.data()) != 0) return std::nullopt;
  return out;
}

SecretBytes expand(ByteView prk, ByteView nonce, std::string_view label, std::size_t length) {
  // The nonce ties a key to one envelope, and the label keeps keys drawn from the same secret
  // apart.
  Bytes info(nonce.begin(), nonce.end());
  append(info, label);
  return hkdf_sha512_expand(prk, info, length);
}

// TLS 1.3's Expand-Label with the "OPAQUE-" prefix.
SecretBytes expand_label(ByteView secret, std::string_view label, ByteView context, std::size_t length) {
  // For "HandshakeSecret" with 64 bytes of output and a 64-byte context, the info is 0, 64, then
  // 22 (7 + 15), the prefixed label, 64 and the context. The label and context lengths have one
  // byte each, so neither may exceed 255.
  Bytes info;
  append_u16(info, length);
  info.push_back(static_cast<std::uint8_t>(7 + label.size()));
  append(info, std::string_view("OPAQUE-"));
  append(info, label);
  info.push_back(static_cast<std::uint8_t>(context.size()));
  append(info, context);
  return hkdf_sha512_expand(secret, info, length);
}

std::optional<SecretArray<kHashBytes>> stretch(const SecretArray<kHashBytes>& input, Stretch kind) {
  if (kind == Stretch::Identity) return input;
  SecretArray<kHashBytes> out;
  // The salt is constant, so registration and login stretch the same input to the same bytes. The
  // kind of stretch has to match between them too.
  const std::array<std::uint8_t, 16> salt{};
  if (argon2id_hash_raw(kStretchPasses, kStretchMemoryKib, kStretchLanes, input.data(), input.size(), salt.data(),
                        salt.size(), out.data(), out.size()) != ARGON2_OK)
    return std::nullopt;
  return out;
}

// oprf_output and its stretched form, extracted into the randomized password.
std::optional<SecretBytes> randomized_password(const SecretArray<kHashBytes>& oprf_output, Stretch kind) {
  auto stretched = stretch(oprf_output, kind);
  if (!stretched) return std::nullopt;
  // The unstretched output fills the first 64 bytes and the stretched one the last 64; with
  // Stretch::Identity the halves are equal.
  SecretBytes ikm(2 * kHashBytes);
  std::copy(oprf_output.begin(), oprf_output.end(), ikm.data());
  std::copy(stretched->begin(), stretched->end(), ikm.data() + kHashBytes);
  return hkdf_sha512_extract({}, ikm);
}

// The credentials with no identities: each party named by its public key.
Bytes cleartext_credentials(ByteView server_public_key, ByteView client_public_key) {
  // The server's key appears twice, first bare and then with its length as the server's identity;
  // the client's key follows as its identity. That makes 32 + 34 + 34 = 100 bytes. Registration
  // and login must build them identically, or the tag does not match.
  Bytes out(server_public_key.begin(), server_public_key.end());
  append_u16(out, server_public_key.size());
  append(out, server_public_key);
  append_u16(out, client_public_key.size());
  append(out, client_public_key);
  return out;
}

// What the randomized password and the envelope nonce yield. The envelope itself carries only that
// nonce and a tag, so the client's secret key is rebuilt at login rather than stored.
struct Envelope {
  SecretBytes auth_key;
  SecretBytes export_key;
  KeyPair client;
};

// A wrong password is no error here: it yields other keys, which the tag check in
// ClientLogin::finish then rejects.
std::optional<Envelope> open_envelope_keys(ByteView rw, ByteView nonce) {
  Envelope env;
  env.auth_key = expand(rw, nonce, "AuthKey", kHashBytes);
  env.export_key = expand(rw, nonce, "ExportKey", kHashBytes);
  const SecretBytes seed = expand(rw, nonce, "PrivateKey", kScalarBytes);
  auto pair = derive_key_pair(seed, as_bytes("OPAQUE-DeriveDiffieHellmanKeyPair"));
  if (!pair) return std::nullopt;
  env.client = std::move(*pair);
  return env;
}

// A fixed value makes a run repeatable; without one, 32 random bytes are drawn.
std::array<std::uint8_t, 32> fresh_or(const std::optional<std::array<std::uint8_t, 32>>& fixed) {
  if (fixed) return *fixed;
  std::array<std::uint8_t, 32> out;
  crypto::random_bytes(out);
  return out;
}

}  // namespace

bool is_valid_element(ByteView element) {
  // libsodium ignores the top bit of an encoding, which the group's decoding refuses (the value
  // is then at least p); without this check such an encoding would decode as another element.
  return element.size() == kElementBytes && (element[31] & 0x80) == 0 && !is_identity(element) &&
         sodium_init() >= 0 && crypto_core_ristretto255_is_valid_point(element.data()) == 1;
}

// Hashes the input to a group point and multiplies it by the blind, which hides the input in the
// element that is sent. oprf_finalize must get the same input and blind.
std::optional<Blinded> oprf_blind(ByteView input, const std::optional<std::array<std::uint8_t, 32>>& fixed_blind) {
  if (sodium_init() < 0) return std::nullopt;
  const auto uniform = expand_message_xmd_64(input, dst("HashToGroup-"));
  // The password's point is as sensitive as the password.
  SecretArray<kElementBytes> point;
  crypto_core_ristretto255_from_hash(point.data(), uniform.data());
  if (is_identity(point)) return std::nullopt;
  Blinded out;
  // A fixed blind is used unchanged. A drawn one is drawn again while it is zero, because zero has
  // no inverse for oprf_finalize.
  if (fixed_blind) {
    out.blind = Scalar(std::span<const std::uint8_t, 32>(*fixed_blind));
  } else {
    do crypto_core_ristretto255_scalar_random(out.blind.data());
    while (is_identity(out.blind));
  }
  if (crypto_scalarmult_ristretto255(out.element.data(), out.blind.data(), point.data()) != 0) return std::nullopt;
  return out;
}

// Multiplying by the inverse cancels the blind: for point P, blind r and key k, (1/r) * k * r * P
// = k * P. The output therefore depends on the input and the key, not on the blind chosen.
std::optional<SecretArray<kHashBytes>> oprf_finalize(ByteView input, const Scalar& blind, ByteView evaluated) {
  Scalar inverse;
  if (crypto_core_ristretto255_scalar_invert(inverse.data(), blind.data()) != 0) return std::nullopt;
  auto unblinded = multiply(inverse, evaluated);
  if (!unblinded) return std::nullopt;
  Bytes hash_input;
  // Reserved in full so that growing the buffer leaves no copy of the password behind; the last 8
  // bytes are for "Finalize".
  hash_input.reserve(2 + input.size() + 2 + kElementBytes + 8);
  append_u16(hash_input, input.size());
  append(hash_input, input);
  append_u16(hash_input, kElementBytes);
  append(hash_input, ByteView(*unblinded));
  crypto::wipe(unblinded->data(), unblinded->size());
  append(hash_input, std::string_view("Finalize"));
  auto out = sha512(hash_input);
  crypto::wipe(hash_input.data(), hash_input.size());
  SecretArray<kHashBytes> output{std::span<const std::uint8_t, 64>(out)};
  crypto::wipe(out.data(), out.size());
  return output;
}

// The same seed and info give the same pair, which is how login gets back the key made at
// registration.
std::optional<KeyPair> derive_key_pair(ByteView seed, ByteView info) {
  if (sodium_init() < 0) return std::nullopt;
  Bytes derive_input;
  derive_input.reserve(seed.size() + 2 + info.size() + 1);
  append(derive_input, seed);
  append_u16(derive_input, info.size());
  append(derive_input, info);
  derive_input.push_back(0);
  KeyPair pair;
  // The counter overwrites the last byte on each try, and only a zero scalar leads to another. If
  // all 256 tries give zero, the test after the loop refuses the seed.
  for (int counter = 0; counter <= 255; ++counter) {
    derive_input.back() = static_cast<std::uint8_t>(counter);
    const auto uniform = expand_message_xmd_64(derive_input, dst("DeriveKeyPair"));
    crypto_core_ristretto255_scalar_reduce(pair.secret.data(), uniform.data());
    if (!is_identity(pair.secret)) break;
  }
  crypto::wipe(derive_input.data(), derive_input.size());
  if (is_identity(pair.secret)) return std::nullopt;
  if (crypto_scalarmult_ristretto255_base(pair.public_key.data(), pair.secret.data()) != 0) return std::nullopt;
  return pair;
}

// The step that belongs between oprf_blind and oprf_finalize: it brings in the key, and refuses an
// invalid element.
std::optional<Element> oprf_evaluate(const Scalar& key, ByteView blinded) { return multiply(key, blinded); }

// Keeps its own copy of the password beside the blind, because finish needs both after the server
// has answered.
std::optional<ClientRegistration> ClientRegistration::start(ByteView password, const FixedRandomness& fixed) {
  auto blinded = oprf_blind(password, fixed.blind);
  if (!blinded) return std::nullopt;
  return ClientRegistration(SecretBytes(password), std::move(*blinded));
}

std::optional<RegistrationResult> ClientRegistration::finish(ByteView response, const Config& config,
                                                             const FixedRandomness& fixed) const {
  // The response is the evaluated element followed by the server's public key, with nothing after
  // them.
  if (response.size() != kRegistrationResponseBytes) return std::nullopt;
  const ByteView evaluated = response.first(kElementBytes);
  const ByteView server_public_key = response.subspan(kElementBytes, kElementBytes);
  if (!valid_element(server_public_key)) return std::nullopt;
  auto oprf_output = oprf_finalize(password_, blinded_.blind, evaluated);
  if (!oprf_output) return std::nullopt;
  auto rw = randomized_password(*oprf_output, config.stretch);
  if (!rw) return std::nullopt;

  const auto nonce = fresh_or(fixed.envelope_nonce);
  // Derived without the nonce: login needs this key to unmask the envelope, and the nonce lies
  // inside it.
  const SecretBytes masking_key = expand(*rw, {}, "MaskingKey", kHashBytes);
  auto env = open_envelope_keys(*rw, nonce);
  if (!env) return std::nullopt;
  // The tag covers the nonce and both public keys, so a login that is given another server key
  // fails its tag check.
  Bytes mac_input(nonce.begin(), nonce.end());
  append(mac_input, ByteView(cleartext_credentials(server_public_key, env->client.public_key)));
  const auto auth_tag = hmac_sha512(env->auth_key, mac_input);

  RegistrationResult result;
  // The order is fixed: public key 32, masking key 64, nonce 32 and tag 64, together 192 bytes.
  // The export key is not uploaded; it goes to the caller alone.
  result.upload.reserve(kRegistrationUploadBytes);
  append(result.upload, ByteView(env->client.public_key));
  append(result.upload, masking_key.view());
  append(result.upload, ByteView(nonce));
  append(result.upload, ByteView(auth_tag));
  std::copy(env->export_key.begin(), env->export_key.end(), result.export_key.data());
  return result;
}

std::optional<ClientLogin> ClientLogin::start(ByteView password, const FixedRandomness& fixed) {
  auto blinded = oprf_blind(password, fixed.blind);
  if (!blinded) return std::nullopt;
  const auto client_nonce = fresh_or(fixed.client_nonce);
  SecretArray<32> seed;
  if (fixed.keyshare_seed)
    std::copy(fixed.keyshare_seed->begin(), fixed.keyshare_seed->end(), seed.data());
  else
    crypto::random_bytes(seed.span());
  // The key share is derived like the long-term pair but from its own seed, which is random unless
  // a fixed one is given.
  auto keyshare = derive_key_pair(seed, as_bytes("OPAQUE-DeriveDiffieHellmanKeyPair"));
  if (!keyshare) return std::nullopt;
  ClientLogin login;
  login.password_ = SecretBytes(password);
  login.blinded_ = std::move(*blinded);
  login.client_secret_ = keyshare->secret;
  // ke1_ is also part of the transcript that finish hashes, so the order of element, nonce and key
  // share matters beyond this message.
  append(login.ke1_, ByteView(login.blinded_.element));
  append(login.ke1_, ByteView(client_nonce));
  append(login.ke1_, ByteView(keyshare->public_key));
  return login;
}

std::optional<LoginResult> ClientLogin::finish(ByteView ke2, const Config& config) const {
  // This exact length keeps the subspans below inside the message.
  if (ke2.size() != kKe2Bytes) return std::nullopt;
  const ByteView credential_response = ke2.first(kCredentialResponseBytes);
  const ByteView evaluated = ke2.first(kElementBytes);
  const ByteView masking_nonce = ke2.subspan(kElementBytes, kNonceBytes);
  const ByteView masked = ke2.subspan(kElementBytes + kNonceBytes, kMaskedResponseBytes);
  const ByteView server_nonce = ke2.subspan(kCredentialResponseBytes, kNonceBytes);
  const ByteView server_keyshare = ke2.subspan(kCredentialResponseBytes + kNonceBytes, kElementBytes);
  const ByteView server_mac = ke2.subspan(kCredentialResponseBytes + kNonceBytes + kElementBytes, kHashBytes);

  auto oprf_output = oprf_finalize(password_, blinded_.blind, evaluated);
  if (!oprf_output) return std::nullopt;
  auto rw = randomized_password(*oprf_output, config.stretch);
  if (!rw) return std::nullopt;
  const SecretBytes masking_key = expand(*rw, {}, "MaskingKey", kHashBytes);
  // The pad depends on the masking nonce, so the same record is masked differently under another
  // nonce. XOR with the pad restores the server's public key and the envelope.
  const SecretBytes pad = expand(masking_key, masking_nonce, "CredentialResponsePad", kMaskedResponseBytes);
  SecretBytes unmasked(kMaskedResponseBytes);
  for (std::size_t i = 0; i < kMaskedResponseBytes; ++i) unmasked[i] = pad[i] ^ masked[i];
  // These views point into `unmasked`, which must stay unchanged while they are in use.
  const ByteView server_public_key = unmasked.view().first(kElementBytes);
  const ByteView envelope = unmasked.view().subspan(kElementBytes, kEnvelopeBytes);
  const ByteView envelope_nonce = envelope.first(kNonceBytes);

  auto env = open_envelope_keys(*rw, envelope_nonce);
  if (!env) return std::nullopt;
  const Bytes credentials = cleartext_credentials(server_public_key, env->client.public_key);
  Bytes mac_input(envelope_nonce.begin(), envelope_nonce.end());
  append(mac_input, ByteView(credentials));
  const auto expected_tag = hmac_sha512(env->auth_key, mac_input);
  // A wrong password shows here, since it leads to another pad and another auth_key. The
  // comparison takes constant time, so its duration does not tell how much of the tag matched.
  if (!crypto::equal_constant_time(expected_tag, envelope.subspan(kNonceBytes))) return std::nullopt;
  if (!valid_element(server_public_key)) return std::nullopt;

  // Three shared secrets: both key shares, the client's share with the server's long-term key, and
  // the client's long-term key with the server's share. The server must join them in this order,
  // or the keys below differ.
  auto dh1 = multiply(client_secret_, server_keyshare);
  auto dh2 = multiply(client_secret_, server_public_key);
  auto dh3 = multiply(env->client.secret, server_keyshare);
  if (!dh1 || !dh2 || !dh3) return std::nullopt;
  SecretBytes ikm(3 * kElementBytes);
  std::copy(dh1->begin(), dh1->end(), ikm.data());
  std::copy(dh2->begin(), dh2->end(), ikm.data() + kElementBytes);
  std::copy(dh3->begin(), dh3->end(), ikm.data() + 2 * kElementBytes);
  crypto::wipe(dh1->data(), dh1->size());
  crypto::wipe(dh2->data(), dh2->size());
  crypto::wipe(dh3->data(), dh3->size());

  // The transcript holds the context, both public keys as identities, ke1_ and the server's
  // message up to its MAC. One differing byte on either side changes every key derived from its
  // hash.
  Bytes preamble;
  append(preamble, std::string_view("OPAQUEv1-"));
  append_u16(preamble, config.context.size());
  append(preamble, config.context);
  append_u16(preamble, kElementBytes);
  append(preamble, ByteView(env->client.public_key));
  append(preamble, ByteView(ke1_));
  append_u16(preamble, kElementBytes);
  append(preamble, server_public_key);
  append(preamble, credential_response);
  append(preamble, server_nonce);
  append(preamble, server_keyshare);
  const auto preamble_hash = sha512(preamble);

  const SecretBytes prk = hkdf_sha512_extract({}, ikm);
  const SecretBytes handshake_secret = expand_label(prk, "HandshakeSecret", preamble_hash, kHashBytes);
  const SecretBytes session_key = expand_label(prk, "SessionKey", preamble_hash, kHashBytes);
  // Separate keys for the two directions, so the server's MAC cannot serve as the client's.
  const SecretBytes km2 = expand_label(handshake_secret, "ServerMAC", {}, kHashBytes);
  const SecretBytes km3 = expand_label(handshake_secret, "ClientMAC", {}, kHashBytes);
  const auto expected_server_mac = hmac_sha512(km2, preamble_hash);
  // No result is returned before this holds: it shows that the server derived the same keys from
  // the same transcript.
  if (!crypto::equal_constant_time(expected_server_mac, server_mac)) return std::nullopt;
  // The server's MAC joins the transcript only after it was computed and checked over the part
  // before it; the client's MAC then covers it as well.
  append(preamble, ByteView(expected_server_mac));
  const auto client_mac = hmac_sha512(km3, sha512(preamble));

  LoginResult result;
  // ke3 is the message for the server, while the session and export keys are for the caller. The
  // export key equals the one from registration, as it comes from the same randomized password and
  // envelope nonce.
  std::copy(client_mac.begin(), client_mac.end(), result.ke3.begin());
  std::copy(session_key.begin(), session_key.end(), result.session_key.data());
  std::copy(env->export_key.begin(), env->export_key.end(), result.export_key.data());
  std::copy(server_public_key.begin(), server_public_key.end(), result.server_public_key.begin());
  return result;
}

}  // namespace vellumly::account::opaque
