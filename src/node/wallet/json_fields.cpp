#include "node/wallet/json_fields.h"

#include <limits>

namespace quorvane::node::wallet_json {

namespace {

std::unexpected<Error> mismatch(const json::Json& got, std::string_view type, const char* key, std::string_view want) {
  std::string kind = got.is_number() ? "number " + got.dump() : std::string(got.type_name());
  return fail("json: cannot unmarshal {} into field {}.{} of type {}", kind, type, key, want);
}

}  // namespace

Status readText(const json::Json& v, const char* key, std::string& out, std::string_view type) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return ok();
  if (!it->is_string()) return mismatch(*it, type, key, "string");
  out = it->get<std::string>();
  return ok();
}

Status readInt(const json::Json& v, const char* key, std::int64_t& out, std::string_view type) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return ok();
  if (!it->is_number_integer() ||
      (it->is_number_unsigned() && it->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))) {
    return mismatch(*it, type, key, "int64");
  }
  out = it->get<std::int64_t>();
  return ok();
}

Status readBool(const json::Json& v, const char* key, bool& out, std::string_view type) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return ok();
  if (!it->is_boolean()) return mismatch(*it, type, key, "bool");
  out = it->get<bool>();
  return ok();
}

std::string ackLine(bool success, std::string_view error) {
  json::Json a = {{"success", success}};
  if (!success) a["error"] = std::string(error);
  return json::compact(a) + "\n";
}

}  // namespace quorvane::node::wallet_json
