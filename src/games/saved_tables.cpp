// The table list of a bootnode kept across restarts: games/poker_tables.json holds each
// table's settings, creator, authority and admin flag; seats and games are not kept.

#include <filesystem>

#include "games/manager.h"
#include "games/poker/json_fields.h"
#include "util/file.h"
#include "util/log.h"

namespace quorvane::games {

namespace {

constexpr const char* kFolder = "games";
constexpr const char* kFile = "poker_tables.json";

}  // namespace

Status Manager::SaveToFile(const std::string& dataDir) {
  // One save at a time, so the temporary file is never written by two saves and the
  // newest list is the one that lands last.
  std::lock_guard saving(saveMu_);
  std::shared_lock l(mu_);
  json::Record state;
  json::Record list = json::Record::array();
  for (const auto& [id, t] : pokerTables_) {
    TableConfig c = t->Config();
    json::Record e;
    e["id"] = id;
    e["name"] = c.Name;
    e["small_blind"] = c.SmallBlind;
    e["big_blind"] = c.BigBlind;
    e["min_buy_in"] = c.MinBuyIn;
    e["max_buy_in"] = c.MaxBuyIn;
    e["max_players"] = c.MaxPlayers;
    e["creator_id"] = t->CreatorID();
    e["authority_id"] = t->GetAuthority();
    e["admin_created"] = t->IsAdminCreated();
    e["created_at"] = json::format_time(t->CreatedAt());
    list.push_back(std::move(e));
  }
  state["poker_tables"] = std::move(list);
  state["saved_at"] = json::format_time(std::chrono::system_clock::now());

  std::filesystem::path dir = std::filesystem::path(dataDir) / kFolder;
  if (auto st = file::ensure_dir(dir, 0755); !st) return fail(st.error().wrap("failed to create games directory"));
  std::string text = json::indented(state, 2);
  if (auto st = file::write_file_atomic(dir / kFile, text, 0644); !st)
    return fail(st.error().wrap("failed to write game state"));
  return ok();
}

Status Manager::LoadFromFile(const std::string& dataDir) {
  std::filesystem::path path = std::filesystem::path(dataDir) / kFolder / kFile;
  if (!file::exists(path)) return ok();
  auto text = file::read_file(path);
  if (!text) return fail(text.error().wrap("failed to read game state"));
  auto doc = json::parse(*text);
  if (!doc) return fail(doc.error().wrap("failed to unmarshal game state"));

  struct Entry {
    std::string id, creator, authority;
    TableConfig config;
    bool admin = false;
  };
  std::vector<Entry> entries;
  if (!doc->is_object()) return fail("failed to unmarshal game state: expected an object");
  if (auto it = doc->find("poker_tables"); it != doc->end() && !it->is_null()) {
    if (!it->is_array()) return fail("failed to unmarshal game state: poker_tables: expected a list");
    for (const auto& j : *it) {
      Entry e;
      poker::detail::FieldReader r(j);
      r("id", e.id)("name", e.config.Name)("small_blind", e.config.SmallBlind)("big_blind", e.config.BigBlind)(
          "min_buy_in", e.config.MinBuyIn)("max_buy_in", e.config.MaxBuyIn)("max_players", e.config.MaxPlayers)(
          "creator_id", e.creator)("authority_id", e.authority)("admin_created", e.admin);
      if (!r.status()) return fail(r.status().error().wrap("failed to unmarshal game state"));
      entries.push_back(std::move(e));
    }
  }

  std::unique_lock l(mu_);
  for (auto& e : entries) {
    auto t = NewTable(e.id, e.config, e.creator, clock_);
    t->SetAuthority(e.authority);
    t->SetAdminCreated(e.admin);
    pokerTables_[e.id] = t;
    log::line("[GAMES] Restored poker table: {} ({}) admin_created={}", log::sanitize(e.config.Name),
              log::sanitize(e.id), e.admin);
  }
  log::line("[GAMES] Loaded {} poker tables from disk", entries.size());
  return ok();
}

}  // namespace quorvane::games
