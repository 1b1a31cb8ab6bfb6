#include "chain/abi.h"

#include <algorithm>
#include <charconv>

#include "chain/keccak.h"
#include "util/json.h"

namespace quorvane::chain::abi {
namespace {

constexpr size_t kWord = 32;

// ---- Type text ---------------------------------------------------------------------

bool parse_uint(std::string_view s, unsigned& out) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Splits "(a,(b,c)[],d)" into its top-level components.
Result<std::vector<std::string_view>> split_components(std::string_view inner) {
  std::vector<std::string_view> parts;
  if (inner.empty()) return parts;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < inner.size(); ++i) {
    char c = inner[i];
    if (c == '(') ++depth;
    if (c == ')' && --depth < 0) return fail("unbalanced parentheses");
    if (c == ',' && depth == 0) {
      parts.push_back(inner.substr(start, i - start));
      start = i + 1;
    }
  }
  if (depth != 0) return fail("unbalanced parentheses");
  parts.push_back(inner.substr(start));
  return parts;
}

Result<Type> parse_type(std::string_view text, int depth) {
  if (depth > 32) return fail("abi: type nested too deeply");
  if (text.empty()) return fail("abi: empty type");
  // Array suffixes bind last: "uint8[2][]" is a dynamic array of uint8[2].
  if (text.back() == ']') {
    auto open = text.rfind('[');
    if (open == std::string_view::npos) return fail("abi: invalid type \"{}\"", text);
    auto elem = parse_type(text.substr(0, open), depth + 1);
    if (!elem) return elem;
    auto count = text.substr(open + 1, text.size() - open - 2);
    if (count.empty()) return Type::array(std::move(*elem));
    unsigned n = 0;
    if (!parse_uint(count, n) || n == 0) return fail("abi: invalid array length in \"{}\"", text);
    return Type::fixed_array(std::move(*elem), n);
  }
  if (text.front() == '(') {
    if (text.back() != ')') return fail("abi: invalid type \"{}\"", text);
    auto parts = split_components(text.substr(1, text.size() - 2));
    if (!parts) return fail("abi: invalid type \"{}\": {}", text, parts.error().message());
    if (parts->empty()) return fail("abi: empty tuple type");
    std::vector<Type> comps;
    for (auto p : *parts) {
      auto t = parse_type(p, depth + 1);
      if (!t) return t;
      comps.push_back(std::move(*t));
    }
    Type t = Type::tuple(std::move(comps));
    t.names.assign(t.elems.size(), "");
    return t;
  }
  if (text == "address") return Type::address();
  if (text == "bool") return Type::boolean();
  if (text == "string") return Type::string();
  if (text == "bytes") return Type::bytes();
  if (text == "uint") return Type::uint(256);
  if (text.starts_with("uint")) {
    unsigned bits = 0;
    if (!parse_uint(text.substr(4), bits) || bits == 0 || bits > 256 || bits % 8 != 0) {
      return fail("abi: invalid type \"{}\"", text);
    }
    return Type::uint(bits);
  }
  if (text.starts_with("bytes")) {
    unsigned n = 0;
    if (!parse_uint(text.substr(5), n) || n == 0 || n > 32) return fail("abi: invalid type \"{}\"", text);
    return Type::fixed_bytes(n);
  }
  return fail("abi: unsupported type \"{}\"", text);
}

// ---- Encoding ----------------------------------------------------------------------

void put_word(Bytes& out, const U256& v) {
  auto w = v.to_be_bytes();
  out.insert(out.end(), w.begin(), w.end());
}

void put_padded(Bytes& out, ByteView data) {
  out.insert(out.end(), data.begin(), data.end());
  size_t pad = (kWord - data.size() % kWord) % kWord;
  out.insert(out.end(), pad, 0);
}

std::unexpected<Error> type_error(const Type& t, const Value& v) {
  return fail("abi: cannot use {} as type {} as argument", v.kind_name(), t.canonical());
}

Status encode_tuple_into(Bytes& out, const std::vector<Type>& types, std::span<const Value> values);

Status encode_value_into(Bytes& out, const Type& t, const Value& v) {
  using K = Type::Kind;
  switch (t.kind) {
    case K::Address: {
      if (!v.is_address()) return type_error(t, v);
      out.insert(out.end(), 12, 0);
      out.insert(out.end(), v.as_address().begin(), v.as_address().end());
      return ok();
    }
    case K::Bool:
      if (!v.is_bool()) return type_error(t, v);
      put_word(out, U256(v.as_bool() ? 1 : 0));
      return ok();
    case K::Uint:
      if (!v.is_uint()) return type_error(t, v);
      if (v.as_uint().bit_length() > static_cast<int>(t.size)) {
        return fail("abi: value {} overflows uint{}", v.as_uint(), t.size);
      }
      put_word(out, v.as_uint());
      return ok();
    case K::FixedBytes:
      if (!v.is_bytes()) return type_error(t, v);
      if (v.as_bytes().size() != t.size) {
        return fail("abi: cannot use {} bytes as type {}", v.as_bytes().size(), t.canonical());
      }
      put_padded(out, v.as_bytes());
      return ok();
    case K::Bytes:
    case K::String: {
      ByteView data;
      if (t.kind == K::String && v.is_string()) {
        data = ByteView(reinterpret_cast<const std::uint8_t*>(v.as_string().data()), v.as_string().size());
      } else if (t.kind == K::Bytes && v.is_bytes()) {
        data = v.as_bytes();
      } else {
        return type_error(t, v);
      }
      put_word(out, U256(data.size()));
      put_padded(out, data);
      return ok();
    }
    case K::Array:
    case K::FixedArray: {
      if (!v.is_list()) return type_error(t, v);
      const auto& items = v.as_list();
      if (t.kind == K::FixedArray && items.size() != t.size) {
        return fail("abi: array of {} values for type {}", items.size(), t.canonical());
      }
      if (t.kind == K::Array) put_word(out, U256(items.size()));
      std::vector<Type> types(items.size(), t.elems[0]);
      return encode_tuple_into(out, types, items);
    }
    case K::Tuple: {
      if (!v.is_list()) return type_error(t, v);
      if (v.as_list().size() != t.elems.size()) {
        return fail("abi: tuple of {} values for type {}", v.as_list().size(), t.canonical());
      }
      return encode_tuple_into(out, t.elems, v.as_list());
    }
  }
  return fail("abi: unknown type");
}

Status encode_tuple_into(Bytes& out, const std::vector<Type>& types, std::span<const Value> values) {
  size_t head_len = 0;
  for (const auto& t : types) head_len += t.head_size();
  Bytes head;
  Bytes tail;
  head.reserve(head_len);
  for (size_t i = 0; i < types.size(); ++i) {
    if (types[i].is_dynamic()) {
      put_word(head, U256(head_len + tail.size()));
      auto st = encode_value_into(tail, types[i], values[i]);
      if (!st) return st;
    } else {
      auto st = encode_value_into(head, types[i], values[i]);
      if (!st) return st;
    }
  }
  out.insert(out.end(), head.begin(), head.end());
  out.insert(out.end(), tail.begin(), tail.end());
  return ok();
}

// ---- Decoding ----------------------------------------------------------------------

struct Decoder {
  // Bytes a decode may still materialise (strings, bytes and a word per value).
  size_t budget;

