#include "node/bootnet/private_peers.h"

#include <filesystem>
#include <mutex>
#include <unordered_set>

#include "node/base/addresses.h"
#include "node/core/node.h"
#include "p2p/host.h"
#include "util/file.h"
#include "util/log.h"
#include "util/task_group.h"

namespace quorvane::node {

Result<json::Json> Node::GetPrivatePeersSettings(const Context&) const {
  bool enabled = false;
  bool tunEnabled = false;
  if (auto text = file::read_file(std::filesystem::path(dataDir) / "settings.json")) {
    if (auto s = json::parse(*text); s && s->is_object()) {
      if (auto it = s->find("privatePeersEnabled"); it != s->end() && it->is_boolean()) enabled = it->get<bool>();
      if (auto it = s->find("tunEnabled"); it != s->end() && it->is_boolean()) tunEnabled = it->get<bool>();
    }
  }
  json::Json peers = nullptr;
  if (auto text = file::read_file(std::filesystem::path(dataDir) / "private_peers.json")) {
    if (auto p = json::parse(*text); p && p->is_object()) {
      if (auto it = p->find("peers"); it != p->end() && it->is_array()) peers = *it;
    }
  }
  return json::Json{{"enabled", enabled}, {"peers", peers}, {"tunEnabled", tunEnabled}};
}

bool Node::checkPrivatePeersModeEnabled() const {
  auto path = std::filesystem::path(dataDir) / "settings.json";
  if (!file::exists(path)) return false;
  auto text = file::read_file(path);
  if (!text) {
    log::line("[PRIVATE PEERS] Error reading settings.json: {}", text.error());
    return false;
  }
  auto s = json::parse(*text);
  if (!s) {
    log::line("[PRIVATE PEERS] Error parsing settings.json: {}", s.error());
    return false;
  }
  if (!s->is_object()) {
    log::line("[PRIVATE PEERS] Error parsing settings.json: settings are not a JSON object");
    return false;
  }
  auto it = s->find("privatePeersEnabled");
  if (it == s->end() || !it->is_boolean()) return false;
  log::line("[PRIVATE PEERS] Private peers mode: {}", it->get<bool>());
  return it->get<bool>();
}

}  // namespace quorvane::node

