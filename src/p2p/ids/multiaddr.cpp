#include "p2p/ids/multiaddr.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "p2p/ids/encoding.h"
#include "util/log.h"

namespace quorvane::p2p {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Outside text quoted in an error, with control characters escaped.
std::string log_safe(std::string_view s) { return log::sanitize(s); }

enum class Kind { None, Ip4, Ip6, Port, Text, P2p, Certhash };

struct Protocol {
  std::uint32_t code;
  std::string_view name;
  Kind kind;
};

constexpr std::array kProtocols{
    Protocol{proto::kIp4, "ip4", Kind::Ip4},
    Protocol{proto::kTcp, "tcp", Kind::Port},
    Protocol{proto::kDns, "dns", Kind::Text},
    Protocol{proto::kDns4, "dns4", Kind::Text},
    Protocol{proto::kDns6, "dns6", Kind::Text},
    Protocol{proto::kDnsaddr, "dnsaddr", Kind::Text},
    Protocol{proto::kIp6, "ip6", Kind::Ip6},
    Protocol{proto::kIp6zone, "ip6zone", Kind::Text},
    Protocol{proto::kUdp, "udp", Kind::Port},
    Protocol{proto::kWebrtcDirect, "webrtc-direct", Kind::None},
    Protocol{proto::kWebrtc, "webrtc", Kind::None},
    Protocol{proto::kP2pCircuit, "p2p-circuit", Kind::None},
    Protocol{proto::kP2p, "p2p", Kind::P2p},
    Protocol{proto::kHttps, "https", Kind::None},
    Protocol{proto::kTls, "tls", Kind::None},
    Protocol{proto::kSni, "sni", Kind::Text},
    Protocol{proto::kNoise, "noise", Kind::None},
    Protocol{proto::kQuic, "quic", Kind::None},
    Protocol{proto::kQuicV1, "quic-v1", Kind::None},
    Protocol{proto::kWebtransport, "webtransport", Kind::None},
    Protocol{proto::kCerthash, "certhash", Kind::Certhash},
    Protocol{proto::kWs, "ws", Kind::None},
    Protocol{proto::kWss, "wss", Kind::None},
    Protocol{proto::kHttp, "http", Kind::None},
};

const Protocol* by_code(std::uint64_t code) {
  for (const auto& p : kProtocols)
    if (p.code == code) return &p;
  return nullptr;
}

const Protocol* by_name(std::string_view name) {
  if (name == "ipfs") return by_code(proto::kP2p);  // the old name of p2p
  for (const auto& p : kProtocols)
    if (p.name == name) return &p;
  return nullptr;
}

// Fixed value sizes in bytes; 0 for variable-length values (and for no value).
std::size_t fixed_size(Kind k) {
  switch (k) {
    case Kind::Ip4: return 4;
    case Kind::Ip6: return 16;
    case Kind::Port: return 2;
    default: return 0;
  }
}

bool is_variable(Kind k) { return k == Kind::Text || k == Kind::P2p || k == Kind::Certhash; }

// Dotted-quad IPv4: four decimal octets 0..255 without leading zeros.
std::optional<std::array<std::uint8_t, 4>> parse_ip4(std::string_view s) {
  std::array<std::uint8_t, 4> out{};
  std::size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (pos >= s.size() || s[pos] != '.') return std::nullopt;
      ++pos;
    }
    std::size_t start = pos;
    unsigned v = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && pos - start < 3) v = v * 10 + (s[pos++] - '0');
    std::size_t len = pos - start;
    if (len == 0 || v > 255 || (len > 1 && s[start] == '0')) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(v);
  }
  if (pos != s.size()) return std::nullopt;
  return out;
}

std::string ip4_text(std::span<const std::uint8_t> b) { return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]); }

// RFC 5952 text: lower-case hex groups, the longest run (two or more) of zero groups
// shortened to "::", and IPv4-mapped addresses as ::ffff:a.b.c.d.
std::string ip6_text(std::span<const std::uint8_t> b) {
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(b.begin(), b.begin() + 12, kMapped)) return "::ffff:" + ip4_text(b.subspan(12));
  std::array<unsigned, 8> g{};
  for (int i = 0; i < 8; ++i) g[i] = (b[2 * i] << 8) | b[2 * i + 1];
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