  Status charge(size_t n) {
    if (n > budget) return fail("abi: encoded data refers to more content than it holds");
    budget -= n;
    return ok();
  }

  static Result<size_t> read_size(ByteView region, size_t at, std::string_view what) {
    if (region.size() < at + kWord) return fail("abi: data too short for {}", what);
    auto v = U256::from_be_bytes(region.subspan(at, kWord));
    if (!v->fits_u64() || v->low64() > region.size()) return fail("abi: {} {} out of bounds", what, v->to_decimal());
    return static_cast<size_t>(v->low64());
  }

  Result<Value> value(const Type& t, ByteView region) {
    using K = Type::Kind;
    if (auto st = charge(kWord); !st) return fail(st.error());
    auto word = [&]() -> Result<ByteView> {
      if (region.size() < kWord) return fail("abi: data too short for {}", t.canonical());
      return region.first(kWord);
    };
    switch (t.kind) {
      case K::Address: {
        auto w = word();
        if (!w) return fail(w.error());
        Address a{};
        std::copy(w->begin() + 12, w->end(), a.begin());
        return Value::address(a);
      }
      case K::Bool: {
        auto w = word();
        if (!w) return fail(w.error());
        bool high_zero = std::all_of(w->begin(), w->end() - 1, [](std::uint8_t b) { return b == 0; });
        if (!high_zero || (*w)[31] > 1) return fail("abi: improperly encoded boolean value");
        return Value::boolean((*w)[31] == 1);
      }
      case K::Uint: {
        auto w = word();
        if (!w) return fail(w.error());
        auto v = U256::from_be_bytes(*w);
        if (v->bit_length() > static_cast<int>(t.size)) return fail("abi: improperly encoded uint{} value", t.size);
        return Value::uint(*v);
      }
      case K::FixedBytes: {
        auto w = word();
        if (!w) return fail(w.error());
        return Value::bytes(Bytes(w->begin(), w->begin() + t.size));
      }
      case K::Bytes:
      case K::String: {
        auto len = read_size(region, 0, "length");
        if (!len) return fail(len.error());
        if (region.size() - kWord < *len) return fail("abi: data too short for {} of length {}", t.canonical(), *len);
        if (auto st = charge(*len); !st) return fail(st.error());
        auto body = region.subspan(kWord, *len);
        if (t.kind == K::String) return Value::string(std::string(body.begin(), body.end()));
        return Value::bytes(Bytes(body.begin(), body.end()));
      }
      case K::Array: {
        auto n = read_size(region, 0, "array length");
        if (!n) return fail(n.error());
        size_t elem_head = t.elems[0].head_size();
        if (*n > (region.size() - kWord) / elem_head) return fail("abi: array length {} exceeds the data", *n);
        return list(std::vector<Type>(*n, t.elems[0]), region.subspan(kWord));
      }
      case K::FixedArray:
        return list(std::vector<Type>(t.size, t.elems[0]), region);
      case K::Tuple:
        return list(t.elems, region);
    }
    return fail("abi: unknown type");
  }

