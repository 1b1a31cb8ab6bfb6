#pragma once
// Multiaddr: a libp2p multiaddress in its text ("/ip4/127.0.0.1/tcp/4001/p2p/12D3...")
// and binary (varint protocol code, then the value) forms.
//
// Known protocols: ip4, ip6, ip6zone, dns, dns4, dns6, dnsaddr, tcp, udp, p2p (alias
// ipfs), p2p-circuit, quic, quic-v1, webtransport, certhash, webrtc, webrtc-direct, tls,
// sni, noise, ws, wss, http, https. Any other protocol name or code is an error.
// The text a Multiaddr prints is canonical: ip6 in RFC 5952 form, /ipfs/ as /p2p/ with the
// base58 peer ID, certhash in base64url multibase.
//
// Multiaddr is an immutable value; equality compares the binary form.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "p2p/ids/peer_id.h"
#include "util/error.h"

namespace quorvane::p2p {

/// Protocol codes of the multiaddr table.
namespace proto {
inline constexpr std::uint32_t kIp4 = 4;
inline constexpr std::uint32_t kTcp = 6;
inline constexpr std::uint32_t kDns = 53;
inline constexpr std::uint32_t kDns4 = 54;
inline constexpr std::uint32_t kDns6 = 55;
inline constexpr std::uint32_t kDnsaddr = 56;
inline constexpr std::uint32_t kIp6 = 41;
inline constexpr std::uint32_t kIp6zone = 42;
inline constexpr std::uint32_t kUdp = 273;
inline constexpr std::uint32_t kWebrtcDirect = 280;
inline constexpr std::uint32_t kWebrtc = 281;
inline constexpr std::uint32_t kP2pCircuit = 290;
inline constexpr std::uint32_t kP2p = 421;
inline constexpr std::uint32_t kHttps = 443;
inline constexpr std::uint32_t kTls = 448;
inline constexpr std::uint32_t kSni = 449;
inline constexpr std::uint32_t kNoise = 454;
inline constexpr std::uint32_t kQuic = 460;
inline constexpr std::uint32_t kQuicV1 = 461;
inline constexpr std::uint32_t kWebtransport = 465;
inline constexpr std::uint32_t kCerthash = 466;
inline constexpr std::uint32_t kWs = 477;
inline constexpr std::uint32_t kWss = 478;
inline constexpr std::uint32_t kHttp = 480;
}  // namespace proto

/// One protocol component: its code and its value in binary form (empty for
/// protocols without a value).
struct MultiaddrComponent {
  std::uint32_t code = 0;
  std::vector<std::uint8_t> value;

  /// The protocol's name ("ip4", "p2p-circuit", ...).
  [[nodiscard]] std::string_view name() const;
  /// The value in text form ("127.0.0.1", "4001", a base58 peer ID; "" when none).
  [[nodiscard]] std::string value_text() const;
  bool operator==(const MultiaddrComponent&) const = default;
};

class Multiaddr {
 public:
  /// The empty multiaddress (prints as "").
  Multiaddr() = default;

  /// Parses text. Errors read "failed to parse multiaddr \"<text>\": <cause>", with
  /// causes such as "empty multiaddr", "must begin with /", "unknown protocol \"foo\"",
  /// "unexpected end of multiaddr: tcp needs a value",
  /// "failed to parse port addr: 70000 is greater than 65535",
  /// "failed to parse ip4 addr: 1.2.3".
  static Result<Multiaddr> parse(std::string_view text);
  /// Parses the binary form; every value is checked as in `parse`.
  static Result<Multiaddr> from_bytes(std::span<const std::uint8_t> bytes);
  /// A multiaddress of components (values checked as in `from_bytes`).
  static Result<Multiaddr> from_components(std::vector<MultiaddrComponent> components);

  [[nodiscard]] bool empty() const noexcept { return components_.empty(); }
  [[nodiscard]] const std::vector<MultiaddrComponent>& components() const noexcept { return components_; }
  [[nodiscard]] std::string to_string() const;
  [[nodiscard]] std::vector<std::uint8_t> to_bytes() const;

  /// The peer ID of the last component when it is /p2p/; nullopt otherwise.
  [[nodiscard]] std::optional<PeerId> peer_id() const;
  /// This address without a trailing /p2p/ component (unchanged when there is none).
  /// "/ip4/1.2.3.4/tcp/1/p2p/R/p2p-circuit/p2p/X" gives ".../p2p/R/p2p-circuit".
  [[nodiscard]] Multiaddr without_peer() const;
  /// This address followed by `inner`.
  [[nodiscard]] Multiaddr encapsulate(const Multiaddr& inner) const;
  /// Text form of `encapsulate`; parse errors as in `parse`.
  [[nodiscard]] Result<Multiaddr> encapsulate(std::string_view inner) const;
  /// Everything before the last occurrence of `tail` as a run of components; the address
  /// unchanged when `tail` does not occur (or is empty).
  [[nodiscard]] Multiaddr decapsulate(const Multiaddr& tail) const;
  /// Everything before the last component with protocol `code`; unchanged when none.
  [[nodiscard]] Multiaddr decapsulate_code(std::uint32_t code) const;

  /// True when some component has protocol `code`.
  [[nodiscard]] bool has(std::uint32_t code) const noexcept;
  /// The binary value of the first component with protocol `code`.
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> value(std::uint32_t code) const;
  /// The text value of the first component with protocol `code`.
  [[nodiscard]] std::optional<std::string> value_text(std::uint32_t code) const;
  /// True for a relayed address (holds /p2p-circuit).
  [[nodiscard]] bool is_circuit() const noexcept { return has(proto::kP2pCircuit); }

  /// The first ip4 address as dotted text.
  [[nodiscard]] std::optional<std::string> ip4() const;
  /// The first ip6 address as text.
  [[nodiscard]] std::optional<std::string> ip6() const;
  /// The first IP address of either family, as text.
  [[nodiscard]] std::optional<std::string> ip() const;
  [[nodiscard]] std::optional<std::uint16_t> tcp_port() const;
  [[nodiscard]] std::optional<std::uint16_t> udp_port() const;

  bool operator==(const Multiaddr& other) const noexcept { return components_ == other.components_; }

 private:
  std::optional<std::uint16_t> port(std::uint32_t code) const;
  explicit Multiaddr(std::vector<MultiaddrComponent> c) : components_(std::move(c)) {}
  std::vector<MultiaddrComponent> components_;
};

}  // namespace quorvane::p2p

template <>
struct fmt::formatter<quorvane::p2p::Multiaddr> : fmt::formatter<std::string_view> {
  auto format(const quorvane::p2p::Multiaddr& a, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(a.to_string(), ctx);
  }
};

template <>
struct std::hash<quorvane::p2p::Multiaddr> {
  std::size_t operator()(const quorvane::p2p::Multiaddr& a) const noexcept {
    auto b = a.to_bytes();
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
};