Result<Bytes> parse_port(std::string_view s) {
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return fail("failed to parse port addr: \"{}\" is not a number", log_safe(s));
  unsigned long v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || v > 65535) return fail("failed to parse port addr: {} is greater than 65535", s);
  return Bytes{static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

Result<Bytes> decode_multibase(std::string_view s) {
  if (s.empty()) return fail("empty multibase text");
  std::string_view body = s.substr(1);
  switch (s[0]) {
    case 'u': return encoding::base64url_decode(body);
    case 'm': return encoding::base64_decode(std::string(body) + std::string((4 - body.size() % 4) % 4, '='));
    case 'b': return encoding::base32_decode(body);
    case 'B': return encoding::base32_decode(body);
    case 'z': return encoding::base58_decode(body);
    case 'f': return encoding::hex_decode(body);
    default: return fail("unsupported multibase prefix '{}'", log_safe(s.substr(0, 1)));
  }
}

// A multihash's framing: code, length, and exactly that many digest bytes.
Status check_multihash(std::span<const std::uint8_t> mh) {
  std::size_t pos = 0;
  auto code = encoding::read_uvarint(mh, pos);
  if (!code) return fail(code.error());
  auto len = encoding::read_uvarint(mh, pos);
  if (!len) return fail(len.error());
  if (*len != mh.size() - pos) return fail("multihash length inconsistent: {} != {}", *len, mh.size() - pos);
  return ok();
}

// Checks a binary value of a protocol (after its length prefix was removed).
Status check_value(const Protocol& p, std::span<const std::uint8_t> v) {
  switch (p.kind) {
    case Kind::None:
      if (!v.empty()) return fail("{} takes no value", p.name);
      return ok();
    case Kind::Ip4:
    case Kind::Ip6:
    case Kind::Port:
      if (v.size() != fixed_size(p.kind)) return fail("{} value must be {} bytes, got {}", p.name, fixed_size(p.kind), v.size());
      return ok();
    case Kind::Text:
      if (v.empty()) return fail("empty {} value", p.name);
      if (std::find(v.begin(), v.end(), '/') != v.end()) return fail("{} value cannot contain '/'", p.name);
      return ok();
    case Kind::P2p:
      if (auto id = PeerId::from_bytes(v); !id) return fail(id.error().wrap("failed to parse p2p addr"));
      return ok();
    case Kind::Certhash:
      if (auto s = check_multihash(v); !s) return fail(s.error().wrap("failed to parse certhash"));
      return ok();
  }
  return ok();
}

Result<Bytes> value_from_text(const Protocol& p, std::string_view s) {
  switch (p.kind) {
    case Kind::None: return Bytes{};
    case Kind::Ip4: {
      auto ip = parse_ip4(s);
      if (!ip) return fail("failed to parse ip4 addr: {}", log_safe(s));
      return Bytes(ip->begin(), ip->end());
    }
    case Kind::Ip6: {
      std::string z(s);
      Bytes out(16);
      if (s.find('%') != std::string_view::npos || inet_pton(AF_INET6, z.c_str(), out.data()) != 1)
        return fail("failed to parse ip6 addr: {}", log_safe(s));
      return out;
    }
    case Kind::Port: return parse_port(s);
    case Kind::Text: {
      Bytes out(s.begin(), s.end());
      if (auto st = check_value(p, out); !st) return fail(st.error());
      return out;
    }
    case Kind::P2p: {
      auto id = PeerId::parse(s);
      if (!id) return fail(id.error().wrap("failed to parse p2p addr"));
      return id->bytes();
    }
    case Kind::Certhash: {
      auto mh = decode_multibase(s);
      if (!mh) return fail(mh.error().wrap("failed to parse certhash"));
      if (auto st = check_value(p, *mh); !st) return fail(st.error());
      return std::move(*mh);
    }
  }
  return Bytes{};
}

std::string value_to_text(const Protocol& p, std::span<const std::uint8_t> v) {
  switch (p.kind) {
    case Kind::None: return {};
    case Kind::Ip4: return ip4_text(v);
    case Kind::Ip6: return ip6_text(v);
    case Kind::Port: return fmt::format("{}", (v[0] << 8) | v[1]);
    case Kind::Text: return std::string(v.begin(), v.end());
    case Kind::P2p: return encoding::base58_encode(v);
    case Kind::Certhash: return "u" + encoding::base64url_encode(v);
  }
  return {};
}

}  // namespace