  Result<Value> list(const std::vector<Type>& types, ByteView region) {
    auto items = tuple(types, region);
    if (!items) return fail(items.error());
    return Value::list(std::move(*items));
  }

  Result<std::vector<Value>> tuple(const std::vector<Type>& types, ByteView region) {
    std::vector<Value> out;
    out.reserve(types.size());
    size_t head = 0;
    for (const auto& t : types) {
      if (t.is_dynamic()) {
        auto off = read_size(region, head, "offset");
        if (!off) return fail(off.error());
        auto v = value(t, region.subspan(*off));
        if (!v) return fail(v.error());
        out.push_back(std::move(*v));
      } else {
        if (region.size() < head + t.head_size()) return fail("abi: data too short for {}", t.canonical());
        auto v = value(t, region.subspan(head, t.head_size()));
        if (!v) return fail(v.error());
        out.push_back(std::move(*v));
      }
      head += t.head_size();
    }
    return out;
  }
};

// ---- JSON ABI ----------------------------------------------------------------------

Result<Type> param_type(const json::Json& p) {
  if (!p.contains("type") || !p["type"].is_string()) return fail("abi: parameter without type");
  std::string text = p["type"].get<std::string>();
  if (!text.starts_with("tuple")) return Type::parse(text);
  // "tuple", "tuple[]", "tuple[2][]": the components give the tuple's shape.
  if (!p.contains("components") || !p["components"].is_array()) return fail("abi: tuple without components");
  std::string canon = "(";
  std::vector<Type> comps;
  std::vector<std::string> names;
  for (const auto& c : p["components"]) {
    auto t = param_type(c);
    if (!t) return t;
    if (!comps.empty()) canon += ",";
    canon += t->canonical();
    comps.push_back(std::move(*t));
    names.push_back(c.value("name", ""));
  }
  canon += ")" + text.substr(5);
  auto t = Type::parse(canon);
  if (!t) return t;
  // Names of the outermost tuple components, found under any array suffixes.
  Type* inner = &*t;
  while (inner->kind == Type::Kind::Array || inner->kind == Type::Kind::FixedArray) inner = &inner->elems[0];
  inner->names = names;
  return t;
}

Result<std::vector<Param>> params(const json::Json& entry, const char* key) {
  std::vector<Param> out;
  if (!entry.contains(key)) return out;
  if (!entry[key].is_array()) return fail("abi: \"{}\" is not an array", key);
  for (const auto& p : entry[key]) {
    if (!p.is_object()) return fail("abi: parameter is not an object");
    auto t = param_type(p);
    if (!t) return fail(t.error());
    Param param;
    param.name = p.contains("name") && p["name"].is_string() ? p["name"].get<std::string>() : "";
    param.type = std::move(*t);
    param.indexed = p.contains("indexed") && p["indexed"].is_boolean() && p["indexed"].get<bool>();
    out.push_back(std::move(param));
  }
  return out;
}

std::string signature_of(const std::string& name, const std::vector<Param>& inputs) {
  std::string s = name + "(";
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (i) s += ",";
    s += inputs[i].type.canonical();
  }
  return s + ")";
}

