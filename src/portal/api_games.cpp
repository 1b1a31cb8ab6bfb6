// Poker tables for the web app: listing, creating, joining, playing and leaving tables,
// the player's view and its event stream, and the administrators' table routes.
//
// A route that changes a table applies the change itself when this node is the table's
// authority and broadcasts the new state; otherwise it sends the matching message and the
// change comes back as a snapshot.

#include <chrono>
#include <thread>

#include "games/poker/json_fields.h"
#include "games/protocol.h"
#include "node/core/node.h"
#include "node/games/manager.h"
#include "portal/web_browser.h"
#include "util/log.h"

namespace quorvane::portal {

namespace gm = quorvane::games;

namespace {

constexpr auto kNonAuthorityWait = std::chrono::milliseconds(500);
constexpr auto kKeepAlive = std::chrono::seconds(15);
constexpr auto kStateCheck = std::chrono::seconds(1);

/// The request body's fields: a missing key leaves its zero value; a body that is not a
/// JSON object, or a key of the wrong type, is refused.
struct GameBody {
  std::string name, tableID, action;
  std::int64_t smallBlind = 0, bigBlind = 0, minBuyIn = 0, maxBuyIn = 0, maxPlayers = 0, seatIndex = 0, buyIn = 0,
               amount = 0;
};

std::optional<GameBody> decodeGameBody(const Request& req) {
  auto j = json::parse(req.body);
  if (!j || !j->is_object()) return std::nullopt;
  GameBody b;
  poker::detail::FieldReader r(*j);
  r("name", b.name)("table_id", b.tableID)("action", b.action)("small_blind", b.smallBlind)("big_blind", b.bigBlind)(
      "min_buy_in", b.minBuyIn)("max_buy_in", b.maxBuyIn)("max_players", b.maxPlayers)("seat_index", b.seatIndex)(
      "buy_in", b.buyIn)("amount", b.amount);
  if (!r.status()) return std::nullopt;
  return b;
}

json::Record infoList(const std::vector<std::shared_ptr<gm::Table>>& tables) {
  json::Record list = json::Record::array();
  for (const auto& t : tables) list.push_back(gm::ToJson(t->ToInfo()));
  return list;
}

/// {"state": view, "success": true}, keys in the API's sorted order.
json::Record stateAnswer(const gm::GameStatePayload& view, bool reconnect = false) {
  json::Record r;
  if (reconnect) r["reconnect"] = true;
  r["state"] = gm::ToJson(view);
  r["success"] = true;
  return r;
}

json::Record pendingAnswer() {
  json::Record r;
  r["pending"] = true;
  r["success"] = true;
  return r;
}

json::Json successAnswer() { return json::Json{{"success", true}}; }

bool handEnded(const gm::Table& t) {
  std::string phase = t.GamePhase();
  return phase == poker::PhaseShowdown || phase == poker::PhaseWaiting;
}

}  // namespace

void WebBrowser::apiGamesList(const Request& req, Response& res) {
  if (!allow_methods(req, res, {"GET"}, MethodRefusal::PlainCapital)) return;
  write_json(res, gm::Manager::GetGamesList());
}

void WebBrowser::apiPokerTables(const Request& req, Response& res) {
  if (!allow_methods(req, res, {"GET"}, MethodRefusal::PlainCapital)) return;
  node_->RequestTablesFromBootnodes();
  write_json(res, infoList(node_->gamesManager->GetPokerTables()));
}

void WebBrowser::apiPokerCreate(const Request& req, Response& res) {
  if (!allow_methods(req, res, {"POST"}, MethodRefusal::PlainCapital)) return;
  auto b = decodeGameBody(req);
  if (!b) return write_json_failure(res, "Invalid request body");
  auto t = node_->gamesManager->CreatePokerTable({b->name, b->smallBlind, b->bigBlind, b->minBuyIn, b->maxBuyIn,
                                                  b->maxPlayers},
                                                 node_->PeerID());
  if (!t) return write_json_failure(res, t.error().message());
  // The message carries the values as sent; every receiver fills the same defaults.
  node_->BroadcastPokerTableCreated((*t)->ID(), b->name, b->smallBlind, b->bigBlind, b->minBuyIn, b->maxBuyIn,
                                    b->maxPlayers);
  json::Record r;
  r["success"] = true;
  r["table"] = gm::ToJson((*t)->ToInfo());
  r["table_id"] = (*t)->ID();
  write_json(res, r);
}

void WebBrowser::apiPokerJoin(const Request& req, Response& res) {
  if (!allow_methods(req, res, {"POST"}, MethodRefusal::PlainCapital)) return;
  auto b = decodeGameBody(req);
  if (!b) return write_json_failure(res, "Invalid request body");
  auto t = node_->gamesManager->GetPokerTable(b->tableID);
  if (!t) return write_json_failure(res, "Table not found");
  const std::string self = node_->PeerID();
  std::string name = node_->GetMyRegisteredDomain(node_->ctx);
  if (name.empty()) name = self.substr(0, 8) + "...";
  const bool authority = node_->IsTableAuthority(b->tableID);

  auto buyInOf = [&]() -> Result<std::int64_t> {
    if (b->buyIn >= 1) return b->buyIn;
    auto c = t->Config();
    return gm::MiddleBuyIn(c.MinBuyIn, c.MaxBuyIn);
  };
  if (auto kept = t->GetPlayer(self)) {
    // A seat kept from an earlier snapshot may be unknown to the authority (after a leave,
    // a bust, or an authority that restarted with its tables empty): ask it again, for the
    // seat asked for or else the kept one, so the authority can seat this node.
    if (!authority) {
      auto buyIn = buyInOf();
      if (buyIn) node_->BroadcastPokerTableJoined(b->tableID, b->seatIndex >= 0 ? b->seatIndex : kept->SeatIndex, *buyIn);
    }
    return write_json(res, stateAnswer(t->ToGameState(self), true));
  }
  std::int64_t seat = b->seatIndex;
  if (seat < 0) {
    seat = t->GetFirstAvailableSeat();
    if (seat < 0) return write_json_failure(res, "Table is full");
  }
  auto buyInOr = buyInOf();
  if (!buyInOr) return write_json_failure(res, buyInOr.error().message());
  const std::int64_t buyIn = *buyInOr;
  if (authority) {
    int s = static_cast<int>(std::clamp<std::int64_t>(seat, INT32_MIN, INT32_MAX));
    if (auto st = node_->gamesManager->JoinPokerTable(b->tableID, self, name, s, buyIn); !st)
      return write_json_failure(res, st.error().message());
    if (node_->gamesManager->TryAutoStartGame(b->tableID))
      log::line("[POKER HTTP] Auto-started game for table {}", log::sanitize(b->tableID));
    node_->BroadcastPokerGameState(b->tableID);
  } else {
    node_->BroadcastPokerTableJoined(b->tableID, seat, buyIn);
    std::this_thread::sleep_for(kNonAuthorityWait);
  }
  write_json(res, stateAnswer(t->ToGameState(self)));
}

void WebBrowser::apiPokerLeave(const Request& req, Response& res) {
  if (!allow_methods(req, res, {"POST"}, MethodRefusal::PlainCapital)) return;
  auto b = decodeGameBody(req);
  if (!b) return write_json_failure(res, "Invalid request body");
  const std::string self = node_->PeerID();
  if (node_->IsTableAuthority(b->tableID)) {
    if (auto st = node_->gamesManager->LeavePokerTable(b->tableID, self); !st)
      return write_json_failure(res, st.error().message());
    if (node_->gamesManager->GetPokerTable(b->tableID)) node_->BroadcastPokerGameState(b->tableID);
  } else {
    node_->BroadcastPokerTableLeft(b->tableID);
    // Snapshots keep this node's own seat, so it is emptied here; the authority's next
    // snapshot shows the table without it.
    if (auto t = node_->gamesManager->GetPokerTable(b->tableID)) (void)t->RemovePlayer(self);
    std::this_thread::sleep_for(kNonAuthorityWait);
  }
  write_json(res, successAnswer());
}

void WebBrowser::apiPokerAction(const Request& req, Response& res) {
  if (!allow_methods(req, res, {"POST"}, MethodRefusal::PlainCapital)) return;
  auto b = decodeGameBody(req);
  if (!b) return write_json_failure(res, "Invalid request body");
  const std::string self = node_->PeerID();
  if (node_->IsTableAuthority(b->tableID)) {
    if (auto st = node_->gamesManager->ProcessPokerAction(b->tableID, self, {b->action, b->amount}); !st)
      return write_json_failure(res, st.error().message());
    auto t = node_->gamesManager->GetPokerTable(b->tableID);
    if (!t) return write_json_failure(res, "table not found");
    auto view = t->ToGameState(self);
    node_->BroadcastPokerGameState(b->tableID);
    if (t->HasGame() && handEnded(*t)) node_->startPokerNextHandTask(b->tableID);
    return write_json(res, stateAnswer(view));
  }
  std::string authority = node_->GetTableAuthorityID(b->tableID);
  if (authority.empty()) return write_json_failure(res, "Table not found or no authority assigned");
  if (auto st = node_->SendPokerActionRequest(b->tableID, authority, b->action, b->amount); !st)
    return write_json_failure(res, "Failed to send action request: " + st.error().message());
  write_json(res, pendingAnswer());
}

void WebBrowser::apiPokerStart(const Request& req, Response& res) {
  if (!allow_methods(req, res, {"POST"}, MethodRefusal::PlainCapital)) return;
  auto b = decodeGameBody(req);
  if (!b) return write_json_failure(res, "Invalid request body");
  const std::string self = node_->PeerID();
  if (node_->IsTableAuthority(b->tableID)) {
    if (auto st = node_->gamesManager->StartPokerGame(b->tableID); !st)
      return write_json_failure(res, st.error().message());
    auto view = node_->gamesManager->GetTableState(b->tableID, self);
    if (!view) return write_json_failure(res, view.error().message());
    node_->BroadcastPokerGameState(b->tableID);
    return write_json(res, stateAnswer(*view));
  }
  std::string authority = node_->GetTableAuthorityID(b->tableID);
  if (authority.empty()) return write_json_failure(res, "Table not found or no authority assigned");
  if (auto st = node_->SendPokerStartRequest(b->tableID, authority); !st)
    return write_json_failure(res, "Failed to send start request: " + st.error().message());
  write_json(res, pendingAnswer());
}

void WebBrowser::apiPokerState(const Request& req, Response& res) {
  if (!allow_methods(req, res, {"GET"}, MethodRefusal::PlainCapital)) return;
  std::string id = req.get_param_value("table_id");
  if (id.empty()) return write_json_failure(res, "table_id required");
  auto view = node_->gamesManager->GetTableState(id, node_->PeerID());
  if (!view) return write_json(res, json::Json{{"error", "table not found"}, {"success", false}}, 404);
  write_json(res, gm::ToJson(*view));
}

void WebBrowser::apiPokerEvents(const Request& req, Response& res) {
  std::string id = req.get_param_value("table_id");
  if (id.empty()) return write_error(res, 400, "table_id required");
  // Same-origin web app: no cross-origin header on the stream.
  res.set_header("Cache-Control", "no-cache");
  res.set_header("Connection", "keep-alive");

  struct Stream {
    node::Node* node;
    std::string tableID;
    std::string viewer;
    gm::SubscriptionPtr sub;
    std::string last;
    bool opened = false;
    std::chrono::steady_clock::time_point nextKeepAlive;
  };
  auto st = std::make_shared<Stream>();
  st->node = node_;
  st->tableID = id;
  st->viewer = node_->PeerID();
  st->sub = node_->gamesManager->Subscribe(id);
  st->nextKeepAlive = std::chrono::steady_clock::now() + kKeepAlive;

  // Sends the player's view when it differs from the last one sent; false when the
  // client is gone.
  auto sendView = [](Stream& s, httplib::DataSink& sink) {
    auto view = s.node->gamesManager->GetTableState(s.tableID, s.viewer);
    if (!view) return true;
    std::string text = json::compact(gm::ToJson(*view));
    if (text == s.last) return true;
    std::string event = "event: state\ndata: " + text + "\n\n";
    if (!sink.write(event.data(), event.size())) return false;
    s.last = std::move(text);
    return true;
  };

  res.set_chunked_content_provider(
      "text/event-stream",
      [st, sendView](std::size_t, httplib::DataSink& sink) {
        Stream& s = *st;
        if (!s.opened) {
          s.opened = true;
          if (!sendView(s, sink)) return false;
        }
        // One wait per call: a notice, the 1 s check or the keep-alive.
        while (!s.node->ctx.done() && sink.is_writable()) {
          auto now = std::chrono::steady_clock::now();
          if (now >= s.nextKeepAlive) {
            static constexpr std::string_view kPing = ": keepalive\n\n";
            if (!sink.write(kPing.data(), kPing.size())) return false;
            s.nextKeepAlive = now + kKeepAlive;
            return true;
          }
          auto wait = std::min<std::chrono::steady_clock::duration>(kStateCheck, s.nextKeepAlive - now);
          (void)s.sub->pop(std::chrono::duration_cast<std::chrono::milliseconds>(wait));
          return sendView(s, sink);
        }
        return false;
      },
      [st](bool) { st->node->gamesManager->Unsubscribe(st->tableID, st->sub); });
}

void WebBrowser::apiAdminPokerTables(const Request& req, Response& res) {
  if (!allow_methods(req, res, {"GET"}, MethodRefusal::PlainCapital)) return;
  if (!isAdmin()) return write_json(res, json::Json{{"error", "Admin access required"}, {"success", false}}, 403);
  node_->RequestTablesFromBootnodes();
  json::Record r;
  r["success"] = true;
  r["tables"] = infoList(node_->gamesManager->GetPokerTables());
  write_json(res, r);
}

void WebBrowser::apiAdminPokerCreate(const Request& req, Response& res) {
  if (!allow_methods(req, res, {"POST"}, MethodRefusal::PlainCapital)) return;
  if (!isAdmin()) return write_json(res, json::Json{{"error", "Admin access required"}, {"success", false}}, 403);
  auto b = decodeGameBody(req);
  auto refuse = [&](std::string_view why, int status) {
    write_json(res, json::Json{{"error", why}, {"success", false}}, status);
  };
  if (!b) return refuse("Invalid request body", 400);
  if (b->name.empty()) return refuse("Table name is required", 400);
  if (b->smallBlind < 1) b->smallBlind = 10;
  bool overflow = false;
  if (b->bigBlind < 1) overflow |= __builtin_mul_overflow(b->smallBlind, 2, &b->bigBlind);
  if (b->minBuyIn < 1) overflow |= __builtin_mul_overflow(b->bigBlind, 20, &b->minBuyIn);
  if (b->maxBuyIn < 1) overflow |= __builtin_mul_overflow(b->bigBlind, 100, &b->maxBuyIn);
  if (b->maxPlayers < 1 || b->maxPlayers > 10) b->maxPlayers = 10;
  if (overflow) return refuse("invalid table settings: blinds out of range", 400);

  const std::string self = node_->PeerID();
  auto t = node_->gamesManager->CreatePokerTable(
      {b->name, b->smallBlind, b->bigBlind, b->minBuyIn, b->maxBuyIn, b->maxPlayers}, "admin:" + self);
  if (!t) return refuse(t.error().message(), 500);
  std::string authority = node_->AssignTableToBootnode((*t)->ID());
  if (authority.empty()) {
    // The creator text names "admin:", so without a bootnode this node must be recorded.
    authority = self;
    (*t)->SetAuthority(self);
  }
  node_->gamesManager->SaveSoon();
  node_->BroadcastPokerTableCreated((*t)->ID(), b->name, b->smallBlind, b->bigBlind, b->minBuyIn, b->maxBuyIn,
                                    b->maxPlayers);
  json::Record r;
  r["authority_id"] = authority;
  r["success"] = true;
  r["table_id"] = (*t)->ID();
  write_json(res, r);
}

void WebBrowser::apiAdminPokerDelete(const Request& req, Response& res) {
  if (!allow_methods(req, res, {"POST"}, MethodRefusal::PlainCapital)) return;
  if (!isAdmin()) return write_json(res, json::Json{{"error", "Admin access required"}, {"success", false}}, 403);
  auto b = decodeGameBody(req);
  auto refuse = [&](std::string_view why) { write_json(res, json::Json{{"error", why}, {"success", false}}, 400); };
  if (!b) return refuse("Invalid request body");
  if (b->tableID.empty()) return refuse("table_id is required");
  if (auto st = node_->gamesManager->DeletePokerTable(b->tableID); !st) return refuse(st.error().message());
  node_->BroadcastPokerTableDeleted(b->tableID);
  write_json(res, successAnswer());
}

}  // namespace quorvane::portal
