// Card and poker payloads as peers send them: each decoder by itself, and a received game
// state applied to a mirror table and read back for a viewer, as a non-authority node does
// on every snapshot. A decoded game state re-encodes to a text that decodes and re-encodes
// to the same text.

#include <cstdlib>
#include <string>

#include "games/protocol.h"
#include "games/table.h"

using namespace quorvane;

namespace {
constexpr const char* kMe = "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0: {
      auto s = games::GameStatePayloadFromText(text);
      if (!s) break;
      auto once = json::compact(games::ToJson(*s));
      auto back = games::GameStatePayloadFromText(once);
      if (!back || json::compact(games::ToJson(*back)) != once) std::abort();
      auto t = games::NewTable("t1", games::TableConfig{.Name = "mirror", .SmallBlind = 5, .BigBlind = 10,
                                                         .MinBuyIn = 100, .MaxBuyIn = 1000, .MaxPlayers = 6},
                               kMe);
      t->SyncFromRemoteState(*s, {kMe});
      (void)json::compact(games::ToJson(t->ToGameState(kMe)));
      (void)json::compact(games::ToJson(t->ToGameState("")));
      break;
    }
    case 1:
      if (auto j = json::parse(text)) (void)poker::CardsFromJson(*j);
      break;
    case 2:
      (void)games::CreateTablePayloadFromJson(text);
      (void)games::JoinTablePayloadFromJson(text);
      break;
    case 3:
      (void)games::PlayerActionPayloadFromJson(text);
      break;
    case 4:
      if (auto list = games::TablesListFromJson(text)) {
        auto back = games::TablesListFromJson(json::compact(games::TablesListToJson(*list)));
        if (!back || back->size() != list->size()) std::abort();
      }
      break;
    case 5:
      if (auto j = json::parse(text)) {
        (void)poker::PlayerStateFromJson(*j);
        (void)poker::SidePotFromJson(*j);
        (void)poker::WinnerInfoFromJson(*j);
        (void)poker::LastActionStateFromJson(*j);
      }
      break;
  }
  return 0;
}
