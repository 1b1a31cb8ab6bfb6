#include "p2p/ids/keys.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <optional>

#include "p2p/ids/encoding.h"

namespace quorvane::p2p {

namespace {

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

Result<std::array<std::uint8_t, kEd25519PublicKeySize>> public_from_seed(std::span<const std::uint8_t> seed) {
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()), &EVP_PKEY_free);
  if (!key) return fail("ed25519: cannot load seed");
  std::array<std::uint8_t, kEd25519PublicKeySize> pub{};
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size())
    return fail("ed25519: cannot derive public key");
  return pub;
}

// The fields of libp2p's key protobuf. Unknown fields are skipped as protobuf allows.
struct KeyProto {
  std::optional<std::uint64_t> type;
  std::optional<std::vector<std::uint8_t>> data;
};

Result<KeyProto> parse_key_proto(std::span<const std::uint8_t> buf) {
  KeyProto out;
  std::size_t pos = 0;
  while (pos < buf.size()) {
    auto tag = encoding::read_uvarint(buf, pos);
    if (!tag) return wrapped(tag, "bad field tag");
    std::uint64_t field = *tag >> 3, wire = *tag & 7;
    if (field == 0) return fail("field number 0");
    switch (wire) {
      case 0: {
        auto v = encoding::read_uvarint(buf, pos);
        if (!v) return wrapped(v, "bad varint field");
        if (field == 1) out.type = *v;
        break;
      }
      case 2: {
        auto len = encoding::read_uvarint(buf, pos);
        if (!len) return wrapped(len, "bad length");
        if (*len > buf.size() - pos) return fail("field {} longer than the message", field);
        if (field == 2) out.data.emplace(buf.begin() + pos, buf.begin() + pos + *len);
        pos += *len;
        break;
      }
      case 1:
        if (buf.size() - pos < 8) return fail("truncated fixed64 field");
        pos += 8;
        break;
      case 5:
        if (buf.size() - pos < 4) return fail("truncated fixed32 field");
        pos += 4;
        break;
      default:
        return fail("unsupported wire type {}", wire);
    }
  }
  if (!out.type) return fail("missing key type");
  if (!out.data) return fail("missing key data");
  return out;
}

std::vector<std::uint8_t> marshal_key_proto(KeyType type, std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out;
  out.push_back(0x08);
  encoding::put_uvarint(out, static_cast<std::uint64_t>(type));
  out.push_back(0x12);
  encoding::put_uvarint(out, data.size());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

}  // namespace

std::vector<std::uint8_t> marshal_ed25519_public_key(std::span<const std::uint8_t, kEd25519PublicKeySize> pub) {
  return marshal_key_proto(KeyType::Ed25519, pub);
}

Result<PublicKeyProto> unmarshal_public_key(std::span<const std::uint8_t> protobuf) {
  auto p = parse_key_proto(protobuf);
  if (!p) return wrapped(p, "failed to unmarshal public key");
  if (*p->type > 3) return fail("invalid or unsupported key type");
  PublicKeyProto out{static_cast<KeyType>(*p->type), std::move(*p->data)};
  if (out.type == KeyType::Ed25519 && out.data.size() != kEd25519PublicKeySize)
    return fail("expected ed25519 public key size to be {}, got {}", kEd25519PublicKeySize, out.data.size());
  return out;
}

Result<Ed25519PrivateKey> Ed25519PrivateKey::generate() {
  std::array<std::uint8_t, kEd25519SeedSize> seed{};
  if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1) return fail("ed25519: random source failed");
  auto key = from_seed(seed);
  OPENSSL_cleanse(seed.data(), seed.size());
  return key;
}

Result<Ed25519PrivateKey> Ed25519PrivateKey::from_seed(std::span<const std::uint8_t> seed) {
  if (seed.size() != kEd25519SeedSize) return fail("expected ed25519 seed size to be 32, got {}", seed.size());
  auto pub = public_from_seed(seed);
  if (!pub) return fail(pub.error());
  Ed25519PrivateKey key;
  std::copy(seed.begin(), seed.end(), key.raw_.begin());
  std::copy(pub->begin(), pub->end(), key.raw_.begin() + kEd25519SeedSize);
  return key;
}