std::vector<Type> types_of(const std::vector<Param>& ps) {
  std::vector<Type> out;
  out.reserve(ps.size());
  for (const auto& p : ps) out.push_back(p.type);
  return out;
}

template <typename T>
std::string unique_name(const std::vector<T>& existing, const std::string& name) {
  auto taken = [&](const std::string& n) {
    return std::any_of(existing.begin(), existing.end(), [&](const T& e) { return e.name == n; });
  };
  if (!taken(name)) return name;
  for (int i = 0;; ++i) {
    std::string n = name + std::to_string(i);
    if (!taken(n)) return n;
  }
}

}  // namespace

// ---- Type ---------------------------------------------------------------------------

Result<Type> Type::parse(std::string_view text) { return parse_type(text, 0); }

std::string Type::canonical() const {
  switch (kind) {
    case Kind::Address: return "address";
    case Kind::Bool: return "bool";
    case Kind::Uint: return "uint" + std::to_string(size);
    case Kind::FixedBytes: return "bytes" + std::to_string(size);
    case Kind::Bytes: return "bytes";
    case Kind::String: return "string";
    case Kind::Array: return elems[0].canonical() + "[]";
    case Kind::FixedArray: return elems[0].canonical() + "[" + std::to_string(size) + "]";
    case Kind::Tuple: {
      std::string s = "(";
      for (size_t i = 0; i < elems.size(); ++i) {
        if (i) s += ",";
        s += elems[i].canonical();
      }
      return s + ")";
    }
  }
  return "";
}

bool Type::is_dynamic() const {
  switch (kind) {
    case Kind::Bytes:
    case Kind::String:
    case Kind::Array: return true;
    case Kind::FixedArray: return elems[0].is_dynamic();
    case Kind::Tuple: return std::any_of(elems.begin(), elems.end(), [](const Type& t) { return t.is_dynamic(); });
    default: return false;
  }
}

size_t Type::head_size() const {
  if (is_dynamic()) return kWord;
  if (kind == Kind::FixedArray) return size * elems[0].head_size();
  if (kind == Kind::Tuple) {
    size_t n = 0;
    for (const auto& e : elems) n += e.head_size();
    return n;
  }
  return kWord;
}

// ---- Value --------------------------------------------------------------------------

Value Value::strings(const std::vector<std::string>& items) {
  List l;
  l.reserve(items.size());
  for (const auto& s : items) l.push_back(Value::string(s));
  return Value::list(std::move(l));
}

std::string_view Value::kind_name() const {
  switch (v_.index()) {
    case 1: return "address";
    case 2: return "bool";
    case 3: return "uint";
    case 4: return "bytes";
    case 5: return "string";
    case 6: return "list";
    default: return "empty value";
  }
}

// ---- Encoding entry points -----------------------------------------------------------

Result<Bytes> encode(const std::vector<Type>& types, const std::vector<Value>& values) {
  if (types.size() != values.size()) return fail("argument count mismatch: got {} for {}", values.size(), types.size());
  Bytes out;
  auto st = encode_tuple_into(out, types, values);
  if (!st) return fail(st.error());
  return out;
}

Result<std::vector<Value>> decode(const std::vector<Type>& types, ByteView data) {
  if (data.empty() && !types.empty()) return fail("abi: attempting to unmarshall an empty string while arguments are expected");
  Decoder d{data.size() * 2 + 64 * (types.size() + 1)};
  return d.tuple(types, data);
}

Result<Hash32> encode_topic(const Type& type, const Value& value) {
  if (type.kind == Type::Kind::String || type.kind == Type::Kind::Bytes) {
    if (type.kind == Type::Kind::String && value.is_string()) return keccak256(std::string_view(value.as_string()));
    if (type.kind == Type::Kind::Bytes && value.is_bytes()) return keccak256(value.as_bytes());
    return type_error(type, value);
  }
  if (type.is_dynamic() || type.kind == Type::Kind::Tuple || type.kind == Type::Kind::FixedArray) {
    return fail("abi: topics of type {} are not supported", type.canonical());
  }
  Bytes out;
  auto st = encode_value_into(out, type, value);
  if (!st) return fail(st.error());
  Hash32 h{};
  std::copy(out.begin(), out.end(), h.begin());
  return h;
}

// ---- Contract -----------------------------------------------------------------------

