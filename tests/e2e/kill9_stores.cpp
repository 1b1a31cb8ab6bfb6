// Kill -9 on every store. A bootnode K and two ordinary nodes, A (the administrator, the
// node killed most often) and B (its correspondent), do store-heavy work through A's
// portal while A, or in some rounds K, is killed with SIGKILL at a random moment and
// started again. Every item an answer confirmed is recorded: a direct message answered
// "sent" either way, a room message, a bookmark, a profile, privacy or notification-sound
// setting answered saved, an administrator change a bootnode answered, a domain payment a
// bootnode stored, the merged payments, notifications and transactions A listed. Two
// stores no answer confirms, A's known peers and the bootnode's poker tables (fed by A's
// new tables), must keep whatever one check found in them. After each kill every store
// file of the victim must parse with the node's own loaders (or the format its loader
// reads), the victim must start again, and no confirmed item may be missing.
//
// QV_KILL9_ROUNDS sets the number of kills (default 15); scripts/kill9 runs 200. With
// QV_KILL9_CHAIN=1 the local dev chain runs too and A sends tokens to B, each send
// answered with its hash a transaction A must keep (and B's notice of it one B keeps).
#include <signal.h>

#include <atomic>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "wallet_support.h"
#include "games/manager.h"
#include "node/bootnet/known_peers.h"
#include "node/messaging/dm_store.h"
#include "node/messaging/loaders.h"
#include "node/messaging/privacy.h"
#include "node/messaging/rooms.h"
#include "node/wallet/domain_payments.h"
#include "node/wallet/stores.h"
#include "util/file.h"

using namespace wallet_e2e;
namespace qn = quorvane::node;

