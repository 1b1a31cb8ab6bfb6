// Peer-list routes: the peers the user may talk to, with names, online state and
// virtual-LAN addresses, and the name of a peer known from peers.json.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>

#include "chain/peer_manager.h"
#include "node/core/node.h"
#include "p2p/ids/peer_id.h"
#include "node/lan/tun_manager.h"
#include "portal/web_browser.h"
#include "util/file.h"

namespace quorvane::portal {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// Bound of the whole peer-list answer, ban checks included.
constexpr auto kPeersTimeout = 30s;

// Names given in private_peers.json: peer ID -> name.
std::map<std::string, std::string> privatePeerNames(const std::string& dataDir) {
  std::map<std::string, std::string> out;
  auto text = file::read_file(fs::path(dataDir) / "private_peers.json");
  if (!text) return out;
  auto v = json::parse(*text);
  if (!v || !v->is_object()) return out;
  auto peers = v->find("peers");
  if (peers == v->end() || !peers->is_array()) return out;
  for (const auto& e : *peers) {
    if (!e.is_object()) continue;
    auto addr = e.find("address");
    auto domain = e.find("domain");
    if (addr == e.end() || domain == e.end() || !addr->is_string() || !domain->is_string()) continue;
    const auto name = domain->get<std::string>();
    const auto a = addr->get<std::string>();
    if (name.empty()) continue;
    auto cut = a.find("/p2p/");
    if (cut == std::string::npos || a.find("/p2p/", cut + 1) != std::string::npos) continue;
    out[a.substr(cut + 5)] = name;
  }
  return out;
}

bool flagOf(const json::Json& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

void WebBrowser::apiPeers(const Request& req, Response& res) {
  if (!node_) return write_error(res, 503, "node not running");
  const Context ctx = Context::background().with_timeout(kPeersTimeout);
  const std::vector<std::string> online = node_->Peers();
  const std::set<std::string> onlineSet(online.begin(), online.end());
  const auto domains = node_->ListDomains();
  // Any one name per owner; the smallest, so the answer is stable.
  std::map<std::string, std::string> nameOfOwner;
  for (const auto& [name, owner] : domains) {
    auto [it, fresh] = nameOfOwner.try_emplace(owner, name);
    if (!fresh && name < it->second) it->second = name;
  }

  std::vector<std::string> candidates;
  if (req.get_param_value("includeBanned") == "true") {
    candidates = online;
    const std::string self = node_->PeerID();
    for (const auto& [owner, name] : nameOfOwner) {
      // The node itself and the bootnodes are never peers to talk to.
      if (owner.empty() || onlineSet.contains(owner) || owner == self || node_->IsBootnodePeer(owner)) continue;
      candidates.push_back(owner);
    }
  } else if (node_->peerManager) {
    for (const auto& p : online) {
      auto status = node_->peerManager->CheckPeerStatus(ctx, p);
      if (status && *status == chain::PeerStatusBlacklisted) continue;
      candidates.push_back(p);
    }
  } else {
    candidates = online;
  }

  const auto privateNames = privatePeerNames(node_->dataDir);
  auto settings = node_->GetPrivatePeersSettings(ctx);
  const bool privateMode = settings && flagOf(*settings, "enabled");
  const bool tunEnabled = settings && flagOf(*settings, "tunEnabled");
  const auto tun = node_->tunManager.load();
  const bool showLan = privateMode && tunEnabled && tun;

  auto domainOf = [&](const std::string& id) -> std::string {
    if (auto it = privateNames.find(id); it != privateNames.end()) return it->second;
    if (auto it = nameOfOwner.find(id); it != nameOfOwner.end()) return it->second;
    return {};
  };
  json::Record entries = json::Record::array();
  if (showLan) {
    const std::string self = node_->PeerID();
    json::Record e = json::Record::object();
    e["id"] = self;
    auto it = privateNames.find(self);
    e["domain"] = it == privateNames.end() ? std::string() : it->second;
    e["online"] = true;
    e["lanIP"] = tun->selfIP;
    entries.push_back(std::move(e));
  }
  for (const auto& id : candidates) {
    json::Record e = json::Record::object();
    e["id"] = id;
    e["domain"] = domainOf(id);
    e["online"] = onlineSet.contains(id);
    if (showLan) {
      if (p2p::PeerId::parse(id))
        if (auto ip = tun->GetPeerIP(id)) e["lanIP"] = *ip;
    }
    entries.push_back(std::move(e));
  }
  json::Record out = json::Record::object();
  out["peers"] = std::move(entries);
  write_json(res, out);
}

void WebBrowser::apiPeersLookup(const Request& req, Response& res) {
  if (!node_) return write_error(res, 503, "node not running");
  const std::string peerId = req.get_param_value("peerId");
  if (peerId.empty()) return write_json_failure(res, "peerId parameter required");
  const json::Json notFound = {{"success", false}, {"domain", ""}};
  auto text = file::read_file(fs::path(node_->dataDir) / "peers.json");
  if (!text) return write_json(res, notFound);
  auto v = json::parse(*text);
  const bool objects = v && v->is_object() &&
                       std::all_of(v->begin(), v->end(), [](const json::Json& e) { return e.is_object() || e.is_null(); });
  if (!objects) return write_json_failure(res, "failed to parse peers.json");
  auto it = v->find(peerId);
  if (it == v->end()) return write_json(res, notFound);
  std::string domain;
  if (it->is_object())
    if (auto d = it->find("domain"); d != it->end() && d->is_string()) domain = d->get<std::string>();
  write_json(res, json::Json{{"success", true}, {"domain", domain}});
}

}  // namespace quorvane::portal