namespace quorvane::node {

namespace {

std::optional<json::Json> readObject(const std::filesystem::path& path) {
  auto text = file::read_file(path);
  if (!text) return std::nullopt;
  auto doc = json::parse(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  return *doc;
}

// The address of one list entry: a text, or an object's text "address"; empty otherwise.
std::string entryAddress(const json::Json& entry) {
  if (entry.is_string()) return entry.get<std::string>();
  if (entry.is_object()) {
    auto a = entry.find("address");
    if (a != entry.end() && a->is_string()) return a->get<std::string>();
  }
  return "";
}

// The peer ID of an address holding "/p2p/" exactly once.
std::optional<std::string> listedPeerID(const std::string& address) {
  auto pos = address.find("/p2p/");
  if (pos == std::string::npos || address.find("/p2p/", pos + 5) != std::string::npos) return std::nullopt;
  return address.substr(pos + 5);
}

}  // namespace

std::string extractIPFromAddr(std::string_view text) {
  if (isIPAddress(text)) return std::string(text);
  if (text.find("/ip4/") == std::string_view::npos) return "";
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto slash = text.find('/', start);
    parts.push_back(text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  for (std::size_t i = 0; i + 1 < parts.size(); ++i)
    if (parts[i] == "ip4") return std::string(parts[i + 1]);
  return "";
}

std::mutex& privatePeersFileMu() {
  static std::mutex mu;
  return mu;
}

void updatePrivatePeerWithID(const std::string& dataDir, const std::string& ip, const std::string& peerID) {
  std::lock_guard lock(privatePeersFileMu());
  auto path = std::filesystem::path(dataDir) / "private_peers.json";
  auto doc = readObject(path);
  if (!doc) return;
  auto peers = doc->find("peers");
  if (peers == doc->end() || !peers->is_array()) return;
  for (auto& entry : *peers) {
    std::string address = entryAddress(entry);
    if (address.empty() || address.find("/p2p/") != std::string::npos) continue;
    std::string entryIP = extractIPFromAddr(address);
    if (entryIP.empty()) entryIP = address;
    if (entryIP != ip) continue;
    std::string updated = fmt::format("/ip4/{}/tcp/54545/p2p/{}", ip, peerID);
    if (entry.is_object()) {
      entry["address"] = updated;
    } else {
      entry = updated;
    }
    log::line("[PRIVATE PEERS] Enriched IP-only entry {} with peer ID {}", ip, log::short_id_dots(peerID));
    if (auto st = file::write_file_atomic(path, json::indented(*doc), 0644); !st)
      log::line("[PRIVATE PEERS] Failed to save private_peers.json: {}", st.error());
    return;
  }
}

p2p::ConnectionGater makePrivatePeersGater(std::string dataDir, std::weak_ptr<TaskGroup> tasks) {
  return [dataDir = std::move(dataDir), tasks = std::move(tasks)](p2p::Direction direction, const p2p::PeerId& peer,
                                        const p2p::Multiaddr& remote) {
    if (direction == p2p::Direction::Outbound) return true;
    auto settings = readObject(std::filesystem::path(dataDir) / "settings.json");
    if (!settings) return true;
    auto on = settings->find("privatePeersEnabled");
    if (on == settings->end() || *on != true) return true;
    auto list = readObject(std::filesystem::path(dataDir) / "private_peers.json");
    if (!list) return true;

    std::unordered_set<std::string> ids, ips;
    if (auto peers = list->find("peers"); peers != list->end() && peers->is_array()) {
      for (const auto& entry : *peers) {
        std::string address = entryAddress(entry);
        if (address.empty()) continue;
        if (auto id = listedPeerID(address)) {
          ids.insert(*id);
          continue;
        }
        std::string ip = extractIPFromAddr(address);
        if (ip.empty()) ip = address;
        if (isIPAddress(ip)) ips.insert(ip);
      }
    }
    const std::string& id = peer.to_base58();
    if (ids.contains(id)) {
      log::line("[CONNECTION GATER] ✓ Accepted incoming connection from allowed peer: {}", log::short_id_dots(id));
      return true;
    }
    if (!ips.empty()) {
      std::string ip = extractIPFromAddr(remote.to_string());
      if (ips.contains(ip)) {
        log::line("[CONNECTION GATER] ✓ Accepted incoming connection from allowed IP {} (peer: {})", ip,
                  log::short_id_dots(id));
        // The gater must answer at once: the file is updated by a task of the node.
        if (auto group = tasks.lock()) {
          group->spawn("private peer enrichment",
                       [dataDir, ip, id](const Context&) { updatePrivatePeerWithID(dataDir, ip, id); });
        }
        return true;
      }
    }
    log::line("[CONNECTION GATER] ✗ Rejected incoming connection from unauthorized peer: {}", log::short_id_dots(id));
    return false;
  };
}

// ---- Switching and enforcing the mode ----------------------------------------------------

namespace {

constexpr auto kEnforcePeriod = std::chrono::seconds(2);
// Each dial of a switch gets at most this long (within the request's own scope).
constexpr auto kSwitchDialTimeout = std::chrono::seconds(30);

// The value as the enforcement line prints a list it could not use.
std::pair<std::string, std::string> describeValue(const json::Json& v) {
  if (v.is_null()) return {"<nil>", "<nil>"};
  return {v.type_name(), json::compact(v)};
}

}  // namespace

Status Node::SavePrivatePeersSettings(const Context& ctx, bool enabled, const json::Json& peers, bool tunEnabled) {
  bool wasOn = false;
  if (auto current = GetPrivatePeersSettings(ctx)) wasOn = (*current)["enabled"] == true;
  // The virtual-LAN driver needs no preparation on this platform.
  {
    // One writer at a time for both files, so that an enrichment by the gater and this
    // rewrite never interleave and neither change is lost half-way.
    std::lock_guard lock(privatePeersFileMu());
    json::Json settings = json::Json::object();
    if (auto s = GetSettings(ctx); s && s->is_object()) settings = *s;
    settings["privatePeersEnabled"] = enabled;
    settings["tunEnabled"] = tunEnabled;
    if (auto st = SaveSettings(ctx, settings); !st) return st;
    json::Json list = json::Json{{"peers", peers.is_array() ? peers : json::Json(nullptr)}};
    if (auto st = file::write_file_atomic(std::filesystem::path(dataDir) / "private_peers.json",
                                          json::indented(list), 0644);
        !st)
      return st;
  }

  if (enabled && !wasOn) {
    log::line("[PRIVATE PEERS] Switching to private peers mode...");
    disconnectFromBootnode(ctx);
    disconnectFromAllPeers(ctx);
    if (peers.is_array()) {
      for (const auto& entry : peers) {
        std::string address = entryAddress(entry);
        if (address.empty()) continue;
        if (auto st = connectToPrivatePeer(ctx.with_timeout(kSwitchDialTimeout), address); !st) {
          log::line("[PRIVATE PEERS] Failed to connect to {}: {}", address, st.error());
        } else {
          log::line("[PRIVATE PEERS] Connected to {}", address);
        }
      }
    }
  } else if (!enabled && wasOn) {
    log::line("[PRIVATE PEERS] Switching back to normal mode...");
    disconnectFromAllPeers(ctx);
    for (const auto& addr : Bootstrap) {
      if (auto st = connect(ctx.with_timeout(kSwitchDialTimeout), addr); !st) {
        log::line("[BOOTSTRAP ERROR] Could not connect to {}: {}", addr, st.error());
        continue;
      }
      log::line("[BOOTSTRAP] Reconnected to {}", addr);
      if (auto st = registerWithBootnode(ctx); !st) {
        log::line("[PEER DISCOVERY] Failed to register with bootnode: {}", st.error());
      } else if (auto fetched = fetchPeersFromBootnode(ctx); !fetched) {
        log::line("[PEER DISCOVERY] Failed to fetch peers: {}", fetched.error());
      }
    }
  }
  return ok();
}

void Node::disconnectFromBootnode(const Context&) {
  if (isBootnode || !host) return;
  for (const auto& text : BootnodePeerIDs) {
    auto id = p2p::PeerId::parse(text);
    if (!id) continue;
    if (auto st = host->close_peer(*id); !st) {
      log::line("[PRIVATE PEERS] Failed to disconnect from bootnode {}: {}", log::short_id(text), st.error());
    } else {
      log::line("[PRIVATE PEERS] Disconnected from bootnode {}", log::short_id(text));
    }
  }
}

void Node::disconnectFromAllPeers(const Context&) {
  if (!host) return;
  auto peers = host->peers();
  std::string self = PeerID();
  for (const auto& p : peers) {
    if (p.to_base58() == self) continue;
    if (auto st = host->close_peer(p); !st)
      log::line("[PRIVATE PEERS] Failed to disconnect from peer {}: {}", p.to_base58(), st.error());
  }
  log::line("[PRIVATE PEERS] Disconnected from {} peer(s)", peers.size());
}

void Node::enforcePrivatePeersMode(const Context& ctx) {
  while (ctx.sleep_for(kEnforcePeriod)) {
    auto current = GetPrivatePeersSettings(ctx);
    if (!current || (*current)["enabled"] != true) continue;
    log::line("[PRIVATE PEERS ENFORCE] ===== Starting enforcement check =====");
    std::unordered_set<std::string> allowed;
    const json::Json& peers = (*current)["peers"];
    if (peers.is_array()) {
      log::line("[PRIVATE PEERS ENFORCE] Found {} peers in settings", peers.size());
      for (const auto& entry : peers) {
        std::string address = entryAddress(entry);
        if (address.empty()) continue;
        log::line("[PRIVATE PEERS ENFORCE] Processing multiaddr: {}", log::sanitize(address));
        auto pos = address.find("/p2p/");
        std::size_t parts = 1;
        for (auto at = pos; at != std::string::npos; at = address.find("/p2p/", at + 5)) ++parts;
        if (parts == 2) {
          std::string id = address.substr(pos + 5);
          log::line("[PRIVATE PEERS ENFORCE] ✓ Allowed peer ID: {}", log::sanitize(id));
          allowed.insert(std::move(id));
        } else {
          log::line("[PRIVATE PEERS ENFORCE] ✗ Failed to extract peer ID from: {} (parts: {})",
                    log::sanitize(address), parts);
        }
      }
    } else {
      auto [type, value] = describeValue(peers);
      log::line("[PRIVATE PEERS ENFORCE] ✗ Failed to get peers list. Type: {}, Value: {}", type, value);
    }
    std::vector<p2p::PeerId> connected;
    if (host) connected = host->peers();
    log::line("[PRIVATE PEERS ENFORCE] Total allowed peer IDs: {}", allowed.size());
    log::line("[PRIVATE PEERS ENFORCE] Currently connected peers: {}", connected.size());
    std::string self = PeerID();
    for (const auto& p : connected) {
      const std::string& id = p.to_base58();
      if (id == self) continue;
      log::line("[PRIVATE PEERS ENFORCE] Checking peer: {}", id);
      if (allowed.contains(id)) {
        log::line("[PRIVATE PEERS ENFORCE] ✓ Peer {} is ALLOWED, keeping connection", log::short_id_dots(id));
        continue;
      }
      log::line("[PRIVATE PEERS ENFORCE] ✗ Peer {} is NOT in allowed list, disconnecting", log::short_id_dots(id));
      if (auto st = host->close_peer(p); !st)
        log::line("[PRIVATE PEERS ENFORCE] Failed to disconnect from {}: {}", log::short_id_dots(id), st.error());
    }
    log::line("[PRIVATE PEERS ENFORCE] ===== Enforcement check complete =====");
  }
}

void recordPrivatePeerOfAddress(Node& node, const std::string& address) {
  if (!node.host || address.find("/p2p/") != std::string::npos) return;
  std::string ip = extractIPFromAddr(address);
  if (ip.empty()) ip = address;
  for (const auto& p : node.host->peers()) {
    auto addrs = node.host->connection_addrs(p);
    auto known = node.host->peer_addrs(p);
    addrs.insert(addrs.end(), known.begin(), known.end());
    for (const auto& a : addrs) {
      if (a.to_string().find(ip) == std::string::npos) continue;
      updatePrivatePeerWithID(node.dataDir, ip, p.to_base58());
      return;
    }
  }
}

}  // namespace quorvane::node
