#include "node/bootnet/private_peers.h"

#include <filesystem>
#include <mutex>
#include <unordered_set>

#include "node/base/addresses.h"
#include "node/core/node.h"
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

void updatePrivatePeerWithID(const std::string& dataDir, const std::string& ip, const std::string& peerID) {
  // One enrichment at a time: each reads the list, changes an entry and writes it back,
  // so two at once would lose one of the changes.
  static std::mutex saveMu;
  std::lock_guard save(saveMu);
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

}  // namespace quorvane::node
