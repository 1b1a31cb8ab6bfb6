#pragma once
// secp256k1 keys and recoverable ECDSA signatures, on libsecp256k1.
//
// A PrivateKey holds a valid scalar (1 .. n-1); its bytes are wiped on destruction. All
// functions are thread-safe: they share one read-only library context.

#include <array>
#include <string>
#include <string_view>

#include "chain/bytes.h"
#include "util/error.h"

namespace quorvane::chain {

/// r, s (32 bytes each) and the recovery ID (0 or 1 for the low-s signatures made here).
struct RecoverableSignature {
  Hash32 r{};
  Hash32 s{};
  int recovery_id = 0;
};

class PrivateKey {
 public:
  /// 32 big-endian bytes; fails with "invalid private key" outside 1 .. n-1.
  static Result<PrivateKey> from_bytes(ByteView scalar);
  /// Exactly 64 hexadecimal digits, no prefix.
  static Result<PrivateKey> from_hex(std::string_view hex);

  PrivateKey(const PrivateKey&) = default;
  PrivateKey& operator=(const PrivateKey&) = default;
  ~PrivateKey();

  /// The 64-byte uncompressed public key: X then Y, without the format byte.
  [[nodiscard]] std::array<std::uint8_t, 64> public_key() const;
  /// Last 20 bytes of Keccak-256 of `public_key()`.
  [[nodiscard]] Address address() const;
  /// 64 lower-case hexadecimal digits. Never log this.
  [[nodiscard]] std::string hex() const;
  [[nodiscard]] const Hash32& bytes() const noexcept { return scalar_; }

  /// Deterministic (RFC 6979) low-s signature of a 32-byte digest.
  [[nodiscard]] Result<RecoverableSignature> sign(const Hash32& digest) const;

 private:
  explicit PrivateKey(const Hash32& s) : scalar_(s) {}
  Hash32 scalar_{};
};

/// The address whose key made `sig` over `digest`.
Result<Address> recover_address(const Hash32& digest, const RecoverableSignature& sig);

/// Address of a 64-byte uncompressed public key (X then Y).
Address address_from_public_key(ByteView xy);

}  // namespace quorvane::chain
