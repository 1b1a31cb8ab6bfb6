#include "node/base/addresses.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <set>

#include "node/base/https_get.h"
#include "util/log.h"

namespace quorvane::node {

namespace {

constexpr std::chrono::seconds kEchoTimeout{5};

// An IP address as 16 bytes; IPv4 in its IPv4-mapped form.
struct IP {
  std::array<std::uint8_t, 16> b{};
  bool v4 = false;  // an IPv4 address (given as IPv4 or IPv4-mapped IPv6)
};

std::optional<IP> parseIP(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::string s(text);
  IP ip;
  std::uint8_t buf[16];
  if (::inet_pton(AF_INET, s.c_str(), buf) == 1) {
    ip.b[10] = ip.b[11] = 0xff;
    std::memcpy(ip.b.data() + 12, buf, 4);
    ip.v4 = true;
    return ip;
  }
  if (::inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    std::memcpy(ip.b.data(), buf, 16);
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    ip.v4 = std::memcmp(buf, kMapped, 12) == 0;
    return ip;
  }
  return std::nullopt;
}

struct Net {
  bool v4;
  std::array<std::uint8_t, 16> prefix;  // v4 nets: first 4 bytes
  int bits;
};

bool inNet(const IP& ip, const Net& n) {
  if (ip.v4 != n.v4) return false;
  const std::uint8_t* a = n.v4 ? ip.b.data() + 12 : ip.b.data();
  int bits = n.bits;
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
    if ((a[i] & mask) != (n.prefix[i] & mask)) return false;
  }
  return true;
}

const Net kPrivateNets[] = {
    {true, {10}, 8},       {true, {172, 16}, 12},   {true, {192, 168}, 16},
    {true, {169, 254}, 16}, {false, {0xfc}, 7},      {false, {0xfe, 0x80}, 10},
};

bool isLoopback(const IP& ip) {
  if (ip.v4) return ip.b[12] == 127;
  static constexpr std::array<std::uint8_t, 16> kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip.b == kV6Loopback;
}

bool isPrivate(const IP& ip) {
  return std::any_of(std::begin(kPrivateNets), std::end(kPrivateNets), [&](const Net& n) { return inNet(ip, n); });
}

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// "/ip4/<ip>/tcp/<port>/p2p/<id>"; an IPv6 answer of the echo services goes under /ip6/,
// which keeps the address a valid multiaddress.
std::string publicAddr(std::string_view publicIP, int port, std::string_view ownPeerID) {
  auto ip = parseIP(publicIP);
  const char* family = ip && !ip->v4 ? "ip6" : "ip4";
  return fmt::format("/{}/{}/tcp/{}/p2p/{}", family, publicIP, port, ownPeerID);
}

std::string withPeer(const std::string& addr, std::string_view ownPeerID) {
  return addr + "/p2p/" + std::string(ownPeerID);
}

// Adds `s` unless it is already there, keeping the order first met.
void addUnique(std::vector<std::string>& out, std::set<std::string>& seen, std::string s) {
  if (seen.insert(s).second) out.push_back(std::move(s));
}

}  // namespace

bool isIPAddress(std::string_view ip) { return parseIP(ip).has_value(); }

bool isPrivateIP(std::string_view text) {
  auto ip = parseIP(text);
  return ip && isPrivate(*ip);
}

bool isLoopbackIP(std::string_view text) {
  auto ip = parseIP(text);
  return ip && isLoopback(*ip);
}

bool isPublicAddr(const p2p::Multiaddr& addr) {
  std::optional<IP> ip;
  if (auto v4 = addr.ip4()) ip = parseIP(*v4);
  if (!ip) {
    if (auto v6 = addr.ip6()) ip = parseIP(*v6);
  }
  return ip && !isPrivate(*ip) && !isLoopback(*ip);
}

int firstTCPPort(const std::vector<p2p::Multiaddr>& hostAddrs) {
  for (const auto& a : hostAddrs) {
    if (auto port = a.tcp_port()) return *port;
  }
  return 0;
}

std::vector<std::string> buildAddrs(const std::vector<p2p::Multiaddr>& hostAddrs, std::string_view ownPeerID) {
  std::vector<std::string> out;
  out.reserve(hostAddrs.size());
  for (const auto& a : hostAddrs) out.push_back(withPeer(a.to_string(), ownPeerID));
  return out;
}

std::vector<std::string> buildReachableAddrs(const std::vector<p2p::Multiaddr>& hostAddrs,
                                             std::string_view ownPeerID, std::string_view publicIP) {
  const int port = firstTCPPort(hostAddrs);
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& a : hostAddrs) {
    if (auto v4 = a.ip4(); v4 && isLoopbackIP(*v4)) continue;
    addUnique(out, seen, withPeer(a.to_string(), ownPeerID));
  }
  if (!publicIP.empty() && port > 0) {
    addUnique(out, seen, publicAddr(publicIP, port, ownPeerID));
  }
  return out;
}

std::vector<std::string> buildPublicAddrs(const std::vector<p2p::Multiaddr>& hostAddrs, std::string_view ownPeerID,
                                          std::string_view publicIP) {
  std::vector<std::string> out;
  for (const auto& a : hostAddrs) {
    if (isPublicAddr(a)) out.push_back(withPeer(a.to_string(), ownPeerID));
  }
  if (out.empty() && !publicIP.empty()) {
    const int port = firstTCPPort(hostAddrs);
    if (port > 0) {
      std::string addr = publicAddr(publicIP, port, ownPeerID);
      log::line("[PUBLIC IP] Advertising public address: {}", addr);
      out.push_back(std::move(addr));
    }
  }
  return out;
}

std::string getPublicIP(const SystemSettings& settings) {
  for (std::size_t i = 0; i < settings.ipEchoServices.size(); ++i) {
    auto ep = parseServiceEndpoint(settings.ipEchoServices[i], i < 2 ? "/" : "/ip");
    if (!ep) {
      log::line("[PUBLIC IP] Skipping echo service: {}", ep.error());
      continue;
    }
    auto answer = httpGet(*ep, {}, {.timeout = kEchoTimeout, .caFile = settings.caFile, .headers = {}, .maxBody = 64 * 1024});
    if (!answer || answer->status != 200) continue;
    std::string_view ip = trimSpace(answer->body);
    if (isIPAddress(ip)) {
      log::line("[PUBLIC IP] Detected public IP: {}", ip);
      return std::string(ip);
    }
  }
  log::line("[PUBLIC IP] Warning: Could not detect public IP");
  return {};
}

}  // namespace quorvane::node
