#pragma once
// The node's own address lists and its public IP address.
//
// The Node asks its host for the host's own addresses and hands them to the builders
// here; the builders do no network work. Every address text they return is the host
// address followed by "/p2p/" + the node's own peer ID. `getPublicIP` is the only
// function here that reaches the network.

#include <string>
#include <string_view>
#include <vector>

#include "node/base/system_settings.h"
#include "p2p/ids/multiaddr.h"

namespace quorvane::node {

/// Asks the IP echo services of `settings.ipEchoServices` in order, each with a fresh
/// HTTPS client and a 5 s overall deadline (connect, request and body together; a service
/// that accepts and never answers costs 5 s, never more). A transport error, a status
/// other than 200, or a body that, trimmed of surrounding white space, is not an IPv4 or
/// IPv6 address moves on to the next service. The first good answer is logged
/// "[PUBLIC IP] Detected public IP: %s" and returned; when every service fails (or none
/// is configured) it logs "[PUBLIC IP] Warning: Could not detect public IP" and returns
/// "". An entry that is not a valid service address is logged ("[PUBLIC IP] Skipping
/// echo service: <reason>") and skipped. Nothing is cached. Blocks up to 5 s per service. Thread-safe.
std::string getPublicIP(const SystemSettings& settings);

/// True when `ip` (IPv4 or IPv6 text) lies in 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16,
/// 169.254.0.0/16, fc00::/7 or fe80::/10. IPv4-mapped IPv6 addresses count as IPv4.
/// Text that is not an IP address gives false.
[[nodiscard]] bool isPrivateIP(std::string_view ip);
/// True for 127.0.0.0/8 and ::1 (and IPv4-mapped 127/8).
[[nodiscard]] bool isLoopbackIP(std::string_view ip);
/// True when `ip` parses as an IPv4 or IPv6 address.
[[nodiscard]] bool isIPAddress(std::string_view ip);

/// The address's first /ip4/ value (else its first /ip6/ value) is neither private nor
/// loopback. An address without an IP component gives false.
[[nodiscard]] bool isPublicAddr(const p2p::Multiaddr& addr);

/// `Addrs`: every host address, in the host's order, with "/p2p/" + ownPeerID appended.
std::vector<std::string> buildAddrs(const std::vector<p2p::Multiaddr>& hostAddrs, std::string_view ownPeerID);

/// `ReachableAddrs` from the host's addresses and the public IP (from `getPublicIP`; ""
/// when unknown): every host address except those whose /ip4/ value is loopback, plus
/// "/ip4/" + publicIP + "/tcp/" + port when the IP is known and the port (the /tcp/ value
/// of the first host address that has one) is above 0 ("/ip6/" when the public IP is an
/// IPv6 address). Each with "/p2p/" + ownPeerID,
/// without duplicates, in the order first met.
std::vector<std::string> buildReachableAddrs(const std::vector<p2p::Multiaddr>& hostAddrs,
                                             std::string_view ownPeerID, std::string_view publicIP);

/// `PublicAddrs`: the host addresses for which `isPublicAddr` holds, each with "/p2p/" +
/// ownPeerID; when none qualifies, the IP is known and the port (as above) is above 0,
/// the single address "/ip4/" + publicIP + "/tcp/" + port + "/p2p/" + ownPeerID, logged
/// "[PUBLIC IP] Advertising public address: %s". Otherwise empty.
std::vector<std::string> buildPublicAddrs(const std::vector<p2p::Multiaddr>& hostAddrs,
                                          std::string_view ownPeerID, std::string_view publicIP);

/// The /tcp/ port of the first address that has a /tcp/ component; 0 when none does.
[[nodiscard]] int firstTCPPort(const std::vector<p2p::Multiaddr>& hostAddrs);

}  // namespace quorvane::node
