#include "portal/answer.h"

#include <algorithm>

namespace quorvane::portal {

namespace {
void set_json_body(Response& res, std::string body, int status) {
  res.status = status;
  res.set_content(std::move(body), "application/json");
}
}  // namespace

void write_json(Response& res, const json::Json& value, int status) {
  set_json_body(res, json::write(value, {.trailing_newline = true}), status);
}

void write_json(Response& res, const json::Record& value, int status) {
  set_json_body(res, json::write(value, {.trailing_newline = true}), status);
}

void write_json_failure(Response& res, std::string_view message) {
  json::Json body = json::Json::object();
  body["success"] = false;
  body["error"] = std::string(message);
  write_json(res, body);
}

void write_error(Response& res, int status, std::string_view message) {
  res.headers.erase("Content-Length");
  res.headers.erase("X-Content-Type-Options");
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  std::string body(message);
  body += '\n';
  res.set_content(std::move(body), "text/plain; charset=utf-8");
}

void write_not_found(Response& res) { write_error(res, 404, "404 page not found"); }

void write_not_implemented(Response& res) { write_error(res, 501, "not implemented"); }

bool allow_methods(const Request& req, Response& res, std::initializer_list<std::string_view> methods,
                   MethodRefusal refusal) {
  if (std::find(methods.begin(), methods.end(), std::string_view(req.method)) != methods.end()) return true;
  switch (refusal) {
    case MethodRefusal::JsonLower: write_json_failure(res, "method not allowed"); break;
    case MethodRefusal::JsonCapital: write_json_failure(res, "Method not allowed"); break;
    case MethodRefusal::PlainCapital: write_error(res, 405, "Method not allowed"); break;
    case MethodRefusal::PlainLower: write_error(res, 405, "method not allowed"); break;
  }
  return false;
}

bool node_missing(const node::Node* n, Response& res) {
  if (n) return false;
  write_error(res, 503, "node not running");
  return true;
}

}  // namespace quorvane::portal