std::string_view MultiaddrComponent::name() const {
  const Protocol* p = by_code(code);
  return p ? p->name : std::string_view("unknown");
}

std::string MultiaddrComponent::value_text() const {
  const Protocol* p = by_code(code);
  return p ? value_to_text(*p, value) : encoding::hex_encode(value);
}

Result<Multiaddr> Multiaddr::parse(std::string_view text) {
  auto parsed = [&]() -> Result<std::vector<MultiaddrComponent>> {
    if (text.empty()) return fail("empty multiaddr");
    if (text[0] != '/') return fail("must begin with /");
    std::string_view rest = text;
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    std::vector<std::string_view> parts;
    while (!rest.empty()) {
      rest.remove_prefix(1);  // the '/'
      std::size_t next = rest.find('/');
      parts.push_back(rest.substr(0, next));
      rest = next == std::string_view::npos ? std::string_view() : rest.substr(next);
    }
    if (parts.empty()) return fail("empty multiaddr");
    std::vector<MultiaddrComponent> out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      std::string_view name = parts[i];
      if (name.empty()) return fail("empty protocol name");
      const Protocol* p = by_name(name);
      if (!p) return fail("unknown protocol \"{}\"", log_safe(name));
      MultiaddrComponent c{p->code, {}};
      if (p->kind != Kind::None) {
        if (++i >= parts.size()) return fail("unexpected end of multiaddr: {} needs a value", p->name);
        auto v = value_from_text(*p, parts[i]);
        if (!v) return fail(v.error());
        c.value = std::move(*v);
      }
      out.push_back(std::move(c));
    }
    return out;
  }();
  if (!parsed) return fail(parsed.error().wrap(fmt::format("failed to parse multiaddr \"{}\"", log_safe(text))));
  return Multiaddr(std::move(*parsed));
}

Result<Multiaddr> Multiaddr::from_bytes(std::span<const std::uint8_t> bytes) {
  auto parsed = [&]() -> Result<std::vector<MultiaddrComponent>> {
    if (bytes.empty()) return fail("empty multiaddr");
    std::vector<MultiaddrComponent> out;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
      auto code = encoding::read_uvarint(bytes, pos);
      if (!code) return fail(code.error().wrap("bad protocol code"));
      const Protocol* p = by_code(*code);
      if (!p) return fail("no protocol with code {}", *code);
      std::size_t len = fixed_size(p->kind);
      if (is_variable(p->kind)) {
        auto n = encoding::read_uvarint(bytes, pos);
        if (!n) return fail(n.error().wrap(fmt::format("bad {} value length", p->name)));
        if (*n > bytes.size() - pos) return fail("{} value of {} bytes runs past the end", p->name, *n);
        len = *n;
      } else if (len > bytes.size() - pos) {
        return fail("{} value runs past the end", p->name);
      }
      auto v = bytes.subspan(pos, len);
      if (auto st = check_value(*p, v); !st) return fail(st.error());
      out.push_back({p->code, Bytes(v.begin(), v.end())});
      pos += len;
    }
    return out;
  }();
  if (!parsed) return fail(parsed.error().wrap("invalid multiaddr bytes"));
  return Multiaddr(std::move(*parsed));
}

Result<Multiaddr> Multiaddr::from_components(std::vector<MultiaddrComponent> components) {
  for (const auto& c : components) {
    const Protocol* p = by_code(c.code);
    if (!p) return fail("invalid multiaddr: no protocol with code {}", c.code);
    if (auto st = check_value(*p, c.value); !st) return fail(st.error().wrap("invalid multiaddr"));
  }
  return Multiaddr(std::move(components));
}

