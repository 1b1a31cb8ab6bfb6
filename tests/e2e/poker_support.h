#pragma once
// Route helpers shared by the poker scenarios: each call goes to one node's own portal
// inside its namespace.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bootnet_support.h"

namespace poker_e2e {

using bootnet_e2e::QNode;
using quorvane::json::Json;

inline const std::string kPortal = "http://127.0.0.1:8080";
inline const char* kPoker = "/quorvane/games/poker/1.0.0";

inline Json post(const QNode& n, const std::string& path, const Json& body) {
  auto a = bootnet_e2e::http(n.name, "POST", kPortal + path, quorvane::json::compact(body));
  auto v = quorvane::json::parse(a.body);
  return v ? *v : Json{{"status", a.status}, {"raw", a.body}};
}

inline Json state(const QNode& n, const std::string& table) {
  auto a = bootnet_e2e::http(n.name, "GET", kPortal + "/api/games/poker/state?table_id=" + table);
  auto v = quorvane::json::parse(a.body);
  return v ? *v : Json();
}

/// The DNS record that fills every node's bootnode pool with `bootnodes` (their addresses),
/// served by dnsmasq on the first segment's bridge and set in this process's environment
/// for the nodes it starts. Clears the environment again when dropped.
class BootRecord {
 public:
  explicit BootRecord(const std::vector<std::string>& bootnodes) {
    dns_ = std::make_unique<bootnet_e2e::Proc>("dnsmasq", "", bootnet_e2e::dnsRecordArgs("198.18.1.1", 5353, bootnodes));
    ::setenv("QUORVANE_DISCOVERY_DOMAIN", "boot.test", 1);
    ::setenv("QUORVANE_DNS_RESOLVER", "198.18.1.1:5353", 1);
  }
  ~BootRecord() {
    ::unsetenv("QUORVANE_DISCOVERY_DOMAIN");
    ::unsetenv("QUORVANE_DNS_RESOLVER");
  }
  BootRecord(const BootRecord&) = delete;
  BootRecord& operator=(const BootRecord&) = delete;

  /// Whether the record answers with every bootnode within 10 s.
  [[nodiscard]] bool ready(std::size_t count = 1) const {
    return bootnet_e2e::eventually([count] {
      auto out = bootnet_e2e::run({"dig", "@198.18.1.1", "-p", "5353", "_dnsaddr.boot.test", "TXT", "+short"},
                                  std::chrono::seconds(3)).out;
      return static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')) >= count &&
             out.find("dnsaddr") != std::string::npos;
    }, std::chrono::seconds(10));
  }
  void stop() { dns_->stop(); }

 private:
  std::unique_ptr<bootnet_e2e::Proc> dns_;
};

/// The fields every viewer must agree on.
inline Json publicView(const Json& s) {
  Json players = Json::array();
  if (s.contains("players") && s["players"].is_array())
    for (const auto& p : s["players"])
      players.push_back({p["peer_id"], p["seat_index"], p["chips"], p["current_bet"], p["status"]});
  return Json{{"phase", s.value("phase", "")},       {"pot", s.value("pot", 0)},
              {"current_player", s.value("current_player", 0)}, {"hand", s.value("hand_number", 0)},
              {"community", s.value("community_cards", Json())}, {"players", players}};
}

/// The peer in the seat, or "" for an empty one.
inline std::string seatOf(const Json& s, int seat) {
  if (s.contains("players") && s["players"].is_array())
    for (const auto& p : s["players"])
      if (p["seat_index"] == seat) return p["peer_id"];
  return "";
}

/// The player's entry in a state, or null.
inline Json playerOf(const Json& s, const std::string& peer) {
  if (s.contains("players") && s["players"].is_array())
    for (const auto& p : s["players"])
      if (p["peer_id"] == peer) return p;
  return Json();
}

/// The seated players' chips added up.
inline std::int64_t chipsOnTable(const Json& s) {
  std::int64_t sum = 0;
  if (s.contains("players") && s["players"].is_array())
    for (const auto& p : s["players"]) sum += p["chips"].get<std::int64_t>();
  return sum;
}

}  // namespace poker_e2e
