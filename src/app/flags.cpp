#include "app/flags.h"

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "util/json.h"

namespace quorvane::app {

namespace {

enum class IntError { None, Syntax, Range };

// Integers as the usual flag parsers read them: optional sign, then decimal, or "0x",
// "0o"/"0" (octal) and "0b" prefixes; underscores allowed between digits after a prefix.
IntError parseInt(std::string s, std::int64_t& out) {
  if (s.empty()) return IntError::Syntax;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.erase(0, 1);
  }
  int base = 10;
  bool prefixed = false;
  if (s.size() > 1 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') base = 16, s.erase(0, 2), prefixed = true;
    else if (p == 'o') base = 8, s.erase(0, 2), prefixed = true;
    else if (p == 'b') base = 2, s.erase(0, 2), prefixed = true;
    else base = 8, s.erase(0, 1), prefixed = true;
  }
  std::string digits;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_' && prefixed) {
      if (i == 0 || i + 1 == s.size() || s[i + 1] == '_') return IntError::Syntax;
      continue;
    }
    digits.push_back(s[i]);
  }
  if (digits.empty()) return IntError::Syntax;
  unsigned long long v = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z') d = c - 'A' + 10;
    else return IntError::Syntax;
    if (d >= base) return IntError::Syntax;
    if (v > (~0ULL - static_cast<unsigned>(d)) / static_cast<unsigned>(base)) return IntError::Range;
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
  }
  const unsigned long long limit = neg ? 9223372036854775808ULL : 9223372036854775807ULL;
  if (v > limit) return IntError::Range;
  out = neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
  return IntError::None;
}

bool parseBool(const std::string& s, bool& out) {
  static const char* yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* no[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* y : yes)
    if (s == y) return out = true, true;
  for (const char* n : no)
    if (s == n) return out = false, true;
  return false;
}

}  // namespace

bool* FlagSet::Bool(const std::string& name, bool def, const std::string& usage) {
  auto f = std::make_unique<Flag>(Flag{Kind::Bool, usage, def ? "true" : "false"});
  f->boolValue = def;
  bool* p = &f->boolValue;
  flags_[name] = std::move(f);
  return p;
}

std::int64_t* FlagSet::Int(const std::string& name, std::int64_t def, const std::string& usage) {
  auto f = std::make_unique<Flag>(Flag{Kind::Int, usage, std::to_string(def)});
  f->intValue = def;
  std::int64_t* p = &f->intValue;
  flags_[name] = std::move(f);
  return p;
}

std::string* FlagSet::String(const std::string& name, const std::string& def, const std::string& usage) {
  auto f = std::make_unique<Flag>(Flag{Kind::String, usage, def});
  f->stringValue = def;
  std::string* p = &f->stringValue;
  flags_[name] = std::move(f);
  return p;
}

bool FlagSet::set(Flag& f, const std::string& value) {
  switch (f.kind) {
    case Kind::Bool:
      return parseBool(value, f.boolValue);
    case Kind::Int:
      return parseInt(value, f.intValue) == IntError::None;
    case Kind::String:
      f.stringValue = value;
      return true;
  }
  return false;
}

FlagSet::Result FlagSet::parse(const std::vector<std::string>& args) {
  rest_.clear();
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {
        ++i;
        break;
      }
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return {Outcome::Error, "bad flag syntax: " + s};
    ++i;
    bool hasValue = false;
    std::string value;
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") return {Outcome::Help, ""};
      return {Outcome::Error, "flag provided but not defined: -" + name};
    }
    Flag& f = *it->second;
    if (f.kind == Kind::Bool) {
      if (hasValue && !set(f, value))
        return {Outcome::Error, fmt::format("invalid boolean value {} for -{}: parse error", json::quote(value, false), name)};
      if (!hasValue) f.boolValue = true;
      continue;
    }
    if (!hasValue && i < args.size()) {
      value = args[i++];
      hasValue = true;
    }
    if (!hasValue) return {Outcome::Error, "flag needs an argument: -" + name};
    if (!set(f, value)) {
      std::int64_t ignored;
      const char* why = (f.kind == Kind::Int && parseInt(value, ignored) == IntError::Range) ? "value out of range"
                                                                                              : "parse error";
      return {Outcome::Error, fmt::format("invalid value {} for flag -{}: {}", json::quote(value, false), name, why)};
    }
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

std::string FlagSet::usage() const {
  std::string out = fmt::format("Usage of {}:\n", program_);
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    if (f->kind == Kind::Int) line += " int";
    if (f->kind == Kind::String) line += " string";
    line += line.size() <= 4 ? "\t" : "\n    \t";
    std::string usage = f->usage;
    for (std::size_t p = 0; (p = usage.find('\n', p)) != std::string::npos; p += 6) usage.replace(p, 1, "\n    \t");
    line += usage;
    bool zero = (f->kind == Kind::Bool && f->defText == "false") || (f->kind == Kind::Int && f->defText == "0") ||
                (f->kind == Kind::String && f->defText.empty());
    if (!zero) {
      if (f->kind == Kind::String) line += fmt::format(" (default {})", json::quote(f->defText, false));
      else line += fmt::format(" (default {})", f->defText);
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace quorvane::app
