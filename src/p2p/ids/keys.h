#pragma once
// Ed25519 keys in the forms libp2p uses, on OpenSSL 3.
//
// The raw private key is 64 bytes: the 32-byte seed followed by the 32-byte public key
// (the form the identity file stores in base64). libp2p carries keys on the wire and in
// key files inside a small protobuf: `message { KeyType Type = 1; bytes Data = 2; }`
// with Ed25519 = 1; for a private key Data is the raw 64 bytes, for a public key the
// 32 public bytes.
//
// Every function is thread-safe; keys are plain values.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace quorvane::p2p {

/// libp2p key types of the key protobuf.
enum class KeyType : int { RSA = 0, Ed25519 = 1, Secp256k1 = 2, ECDSA = 3 };

inline constexpr std::size_t kEd25519SeedSize = 32;
inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519PrivateKeySize = 64;
inline constexpr std::size_t kEd25519SignatureSize = 64;

/// A public key as carried in libp2p's public-key protobuf, of any type.
struct PublicKeyProto {
  KeyType type = KeyType::Ed25519;
  std::vector<std::uint8_t> data;
};

/// The protobuf of an Ed25519 public key: 08 01 12 20 <32 bytes>.
std::vector<std::uint8_t> marshal_ed25519_public_key(std::span<const std::uint8_t, kEd25519PublicKeySize> pub);
/// Decodes a public-key protobuf of any key type. An Ed25519 key must carry 32 bytes.
Result<PublicKeyProto> unmarshal_public_key(std::span<const std::uint8_t> protobuf);

/// An Ed25519 private key. The public half always belongs to the seed.
class Ed25519PrivateKey {
 public:
  /// A new key from the system's cryptographic random source.
  static Result<Ed25519PrivateKey> generate();
  /// The key of a 32-byte seed.
  static Result<Ed25519PrivateKey> from_seed(std::span<const std::uint8_t> seed);
  /// The libp2p raw form: 64 bytes (seed || public key), or the legacy 96-byte form whose
  /// last 32 bytes repeat the public key. A public half that does not belong to the seed
  /// is refused: such a key would sign with one identity and claim another.
  /// Errors: "expected ed25519 data size to be 64 or 96, got N",
  /// "expected redundant ed25519 public key to be redundant",
  /// "ed25519 public key does not match its seed".
  static Result<Ed25519PrivateKey> from_raw(std::span<const std::uint8_t> raw);
  /// The libp2p private-key protobuf (type Ed25519).
  /// Errors: "failed to unmarshal private key: ...", "invalid or unsupported key type".
  static Result<Ed25519PrivateKey> unmarshal(std::span<const std::uint8_t> protobuf);

  /// The 64 raw bytes (seed || public key).
  [[nodiscard]] const std::array<std::uint8_t, kEd25519PrivateKeySize>& raw() const noexcept { return raw_; }
  [[nodiscard]] std::span<const std::uint8_t, kEd25519SeedSize> seed() const noexcept {
    return std::span<const std::uint8_t, kEd25519SeedSize>(raw_.data(), kEd25519SeedSize);
  }
  [[nodiscard]] std::span<const std::uint8_t, kEd25519PublicKeySize> public_key() const noexcept {
    return std::span<const std::uint8_t, kEd25519PublicKeySize>(raw_.data() + kEd25519SeedSize, kEd25519PublicKeySize);
  }
  /// The libp2p private-key protobuf: 08 01 12 40 <64 raw bytes>.
  [[nodiscard]] std::vector<std::uint8_t> marshal() const;
  /// The libp2p public-key protobuf of the public half.
  [[nodiscard]] std::vector<std::uint8_t> marshal_public_key() const;
  /// Standard base64 (with padding) of the 64 raw bytes: 88 characters.
  [[nodiscard]] std::string raw_base64() const;
  /// Decodes `raw_base64` text back into a key; errors as in base64 decoding and `from_raw`.
  static Result<Ed25519PrivateKey> from_raw_base64(std::string_view text);

  /// A 64-byte Ed25519 signature of `message`.
  [[nodiscard]] Result<std::vector<std::uint8_t>> sign(std::span<const std::uint8_t> message) const;

  bool operator==(const Ed25519PrivateKey& other) const noexcept;

 private:
  Ed25519PrivateKey() = default;
  std::array<std::uint8_t, kEd25519PrivateKeySize> raw_{};
};

/// Signs `message` with a private key given as a 32-byte seed or the 64-byte raw form.
Result<std::vector<std::uint8_t>> ed25519_sign(std::span<const std::uint8_t> private_key,
                                               std::span<const std::uint8_t> message);
/// True when `signature` is a valid Ed25519 signature of `message` by the 32-byte
/// `public_key`. Wrong sizes give false.
[[nodiscard]] bool ed25519_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                                  std::span<const std::uint8_t> signature);

}  // namespace quorvane::p2p
