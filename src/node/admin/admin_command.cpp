// The administrator command protocol, bootnode side: one `AdminCommand` per stream, one
// `AdminCommandReply` back. Who may do what is decided from the stream's authenticated
// remote peer alone; the command's "from" is only informational.
//
// The settings actions change the stores through the Set operations, and the bootnode's
// periodic pushes carry the change on to its peers. "update" and "restart" write their
// reply first (the handler returns it) and end the process from a node task 100 ms later,
// so the sender can read the answer before the bootnode goes away.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "chain/wallet.h"
#include "node/base/bootnode_activity.h"
#include "node/base/system_settings.h"
#include "node/bootnet/wire.h"
#include "node/core/console_capture.h"
#include "node/core/node.h"
#include "p2p/host.h"
#include "util/file.h"
#include "util/json.h"
#include "util/log.h"
#include "util/task_group.h"

namespace quorvane::node {

namespace {

using namespace std::chrono_literals;

constexpr auto kRestartPause = 100ms;
constexpr const char* kFallbackVersion = "1.0.0.1";

struct AdminCommand {
  std::string action;
  std::string from;
  std::string page;
  std::optional<bool> visible;  // absent and null both leave it empty
  std::string peerId;
  std::string alias;
};

Result<AdminCommand> decodeAdminCommand(const Result<std::string>& message) {
  if (!message) return std::unexpected(message.error());
  auto value = json::parse(*message);
  if (!value) return std::unexpected(value.error());
  MessageFields f(*value, "AdminCommand");
  AdminCommand c{.action = f.text("action"),
                 .from = f.text("from"),
                 .page = f.text("page"),
                 .visible = std::nullopt,
                 .peerId = f.text("peer_id"),
                 .alias = f.text("alias")};
  if (value->is_object()) {
    if (auto it = value->find("visible"); it != value->end() && !it->is_null()) {
      if (!it->is_boolean()) return fail("json: cannot unmarshal {} into Go struct field AdminCommand.visible of type bool", jsonKind(*it));
      c.visible = it->get<bool>();
    }
  }
  if (!f.ok()) return std::unexpected(*f.error());
  return c;
}

bool mainAdminOnly(std::string_view action) {
  return action == "set-page-visibility" || action == "add-subadmin" || action == "remove-subadmin";
}

std::string reply(const json::Json& value) { return jsonLine(value); }
std::string refusal(std::string_view error) { return reply(json::Json{{"success", false}, {"error", error}}); }
std::string success() { return reply(json::Json{{"success", true}}); }

std::string printQuoted(std::string_view text) { return json::quote(text, false); }

std::string versionFromFile(const std::string& dataDir) {
  auto text = file::read_file(std::filesystem::path(dataDir) / "version.json");
  if (!text) return kFallbackVersion;
  auto v = json::parse(*text);
  if (!v || !v->is_object()) return kFallbackVersion;
  auto it = v->find("version");
  return it != v->end() && it->is_string() ? it->get<std::string>() : kFallbackVersion;
}

// Ends the process `kRestartPause` after the reply was handed back. Nothing happens when
// the node closes first or has no task group.
void scheduleRestart(Node& n, const char* line) {
  if (!n.tasks || !n.tasks->spawn("admin-restart", [&n, line](const Context& ctx) {
        if (!ctx.sleep_for(kRestartPause)) return;
        log::write_line(line);
        n.Restart();
      })) {
    log::line("[ADMIN] Restart could not be scheduled");
  }
}

}  // namespace

std::optional<std::string> Node::handleAdminCommand(p2p::JsonRequest req) {
  const std::string remote = req.peer.str();
  log::line("[ADMIN] Received admin command from {}", log::short_id(remote));

  auto cmd = decodeAdminCommand(req.message);
  if (!cmd) {
    log::line("[ADMIN] Failed to decode admin command: {}", log::sanitize(cmd.error().message()));
    return refusal("invalid request format");
  }

  const bool isMain = settings && !settings->adminPeerID.empty() && remote == settings->adminPeerID;
  const bool allowed = isMain || (!mainAdminOnly(cmd->action) && IsSubAdmin(remote));
  if (!allowed) {
    log::line("[ADMIN] Rejected action {} from unauthorized peer: {}", log::sanitize(printQuoted(cmd->action)),
              log::short_id(remote));
    return refusal("admin access required");
  }

  const std::string& action = cmd->action;
  log::line("[ADMIN] Processing action: {}", log::sanitize(action));

  if (action == "update") {
    log::line("[ADMIN] Starting update process...");
    if (auto st = DownloadUpdate(ctx); !st) {
      log::line("[ADMIN] Update failed: {}", st.error());
      return refusal(st.error().message());
    }
    scheduleRestart(*this, "[ADMIN] Update downloaded, restarting node...");
    return reply(json::Json{{"success", true}, {"message", "update downloaded, restarting"}});
  }
  if (action == "restart") {
    scheduleRestart(*this, "[ADMIN] Restarting node...");
    return reply(json::Json{{"success", true}, {"message", "restarting"}});
  }
  if (action == "console") {
    return reply(json::Json{{"success", true}, {"logs", GetGlobalConsoleLogs()}});
  }
  if (action == "version") {
    return reply(json::Json{{"success", true},
                            {"version", versionFromFile(dataDir)},
                            {"wallet", wallet ? wallet->address : std::string()}});
  }
  if (action == "activity") {
    auto activity = GetBootnodeActivity(PeerID());
    if (!activity) return reply(json::Json{{"success", true}, {"hasActivity", false}});
    const auto startedAt =
        std::chrono::duration_cast<std::chrono::seconds>(activity->StartedAt.time_since_epoch()).count();
    return reply(json::Json{{"success", true},
                            {"hasActivity", true},
                            {"action", activity->Action},
                            {"target", activity->Target},
                            {"startedAt", startedAt}});
  }
  if (action == "add-subadmin" || action == "remove-subadmin") {
    if (cmd->peerId.empty()) return refusal("peer_id required");
    const bool add = action == "add-subadmin";
    SetSubAdmin(cmd->peerId, add);
    log::line("[ADMIN] {} sub-admin {}", add ? "Added" : "Removed", log::sanitize(cmd->peerId));
    return success();
  }
  if (action == "set-bootnode-alias") {
    if (cmd->peerId.empty()) return refusal("peer_id required");
    SetBootnodeAlias(cmd->peerId, cmd->alias);
    log::line("[ADMIN] Set bootnode alias {} = {}", log::sanitize(cmd->peerId), log::sanitize(printQuoted(cmd->alias)));
    return success();
  }
  if (action == "set-page-visibility") {
    if (cmd->page.empty() || !cmd->visible) return refusal("page and visible required");
    SetPageVisibility(cmd->page, *cmd->visible);
    log::line("[ADMIN] Set page {} visible={}", log::sanitize(printQuoted(cmd->page)), *cmd->visible);
    return success();
  }
  return refusal("unknown action: " + action);
}

}  // namespace quorvane::node
