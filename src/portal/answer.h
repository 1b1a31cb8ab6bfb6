#pragma once
// Answer helpers shared by every portal handler.
//
// A JSON answer is one compact JSON text and a newline, content type "application/json",
// '<' '>' '&' escaped inside strings and object keys sorted (build the value as
// `json::Json`); status 200 unless the handler says otherwise. The plain-text error form
// is the given status, "text/plain; charset=utf-8", "X-Content-Type-Options: nosniff" and
// the message followed by one newline.
//
// All functions only touch the Response they are given; they are safe to call from any
// number of request threads at once.

#include <initializer_list>
#include <string_view>

#include <httplib.h>

#include "util/json.h"

namespace quorvane::node {
class Node;
}

namespace quorvane::portal {

using Request = httplib::Request;
using Response = httplib::Response;

/// Sets "Content-Type: application/json" and the body `value` + "\n" with `status`.
void write_json(Response& res, const json::Json& value, int status = 200);
void write_json(Response& res, const json::Record& value, int status = 200);

/// {"success": false, "error": message} with status 200.
void write_json_failure(Response& res, std::string_view message);

/// The plain-text error form: status, "text/plain; charset=utf-8", nosniff, no
/// Content-Length carried over from earlier, body `message` + "\n".
void write_error(Response& res, int status, std::string_view message);

/// 404 "404 page not found" in the plain-text error form.
void write_not_found(Response& res);

/// 501 "not implemented" in the plain-text error form: the answer of every route whose
/// feature is not built yet.
void write_not_implemented(Response& res);

/// The failure text of routes that answer in the JSON form while no node is up.
inline constexpr std::string_view kNoNode = "node not available";

/// True, after answering 503 "node not running" in the plain-text error form, when `n`
/// is null (a route reached before its node is up); false otherwise, writing nothing.
bool node_missing(const node::Node* n, Response& res);

/// How a handler refuses a method it does not take.
enum class MethodRefusal {
  JsonLower,      // {"success": false, "error": "method not allowed"}, status 200
  JsonCapital,    // {"success": false, "error": "Method not allowed"}, status 200
  PlainCapital,   // 405 "Method not allowed" in the plain-text error form
  PlainLower,     // 405 "method not allowed" in the plain-text error form
};

/// True when the request's method is one of `methods` (exact, upper-case names).
/// Otherwise writes the refusal and returns false:
///   if (!allow_methods(req, res, {"POST"}, MethodRefusal::PlainCapital)) return;
bool allow_methods(const Request& req, Response& res, std::initializer_list<std::string_view> methods,
                   MethodRefusal refusal);

}  // namespace quorvane::portal
