#pragma once
// PeerId: a libp2p peer identity.
//
// A peer ID is a multihash of the peer's public-key protobuf: the identity multihash
// (code 0x00) when the protobuf is at most 42 bytes, as for every Ed25519 key, and
// sha2-256 (code 0x12) otherwise. Its usual text is the base58btc form of the multihash
// ("12D3KooW..." for Ed25519, 52 characters; "Qm..." for sha2-256); the CID form is
// multibase base32 of CIDv1 with the libp2p-key codec 0x72 ("bafz...").
//
// PeerId is an immutable value; copies are cheap enough for maps and sets. An empty
// (default) PeerId is the "no peer" value: it never compares equal to a parsed one.
// Ordering is by base58 text, so sorted peer lists match lists sorted as text.

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "p2p/ids/keys.h"
#include "util/error.h"

namespace quorvane::p2p {

class PeerId {
 public:
  /// The empty peer ID.
  PeerId() = default;

  /// Parses base58btc text (starting "1" or "Qm") or CID text (multibase 'b'/'B'
  /// base32 or 'z' base58btc, CIDv1 with codec libp2p-key). Every error reads
  /// "failed to parse peer ID: <cause>", e.g. "... invalid base58 character '0' at
  /// position 9", "... multihash length inconsistent: 37 != 38", "... empty peer ID".
  static Result<PeerId> parse(std::string_view text);
  /// The peer ID of a multihash in binary form. Only identity (digest at most 42
  /// bytes) and sha2-256 (32-byte digest) multihashes are peer IDs.
  static Result<PeerId> from_bytes(std::span<const std::uint8_t> multihash);
  /// The peer ID of a public-key protobuf (any key type).
  static Result<PeerId> from_public_key_protobuf(std::span<const std::uint8_t> protobuf);
  /// The peer ID of a 32-byte Ed25519 public key.
  static PeerId from_ed25519_public_key(std::span<const std::uint8_t, kEd25519PublicKeySize> pub);
  /// As above, for a key of unchecked size; errors on anything but 32 bytes.
  static Result<PeerId> from_ed25519_public_key(std::span<const std::uint8_t> pub);
  /// The peer ID of an Ed25519 private key.
  static PeerId from_private_key(const Ed25519PrivateKey& key);
  /// The peer ID of a private key in the libp2p raw form (64 bytes, seed || public key).
  static Result<PeerId> from_raw_private_key(std::span<const std::uint8_t> raw);

  [[nodiscard]] bool empty() const noexcept { return bytes_.empty(); }
  /// The multihash bytes (empty for the empty ID).
  [[nodiscard]] const std::vector<std::uint8_t>& bytes() const noexcept { return bytes_; }
  /// The base58btc text ("" for the empty ID).
  [[nodiscard]] const std::string& to_base58() const noexcept { return text_; }
  /// Same as `to_base58`.
  [[nodiscard]] const std::string& str() const noexcept { return text_; }
  /// CIDv1 text, multibase base32 lower case ("bafz..."); "" for the empty ID.
  [[nodiscard]] std::string to_cid() const;
  /// The first 16 characters of the base58 text (all of it when shorter). (`short` is a
  /// C++ keyword, hence the name.)
  [[nodiscard]] std::string short_id() const;

  /// The public key carried inline by an identity multihash; nullopt for sha2-256 IDs
  /// (the key must then come from elsewhere) and for the empty ID.
  [[nodiscard]] std::optional<PublicKeyProto> public_key() const;
  /// The Ed25519 public key carried inline; nullopt when this is not an Ed25519 identity.
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> ed25519_public_key() const;
  /// True when `public_key_protobuf` is the key this peer ID names.
  [[nodiscard]] bool matches_public_key(std::span<const std::uint8_t> public_key_protobuf) const;

  bool operator==(const PeerId& other) const noexcept { return bytes_ == other.bytes_; }
  std::strong_ordering operator<=>(const PeerId& other) const noexcept { return text_ <=> other.text_; }

 private:
  PeerId(std::vector<std::uint8_t> bytes, std::string text) : bytes_(std::move(bytes)), text_(std::move(text)) {}
  std::vector<std::uint8_t> bytes_;
  std::string text_;
};

}  // namespace quorvane::p2p

template <>
struct std::hash<quorvane::p2p::PeerId> {
  std::size_t operator()(const quorvane::p2p::PeerId& id) const noexcept {
    return std::hash<std::string_view>{}(id.to_base58());
  }
};

template <>
struct fmt::formatter<quorvane::p2p::PeerId> : fmt::formatter<std::string_view> {
  auto format(const quorvane::p2p::PeerId& id, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(id.to_base58(), ctx);
  }
};