namespace {

const std::string kApi = "http://127.0.0.1:8080";
const std::string kRoom = "kill9";

// ---- Store formats -----------------------------------------------------------------------

using Check = std::function<quorvane::Status(const fs::path& data, const fs::path& file)>;

quorvane::Result<Json> jsonFile(const fs::path& file) {
  auto text = quorvane::file::read_file(file);
  if (!text) return std::unexpected(text.error());
  return quorvane::json::parse(*text);
}

// A JSON value of one of the kinds the store's loader accepts.
Check jsonOf(std::function<bool(const Json&)> shape, const char* what) {
  return [shape, what](const fs::path&, const fs::path& file) -> quorvane::Status {
    auto v = jsonFile(file);
    if (!v) return std::unexpected(v.error());
    if (!shape(*v)) return quorvane::fail("not {}", what);
    return quorvane::ok();
  };
}
bool isObject(const Json& v) { return v.is_object(); }
bool objectOrNull(const Json& v) { return v.is_object() || v.is_null(); }
bool objectOf(const Json& v, bool (Json::*kind)() const) {
  if (!v.is_object()) return false;
  for (const auto& [k, e] : v.items())
    if (!(e.*kind)()) return false;
  return true;
}
bool stringArray(const Json& v) {
  if (!v.is_array()) return false;
  for (const auto& e : v)
    if (!e.is_string()) return false;
  return true;
}

template <typename T>
quorvane::Status listOf(const fs::path& file) {
  auto v = jsonFile(file);
  if (!v) return std::unexpected(v.error());
  if (v->is_null()) return quorvane::ok();
  if (!v->is_array()) return quorvane::fail("not a list");
  for (const auto& e : *v)
    if (auto r = T::fromJson(e); !r) return std::unexpected(r.error());
  return quorvane::ok();
}

// A check through the store's own loader: `load(dataFolder, file)` returns its result.
template <typename Load>
Check byLoader(Load load) {
  return [load](const fs::path& data, const fs::path& file) -> quorvane::Status {
    if (auto r = load(data.string(), file); !r) return std::unexpected(r.error());
    return quorvane::ok();
  };
}

quorvane::Result<std::string> textOf(const fs::path& file) { return quorvane::file::read_file(file); }

/// Every store of a data folder and how its loader reads it. `*` stands for one path
/// element ending in the rest of the pattern.
const std::vector<std::pair<std::string, Check>>& storeFormats() {
  using D = const std::string&;
  using F = const fs::path&;
  static const std::vector<std::pair<std::string, Check>> table = {
      {"id.json", jsonOf([](const Json& v) { return v.is_object() && v.value("priv_key", "") != ""; }, "an identity")},
      {"dm/*.json", byLoader([](D d, F f) { return qn::loadDMs(d, f.stem().string()); })},
      {"accepted_peers.json", byLoader([](D d, F) { return qn::loadAcceptedPeers(d); })},
      {"dm_last_seen.json", byLoader([](D d, F) { return qn::loadLastSeenCounts(d); })},
      {"privacy_settings.json", byLoader([](D d, F) { return qn::loadPrivacySettings(d); })},
      {"publictalk.json", byLoader([](D d, F) { return qn::loadAllPublicTalk(d); })},
      {"rooms.json", byLoader([](D, F f) {
         auto t = textOf(f);
         return t ? qn::decodeRoomRegistryFile(*t) : std::unexpected(t.error());
       })},
      {"peers.json", byLoader([](D, F f) {
         auto t = textOf(f);
         return t ? qn::parsePeersFile(*t) : std::unexpected(t.error());
       })},
      {"domainpayments.json", byLoader([](D d, F) { return qn::DomainPaymentsFile::read(d); })},
      {"transactions.json", [](F, F f) { return listOf<qn::Transaction>(f); }},
      {"notifications.json", [](F, F f) { return listOf<qn::Notification>(f); }},
      {"games/poker_tables.json", byLoader([](D d, F) {
         quorvane::games::Manager m;
         return m.LoadFromFile(d);
       })},
      {"profile.json", jsonOf(objectOrNull, "an object")},
      {"settings.json", jsonOf(objectOrNull, "an object")},
      {"notification_settings.json", jsonOf(objectOrNull, "an object")},
      {"window_state.json", jsonOf(isObject, "an object")},
      {"bookmarks.json", jsonOf(stringArray, "a list of names")},
      {"page_visibility.json", jsonOf([](const Json& v) { return objectOf(v, &Json::is_boolean); }, "page flags")},
      {"sub_admins.json", jsonOf(stringArray, "a list of peer IDs")},
      {"bootnode_aliases.json", jsonOf([](const Json& v) { return objectOf(v, &Json::is_string); }, "aliases")},
      {"mydomain.json", jsonOf(isObject, "an object")},
      {"domains.json", jsonOf([](const Json& v) {
         if (v.is_null()) return true;
         if (!v.is_object()) return false;
         for (const auto& [name, e] : v.items())
           if (!e.is_object() && !e.is_string() && !e.is_null()) return false;
         return true;
       }, "a name list")},
      {"domain_deleted", [](F, F f) -> quorvane::Status {
         auto t = textOf(f);
         return t ? quorvane::ok() : quorvane::Status(std::unexpected(t.error()));
       }},
      {"version.json", jsonOf(isObject, "an object")},
      {"private_peers.json", jsonOf(objectOrNull, "an object")},
  };
  return table;
}

bool matches(const std::string& pattern, const std::string& rel) {
  auto star = pattern.find('*');
  if (star == std::string::npos) return pattern == rel;
  const std::string head = pattern.substr(0, star), tail = pattern.substr(star + 1);
  if (!rel.starts_with(head) || !rel.ends_with(tail) || rel.size() <= head.size() + tail.size()) return false;
  return rel.substr(head.size(), rel.size() - head.size() - tail.size()).find('/') == std::string::npos;
}

struct ScanResult {
  std::set<std::string> checked;    // store files that parsed
  std::vector<std::string> broken;  // "<file>: <error>"
  std::set<std::string> unknown;    // files no format names
  std::vector<fs::path> temporaries;  // leftovers of writes cut short
};

ScanResult scanStores(const fs::path& data) {
  ScanResult out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(data, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const std::string rel = fs::relative(it->path(), data).string();
    const std::string name = it->path().filename().string();
    if (name.starts_with(".") && name.find(".tmp-") != std::string::npos) {
      out.temporaries.push_back(it->path());
      continue;
    }
    bool known = false;
    for (const auto& [pattern, check] : storeFormats()) {
      if (!matches(pattern, rel)) continue;
      known = true;
      if (auto st = check(data, it->path()); !st) {
        out.broken.push_back(rel + ": " + st.error().message());
      } else {
        out.checked.insert(pattern);
      }
      break;
    }
    if (!known) out.unknown.insert(rel);
  }
  return out;
}

// ---- What the stores hold ------------------------------------------------------------------

std::set<std::string> dmTexts(const QNode& owner, const std::string& peer) {
  std::set<std::string> out;
  if (auto list = qn::loadDMs(owner.data().string(), peer))
    for (const auto& m : *list) out.insert(m.Message);
  return out;
}

std::set<std::string> roomTexts(const QNode& n) {
  std::set<std::string> out;
  if (auto talk = qn::loadAllPublicTalk(n.data().string()))
    if (auto it = talk->find(kRoom); it != talk->end())
      for (const auto& m : it->second) out.insert(m.Message);
  return out;
}

std::set<std::string> strings(const Json& v) {
  std::set<std::string> out;
  if (v.is_array())
    for (const auto& e : v)
      if (e.is_string()) out.insert(e.get<std::string>());
  return out;
}

std::set<std::string> keys(const Json& v) {
  std::set<std::string> out;
  if (v.is_object())
    for (const auto& [k, e] : v.items()) out.insert(k);
  return out;
}

std::set<std::string> field(const Json& list, const char* name) {
  std::set<std::string> out;
  if (list.is_array())
    for (const auto& e : list)
      if (e.is_object() && e.contains(name) && e[name].is_string()) out.insert(e[name].get<std::string>());
  return out;
}

std::set<std::string> paymentHashes(const QNode& n) {
  std::set<std::string> out;
  if (auto list = qn::DomainPaymentsFile::read(n.data().string()))
    for (const auto& r : *list) out.insert(r.txHash);
  return out;
}

// The table IDs of a poker_tables.json (its loader, which logs every table, checks the
// format after each kill).
std::set<std::string> pokerTables(const QNode& n) {
  return field(readJson(n.data() / "games" / "poker_tables.json")["poker_tables"], "id");
}

std::set<std::string> knownPeers(const QNode& n) {
  std::set<std::string> out;
  auto text = quorvane::file::read_file(n.data() / "peers.json");
  if (!text) return out;
  if (auto entries = qn::parsePeersFile(*text))
    for (const auto& [id, e] : *entries) out.insert(id);
  return out;
}

/// A valid peer ID per number, for sub-administrator entries.
std::string numberedPeerId(int n) {
  std::vector<std::uint8_t> seed(32, 0x6b);
  seed[0] = static_cast<std::uint8_t>(n & 0xff);
  seed[1] = static_cast<std::uint8_t>((n >> 8) & 0xff);
  auto key = quorvane::p2p::Ed25519PrivateKey::from_seed(seed).value();
  return quorvane::p2p::PeerId::from_private_key(key).to_base58();
}

// ---- The ledger of confirmed items -----------------------------------------------------------

/// Items that must stay once confirmed, per store. `keep` > 0: the store keeps only its
/// newest entries, so only the last `keep` items confirmed are owed.
struct ItemStore {
  std::string name;
  std::function<std::set<std::string>()> read;
  std::size_t keep = 0;
  std::map<std::string, std::size_t> confirmed{};  // item -> order of its first confirmation
};

/// A store that holds one value at a time, written by one client in sequence: after a
/// kill it must hold the last confirmed version or the one in flight, never an older one.
struct VersionStore {
  std::string name;
  std::function<long()> read;  // the stored version; -1 when none
  long attempted = -1;
  long confirmed = -1;
};

class Ledger {
 public:
  void add(ItemStore s) {
    std::lock_guard l(mu_);
    items_[s.name] = std::move(s);
  }
  void add(VersionStore s) {
    std::lock_guard l(mu_);
    versions_[s.name] = std::move(s);
  }
  void confirm(const std::string& store, const std::string& item) {
    std::lock_guard l(mu_);
    auto& s = items_.at(store);
    s.confirmed.emplace(item, s.confirmed.size());
  }
  void attempt(const std::string& store, long v) {
    std::lock_guard l(mu_);
    versions_.at(store).attempted = v;
  }
  void confirmVersion(const std::string& store, long v) {
    std::lock_guard l(mu_);
    versions_.at(store).confirmed = v;
  }
  std::size_t confirmedCount() {
    std::lock_guard l(mu_);
    std::size_t n = 0;
    for (const auto& [_, s] : items_) n += s.confirmed.size();
    for (const auto& [_, s] : versions_) n += s.confirmed >= 0 ? 1 : 0;
    return n;
  }
  std::map<std::string, std::size_t> perStore() {
    std::lock_guard l(mu_);
    std::map<std::string, std::size_t> out;
    for (const auto& [n, s] : items_) out[n] = s.confirmed.size();
    for (const auto& [n, s] : versions_) out[n] = s.confirmed >= 0 ? static_cast<std::size_t>(s.confirmed + 1) : 0;
    return out;
  }

