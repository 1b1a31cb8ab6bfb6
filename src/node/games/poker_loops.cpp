// The background work of poker tables: the turn clock of the tables this node is authority
// of, the bootnodes' periodic save of the table list, and asking the bootnodes for theirs.

#include <chrono>

#include "games/protocol.h"
#include "node/base/bootnode_pool.h"
#include "node/core/node.h"
#include "node/games/manager.h"
#include "p2p/host.h"
#include "util/log.h"
#include "util/task_group.h"

namespace quorvane::node {

namespace gm = quorvane::games;

namespace {

constexpr auto kTurnCheckPeriod = std::chrono::seconds(1);
constexpr auto kSavePeriod = std::chrono::seconds(30);
// Opening gets 10 s; the reply then has the usual 30 s.
constexpr auto kTablesRequestTimeout = std::chrono::seconds(40);

std::string first8(std::string_view id) { return std::string(id.substr(0, std::min<std::size_t>(8, id.size()))); }

}  // namespace

void Node::checkPokerTurnTimeouts(const Context& c) {
  while (c.sleep_for(kTurnCheckPeriod)) {
    const std::string self = PeerID();
    for (const auto& t : gamesManager->GetPokerTables()) {
      if (!t->IsAuthority(self)) continue;
      std::string who;
      Status folded = t->WithWriteLock([&](gm::TableState& s) -> Status {
        poker::Game* g = s.GetGame();
        if (!g) return ok();
        who = g->CheckTurnTimeout(poker::DefaultTurnTimeout);
        if (who.empty()) return ok();
        log::line("[POKER] Turn timeout for player {} on table {}", who, log::sanitize(t->ID()));
        return g->ProcessAction(who, poker::PlayerAction{"fold", 0});
      });
      if (who.empty()) continue;
      if (!folded) {
        log::line("[POKER] Error auto-folding timed out player: {}", folded.error());
        continue;
      }
      gamesManager->broadcastTableState(t->ID());
      BroadcastPokerGameState(t->ID());
      std::string phase = t->GamePhase();
      if (phase == poker::PhaseShowdown || phase == poker::PhaseWaiting) startPokerNextHandTask(t->ID());
    }
  }
}

void Node::periodicGamesSave(const Context& c, const std::string& dir) {
  std::size_t last = 0;
  while (c.sleep_for(kSavePeriod)) {
    std::size_t count = gamesManager->GetTableCount();
    if (count > 0 || count != last) {
      if (auto st = gamesManager->SaveToFile(dir); !st) {
        log::line("[GAMES] Warning: Failed to save games: {}", st.error());
      } else if (count > 0) {
        log::line("[GAMES] Saved {} poker tables to disk", count);
      }
    }
    last = count;
  }
  if (auto st = gamesManager->SaveToFile(dir); !st)
    log::line("[GAMES] Warning: Failed to save games on shutdown: {}", st.error());
}

void Node::RequestTablesFromBootnodes() {
  if (!bootnodePool) return;
  auto boots = bootnodePool->GetAllBootnodes();
  if (boots.empty()) {
    log::line("[POKER P2P] No bootnodes to request tables from");
    return;
  }
  log::line("[POKER P2P] Requesting tables from {} bootnodes", boots.size());
  auto line = std::make_shared<const std::string>(
      gm::EncodeLine(gm::NewPokerMessage(gm::msg::RequestTables, "", PeerID())));
  for (auto& b : boots) {
    (void)tasks->spawn("poker-tables-request", [this, b = std::move(b), line](const Context& c) {
      const std::vector<std::string> protocols{std::string(gm::PokerProtocolID)};
      auto reply = host->request(c.with_timeout(kTablesRequestTimeout), b, protocols, *line);
      if (!reply) {
        const char* what = reply.error().stage == p2p::SendError::Stage::Open    ? "Error connecting to bootnode"
                           : reply.error().stage == p2p::SendError::Stage::Write ? "Error sending request to bootnode"
                                                                                 : "Error reading response from bootnode";
        log::line("[POKER P2P] {} {}: {}", what, first8(b.str()), reply.error().error);
        return;
      }
      auto m = gm::DecodePokerMessage(*reply);
      if (!m) {
        log::line("[POKER P2P] Error unmarshaling response: {}", m.error());
        return;
      }
      if (m->Type == gm::msg::TablesList) handlePokerTablesList(b.str(), *m, false);
    });
  }
}

}  // namespace quorvane::node