Result<Ed25519PrivateKey> Ed25519PrivateKey::from_raw(std::span<const std::uint8_t> raw) {
  if (raw.size() == kEd25519PrivateKeySize + kEd25519PublicKeySize) {
    if (CRYPTO_memcmp(raw.data() + kEd25519SeedSize, raw.data() + kEd25519PrivateKeySize, kEd25519PublicKeySize) != 0)
      return fail("expected redundant ed25519 public key to be redundant");
    raw = raw.first(kEd25519PrivateKeySize);
  } else if (raw.size() != kEd25519PrivateKeySize) {
    return fail("expected ed25519 data size to be {} or {}, got {}", kEd25519PrivateKeySize,
                kEd25519PrivateKeySize + kEd25519PublicKeySize, raw.size());
  }
  auto key = from_seed(raw.first(kEd25519SeedSize));
  if (!key) return key;
  if (CRYPTO_memcmp(key->raw_.data() + kEd25519SeedSize, raw.data() + kEd25519SeedSize, kEd25519PublicKeySize) != 0)
    return fail("ed25519 public key does not match its seed");
  return key;
}

Result<Ed25519PrivateKey> Ed25519PrivateKey::unmarshal(std::span<const std::uint8_t> protobuf) {
  auto p = parse_key_proto(protobuf);
  if (!p) return wrapped(p, "failed to unmarshal private key");
  if (*p->type != static_cast<std::uint64_t>(KeyType::Ed25519)) return fail("invalid or unsupported key type");
  auto key = from_raw(*p->data);
  OPENSSL_cleanse(p->data->data(), p->data->size());
  return key;
}

std::vector<std::uint8_t> Ed25519PrivateKey::marshal() const { return marshal_key_proto(KeyType::Ed25519, raw_); }

std::vector<std::uint8_t> Ed25519PrivateKey::marshal_public_key() const {
  return marshal_ed25519_public_key(public_key());
}

std::string Ed25519PrivateKey::raw_base64() const { return encoding::base64_encode(raw_); }

Result<Ed25519PrivateKey> Ed25519PrivateKey::from_raw_base64(std::string_view text) {
  auto bytes = encoding::base64_decode(text);
  if (!bytes) return fail(bytes.error());
  auto key = from_raw(*bytes);
  OPENSSL_cleanse(bytes->data(), bytes->size());
  return key;
}

Result<std::vector<std::uint8_t>> Ed25519PrivateKey::sign(std::span<const std::uint8_t> message) const {
  return ed25519_sign(seed(), message);
}

bool Ed25519PrivateKey::operator==(const Ed25519PrivateKey& other) const noexcept {
  return CRYPTO_memcmp(raw_.data(), other.raw_.data(), raw_.size()) == 0;
}

Result<std::vector<std::uint8_t>> ed25519_sign(std::span<const std::uint8_t> private_key,
                                               std::span<const std::uint8_t> message) {
  if (private_key.size() != kEd25519SeedSize && private_key.size() != kEd25519PrivateKeySize)
    return fail("expected ed25519 private key size to be 32 or 64, got {}", private_key.size());
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, private_key.data(), kEd25519SeedSize),
              &EVP_PKEY_free);
  MdCtxPtr ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return fail("ed25519: cannot set up signing");
  std::vector<std::uint8_t> sig(kEd25519SignatureSize);
  std::size_t len = sig.size();
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 || len != sig.size())
    return fail("ed25519: signing failed");
  return sig;
}

bool ed25519_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature) {
  if (public_key.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) return false;
  PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()),
              &EVP_PKEY_free);
  MdCtxPtr ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

}  // namespace quorvane::p2p