std::vector<Type> Function::input_types() const { return types_of(inputs); }
std::vector<Type> Function::output_types() const { return types_of(outputs); }

Result<Contract> Contract::parse(std::string_view json_text) {
  auto doc = json::parse(json_text);
  if (!doc) return fail(doc.error());
  if (!doc->is_array()) return fail("abi: the interface is not a JSON array");
  Contract c;
  for (const auto& entry : *doc) {
    if (!entry.is_object()) return fail("abi: entry is not an object");
    std::string type = entry.value("type", "function");
    if (type != "function" && type != "event") continue;
    if (!entry.contains("name") || !entry["name"].is_string()) return fail("abi: {} without a name", type);
    std::string name = entry["name"].get<std::string>();
    auto inputs = params(entry, "inputs");
    if (!inputs) return fail(inputs.error());
    if (type == "event") {
      Event e;
      e.inputs = std::move(*inputs);
      e.anonymous = entry.value("anonymous", false);
      e.signature = signature_of(name, e.inputs);
      e.topic = keccak256(std::string_view(e.signature));
      e.name = unique_name(c.events_, name);
      c.events_.push_back(std::move(e));
      continue;
    }
    auto outputs = params(entry, "outputs");
    if (!outputs) return fail(outputs.error());
    Function f;
    f.inputs = std::move(*inputs);
    f.outputs = std::move(*outputs);
    f.state_mutability = entry.value("stateMutability", "");
    if (f.state_mutability.empty()) {
      bool constant = entry.value("constant", false);
      bool payable = entry.value("payable", false);
      f.state_mutability = constant ? "view" : payable ? "payable" : "nonpayable";
    }
    f.signature = signature_of(name, f.inputs);
    f.selector = function_selector(f.signature);
    f.name = unique_name(c.functions_, name);
    c.functions_.push_back(std::move(f));
  }
  return c;
}

const Function* Contract::function(std::string_view name) const {
  auto it = std::find_if(functions_.begin(), functions_.end(), [&](const Function& f) { return f.name == name; });
  return it == functions_.end() ? nullptr : &*it;
}

const Event* Contract::event(std::string_view name) const {
  auto it = std::find_if(events_.begin(), events_.end(), [&](const Event& e) { return e.name == name; });
  return it == events_.end() ? nullptr : &*it;
}

Result<Bytes> Contract::pack(std::string_view method, const std::vector<Value>& args) const {
  const Function* f = function(method);
  if (!f) return fail("method '{}' not found", method);
  auto body = encode(f->input_types(), args);
  if (!body) return body;
  Bytes out(f->selector.begin(), f->selector.end());
  out.insert(out.end(), body->begin(), body->end());
  return out;
}

Result<std::vector<Value>> Contract::unpack(std::string_view method, ByteView data) const {
  const Function* f = function(method);
  if (!f) return fail("method '{}' not found", method);
  return decode(f->output_types(), data);
}

Result<std::vector<Value>> Contract::unpack_event(std::string_view name, std::span<const Hash32> topics,
                                                  ByteView data) const {
  const Event* e = event(name);
  if (!e) return fail("event '{}' not found", name);
  if (!e->anonymous) {
    if (topics.empty() || topics[0] != e->topic) return fail("abi: log is not a {} event", e->name);
    topics = topics.subspan(1);
  }
  std::vector<Type> data_types;
  size_t indexed = 0;
  for (const auto& p : e->inputs) {
    if (p.indexed) ++indexed;
    else data_types.push_back(p.type);
  }
  if (topics.size() != indexed) return fail("abi: {} event with {} indexed topics, want {}", e->name, topics.size(), indexed);
  std::vector<Value> from_data;
  if (!data_types.empty()) {
    auto d = decode(data_types, data);
    if (!d) return fail(d.error());
    from_data = std::move(*d);
  }
  std::vector<Value> out;
  size_t ti = 0;
  size_t di = 0;
  for (const auto& p : e->inputs) {
    if (!p.indexed) {
      out.push_back(std::move(from_data[di++]));
      continue;
    }
    const Hash32& topic = topics[ti++];
    if (p.type.is_dynamic() || p.type.kind == Type::Kind::Tuple || p.type.kind == Type::Kind::FixedArray) {
      out.push_back(Value::bytes(Bytes(topic.begin(), topic.end())));
      continue;
    }
    auto v = decode({p.type}, topic);
    if (!v) return fail(v.error());
    out.push_back(std::move((*v)[0]));
  }
  return out;
}

}  // namespace quorvane::chain::abi
