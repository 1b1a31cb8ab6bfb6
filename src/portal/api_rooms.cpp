// Room routes: create/join, leave, delete, send, a room's history and the room list.
//
// Every route answers 200 with a JSON object whatever the method. A body that does not
// decode as the route's request object is {"success": false, "error": "invalid
// request"}. Successful answers are typed application/json; failure answers are plain
// text that holds the same JSON object, as the web app has always received them.

#include <chrono>

#include "node/bootnet/wire.h"
#include "node/core/node.h"
#include "node/messaging/rooms.h"
#include "portal/web_browser.h"

namespace quorvane::portal {

namespace {

constexpr auto kRoomSendTimeout = std::chrono::seconds(10);
constexpr auto kDeleteTimeout = std::chrono::seconds(30);
constexpr auto kListTimeout = std::chrono::seconds(30);

struct RoomRequest {
  std::string room;
  std::string text;
};

// The body as {"room", "text"}: unknown keys ignored, null as an empty request.
std::optional<RoomRequest> decodeBody(const Request& req) {
  auto value = json::parse(req.body);
  if (!value) return std::nullopt;
  node::MessageFields f(*value, "request");
  RoomRequest out{f.text("room"), f.text("text")};
  if (!f.ok()) return std::nullopt;
  return out;
}

// A portal built without a node (router tests) has no rooms to serve.
void writeSuccess(Response& res) { write_json(res, json::Json{{"success", true}}); }

void writeFailure(Response& res, std::string_view error) {
  json::Json body = json::Json::object();
  body["success"] = false;
  body["error"] = std::string(error);
  res.status = 200;
  res.set_content(json::write(body, {.trailing_newline = true}), "text/plain; charset=utf-8");
}

void writeOutcome(Response& res, const Status& st) {
  if (st) {
    writeSuccess(res);
  } else {
    writeFailure(res, st.error().message());
  }
}

}  // namespace

void WebBrowser::apiCreateRoom(const Request& req, Response& res) {
  if (node_missing(node_, res)) return;
  auto body = decodeBody(req);
  if (!body) return writeFailure(res, "invalid request");
  writeOutcome(res, node_->JoinRoom(Context::background(), body->room));
}

void WebBrowser::apiJoinRoom(const Request& req, Response& res) { apiCreateRoom(req, res); }

void WebBrowser::apiLeaveRoom(const Request& req, Response& res) {
  if (node_missing(node_, res)) return;
  auto body = decodeBody(req);
  if (!body) return writeFailure(res, "invalid request");
  node_->LeaveRoom(body->room);
  writeSuccess(res);
}

void WebBrowser::apiDeleteRoom(const Request& req, Response& res) {
  if (node_missing(node_, res)) return;
  auto body = decodeBody(req);
  if (!body) return writeFailure(res, "invalid request");
  writeOutcome(res, node_->DeleteRoom(Context::background().with_timeout(kDeleteTimeout), body->room));
}

void WebBrowser::apiSendMessage(const Request& req, Response& res) {
  if (node_missing(node_, res)) return;
  auto body = decodeBody(req);
  if (!body) return writeFailure(res, "invalid request");
  writeOutcome(res, node_->Send(Context::background().with_timeout(kRoomSendTimeout), body->room, body->text));
}

void WebBrowser::apiRoomMessages(const Request& req, Response& res) {
  if (node_missing(node_, res)) return;
  auto body = decodeBody(req);
  if (!body) return writeFailure(res, "invalid request");
  json::Record messages = json::Record::array();
  for (const auto& m : node_->GetRoomMessages(body->room)) messages.push_back(node::roomMessageRecord(m));
  json::Record out;
  out["messages"] = std::move(messages);
  out["success"] = true;
  write_json(res, out);
}

void WebBrowser::apiRooms(const Request&, Response& res) {
  if (node_missing(node_, res)) return;
  auto rooms = node_->ListAllRoomsWithPeers(Context::background().with_timeout(kListTimeout));
  if (!rooms) return writeFailure(res, rooms.error().message());
  json::Record list = json::Record::array();
  for (const auto& r : *rooms) list.push_back(node::roomInfoRecord(r));
  json::Record out;
  out["rooms"] = std::move(list);
  write_json(res, out);
}

}  // namespace quorvane::portal
