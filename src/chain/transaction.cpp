#include "chain/transaction.h"

#include <algorithm>

#include "chain/keccak.h"
#include "chain/rlp.h"

namespace quorvane::chain {
namespace {

std::vector<rlp::Item> base_fields(const LegacyTransaction& tx) {
  std::vector<rlp::Item> f;
  f.reserve(9);
  f.push_back(rlp::Item::uint(tx.nonce));
  f.push_back(rlp::Item::uint(tx.gas_price));
  f.push_back(rlp::Item::uint(tx.gas_limit));
  f.push_back(tx.to ? rlp::Item::string(ByteView(*tx.to)) : rlp::Item::string(ByteView()));
  f.push_back(rlp::Item::uint(tx.value));
  f.push_back(rlp::Item::string(ByteView(tx.data)));
  return f;
}

Bytes strip_leading_zeros(const Hash32& h) {
  auto first = std::find_if(h.begin(), h.end(), [](std::uint8_t b) { return b != 0; });
  return Bytes(first, h.end());
}

Result<U256> scalar_field(const rlp::Item& item, const char* what) {
  if (item.is_list) return fail("transaction field {} is a list", what);
  if (!item.bytes.empty() && item.bytes[0] == 0) return fail("transaction field {} has leading zeros", what);
  auto v = U256::from_be_bytes(item.bytes);
  if (!v) return fail("transaction field {}: {}", what, v.error().message());
  return v;
}

}  // namespace

Hash32 eip155_signing_hash(const LegacyTransaction& tx, const U256& chain_id) {
  auto f = base_fields(tx);
  f.push_back(rlp::Item::uint(chain_id));
  f.push_back(rlp::Item::uint(0));
  f.push_back(rlp::Item::uint(0));
  return keccak256(rlp::encode(rlp::Item::list(std::move(f))));
}

Result<SignedTransaction> sign_eip155(const LegacyTransaction& tx, const U256& chain_id, const PrivateKey& key) {
  auto doubled = U256::checked_mul(chain_id, 2);
  if (!doubled) return fail("chain ID {} too large", chain_id);
  auto base_v = U256::checked_add(*doubled, U256(35));
  if (!base_v) return fail("chain ID {} too large", chain_id);

  auto sig = key.sign(eip155_signing_hash(tx, chain_id));
  if (!sig) return fail(sig.error());
  auto v = U256::checked_add(*base_v, U256(static_cast<std::uint64_t>(sig->recovery_id)));
  if (!v) return fail("chain ID {} too large", chain_id);

  auto f = base_fields(tx);
  f.push_back(rlp::Item::uint(*v));
  f.push_back(rlp::Item::string(ByteView(strip_leading_zeros(sig->r))));
  f.push_back(rlp::Item::string(ByteView(strip_leading_zeros(sig->s))));
  SignedTransaction out;
  out.raw = rlp::encode(rlp::Item::list(std::move(f)));
  out.hash = keccak256(out.raw);
  return out;
}

Result<RecoveredSender> recover_eip155_sender(ByteView raw) {
  auto item = rlp::decode(raw);
  if (!item) return fail(item.error());
  if (!item->is_list || item->items.size() != 9) return fail("not a legacy transaction");
  const auto& f = item->items;
  RecoveredSender out;
  auto nonce = scalar_field(f[0], "nonce");
  auto gas_price = scalar_field(f[1], "gasPrice");
  auto gas = scalar_field(f[2], "gas");
  auto value = scalar_field(f[4], "value");
  auto v = scalar_field(f[6], "v");
  auto r = scalar_field(f[7], "r");
  auto s = scalar_field(f[8], "s");
  for (auto* x : {&nonce, &gas_price, &gas, &value, &v, &r, &s}) {
    if (!*x) return fail(x->error());
  }
  if (!nonce->fits_u64() || !gas->fits_u64()) return fail("nonce or gas beyond 64 bits");
  if (f[3].is_list || (!f[3].bytes.empty() && f[3].bytes.size() != 20)) return fail("invalid recipient");
  if (f[5].is_list) return fail("invalid data field");
  out.tx.nonce = nonce->low64();
  out.tx.gas_price = *gas_price;
  out.tx.gas_limit = gas->low64();
  if (!f[3].bytes.empty()) {
    Address to{};
    std::copy(f[3].bytes.begin(), f[3].bytes.end(), to.begin());
    out.tx.to = to;
  }
  out.tx.value = *value;
  out.tx.data = f[5].bytes;
  if (*v < U256(35)) return fail("not an EIP-155 signature (v = {})", *v);
  U256 rest = *v - U256(35);
  int recid = static_cast<int>(rest.divmod_small(2));
  out.chain_id = rest;

  RecoverableSignature sig;
  sig.r = r->to_be_bytes();
  sig.s = s->to_be_bytes();
  sig.recovery_id = recid;
  auto from = recover_address(eip155_signing_hash(out.tx, out.chain_id), sig);
  if (!from) return fail(from.error());
  out.from = *from;
  return out;
}

}  // namespace quorvane::chain
