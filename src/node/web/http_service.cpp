// The website protocol (every node) and its relay (bootnodes): one request value, one
// `httpResponse` value, each followed by a newline; the serving side closes after its answer.

#include <chrono>

#include "node/bootnet/wire.h"
#include "node/core/node.h"
#include "node/web/site_files.h"
#include "p2p/host.h"
#include "p2p/json_stream.h"
#include "util/log.h"

namespace quorvane::node {

namespace {

using namespace std::chrono_literals;

constexpr auto kRelayOpenTimeout = 10s;
constexpr auto kRelayAnswerTimeout = 30s;

std::string line(const json::Record& r) { return json::write(r, {.trailing_newline = true}); }

// A relaying bootnode's own failure: no "headers".
std::string relayFailure(int status, std::string_view body) {
  json::Record r;
  r["status_code"] = status;
  r["body"] = std::string(body);
  return line(r);
}

struct SiteRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;
};

Result<SiteRequest> decodeSiteRequest(const json::Json& doc, std::string_view typeName, std::string* target) {
  MessageFields f(doc, typeName);
  SiteRequest r;
  if (target) *target = f.text("target_peer_id");
  r.method = f.text("method");
  r.path = f.text("path");
  r.headers = f.textMap("headers");
  if (!f.ok()) return fail(*f.error());
  return r;
}

}  // namespace

std::optional<std::string> Node::handleHTTPRequest(p2p::JsonRequest req) {
  Result<json::Json> doc = req.message ? json::parse(*req.message) : fail(req.message.error());
  Result<SiteRequest> r = doc ? decodeSiteRequest(*doc, "node.PeerHTTPRequest", nullptr) : fail(doc.error());
  if (!r) {
    log::line("[HTTP ERROR] Failed to decode request: {}", r.error());
    return std::nullopt;
  }
  log::line("[HTTP] {} {}", log::sanitize(r->method), log::sanitize(r->path));
  return web::answerLine(web::siteAnswer(dataDir, r->path));
}

std::optional<std::string> Node::handleHTTPRelay(p2p::JsonRequest req) {
  std::string target;
  Result<json::Json> doc = req.message ? json::parse(*req.message) : fail(req.message.error());
  Result<SiteRequest> r = doc ? decodeSiteRequest(*doc, "node.HTTPRelayRequest", &target) : fail(doc.error());
  if (!r) {
    log::line("[HTTP RELAY ERROR] Failed to decode request: {}", r.error());
    return relayFailure(500, "Invalid relay request");
  }
  log::line("[HTTP RELAY] Relaying {} {} to {}", log::sanitize(r->method), log::sanitize(r->path),
            log::sanitize(target));
  auto peer = p2p::PeerId::parse(target);
  if (!peer) {
    log::line("[HTTP RELAY ERROR] Invalid target peer ID: {}", peer.error());
    return relayFailure(500, "Invalid peer ID");
  }
  auto stream = host->new_stream(ctx.with_timeout(kRelayOpenTimeout), *peer, {"/quorvane/http/1.0.0"},
                                 p2p::OpenOptions{.allow_limited = false});
  if (!stream) {
    log::line("[HTTP RELAY ERROR] Failed to open stream to target: {}", stream.error());
    return relayFailure(502, "Failed to reach target peer");
  }
  const Context answerCtx = ctx.with_timeout(kRelayAnswerTimeout);
  json::Record fwd;
  fwd["method"] = r->method;
  fwd["path"] = r->path;
  fwd["headers"] = r->headers;
  if (auto st = p2p::write_json(answerCtx, *stream, fwd); !st) {
    log::line("[HTTP RELAY ERROR] Failed to forward request: {}", st.error());
    stream->reset();
    return relayFailure(500, "Failed to forward request");
  }
  auto text = p2p::read_json_text(answerCtx, *stream, web::kMaxSiteAnswer);
  Result<json::Json> answer = text ? web::parseAnswer(*text) : fail(text.error());
  (void)stream->close();
  if (!answer) {
    log::line("[HTTP RELAY ERROR] Failed to decode response: {}", answer.error());
    return relayFailure(500, "Failed to decode response");
  }
  const json::Json& a = *answer;
  const auto status = a.value("status_code", json::Json(0));
  json::Json body = a.contains("body") ? std::move((*answer)["body"]) : json::Json("");
  const bool isBase64 = a.value("is_base64", json::Json(false)).is_boolean() && a.value("is_base64", false);
  log::line("[HTTP RELAY DEBUG] Received response: StatusCode={}, IsBase64={}, BodySize={}",
            status.is_number_integer() ? status.get<std::int64_t>() : 0, isBase64,
            body.is_string() ? body.get_ref<const std::string&>().size() : 0);
  json::Record out;
  out["status_code"] = status;
  if (a.contains("headers")) out["headers"] = a["headers"];
  out["body"] = std::move(body);
  if (isBase64) out["is_base64"] = true;
  log::line("[HTTP RELAY] Successfully relayed response (status {}, IsBase64={})",
            status.is_number_integer() ? status.get<std::int64_t>() : 0, isBase64);
  return web::answerLine(out);
}

}  // namespace quorvane::node