std::string Multiaddr::to_string() const {
  std::string out;
  for (const auto& c : components_) {
    const Protocol* p = by_code(c.code);  // every stored code is known
    out += '/';
    out += p->name;
    if (p->kind != Kind::None) {
      out += '/';
      out += value_to_text(*p, c.value);
    }
  }
  return out;
}

std::vector<std::uint8_t> Multiaddr::to_bytes() const {
  Bytes out;
  for (const auto& c : components_) {
    encoding::put_uvarint(out, c.code);
    if (is_variable(by_code(c.code)->kind)) encoding::put_uvarint(out, c.value.size());
    out.insert(out.end(), c.value.begin(), c.value.end());
  }
  return out;
}

std::optional<PeerId> Multiaddr::peer_id() const {
  if (components_.empty() || components_.back().code != proto::kP2p) return std::nullopt;
  auto id = PeerId::from_bytes(components_.back().value);
  if (!id) return std::nullopt;
  return std::move(*id);
}

Multiaddr Multiaddr::without_peer() const {
  if (components_.empty() || components_.back().code != proto::kP2p) return *this;
  return Multiaddr(std::vector<MultiaddrComponent>(components_.begin(), components_.end() - 1));
}

Multiaddr Multiaddr::encapsulate(const Multiaddr& inner) const {
  auto c = components_;
  c.insert(c.end(), inner.components_.begin(), inner.components_.end());
  return Multiaddr(std::move(c));
}

Result<Multiaddr> Multiaddr::encapsulate(std::string_view inner) const {
  auto m = parse(inner);
  if (!m) return m;
  return encapsulate(*m);
}

Multiaddr Multiaddr::decapsulate(const Multiaddr& tail) const {
  const auto& t = tail.components_;
  if (t.empty() || t.size() > components_.size()) return *this;
  for (std::size_t i = components_.size() - t.size() + 1; i-- > 0;) {
    if (std::equal(t.begin(), t.end(), components_.begin() + i))
      return Multiaddr(std::vector<MultiaddrComponent>(components_.begin(), components_.begin() + i));
  }
  return *this;
}

Multiaddr Multiaddr::decapsulate_code(std::uint32_t code) const {
  for (std::size_t i = components_.size(); i-- > 0;)
    if (components_[i].code == code)
      return Multiaddr(std::vector<MultiaddrComponent>(components_.begin(), components_.begin() + i));
  return *this;
}

bool Multiaddr::has(std::uint32_t code) const noexcept {
  return std::any_of(components_.begin(), components_.end(), [&](const auto& c) { return c.code == code; });
}

std::optional<std::vector<std::uint8_t>> Multiaddr::value(std::uint32_t code) const {
  for (const auto& c : components_)
    if (c.code == code) return c.value;
  return std::nullopt;
}

std::optional<std::string> Multiaddr::value_text(std::uint32_t code) const {
  for (const auto& c : components_)
    if (c.code == code) return c.value_text();
  return std::nullopt;
}

std::optional<std::string> Multiaddr::ip4() const { return value_text(proto::kIp4); }
std::optional<std::string> Multiaddr::ip6() const { return value_text(proto::kIp6); }

std::optional<std::string> Multiaddr::ip() const {
  for (const auto& c : components_)
    if (c.code == proto::kIp4 || c.code == proto::kIp6) return c.value_text();
  return std::nullopt;
}

std::optional<std::uint16_t> Multiaddr::port(std::uint32_t code) const {
  auto v = value(code);
  if (!v || v->size() != 2) return std::nullopt;
  return static_cast<std::uint16_t>(((*v)[0] << 8) | (*v)[1]);
}

std::optional<std::uint16_t> Multiaddr::tcp_port() const { return port(proto::kTcp); }
std::optional<std::uint16_t> Multiaddr::udp_port() const { return port(proto::kUdp); }

}  // namespace quorvane::p2p
