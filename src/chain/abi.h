#pragma once
// The Solidity contract ABI: types, values, the head/tail encoding of call arguments and
// results, event data and indexed topics, and contract interfaces read from their JSON
// description.
//
// Supported types: address, bool, uint8 .. uint256, bytes1 .. bytes32, bytes, string,
// T[], T[k] and tuples. Decoding treats its input as untrusted: every offset and length
// is checked against the data, and the total size of what a decode materialises is
// bounded by the size of its input, so a crafted answer cannot exhaust memory.

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "chain/bytes.h"
#include "chain/u256.h"
#include "util/error.h"

namespace quorvane::chain::abi {

struct Type {
  enum class Kind { Address, Bool, Uint, FixedBytes, Bytes, String, Array, FixedArray, Tuple };

  Kind kind = Kind::Bool;
  /// Bits for Uint, bytes for FixedBytes, element count for FixedArray.
  unsigned size = 0;
  /// Array and FixedArray: the element type (one entry). Tuple: the components.
  std::vector<Type> elems;
  /// Tuple: component names (may be empty strings).
  std::vector<std::string> names;

  /// Canonical type text: "uint256", "string[]", "(string,uint256,bool)", "bytes32[2]".
  /// "uint" is read as "uint256".
  static Result<Type> parse(std::string_view text);
  static Type address() { return {Kind::Address, 0, {}, {}}; }
  static Type boolean() { return {Kind::Bool, 0, {}, {}}; }
  static Type uint(unsigned bits = 256) { return {Kind::Uint, bits, {}, {}}; }
  static Type string() { return {Kind::String, 0, {}, {}}; }
  static Type bytes() { return {Kind::Bytes, 0, {}, {}}; }
  static Type fixed_bytes(unsigned n) { return {Kind::FixedBytes, n, {}, {}}; }
  static Type array(Type elem) { return {Kind::Array, 0, {std::move(elem)}, {}}; }
  static Type fixed_array(Type elem, unsigned n) { return {Kind::FixedArray, n, {std::move(elem)}, {}}; }
  static Type tuple(std::vector<Type> components) { return {Kind::Tuple, 0, std::move(components), {}}; }

  [[nodiscard]] std::string canonical() const;
  [[nodiscard]] bool is_dynamic() const;
  /// Bytes the value takes in the head of its enclosing tuple.
  [[nodiscard]] size_t head_size() const;
};

/// One ABI value. Arrays and tuples are lists of values. A decoded value always has the
/// kind of its type: address → address, bool → boolean, uintN → uint, bytes and bytesN →
/// bytes, string → string, arrays and tuples → list.
class Value {
 public:
  using List = std::vector<Value>;

  Value() = default;
  static Value address(const Address& a) { return Value(a); }
  static Value boolean(bool b) { return Value(b); }
  static Value uint(const U256& v) { return Value(v); }
  static Value bytes(Bytes b) { return Value(std::move(b)); }
  static Value string(std::string s) { return Value(std::move(s)); }
  static Value list(List l) { return Value(std::move(l)); }
  /// A list of strings (string[]).
  static Value strings(const std::vector<std::string>& items);

  [[nodiscard]] bool is_address() const { return std::holds_alternative<Address>(v_); }
  [[nodiscard]] bool is_bool() const { return std::holds_alternative<bool>(v_); }
  [[nodiscard]] bool is_uint() const { return std::holds_alternative<U256>(v_); }
  [[nodiscard]] bool is_bytes() const { return std::holds_alternative<Bytes>(v_); }
  [[nodiscard]] bool is_string() const { return std::holds_alternative<std::string>(v_); }
  [[nodiscard]] bool is_list() const { return std::holds_alternative<List>(v_); }

  /// Accessors of the value's own kind; asking for another kind is a programming error
  /// (it throws std::bad_variant_access).
  [[nodiscard]] const Address& as_address() const { return std::get<Address>(v_); }
  [[nodiscard]] bool as_bool() const { return std::get<bool>(v_); }
  [[nodiscard]] const U256& as_uint() const { return std::get<U256>(v_); }
  [[nodiscard]] const Bytes& as_bytes() const { return std::get<Bytes>(v_); }
  [[nodiscard]] const std::string& as_string() const { return std::get<std::string>(v_); }
  [[nodiscard]] const List& as_list() const { return std::get<List>(v_); }

  /// The kind's name for error texts: "address", "bool", "uint", "bytes", "string", "list".
  [[nodiscard]] std::string_view kind_name() const;

  bool operator==(const Value&) const = default;

 private:
  using Storage = std::variant<std::monostate, Address, bool, U256, Bytes, std::string, List>;
  template <typename T>
  explicit Value(T v) : v_(std::move(v)) {}
  Storage v_;
};

/// Head/tail encoding of `values` as the tuple `types`.
Result<Bytes> encode(const std::vector<Type>& types, const std::vector<Value>& values);
/// Decodes the tuple `types` from `data`.
Result<std::vector<Value>> decode(const std::vector<Type>& types, ByteView data);

/// The topic of an indexed event argument: the 32-byte encoding for static types, the
/// Keccak-256 hash of the raw bytes for string and bytes.
Result<Hash32> encode_topic(const Type& type, const Value& value);

struct Param {
  std::string name;
  Type type;
  bool indexed = false;
};

struct Function {
  std::string name;
  std::vector<Param> inputs;
  std::vector<Param> outputs;
  /// "view", "pure", "nonpayable" or "payable".
  std::string state_mutability;
  /// Canonical signature, e.g. "transfer(address,uint256)".
  std::string signature;
  std::array<std::uint8_t, 4> selector{};

  [[nodiscard]] std::vector<Type> input_types() const;
  [[nodiscard]] std::vector<Type> output_types() const;
};

struct Event {
  std::string name;
  std::vector<Param> inputs;
  bool anonymous = false;
  std::string signature;
  /// Keccak-256 of the signature: the first topic of a non-anonymous event.
  Hash32 topic{};
};

/// A contract interface parsed from its JSON ABI (an array of entries). Entries that are
/// neither functions nor events (constructor, fallback, receive, error) are skipped; an
/// entry without "type" is a function, and the old "constant": true means "view".
/// Overloaded names keep the first under its name and the later ones as name0, name1...
class Contract {
 public:
  static Result<Contract> parse(std::string_view json_text);

  [[nodiscard]] const Function* function(std::string_view name) const;
  [[nodiscard]] const Event* event(std::string_view name) const;
  [[nodiscard]] const std::vector<Function>& functions() const noexcept { return functions_; }
  [[nodiscard]] const std::vector<Event>& events() const noexcept { return events_; }

  /// Selector + encoded arguments. Errors: "method 'x' not found",
  /// "argument count mismatch: got 1 for 2", or the encoder's type error.
  [[nodiscard]] Result<Bytes> pack(std::string_view method, const std::vector<Value>& args) const;
  /// Decodes the outputs of `method` from call return data.
  [[nodiscard]] Result<std::vector<Value>> unpack(std::string_view method, ByteView data) const;
  /// Decodes a log of event `name`: indexed inputs from `topics` (after the signature
  /// topic), the others from `data`, returned in input order. An indexed string, bytes,
  /// array or tuple comes back as the 32-byte topic (its hash), kind bytes.
  [[nodiscard]] Result<std::vector<Value>> unpack_event(std::string_view name, std::span<const Hash32> topics,
                                                        ByteView data) const;

 private:
  std::vector<Function> functions_;
  std::vector<Event> events_;
};

}  // namespace quorvane::chain::abi