  /// Every owed item that its store does not hold, as "<store>: <item>".
  std::vector<std::string> missing() {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    for (auto& [name, s] : items_) {
      if (s.confirmed.empty()) continue;
      const auto held = s.read();
      for (const auto& [item, order] : s.confirmed) {
        if (s.keep > 0 && order + s.keep < s.confirmed.size()) continue;
        if (!held.contains(item)) out.push_back(name + ": " + item);
      }
    }
    for (auto& [name, s] : versions_) {
      if (s.confirmed < 0) continue;
      const long v = s.read();
      if (v < s.confirmed || v > s.attempted)
        out.push_back(fmt::format("{}: holds version {}, confirmed {}, last attempted {}", name, v, s.confirmed,
                                  s.attempted));
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::map<std::string, ItemStore> items_;
  std::map<std::string, VersionStore> versions_;
};

// ---- The scenario --------------------------------------------------------------------------

Json answer(const QNode& n, const std::string& method, const std::string& path, const Json& body = nullptr) {
  auto a = http(n.name, method, kApi + path, body.is_null() ? "" : quorvane::json::compact(body), "application/json",
                std::chrono::seconds(6));
  auto v = quorvane::json::parse(a.body);
  return v ? *v : Json();
}
bool succeeded(const Json& v) { return v.is_object() && v.value("success", false) == true; }

long versionOf(const fs::path& file, const std::function<std::string(const Json&)>& pick) {
  auto v = jsonFile(file);
  if (!v) return -1;
  try {
    const std::string text = pick(*v);
    return text.starts_with("v-") ? std::stol(text.substr(2)) : -1;
  } catch (...) {
    return -1;
  }
}

int rounds() {
  const char* v = std::getenv("QV_KILL9_ROUNDS");
  int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 15;
}

}  // namespace

TEST(Kill9, EveryStoreParsesAndKeepsWhatWasConfirmed) {
  Net net;
  const fs::path scratch = scratch_dir("kill9_stores");
  QNode k = makeQNode(net, scratch, "k9boot", 0x0b, 1, 2, true);
  QNode a = makeQNode(net, scratch, "k9a", 0x6a, 1, 11);
  QNode b = makeQNode(net, scratch, "k9b", 0x6c, 1, 12);
  for (auto [n, name] : {std::pair{&a, "alice"}, {&b, "bob"}})
    writeFile(n->data() / "mydomain.json",
              quorvane::json::compact(Json{{"domain", std::string(name) + ".tovr"}, {"peer_id", n->peerId}}));
  const bool withChain = std::getenv("QV_KILL9_CHAIN") && std::string(std::getenv("QV_KILL9_CHAIN")) == "1";
  // The bootnode is found in the test DNS too: the administrator forwards its changes to
  // the bootnodes of its pool.
  Proc dns("dnsmasq", "", dnsRecordArgs("198.18.1.1", 5353, {k.addr()}));
  std::map<std::string, std::string> env{{"QUORVANE_ADMIN_PEER_ID", a.peerId},
                                         {"QUORVANE_DISCOVERY_DOMAIN", "boot.test"},
                                         {"QUORVANE_DNS_RESOLVER", "198.18.1.1:5353"},
                                         {"QUORVANE_CHAIN_RPC", "http://127.0.0.1:1"}};
  std::unique_ptr<DevChain> dev;
  const auto wa = walletOf(0x6a), wb = walletOf(0x6c);
  if (withChain) {
    dev = std::make_unique<DevChain>(scratch, "198.18.1.1",
                                     std::vector<std::string>{"--token-fund", wa.address + ",10000000000000000000000000",
                                                              "--eth-fund", wa.address + ",100000000000000000000"});
    ASSERT_TRUE(dev->started()) << readFile(scratch / "devchain.log");
    for (const auto& [key, value] : dev->env()) env[key] = value;
    // A knows B's wallet, so its notice of a transfer finds B.
    writeFile(a.data() / "peers.json",
              Json{{b.peerId, {{"addresses", {b.addr()}}, {"evmAddress", wb.address}}}}.dump());
  }
  for (QNode* n : {&k, &a, &b}) n->extraEnv = env;
  auto startA = [&] { a.start(k.addr()); };
  auto startK = [&] { k.start(); };
  auto readyA = [&] { return a.waitLine("Portal running at", 40s); };
  auto readyK = [&] { return k.waitLine("[ADMIN] Bootnode started successfully", 40s); };

  startK();
  ASSERT_TRUE(readyK()) << k.dump();
  b.start(k.addr());
  startA();
  ASSERT_TRUE(readyA()) << a.dump();
  ASSERT_TRUE(b.waitLine("Portal running at", 40s)) << b.dump();
  ASSERT_TRUE(a.waitLine("[PEER REGISTRY] Successfully registered with bootnode", 30s)) << a.dump();

  Ledger ledger;
  const std::string aDm = "A dm/" + shortId(b.peerId), bDm = "B dm/" + shortId(a.peerId);
  ledger.add(ItemStore{aDm, [&] { return dmTexts(a, b.peerId); }});
  ledger.add(ItemStore{bDm, [&] { return dmTexts(b, a.peerId); }});
  ledger.add(ItemStore{"A dm_last_seen", [&] {
                         std::set<std::string> out;
                         if (auto r = qn::loadLastSeenCounts(a.data().string()))
                           for (const auto& [peer, n] : *r) out.insert(peer);
                         return out;
                       }});
  ledger.add(ItemStore{"A accepted_peers", [&] {
                         auto r = qn::loadAcceptedPeers(a.data().string());
                         return r ? *r : std::set<std::string>{};
                       }});
  ledger.add(ItemStore{"A publictalk", [&] { return roomTexts(a); }, qn::kRoomHistoryCap / 2});
  ledger.add(ItemStore{"A bookmarks", [&] { return strings(readJson(a.data() / "bookmarks.json")); }});
  ledger.add(ItemStore{"A page_visibility", [&] { return keys(readJson(a.data() / "page_visibility.json")); }});
  ledger.add(ItemStore{"K page_visibility", [&] { return keys(readJson(k.data() / "page_visibility.json")); }});
  // Sub-administrators and aliases are the bootnodes' lists: each push of them replaces
  // A's copy whole, so the bootnode's store is the one that must keep them.
  ledger.add(ItemStore{"K sub_admins", [&] { return strings(readJson(k.data() / "sub_admins.json")); }});
  ledger.add(ItemStore{"K bootnode_aliases", [&] { return keys(readJson(k.data() / "bootnode_aliases.json")); }});
  ledger.add(ItemStore{"K domainpayments", [&] { return paymentHashes(k); }});
  ledger.add(ItemStore{"A domainpayments", [&] { return paymentHashes(a); }});
  // Notifications and transactions are short lists; the run stays below their caps.
  ledger.add(ItemStore{"A notifications", [&] { return field(readJson(a.data() / "notifications.json"), "tx_hash"); }});
  ledger.add(ItemStore{"A transactions", [&] { return field(readJson(a.data() / "transactions.json"), "tx_hash"); }});
  ledger.add(ItemStore{"K poker_tables", [&] { return pokerTables(k); }});
  ledger.add(ItemStore{"B notifications", [&] { return field(readJson(b.data() / "notifications.json"), "tx_hash"); }});
  ledger.add(ItemStore{"B transactions", [&] { return field(readJson(b.data() / "transactions.json"), "tx_hash"); }});
  ledger.add(ItemStore{"A peers", [&] { return knownPeers(a); }});
  ledger.add(VersionStore{"A profile", [&] {
                            return versionOf(a.data() / "profile.json", [](const Json& v) { return v.value("name", ""); });
                          }});
  ledger.add(VersionStore{"A notification_settings", [&] {
                            return versionOf(a.data() / "notification_settings.json",
                                             [](const Json& v) { return v.value("dm", ""); });
                          }});
  ledger.add(VersionStore{"A window_state", [&] {
                            auto v = readJson(a.data() / "window_state.json");
                            return v.is_object() && v["width"].is_number_integer() ? v["width"].get<long>() : -1L;
                          }});
  ledger.add(VersionStore{"A privacy_settings", [&] {
                            auto s = qn::loadPrivacySettings(a.data().string());
                            if (!s || s->AllowedCallPeers.empty()) return -1L;
                            const auto& t = s->AllowedCallPeers.front();
                            return t.starts_with("v-") ? std::stol(t.substr(2)) : -1L;
                          }});

  // ---- The clients: each loops until the round's kill, recording what was confirmed.
  const int total = rounds();
  std::atomic<int> kills{0};
  // Payments (each a notification and a transaction on A) and transfers (a transaction on
  // A, a notification on B) are spread over the run so that no list passes its cap.
  constexpr long kPayments = qn::kMaxNotifications - 5, kTransfers = qn::kMaxTransactions - kPayments - 5;
  auto withinBudget = [&](std::atomic<long>& issued, long budget) {
    if (issued >= budget * (kills + 1) / total) {
      std::this_thread::sleep_for(50ms);
      return false;
    }
    ++issued;
    return true;
  };
  std::atomic<long> payments{0}, transfers{0};
  std::atomic<bool> stop{false};
  std::atomic<long> counter{0};
  auto next = [&] { return counter++; };
  // What a node's notification and history routes list is in its stores.
  auto listed = [&](const QNode& n, const std::string& who) {
    Json notes = answer(n, "GET", "/api/notifications");
    if (succeeded(notes))
      for (const auto& h : field(notes["notifications"], "tx_hash")) ledger.confirm(who + " notifications", h);
    Json txs = answer(n, "GET", "/api/wallet/transactions");
    if (txs.is_object())
      for (const auto& h : field(txs["transactions"], "tx_hash")) ledger.confirm(who + " transactions", h);
  };
  using Client = std::function<void()>;
  std::vector<Client> clients = {
      [&] {  // A -> B
        const std::string t = fmt::format("out-{}", next());
        if (succeeded(answer(a, "POST", "/api/message/dm", Json{{"peer", b.peerId}, {"text", t}}))) {
          ledger.confirm(aDm, t);
          ledger.confirm(bDm, t);
          ledger.confirm("A accepted_peers", b.peerId);
        }
      },
      [&] {  // B -> A
        const std::string t = fmt::format("in-{}", next());
        if (succeeded(answer(b, "POST", "/api/message/dm", Json{{"peer", a.peerId}, {"text", t}}))) {
          ledger.confirm(aDm, t);
          ledger.confirm(bDm, t);
          if (succeeded(answer(a, "POST", "/api/dm/mark-read", Json{{"peer_id", b.peerId}})))
            ledger.confirm("A dm_last_seen", b.peerId);
        }
      },
      [&] {  // the room: joined again after every restart
        const std::string t = fmt::format("room-{}", next());
        if (!succeeded(answer(a, "POST", "/api/room/join", Json{{"room", kRoom}}))) return;
        if (succeeded(answer(a, "POST", "/api/message/send", Json{{"room", kRoom}, {"text", t}})))
          ledger.confirm("A publictalk", t);
      },
      [&] {  // bookmarks, and poker tables, which the bootnode keeps
        const long n = next();
        const std::string site = fmt::format("site-{}.tovr", n);
        if (succeeded(answer(a, "POST", "/api/bookmarks", Json{{"domain", site}}))) ledger.confirm("A bookmarks", site);
        if (n % 4 == 0) (void)answer(a, "POST", "/api/games/poker/create", Json{{"name", fmt::format("table-{}", n)}});
      },
      [&] {  // settings that hold one value: written in sequence, one client
        static long version = 0;
        const long v = version++;
        const std::string text = fmt::format("v-{}", v);
        for (auto [store, path, body] :
             {std::tuple{"A profile", "/api/profile", Json{{"name", text}}},
              std::tuple{"A notification_settings", "/api/notification-settings", Json{{"dm", text}}},
              std::tuple{"A privacy_settings", "/api/privacy",
                         Json{{"blockIncomingMessages", false}, {"allowedCallPeers", {text}}}},
              std::tuple{"A window_state", "/api/window-state", Json{{"width", v}, {"height", 600}}}}) {
          ledger.attempt(store, v);
          if (succeeded(answer(a, "POST", path, body))) ledger.confirmVersion(store, v);
        }
      },
      [&] {  // the administrator's changes, stored by A and forwarded to the bootnode
        const long n = next();
        auto forwarded = [](const Json& r) { return succeeded(r) && r.value("bootnodesUpdated", 0) >= 1; };
        const std::string page = fmt::format("page-{}", n);
        Json r = answer(a, "POST", "/api/admin/settings/pages", Json{{"page", page}, {"visible", true}});
        if (succeeded(r)) ledger.confirm("A page_visibility", page);
        if (forwarded(r)) ledger.confirm("K page_visibility", page);
        const std::string sub = numberedPeerId(static_cast<int>(n));
        r = answer(a, "POST", "/api/admin/subadmins/set", Json{{"peer_id", sub}, {"is_admin", true}});
        if (forwarded(r)) ledger.confirm("K sub_admins", sub);
        const std::string alias = fmt::format("alias-{}", n);
        r = answer(a, "POST", "/api/admin/bootnodes/alias", Json{{"peer_id", alias}, {"alias", "kill9"}});
        if (forwarded(r)) ledger.confirm("K bootnode_aliases", alias);
      },
      [&] {  // domain payments: stored by the bootnode, merged by the administrator, which
             // turns each new one into a notification and a transaction
        const long n = next();
        const std::string tx = fmt::format("0xk9-{}", n);
        if (withinBudget(payments, kPayments) &&
            succeeded(answer(a, "POST", "/api/domain-payments/notify",
                             Json{{"domain", fmt::format("k9-{}.tovr", n)}, {"txHash", tx}, {"amount", 1}})))
          ledger.confirm("K domainpayments", tx);
        // The payments route merges too; now and then, so that most payments are merged by
        // the notification poll, the one merge that turns them into notifications.
        if (n % 8 == 0) {
          Json listed = answer(a, "GET", "/api/domain-payments");
          if (succeeded(listed))
            for (const auto& h : field(listed["payments"], "txHash")) ledger.confirm("A domainpayments", h);
        }
        listed(a, "A");
      },
  };

  if (withChain)
    clients.push_back([&] {  // token transfers A -> B: A's history, B's notice
      if (!withinBudget(transfers, kTransfers)) return;
      Json sent = answer(a, "POST", "/api/wallet/send-tokens",
                         Json{{"to", wb.address}, {"amount", "0.001"}, {"to_domain", ""}, {"message", "kill9"}});
      if (succeeded(sent) && sent.contains("txHash")) ledger.confirm("A transactions", sent["txHash"].get<std::string>());
      listed(b, "B");
    });

  std::mt19937 rng(static_cast<unsigned>(std::getenv("QV_KILL9_SEED") ? std::atoi(std::getenv("QV_KILL9_SEED")) : 9));
  int startupKills = 0, bootnodeKills = 0, temporaries = 0;
  std::vector<fs::path> leftovers;  // of the last kill: the restart removes them
  std::set<std::string> storesChecked, unknownFiles;
  std::vector<std::string> faults;
  const auto began = Clock::now();

  auto checkSwept = [&] {
    for (const auto& p : leftovers)
      if (fs::exists(p)) faults.push_back(fmt::format("{} is left after the restart", p.string()));
    leftovers.clear();
  };
  auto checkFiles = [&](const QNode& victim, const std::string& when) {
    auto scan = scanStores(victim.data());
    storesChecked.insert(scan.checked.begin(), scan.checked.end());
    unknownFiles.insert(scan.unknown.begin(), scan.unknown.end());
    temporaries += static_cast<int>(scan.temporaries.size());
    leftovers = scan.temporaries;
    for (const auto& e : scan.broken) faults.push_back(fmt::format("{} after {}: {} does not parse", victim.name, when, e));
  };

  for (int round = 0; kills < total && faults.empty(); ++round) {
    const bool killBootnode = round % 4 == 3;
    QNode& victim = killBootnode ? k : a;
    // Now and then A is killed idle, and again while it is still loading its stores.
    if (!killBootnode && round % 8 == 5 && kills + 2 <= total) {
      a.proc->kill();
      ++kills;
      checkFiles(a, fmt::format("kill {}", kills.load()));
      startA();
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 600));
      a.proc->kill();
      ++kills;
      ++startupKills;
      checkFiles(a, fmt::format("kill {} (during start-up)", kills.load()));
      startA();
      if (!readyA()) faults.push_back("A did not start after kill " + std::to_string(kills.load()));
      checkSwept();
      for (const auto& m : ledger.missing()) faults.push_back(fmt::format("after kill {}: missing {}", kills.load(), m));
      continue;
    }
    stop = false;
    std::vector<std::thread> running;
    for (auto& c : clients)
      running.emplace_back([&stop, &c] {
        while (!stop) c();
      });
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + rng() % 1500));
    victim.proc->kill();
    ++kills;
    if (killBootnode) ++bootnodeKills;
    stop = true;
    for (auto& t : running) t.join();
    checkFiles(victim, fmt::format("kill {}", kills.load()));
    if (killBootnode) {
      startK();
      if (!readyK()) faults.push_back("the bootnode did not start after kill " + std::to_string(kills.load()));
    } else {
      startA();
      if (!readyA()) faults.push_back("A did not start after kill " + std::to_string(kills.load()));
    }
    checkSwept();
    for (const auto& m : ledger.missing()) faults.push_back(fmt::format("after kill {}: missing {}", kills.load(), m));
    // Stores no answer confirms: what a check found once, later checks must find again.
    // Known peers of A: B and the bootnode. The bootnode's poker tables: no table is
    // deleted and none is old enough to be cleaned up.
    for (const auto& id : knownPeers(a))
      if (id == b.peerId || id == k.peerId) ledger.confirm("A peers", id);
    for (const auto& id : pokerTables(k)) ledger.confirm("K poker_tables", id);
  }
  leftovers.clear();
  for (QNode* n : {&k, &a, &b}) checkFiles(*n, "the run");

  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  std::cout << fmt::format("[KILL9] {} kills ({} during start-up, {} of the bootnode) in {:.1f} s; {} items confirmed",
                           kills.load(), startupKills, bootnodeKills, seconds, ledger.confirmedCount())
            << std::endl;
  for (const auto& [store, n] : ledger.perStore()) std::cout << fmt::format("[KILL9]   {:26} {}", store, n) << std::endl;
  std::cout << fmt::format("[KILL9] store formats checked: {}", fmt::join(storesChecked, ", ")) << std::endl;
  if (!unknownFiles.empty())
    std::cout << fmt::format("[KILL9] files without a format: {}", fmt::join(unknownFiles, ", ")) << std::endl;
  std::cout << fmt::format("[KILL9] temporary files of interrupted saves found after the kills: {}", temporaries)
            << std::endl;
  std::cout << fmt::format("[KILL9] faults: {}", faults.size()) << std::endl;
  for (const auto& f : faults) ADD_FAILURE() << f;
  if (!faults.empty()) std::cout << k.dump() + a.dump() << std::endl;
  EXPECT_EQ(kills.load(), total);
}
