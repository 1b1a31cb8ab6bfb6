#pragma once
// The poker protocol's messages: one compact JSON line per stream, an envelope with the
// type, table, sender and a nested payload.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "games/manager.h"
#include "games/table.h"
#include "util/error.h"
#include "util/json.h"

namespace quorvane::games {

inline constexpr std::string_view PokerProtocolID = "/quorvane/games/poker/1.0.0";

namespace msg {
inline constexpr std::string_view CreateTable = "create_table";
inline constexpr std::string_view DeleteTable = "delete_table";
inline constexpr std::string_view JoinTable = "join_table";
inline constexpr std::string_view LeaveTable = "leave_table";
inline constexpr std::string_view RequestStart = "request_start";
inline constexpr std::string_view RequestAction = "request_action";
inline constexpr std::string_view PlayerAction = "player_action";
inline constexpr std::string_view GameState = "game_state";
inline constexpr std::string_view BootnodeSync = "bootnode_sync";
inline constexpr std::string_view RequestTables = "request_tables";
inline constexpr std::string_view TablesList = "tables_list";
}  // namespace msg

struct PokerMessage {
  std::string Type;
  std::string TableID;
  std::string PlayerID;
  std::int64_t Timestamp = 0;
  /// The payload's JSON text; empty when the type has none.
  std::string Payload;
  /// The payload as a decoded line held it (null when it had none, and in messages made
  /// here): a handler reads a large payload from it instead of parsing the text again.
  json::Json PayloadValue;
};

/// A message stamped now, the payload encoded into it.
[[nodiscard]] PokerMessage NewPokerMessage(std::string_view type, std::string_view tableID, std::string_view playerID,
                                           const std::optional<json::Record>& payload = std::nullopt);
/// The compact line, newline included.
[[nodiscard]] std::string EncodeLine(const PokerMessage& m);
[[nodiscard]] Result<PokerMessage> DecodePokerMessage(std::string_view line);

struct CreateTablePayload {
  std::string Name;
  std::int64_t SmallBlind = 0, BigBlind = 0, MinBuyIn = 0, MaxBuyIn = 0, MaxPlayers = 0;
  std::string AuthorityID;
  bool AdminCreated = false;
};
struct JoinTablePayload {
  std::int64_t SeatIndex = 0;
  std::int64_t BuyIn = 0;
};
/// The summary plus creator, authority and admin flag.
struct TableFullInfo {
  TableInfo Info;
  std::string CreatorID, AuthorityID;
  bool AdminCreated = false;
};

[[nodiscard]] json::Record ToJson(const CreateTablePayload& p);
[[nodiscard]] json::Record ToJson(const JoinTablePayload& p);
[[nodiscard]] json::Record ToJson(const PlayerActionPayload& p);
[[nodiscard]] json::Record ToJson(const TableFullInfo& t);
[[nodiscard]] json::Record TablesListToJson(const std::vector<TableFullInfo>& tables);

[[nodiscard]] Result<CreateTablePayload> CreateTablePayloadFromJson(std::string_view text);
[[nodiscard]] Result<JoinTablePayload> JoinTablePayloadFromJson(std::string_view text);
[[nodiscard]] Result<PlayerActionPayload> PlayerActionPayloadFromJson(std::string_view text);
[[nodiscard]] Result<GameStatePayload> GameStatePayloadFromText(std::string_view text);
/// The game state a message carries: from the value a decoded line held, else from the
/// text; the same result and errors as GameStatePayloadFromText(m.Payload).
[[nodiscard]] Result<GameStatePayload> GameStatePayloadOf(const PokerMessage& m);
[[nodiscard]] Result<std::vector<TableFullInfo>> TablesListFromJson(std::string_view text);

/// The list entry of one table.
[[nodiscard]] TableFullInfo FullInfoOf(const Table& t);

}  // namespace quorvane::games
