#include "p2p/ids/peer_id.h"

#include <openssl/sha.h>

#include "p2p/ids/encoding.h"

namespace quorvane::p2p {

namespace {

constexpr std::uint64_t kIdentity = 0x00;
constexpr std::uint64_t kSha256 = 0x12;
constexpr std::uint64_t kLibp2pKeyCodec = 0x72;
/// Public-key protobufs up to this size are inlined in an identity multihash.
constexpr std::size_t kMaxInlineKeyLength = 42;

std::string codec_name(std::uint64_t codec) {
  switch (codec) {
    case 0x55: return "raw";
    case 0x70: return "dag-pb";
    case 0x71: return "dag-cbor";
    case 0x72: return "libp2p-key";
    default: return fmt::format("codec-0x{:x}", codec);
  }
}

// Checks the framing of a multihash and that it is a kind a peer ID can be.
Status validate_multihash(std::span<const std::uint8_t> mh) {
  if (mh.empty()) return fail("empty peer ID");
  if (mh.size() < 2) return fail("multihash too short. must be >= 2 bytes");
  std::size_t pos = 0;
  auto code = encoding::read_uvarint(mh, pos);
  if (!code) return fail(code.error().wrap("bad multihash code"));
  auto len = encoding::read_uvarint(mh, pos);
  if (!len) return fail(len.error().wrap("bad multihash length"));
  if (*len != mh.size() - pos) return fail("multihash length inconsistent: {} != {}", *len, mh.size() - pos);
  if (*code == kIdentity) {
    if (*len > kMaxInlineKeyLength)
      return fail("identity multihash digest of {} bytes is longer than {}", *len, kMaxInlineKeyLength);
    if (*len == 0) return fail("identity multihash has no key");
  } else if (*code == kSha256) {
    if (*len != 32) return fail("sha2-256 multihash digest must be 32 bytes, got {}", *len);
  } else {
    return fail("multihash code 0x{:x} is not a peer ID hash (identity or sha2-256)", *code);
  }
  return ok();
}

Result<PeerId> from_cid_text(std::string_view text) {
  encoding::Bytes raw;
  char base = text[0];
  if (base == 'b' || base == 'B') {
    auto r = encoding::base32_decode(text.substr(1));
    if (!r) return fail(r.error());
    raw = std::move(*r);
  } else if (base == 'z') {
    auto r = encoding::base58_decode(text.substr(1));
    if (!r) return fail(r.error());
    raw = std::move(*r);
  } else {
    return fail("unsupported multibase prefix '{}' (a peer ID is base58 text or a base32 CID)",
                static_cast<unsigned char>(base) < 0x20 ? '?' : base);
  }
  std::size_t pos = 0;
  auto version = encoding::read_uvarint(raw, pos);
  if (!version) return fail(version.error().wrap("invalid cid"));
  if (*version != 1) return fail("invalid cid: unsupported CID version {}", *version);
  auto codec = encoding::read_uvarint(raw, pos);
  if (!codec) return fail(codec.error().wrap("invalid cid"));
  if (*codec != kLibp2pKeyCodec) return fail("can't convert CID of type \"{}\" to a peer ID", codec_name(*codec));
  return PeerId::from_bytes(std::span<const std::uint8_t>(raw).subspan(pos));
}

}  // namespace

Result<PeerId> PeerId::from_bytes(std::span<const std::uint8_t> multihash) {
  if (auto s = validate_multihash(multihash); !s) return fail(s.error());
  std::vector<std::uint8_t> bytes(multihash.begin(), multihash.end());
  std::string text = encoding::base58_encode(bytes);
  return PeerId(std::move(bytes), std::move(text));
}

Result<PeerId> PeerId::parse(std::string_view text) {
  // The bridge names the same few peers in call after call (every inbound message comes
  // with its sender's ID as text), and decoding base58 costs more than the rest of a small
  // message's handling: each thread keeps the last ID it parsed from its canonical text.
  thread_local PeerId last;
  if (!last.empty() && text == last.text_) return last;
  auto parsed = [&]() -> Result<PeerId> {
    if (text.empty()) return fail("empty peer ID");
    if (text.starts_with("Qm") || text.starts_with("1")) {
      auto mh = encoding::base58_decode(text);
      if (!mh) return fail(mh.error());
      // Base58 text that decodes is already in its one canonical form (leading '1's are
      // the zero bytes, the rest a number's digits), so it is kept, not encoded again.
      if (auto s = validate_multihash(*mh); !s) return fail(s.error());
      return PeerId(std::move(*mh), std::string(text));
    }
    return from_cid_text(text);
  }();
  if (!parsed) return fail(parsed.error().wrap("failed to parse peer ID"));
  if (parsed->text_ == text) last = *parsed;
  return parsed;
}

Result<PeerId> PeerId::from_public_key_protobuf(std::span<const std::uint8_t> protobuf) {
  if (auto key = unmarshal_public_key(protobuf); !key) return fail(key.error());
  std::vector<std::uint8_t> mh;
  if (protobuf.size() <= kMaxInlineKeyLength) {
    encoding::put_uvarint(mh, kIdentity);
    encoding::put_uvarint(mh, protobuf.size());
    mh.insert(mh.end(), protobuf.begin(), protobuf.end());
  } else {
    std::uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(protobuf.data(), protobuf.size(), digest);
    encoding::put_uvarint(mh, kSha256);
    encoding::put_uvarint(mh, sizeof digest);
    mh.insert(mh.end(), digest, digest + sizeof digest);
  }
  std::string text = encoding::base58_encode(mh);
  return PeerId(std::move(mh), std::move(text));
}

PeerId PeerId::from_ed25519_public_key(std::span<const std::uint8_t, kEd25519PublicKeySize> pub) {
  // Always 36 bytes of protobuf, so always an identity multihash.
  return *from_public_key_protobuf(marshal_ed25519_public_key(pub));
}

Result<PeerId> PeerId::from_ed25519_public_key(std::span<const std::uint8_t> pub) {
  if (pub.size() != kEd25519PublicKeySize)
    return fail("expected ed25519 public key size to be {}, got {}", kEd25519PublicKeySize, pub.size());
  return from_ed25519_public_key(pub.first<kEd25519PublicKeySize>());
}

PeerId PeerId::from_private_key(const Ed25519PrivateKey& key) { return from_ed25519_public_key(key.public_key()); }

Result<PeerId> PeerId::from_raw_private_key(std::span<const std::uint8_t> raw) {
  auto key = Ed25519PrivateKey::from_raw(raw);
  if (!key) return fail(key.error());
  return from_private_key(*key);
}

std::string PeerId::to_cid() const {
  if (empty()) return {};
  encoding::Bytes raw;
  encoding::put_uvarint(raw, 1);
  encoding::put_uvarint(raw, kLibp2pKeyCodec);
  raw.insert(raw.end(), bytes_.begin(), bytes_.end());
  return "b" + encoding::base32_encode(raw);
}

std::string PeerId::short_id() const { return text_.substr(0, std::min<std::size_t>(16, text_.size())); }

std::optional<PublicKeyProto> PeerId::public_key() const {
  if (bytes_.size() < 2 || bytes_[0] != kIdentity) return std::nullopt;
  std::size_t pos = 1;
  if (!encoding::read_uvarint(bytes_, pos)) return std::nullopt;
  auto key = unmarshal_public_key(std::span<const std::uint8_t>(bytes_).subspan(pos));
  if (!key) return std::nullopt;
  return std::move(*key);
}

std::optional<std::vector<std::uint8_t>> PeerId::ed25519_public_key() const {
  auto key = public_key();
  if (!key || key->type != KeyType::Ed25519) return std::nullopt;
  return std::move(key->data);
}

bool PeerId::matches_public_key(std::span<const std::uint8_t> public_key_protobuf) const {
  auto id = from_public_key_protobuf(public_key_protobuf);
  return id && *id == *this;
}

}  // namespace quorvane::p2p
