#pragma once
// EIP-55 address text.

#include <string>
#include <string_view>

#include "chain/bytes.h"
#include "util/error.h"

namespace quorvane::chain {

/// "0x" + 40 hexadecimal digits in the EIP-55 mixed-case checksum form.
std::string checksum_address(const Address& a);

/// Strict parse: "0x" + 40 hexadecimal digits. Text in mixed case must carry a valid
/// checksum; all-lower and all-upper text is accepted as is.
Result<Address> parse_address_strict(std::string_view text);

/// True when `text` is "0x" + 40 hex digits (any case).
bool is_hex_address(std::string_view text) noexcept;

}  // namespace quorvane::chain
