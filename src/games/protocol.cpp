#include "games/protocol.h"

#include <chrono>

#include "games/poker/json_fields.h"

namespace quorvane::games {

using poker::detail::FieldReader;

PokerMessage NewPokerMessage(std::string_view type, std::string_view tableID, std::string_view playerID,
                             const std::optional<json::Record>& payload) {
  PokerMessage m;
  m.Type = std::string(type);
  m.TableID = std::string(tableID);
  m.PlayerID = std::string(playerID);
  m.Timestamp = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  if (payload) m.Payload = json::compact(*payload);
  return m;
}

std::string EncodeLine(const PokerMessage& m) {
  // The payload is already compact JSON written by the project's writer; it is embedded
  // as a nested value, not as a string.
  std::string out = "{\"type\":" + json::quote(m.Type) + ",\"table_id\":" + json::quote(m.TableID) +
                    ",\"player_id\":" + json::quote(m.PlayerID) + ",\"timestamp\":" + std::to_string(m.Timestamp);
  if (!m.Payload.empty()) out += ",\"payload\":" + m.Payload;
  out += "}\n";
  return out;
}

Result<PokerMessage> DecodePokerMessage(std::string_view line) {
  auto j = json::parse(line);
  if (!j) return fail(j.error());
  PokerMessage m;
  FieldReader r(*j);
  r("type", m.Type)("table_id", m.TableID)("player_id", m.PlayerID)("timestamp", m.Timestamp);
  if (!r.status()) return fail(r.status().error());
  if (auto it = j->find("payload"); it != j->end() && !it->is_null()) {
    m.Payload = json::compact(*it);
    m.PayloadValue = std::move(*it);
  }
  return m;
}

json::Record ToJson(const CreateTablePayload& p) {
  json::Record r;
  r["name"] = p.Name;
  r["small_blind"] = p.SmallBlind;
  r["big_blind"] = p.BigBlind;
  r["min_buy_in"] = p.MinBuyIn;
  r["max_buy_in"] = p.MaxBuyIn;
  r["max_players"] = p.MaxPlayers;
  if (!p.AuthorityID.empty()) r["authority_id"] = p.AuthorityID;
  if (p.AdminCreated) r["admin_created"] = true;
  return r;
}

json::Record ToJson(const JoinTablePayload& p) {
  json::Record r;
  r["seat_index"] = p.SeatIndex;
  r["buy_in"] = p.BuyIn;
  return r;
}

json::Record ToJson(const PlayerActionPayload& p) {
  json::Record r;
  r["action"] = p.Action;
  if (p.Amount != 0) r["amount"] = p.Amount;
  return r;
}

json::Record ToJson(const TableFullInfo& t) {
  json::Record r;
  WriteSummaryFields(r, t.Info);
  r["creator_id"] = t.CreatorID;
  r["authority_id"] = t.AuthorityID;
  r["admin_created"] = t.AdminCreated;
  r["created_at"] = json::format_time(t.Info.CreatedAt);
  return r;
}

json::Record TablesListToJson(const std::vector<TableFullInfo>& tables) {
  json::Record list = json::Record::array();
  for (const auto& t : tables) list.push_back(ToJson(t));
  json::Record r;
  r["tables"] = std::move(list);
  return r;
}

namespace {

Result<json::Json> parseObject(std::string_view text) {
  auto j = json::parse(text.empty() ? std::string_view("null") : text);
  if (!j) return fail(j.error());
  if (!j->is_object()) return fail("expected an object");
  return j;
}

}  // namespace

Result<CreateTablePayload> CreateTablePayloadFromJson(std::string_view text) {
  auto j = parseObject(text);
  if (!j) return fail(j.error());
  CreateTablePayload p;
  FieldReader r(*j);
  r("name", p.Name)("small_blind", p.SmallBlind)("big_blind", p.BigBlind)("min_buy_in", p.MinBuyIn)(
      "max_buy_in", p.MaxBuyIn)("max_players", p.MaxPlayers)("authority_id", p.AuthorityID)("admin_created",
                                                                                              p.AdminCreated);
  if (!r.status()) return fail(r.status().error());
  return p;
}

Result<JoinTablePayload> JoinTablePayloadFromJson(std::string_view text) {
  auto j = parseObject(text);
  if (!j) return fail(j.error());
  JoinTablePayload p;
  FieldReader r(*j);
  r("seat_index", p.SeatIndex)("buy_in", p.BuyIn);
  if (!r.status()) return fail(r.status().error());
  return p;
}

Result<PlayerActionPayload> PlayerActionPayloadFromJson(std::string_view text) {
  auto j = parseObject(text);
  if (!j) return fail(j.error());
  PlayerActionPayload p;
  FieldReader r(*j);
  r("action", p.Action)("amount", p.Amount);
  if (!r.status()) return fail(r.status().error());
  return p;
}

Result<GameStatePayload> GameStatePayloadFromText(std::string_view text) {
  auto j = parseObject(text);
  if (!j) return fail(j.error());
  return GameStatePayloadFromJson(*j);
}

Result<GameStatePayload> GameStatePayloadOf(const PokerMessage& m) {
  if (m.PayloadValue.is_null()) return GameStatePayloadFromText(m.Payload);
  if (!m.PayloadValue.is_object()) return fail("expected an object");
  return GameStatePayloadFromJson(m.PayloadValue);
}

Result<std::vector<TableFullInfo>> TablesListFromJson(std::string_view text) {
  auto j = parseObject(text);
  if (!j) return fail(j.error());
  std::vector<TableFullInfo> out;
  auto it = j->find("tables");
  if (it == j->end() || it->is_null()) return out;
  if (!it->is_array()) return fail("tables: expected a list");
  for (const auto& e : *it) {
    TableFullInfo t;
    TableInfo& i = t.Info;
    std::string created;
    FieldReader r(e);
    r("table_id", i.TableID)("name", i.Name)("small_blind", i.SmallBlind)("big_blind", i.BigBlind)(
        "min_buy_in", i.MinBuyIn)("max_buy_in", i.MaxBuyIn)("max_players", i.MaxPlayers)("player_count",
                                                                                         i.PlayerCount)(
        "status", i.Status)("creator_id", t.CreatorID)("authority_id", t.AuthorityID)("admin_created",
                                                                                      t.AdminCreated)(
        "created_at", created);
    if (!r.status()) return fail(r.status().error());
    // The importer keeps its own creation time; an unreadable one is no reason to drop the list.
    if (auto when = json::parse_time(created)) i.CreatedAt = *when;
    out.push_back(std::move(t));
  }
  return out;
}

TableFullInfo FullInfoOf(const Table& t) {
  TableFullInfo f;
  f.Info = t.ToInfo();
  f.Info.Status = t.IsGameInProgress() ? "playing" : "waiting";
  f.CreatorID = t.CreatorID();
  f.AuthorityID = t.GetAuthority();
  f.AdminCreated = t.IsAdminCreated();
  return f;
}

}  // namespace quorvane::games
