#include "chain/secp256k1.h"

#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>

#include "chain/keccak.h"

namespace quorvane::chain {
namespace {

// One context for the process, randomised once for side-channel protection; after that
// it is only read, which libsecp256k1 allows from many threads.
const secp256k1_context* ctx() {
  static const secp256k1_context* c = [] {
    secp256k1_context* made = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    unsigned char seed[32];
    if (RAND_bytes(seed, sizeof seed) == 1) {
      // Randomisation only hardens against side channels; signing works without it.
      [[maybe_unused]] int randomized = secp256k1_context_randomize(made, seed);
    }
    OPENSSL_cleanse(seed, sizeof seed);
    return made;
  }();
  return c;
}

}  // namespace

Result<PrivateKey> PrivateKey::from_bytes(ByteView scalar) {
  if (scalar.size() != 32) return fail("invalid length, need 256 bits");
  Hash32 s{};
  std::copy(scalar.begin(), scalar.end(), s.begin());
  if (secp256k1_ec_seckey_verify(ctx(), s.data()) != 1) {
    OPENSSL_cleanse(s.data(), s.size());
    return fail("invalid private key");
  }
  return PrivateKey(s);
}

Result<PrivateKey> PrivateKey::from_hex(std::string_view hex) {
  if (hex.size() != 64) return fail("invalid length, need 256 bits");
  if (hex.size() >= 2 && hex[0] == '0' && (hex[1] == 'x' || hex[1] == 'X')) {
    return fail("invalid hex character 'x' in private key");
  }
  auto b = chain::from_hex(hex);
  if (!b) return fail("{} in private key", b.error().message());
  auto k = from_bytes(*b);
  OPENSSL_cleanse(b->data(), b->size());
  return k;
}

PrivateKey::~PrivateKey() { OPENSSL_cleanse(scalar_.data(), scalar_.size()); }

std::array<std::uint8_t, 64> PrivateKey::public_key() const {
  secp256k1_pubkey pub;
  std::array<std::uint8_t, 65> ser{};
  std::array<std::uint8_t, 64> out{};
  // The scalar was verified at construction, so this cannot fail.
  if (secp256k1_ec_pubkey_create(ctx(), &pub, scalar_.data()) != 1) return out;
  size_t len = ser.size();
  secp256k1_ec_pubkey_serialize(ctx(), ser.data(), &len, &pub, SECP256K1_EC_UNCOMPRESSED);
  std::copy(ser.begin() + 1, ser.end(), out.begin());
  return out;
}

Address PrivateKey::address() const {
  auto pub = public_key();
  return address_from_public_key(pub);
}

std::string PrivateKey::hex() const { return to_hex(scalar_); }

Result<RecoverableSignature> PrivateKey::sign(const Hash32& digest) const {
  secp256k1_ecdsa_recoverable_signature sig;
  if (secp256k1_ecdsa_sign_recoverable(ctx(), &sig, digest.data(), scalar_.data(), nullptr, nullptr) != 1) {
    return fail("signing failed");
  }
  std::array<std::uint8_t, 64> compact{};
  RecoverableSignature out;
  secp256k1_ecdsa_recoverable_signature_serialize_compact(ctx(), compact.data(), &out.recovery_id, &sig);
  std::copy(compact.begin(), compact.begin() + 32, out.r.begin());
  std::copy(compact.begin() + 32, compact.end(), out.s.begin());
  return out;
}

Result<Address> recover_address(const Hash32& digest, const RecoverableSignature& sig) {
  if (sig.recovery_id < 0 || sig.recovery_id > 3) return fail("invalid recovery id {}", sig.recovery_id);
  std::array<std::uint8_t, 64> compact{};
  std::copy(sig.r.begin(), sig.r.end(), compact.begin());
  std::copy(sig.s.begin(), sig.s.end(), compact.begin() + 32);
  secp256k1_ecdsa_recoverable_signature rs;
  if (secp256k1_ecdsa_recoverable_signature_parse_compact(ctx(), &rs, compact.data(), sig.recovery_id) != 1) {
    return fail("invalid signature");
  }
  secp256k1_pubkey pub;
  if (secp256k1_ecdsa_recover(ctx(), &pub, &rs, digest.data()) != 1) return fail("recovery failed");
  std::array<std::uint8_t, 65> ser{};
  size_t len = ser.size();
  secp256k1_ec_pubkey_serialize(ctx(), ser.data(), &len, &pub, SECP256K1_EC_UNCOMPRESSED);
  return address_from_public_key(ByteView(ser.data() + 1, 64));
}

Address address_from_public_key(ByteView xy) {
  Hash32 h = keccak256(xy);
  Address a{};
  std::copy(h.end() - 20, h.end(), a.begin());
  return a;
}

}  // namespace quorvane::chain
