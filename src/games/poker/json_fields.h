#pragma once
// Reading record fields from JSON: a missing key (or null) leaves the field at its zero
// value, a value of the wrong type is an error naming the key.

#include <cstdint>
#include <string>

#include "util/error.h"
#include "util/json.h"

namespace quorvane::poker::detail {

inline Status readField(const json::Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return ok();
  if (!it->is_string()) return fail("{}: expected a text", key);
  out = it->get<std::string>();
  return ok();
}

inline Status readField(const json::Json& j, const char* key, std::int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return ok();
  if (!it->is_number_integer()) return fail("{}: expected an integer", key);
  out = it->get<std::int64_t>();
  return ok();
}

inline Status readField(const json::Json& j, const char* key, int& out) {
  std::int64_t v = out;
  if (auto s = readField(j, key, v); !s) return s;
  if (v < INT32_MIN || v > INT32_MAX) return fail("{}: out of range", key);
  out = static_cast<int>(v);
  return ok();
}

inline Status readField(const json::Json& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return ok();
  if (!it->is_boolean()) return fail("{}: expected a boolean", key);
  out = it->get<bool>();
  return ok();
}

/// Reads fields in turn and keeps the first error:
///   FieldReader r(j); r("peer_id", p.PeerID)("chips", p.Chips); if (!r.status()) ...
class FieldReader {
 public:
  explicit FieldReader(const json::Json& j) : j_(j) {
    if (!j.is_object()) status_ = fail("expected an object");
  }
  template <typename T>
  FieldReader& operator()(const char* key, T& out) {
    if (status_) status_ = readField(j_, key, out);
    return *this;
  }
  [[nodiscard]] const Status& status() const noexcept { return status_; }

 private:
  const json::Json& j_;
  Status status_ = ok();
};

}  // namespace quorvane::poker::detail
