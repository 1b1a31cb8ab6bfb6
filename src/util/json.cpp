#include "util/json.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

namespace quorvane::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of a valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
size_t utf8_len(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n = s.size() - i;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return (n >= 2 && (b(i + 1) & 0xC0) == 0x80) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || (b(i + 1) & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || (b(i + 1) & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80 || (b(i + 3) & 0xC0) != 0x80) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;
    if (c == 0xF4 && b(i + 1) >= 0x90) return 0;
    return 4;
  }
  return 0;
}

void append_string(std::string& out, std::string_view s, bool escape_html) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20 || (escape_html && (c == '<' || c == '>' || c == '&'))) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    size_t n = utf8_len(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 break JavaScript string literals; escape them as Go does.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out += (static_cast<unsigned char>(s[i + 2]) == 0xA8) ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

void append_float(std::string& out, double f) {
  if (!std::isfinite(f)) {  // JSON has no such numbers; write null rather than garbage.
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(f);
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, f, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (exp) {
    // "1e-07" -> "1e-7", as Go writes it.
    size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      s[n - 2] = s[n - 1];
      s.pop_back();
    }
  }
  out += s;
}

template <typename J>
void append_value(std::string& out, const J& v, const WriteOptions& o, int depth) {
  auto newline = [&](int d) {
    if (o.indent < 0) return;
    out.push_back('\n');
    out.append(static_cast<size_t>(d * o.indent), ' ');
  };
  switch (v.type()) {
    case nlohmann::json::value_t::null: out += "null"; break;
    case nlohmann::json::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; break;
    case nlohmann::json::value_t::number_integer: out += std::to_string(v.template get<int64_t>()); break;
    case nlohmann::json::value_t::number_unsigned: out += std::to_string(v.template get<uint64_t>()); break;
    case nlohmann::json::value_t::number_float: append_float(out, v.template get<double>()); break;
    case nlohmann::json::value_t::string:
      append_string(out, v.template get_ref<const typename J::string_t&>(), o.escape_html);
      break;
    case nlohmann::json::value_t::binary: out += "null"; break;
    case nlohmann::json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        break;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        append_value(out, e, o, depth + 1);
      }
      newline(depth);
      out.push_back(']');
      break;
    }
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        break;
      }
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        append_string(out, it.key(), o.escape_html);
        out.push_back(':');
        if (o.indent >= 0) out.push_back(' ');
        append_value(out, it.value(), o, depth + 1);
      }
      newline(depth);
      out.push_back('}');
      break;
    }
    case nlohmann::json::value_t::discarded: out += "null"; break;
  }
}

template <typename J>
std::string write_impl(const J& v, const WriteOptions& o) {
  std::string out;
  append_value(out, v, o, 0);
  if (o.trailing_newline) out.push_back('\n');
  return out;
}

}  // namespace

std::string write(const Json& v, const WriteOptions& o) { return write_impl(v, o); }
std::string write(const Record& v, const WriteOptions& o) { return write_impl(v, o); }

std::string quote(std::string_view s, bool escape_html) {
  std::string out;
  append_string(out, s, escape_html);
  return out;
}

Result<Json> parse(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return fail("{}", e.what());
  }
}

Result<Record> parse_record(std::string_view text) {
  try {
    return Record::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return fail("{}", e.what());
  }
}

namespace {
std::string format_with_offset(SysTime t, bool utc) {
  using namespace std::chrono;
  auto secs = time_point_cast<seconds>(t);
  if (secs > t) secs -= seconds(1);
  long long nanos = duration_cast<nanoseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  if (utc) gmtime_r(&tt, &tm); else localtime_r(&tt, &tm);
  long off = utc ? 0 : tm.tm_gmtoff;
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos > 0) {
    std::string frac = fmt::format("{:09}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (off == 0) {
    out += "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    long a = off < 0 ? -off : off;
    out += fmt::format("{}{:02}:{:02}", sign, a / 3600, (a % 3600) / 60);
  }
  return out;
}
}  // namespace

std::string format_time(SysTime t) { return format_with_offset(t, false); }
std::string format_time_utc(SysTime t) { return format_with_offset(t, true); }

namespace {
// The earliest and latest whole seconds a SysTime holds.
constexpr std::chrono::sys_seconds kEarliestTime{
    -std::chrono::duration_cast<std::chrono::seconds>(SysTime::duration::max())};
constexpr std::chrono::sys_seconds kLatestTime{
    std::chrono::duration_cast<std::chrono::seconds>(SysTime::duration::max())};
}  // namespace

Result<SysTime> parse_time(std::string_view s) {
  auto bad = [&] { return fail("parsing time \"{}\": not RFC 3339", s); };
  auto num = [&](size_t pos, size_t len, int& out) {
    if (pos + len > s.size() || s[pos] == '-') return false;  // digits only, no sign
    auto r = std::from_chars(s.data() + pos, s.data() + pos + len, out);
    return r.ec == std::errc() && r.ptr == s.data() + pos + len;
  };
  int Y, M, D, h, m, sec;
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':')
    return bad();
  if (!num(0, 4, Y) || !num(5, 2, M) || !num(8, 2, D) || !num(11, 2, h) || !num(14, 2, m) || !num(17, 2, sec))
    return bad();
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 60) return bad();
  size_t i = 19;
  long long nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    size_t digits = i - start;
    if (digits == 0) return bad();
    std::string frac(s.substr(start, std::min<size_t>(digits, 9)));
    frac.resize(9, '0');
    nanos = std::stoll(frac);
  }
  long off = 0;
  if (i >= s.size()) return bad();
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    if (i + 6 != s.size() || s[i + 3] != ':' || !num(i + 1, 2, oh) || !num(i + 4, 2, om)) return bad();
    off = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  using namespace std::chrono;
  auto days = sys_days(year{Y} / month{static_cast<unsigned>(M)} / day{static_cast<unsigned>(D)});
  auto tp = days + hours(h) + minutes(m) + seconds(sec) - seconds(off);
  // The clock counts nanoseconds in 64 bits (years 1678 to 2261 are safe). A time beyond
  // that, such as the zero time "0001-01-01T00:00:00Z" some peers send for "unset", comes
  // back as the earliest or latest whole second the clock holds instead of overflowing.
  if (tp < kEarliestTime) return kEarliestTime;
  if (tp >= kLatestTime) return kLatestTime;  // its fraction would overflow too
  return time_point_cast<system_clock::duration>(tp + nanoseconds(nanos));
}

}  // namespace quorvane::json
