// Administrator routes: the bootnode dashboard (list, ping, restart, update, console,
// activities) and the network-wide admin settings (page visibility, sub-administrators,
// bootnode aliases). Every route answers 200 with one JSON object, sets the content type
// before anything else and checks the local user's role before it reads the body.
//
// Talk to bootnodes goes over the administrator command protocol, one command per stream,
// bootnodes one after another, each exchange under its own open and read deadlines.
// Nothing here holds a lock across the network.

#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <httplib.h>

#include "node/base/bootnode_pool.h"
#include "node/base/dns_txt.h"
#include "node/base/system_settings.h"
#include "node/bootnet/wire.h"
#include "node/core/node.h"
#include "node/ui/update.h"
#include "p2p/host.h"
#include "p2p/json_stream.h"
#include "portal/api_admin.h"
#include "portal/web_browser.h"

namespace quorvane::portal {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kAdminProtocol = "/quorvane/admin/1.0.0";
constexpr const char* kPingProtocol = "/ipfs/ping/1.0.0";
constexpr std::string_view kAdminRequired = "Admin access required";
constexpr std::string_view kUnknown = "Unknown";
constexpr auto kLookupTimeout = 30s;
constexpr auto kManifestTimeout = 30s;

struct Deadlines {
  std::chrono::milliseconds open;
  std::chrono::milliseconds read;
};
constexpr Deadlines kListVersion{3s, 3s};
constexpr auto kListProbe = 3s;
constexpr Deadlines kPingVersion{5s, 5s};
constexpr auto kPingProbe = 5s;
constexpr auto kPingConnect = 10s;
constexpr Deadlines kRestart{10s, 5s};
constexpr Deadlines kCheckVersion{10s, 5s};
constexpr Deadlines kUpdate{30s, 60s};
constexpr Deadlines kConsole{10s, 10s};
constexpr Deadlines kActivity{2s, 2s};
constexpr Deadlines kForward{10s, 5s};

std::int64_t millisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// One command, one reply: the stream is opened within `d.open`, the command written and
// the reply read within `d.read` counted from the moment the stream is open. A reply
// that is not a JSON object is a read failure.
std::expected<json::Json, p2p::SendError> adminExchange(const node::Node& n, const p2p::PeerId& peer,
                                                        const json::Json& command, Deadlines d) {
  using Stage = p2p::SendError::Stage;
  if (!n.host) return std::unexpected(p2p::SendError{Stage::Open, Error("node has no host")});
  auto stream = n.host->new_stream(n.ctx.with_timeout(d.open), peer, {kAdminProtocol});
  if (!stream) return std::unexpected(p2p::SendError{Stage::Open, stream.error()});
  auto ctx = n.ctx.with_timeout(d.read);
  if (auto st = p2p::write_json(ctx, *stream, command); !st) {
    stream->reset();
    return std::unexpected(p2p::SendError{Stage::Write, st.error()});
  }
  auto reply = p2p::read_json(ctx, *stream);
  (void)stream->close();
  if (!reply) return std::unexpected(p2p::SendError{Stage::Read, reply.error()});
  if (!reply->is_object()) return std::unexpected(p2p::SendError{Stage::Read, Error("reply is not a JSON object")});
  return *reply;
}

std::string textOf(const json::Json& object, const char* key, std::string fallback = {}) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

bool isTrue(const json::Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// A present, non-null boolean field; nullopt when absent or null. A field of another
// type makes the body undecodable, like any typed field of the wrong kind.
Result<std::optional<bool>> optionalFlag(const json::Json& body, const char* key) {
  if (!body.is_object()) return std::optional<bool>{};
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::optional<bool>{};
  if (!it->is_boolean()) return fail("field {} is not a bool", key);
  return std::optional<bool>(it->get<bool>());
}

json::Json command(std::string_view action, const node::Node& n) {
  return json::Json{{"action", action}, {"from", n.PeerID()}};
}

const node::SystemSettings& settingsOf(const node::Node& n) {
  static const node::SystemSettings none;
  return n.settings ? *n.settings : none;
}

bool isMainAdmin(const node::Node& n) {
  return n.settings && !n.settings->adminPeerID.empty() && n.PeerID() == n.settings->adminPeerID;
}

bool connected(const node::Node& n, const p2p::PeerId& peer) {
  return n.host && n.host->connectedness(peer) != p2p::Connectedness::NotConnected;
}

// Time to open (and at once close) a ping stream, in whole milliseconds; 0 on failure.
std::int64_t probeLatency(const node::Node& n, const p2p::PeerId& peer, std::chrono::milliseconds timeout) {
  auto start = Clock::now();
  auto stream = n.host->new_stream(n.ctx.with_timeout(timeout), peer, {kPingProtocol});
  if (!stream) return 0;
  auto elapsed = millisSince(start);
  (void)stream->close();
  return elapsed;
}

struct VersionInfo {
  std::string version{kUnknown};
  std::string wallet;
};

VersionInfo askVersion(const node::Node& n, const p2p::PeerId& peer, Deadlines d) {
  VersionInfo out;
  auto reply = adminExchange(n, peer, command("version", n), d);
  if (!reply) return out;
  out.version = textOf(*reply, "version", out.version);
  out.wallet = textOf(*reply, "wallet", out.wallet);
  return out;
}

// The peer ID of a single-bootnode route's body {"peer_id": text}; on failure the
// answer has been written.
std::optional<p2p::PeerId> bootnodeOfBody(const Request& req, Response& res) {
  auto body = json::parse(req.body);
  std::string text;
  if (body) {
    node::MessageFields f(*body, "request");
    text = f.text("peer_id");
    if (!f.ok()) body = std::unexpected(*f.error());
  }
  if (!body) {
    write_json_failure(res, "Invalid request");
    return std::nullopt;
  }
  auto peer = p2p::PeerId::parse(text);
  if (!peer) {
    write_json_failure(res, "Invalid peer ID");
    return std::nullopt;
  }
  return *peer;
}

std::string trimmed(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

std::vector<ListedBootnode> listBootnodeRecords(const std::vector<std::string>& records) {
  constexpr std::string_view prefix = "dnsaddr=";
  std::vector<ListedBootnode> out;
  for (const auto& record : records) {
    if (!std::string_view(record).starts_with(prefix)) continue;
    auto address = trimmed(std::string_view(record).substr(prefix.size()));
    if (address.empty()) continue;
    const std::string bare = node::StripCapabilitySuffixes(address);
    constexpr std::string_view marker = "/p2p/";
    auto at = bare.find(marker);
    if (at == std::string::npos || bare.find(marker, at + marker.size()) != std::string::npos) continue;
    std::string peerId = bare.substr(at + marker.size());
    bool seen = false;
    for (const auto& e : out) seen = seen || e.peerId == peerId;
    if (!seen) out.push_back({std::move(address), std::move(peerId)});
  }
  return out;
}

bool bootnodeUpdateAvailable(std::string_view current, std::string_view latest) {
  return current != kUnknown && latest != kUnknown && node::compareVersions(latest, current) == 1;
}

// A bootnode counts as updated only when its reply says success; a refusal's error, or
// why the exchange failed, becomes the last error. Bootnodes are contacted in pool order,
// one after another, the node itself skipped.
std::pair<int, std::string> WebBrowser::forwardAdminCommandToBootnodes(json::Json cmd) const {
  int updated = 0;
  std::string lastError;
  if (!node_ || !node_->bootnodePool) return {updated, lastError};
  const std::string own = node_->PeerID();
  cmd["from"] = own;
  for (const auto& peer : node_->bootnodePool->GetAllBootnodes()) {
    if (peer.str() == own) continue;
    auto reply = adminExchange(*node_, peer, cmd, kForward);
    if (!reply) {
      lastError = reply.error().error.message();
    } else if (isTrue(*reply, "success")) {
      ++updated;
    } else {
      lastError = textOf(*reply, "error", "command refused");
    }
  }
  return {updated, lastError};
}

void WebBrowser::apiGetBootnodes(const Request&, Response& res) {
  if (!isAdmin()) return write_json_failure(res, kAdminRequired);
  const auto& s = settingsOf(*node_);
  const std::string name = "_dnsaddr." + s.discoveryDomain;
  auto records = s.discoveryDomain.empty()
                     ? Result<std::vector<std::string>>(fail("bootnode discovery domain is not set"))
                     : node::LookupTXT(name, s.dnsResolver, node_->ctx.with_timeout(kLookupTimeout));
  if (!records) {
    write_json(res, json::Json{{"success", true},
                               {"bootnodes", json::Json::array()},
                               {"error", "DNS lookup failed: " + records.error().message()}});
    return;
  }
  const auto aliases = node_->GetBootnodeAliases();
  json::Record list = json::Record::array();
  for (const auto& listed : listBootnodeRecords(*records)) {
    std::string status = "offline";
    std::int64_t latency = 0;
    VersionInfo info;
    auto peer = p2p::PeerId::parse(listed.peerId);
    const bool online = peer && connected(*node_, *peer);
    if (online) {
      status = "online";
      latency = probeLatency(*node_, *peer, kListProbe);
    }
    const auto lastChecked =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    if (online) info = askVersion(*node_, *peer, kListVersion);
    auto alias = aliases.find(listed.peerId);
    json::Record entry;
    entry["peerId"] = listed.peerId;
    entry["address"] = listed.address;
    entry["status"] = status;
    entry["latency"] = latency;
    entry["lastChecked"] = lastChecked;
    entry["version"] = info.version;
    entry["wallet"] = info.wallet;
    entry["alias"] = alias != aliases.end() ? alias->second : std::string();
    list.push_back(std::move(entry));
  }
  json::Record answer;
  answer["success"] = true;
  answer["bootnodes"] = std::move(list);
  write_json(res, answer);
}

void WebBrowser::apiPingBootnode(const Request& req, Response& res) {
  if (!isAdmin()) return write_json_failure(res, kAdminRequired);
  auto peer = bootnodeOfBody(req, res);
  if (!peer) return;
  bool online = false;
  std::int64_t latency = 0;
  if (connected(*node_, *peer)) {
    online = true;
    latency = probeLatency(*node_, *peer, kPingProbe);
  } else if (node_->host && !node_->host->peer_addrs(*peer).empty()) {
    auto start = Clock::now();
    if (node_->host->connect(node_->ctx.with_timeout(kPingConnect), *peer)) {
      online = true;
      latency = millisSince(start);
    }
  }
  VersionInfo info;
  if (online) info = askVersion(*node_, *peer, kPingVersion);
  write_json(res, json::Json{{"success", true},
                             {"online", online},
                             {"latency", latency},
                             {"pingTime", latency},
                             {"version", info.version},
                             {"wallet", info.wallet}});
}

namespace {

// One command to the bootnode named in the body. Writes the answer itself for a refused
// role, a bad body and a command that could not be opened or written ("Failed to connect
// to bootnode: ...", "Failed to send <action> command: ...") and then returns nullopt;
// otherwise returns the reply or why it could not be read.
std::optional<Result<json::Json>> bootnodeCommand(bool admin, const node::Node* n, const Request& req, Response& res,
                                                  std::string_view action, Deadlines d) {
  if (!admin) {
    write_json_failure(res, kAdminRequired);
    return std::nullopt;
  }
  auto peer = bootnodeOfBody(req, res);
  if (!peer) return std::nullopt;
  auto reply = adminExchange(*n, *peer, command(action, *n), d);
  if (reply) return Result<json::Json>(std::move(*reply));
  const auto& e = reply.error();
  switch (e.stage) {
    case p2p::SendError::Stage::Open:
      write_json_failure(res, "Failed to connect to bootnode: " + e.error.message());
      return std::nullopt;
    case p2p::SendError::Stage::Write:
      write_json_failure(res, fmt::format("Failed to send {} command: {}", action, e.error.message()));
      return std::nullopt;
    case p2p::SendError::Stage::Read:
      break;
  }
  return Result<json::Json>(std::unexpected(e.error));
}

}  // namespace

void WebBrowser::apiRestartBootnode(const Request& req, Response& res) {
  auto reply = bootnodeCommand(isAdmin(), node_, req, res, "restart", kRestart);
  if (!reply) return;
  if (!*reply) return write_json(res, json::Json{{"success", true}, {"message", "Restart command sent"}});
  // A refusal is the bootnode's answer, not an acknowledgement.
  if (!isTrue(**reply, "success")) return write_json_failure(res, textOf(**reply, "error", "restart refused"));
  write_json(res, json::Json{{"success", true}, {"message", "Restart command acknowledged"}});
}

void WebBrowser::apiCheckBootnodeUpdate(const Request& req, Response& res) {
  if (!isAdmin()) return write_json_failure(res, kAdminRequired);
  auto peer = bootnodeOfBody(req, res);
  if (!peer) return;
  const std::string current = askVersion(*node_, *peer, kCheckVersion).version;
  std::string latest{kUnknown};
  if (const auto& s = settingsOf(*node_); !s.updateServer.empty()) {
    httplib::Client cli(s.updateServer);
    cli.set_keep_alive(false);
    cli.set_follow_location(false);
    cli.set_connection_timeout(kManifestTimeout);
    cli.set_read_timeout(kManifestTimeout);
    cli.set_write_timeout(kManifestTimeout);
    cli.enable_server_certificate_verification(true);
    if (!s.caFile.empty()) cli.set_ca_cert_path(s.caFile);
    if (auto got = cli.Get("/apps/version.json")) {
      if (auto manifest = json::parse(got->body); manifest && manifest->is_object())
        latest = textOf(*manifest, "version", latest);
    }
  }
  write_json(res, json::Json{{"success", true},
                             {"currentVersion", current},
                             {"latestVersion", latest},
                             {"updateAvailable", bootnodeUpdateAvailable(current, latest)}});
}

void WebBrowser::apiUpdateBootnode(const Request& req, Response& res) {
  auto reply = bootnodeCommand(isAdmin(), node_, req, res, "update", kUpdate);
  if (!reply) return;
  if (!*reply) {
    return write_json(res,
                      json::Json{{"success", true}, {"message", "Update command sent, bootnode will restart after download"}});
  }
  if (auto error = textOf(**reply, "error"); !error.empty()) return write_json_failure(res, error);
  write_json(res, json::Json{{"success", true}, {"message", "Update initiated"}});
}

void WebBrowser::apiGetBootnodeConsole(const Request& req, Response& res) {
  auto reply = bootnodeCommand(isAdmin(), node_, req, res, "console", kConsole);
  if (!reply) return;
  if (!*reply) return write_json_failure(res, "Failed to read console response: " + reply->error().message());
  const json::Json& answer = **reply;
  if (auto error = textOf(answer, "error"); !error.empty()) return write_json_failure(res, error);
  json::Json logs = json::Json::array();
  if (auto it = answer.find("logs"); it != answer.end() && it->is_array()) {
    for (const auto& line : *it) logs.push_back(line.is_string() ? line.get<std::string>() : std::string());
  }
  write_json(res, json::Json{{"success", true}, {"logs", std::move(logs)}});
}

void WebBrowser::apiGetBootnodeActivities(const Request&, Response& res) {
  if (!isAdmin()) return write_json_failure(res, kAdminRequired);
  json::Json activities = json::Json::object();
  if (node_->bootnodePool) {
    for (const auto& peer : node_->bootnodePool->GetAllBootnodes()) {
      if (!connected(*node_, peer)) continue;
      auto reply = adminExchange(*node_, peer, command("activity", *node_), kActivity);
      if (!reply || !isTrue(*reply, "hasActivity")) continue;
      auto started = reply->find("startedAt");
      std::int64_t startedAt = 0;
      if (started != reply->end() && started->is_number()) startedAt = static_cast<std::int64_t>(std::trunc(started->get<double>()));
      activities[peer.str()] = json::Json{
          {"action", textOf(*reply, "action")}, {"target", textOf(*reply, "target")}, {"startedAt", startedAt}};
    }
  }
  write_json(res, json::Json{{"success", true}, {"activities", std::move(activities)}});
}

void WebBrowser::apiGetPageVisibility(const Request&, Response& res) {
  json::Json pages = json::Json::object();
  if (node_) {
    for (const auto& [page, shown] : node_->GetPageVisibility()) pages[page] = shown;
  }
  write_json(res, json::Json{{"success", true}, {"pages", std::move(pages)}});
}

namespace {

// A body with a non-empty text field and a boolean that is present and not null;
// nullopt when it does not decode or either is missing.
std::optional<std::pair<std::string, bool>> textAndFlag(const std::string& text, const char* textKey,
                                                        const char* flagKey) {
  auto body = json::parse(text);
  if (!body) return std::nullopt;
  node::MessageFields f(*body, "request");
  std::string value = f.text(textKey);
  auto flag = optionalFlag(*body, flagKey);
  if (!f.ok() || !flag || !*flag || value.empty()) return std::nullopt;
  return std::pair{std::move(value), **flag};
}

void writeForwarded(Response& res, const std::pair<int, std::string>& forwarded) {
  write_json(res,
             json::Json{{"success", true}, {"bootnodesUpdated", forwarded.first}, {"lastError", forwarded.second}});
}

}  // namespace

void WebBrowser::apiAdminSetPageVisibility(const Request& req, Response& res) {
  if (!node_ || !isMainAdmin(*node_)) return write_json_failure(res, kAdminRequired);
  auto fields = textAndFlag(req.body, "page", "visible");
  if (!fields) return write_json_failure(res, "page and visible required");
  const auto& [page, visible] = *fields;
  node_->SetPageVisibility(page, visible);
  auto cmd = command("set-page-visibility", *node_);
  cmd["page"] = page;
  cmd["visible"] = visible;
  writeForwarded(res, forwardAdminCommandToBootnodes(std::move(cmd)));
}

void WebBrowser::apiGetSubAdmins(const Request&, Response& res) {
  if (!node_ || !isMainAdmin(*node_)) return write_json_failure(res, kAdminRequired);
  write_json(res, json::Json{{"success", true}, {"sub_admins", json::Json(node_->GetSubAdmins())}});
}

void WebBrowser::apiSetSubAdmin(const Request& req, Response& res) {
  if (!node_ || !isMainAdmin(*node_)) return write_json_failure(res, kAdminRequired);
  auto fields = textAndFlag(req.body, "peer_id", "is_admin");
  if (!fields) return write_json_failure(res, "peer_id and is_admin required");
  const auto& [peerId, isAdminFlag] = *fields;
  if (!p2p::PeerId::parse(peerId)) return write_json_failure(res, "invalid peer ID");
  node_->SetSubAdmin(peerId, isAdminFlag);
  auto cmd = command(isAdminFlag ? "add-subadmin" : "remove-subadmin", *node_);
  cmd["peer_id"] = peerId;
  writeForwarded(res, forwardAdminCommandToBootnodes(std::move(cmd)));
}

void WebBrowser::apiSetBootnodeAlias(const Request& req, Response& res) {
  if (!isAdmin()) return write_json_failure(res, kAdminRequired);
  auto body = json::parse(req.body);
  std::string peerId;
  std::string alias;
  if (body) {
    node::MessageFields f(*body, "request");
    peerId = f.text("peer_id");
    alias = f.text("alias");
    if (!f.ok()) body = std::unexpected(*f.error());
  }
  if (!body || peerId.empty()) return write_json_failure(res, "peer_id required");
  node_->SetBootnodeAlias(peerId, alias);
  auto cmd = command("set-bootnode-alias", *node_);
  cmd["peer_id"] = peerId;
  cmd["alias"] = alias;
  writeForwarded(res, forwardAdminCommandToBootnodes(std::move(cmd)));
}

}  // namespace quorvane::portal
