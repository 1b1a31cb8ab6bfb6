// Multiaddresses and peer IDs in text and binary form. Whatever parses prints a canonical
// form that parses back to the same value, in both encodings.

#include <cstdlib>
#include <span>
#include <string_view>

#include "p2p/ids/multiaddr.h"
#include "p2p/ids/peer_id.h"

using namespace quorvane;

namespace {

void checkAddr(const p2p::Multiaddr& a) {
  auto text = p2p::Multiaddr::parse(a.to_string());
  if (!a.empty() && (!text || !(*text == a))) std::abort();
  auto bin = p2p::Multiaddr::from_bytes(a.to_bytes());
  if (!a.empty() && (!bin || !(*bin == a))) std::abort();
  for (const auto& c : a.components()) (void)c.value_text();
  (void)a.peer_id();
  (void)a.without_peer();
  (void)a.ip();
  (void)a.tcp_port();
  (void)a.udp_port();
  (void)a.decapsulate_code(p2p::proto::kP2pCircuit);
}

void checkPeer(const p2p::PeerId& id) {
  auto back = p2p::PeerId::parse(id.to_base58());
  if (!back || !(*back == id)) std::abort();
  auto cid = p2p::PeerId::parse(id.to_cid());
  if (!cid || !(*cid == id)) std::abort();
  auto bin = p2p::PeerId::from_bytes(id.bytes());
  if (!bin || !(*bin == id)) std::abort();
  (void)id.public_key();
  (void)id.ed25519_public_key();
  (void)id.short_id();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::span<const std::uint8_t> bytes(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      if (auto a = p2p::Multiaddr::parse(text)) checkAddr(*a);
      break;
    case 1:
      if (auto a = p2p::Multiaddr::from_bytes(bytes)) checkAddr(*a);
      break;
    case 2:
      if (auto id = p2p::PeerId::parse(text)) checkPeer(*id);
      break;
    case 3:
      if (auto id = p2p::PeerId::from_bytes(bytes)) checkPeer(*id);
      break;
    case 4:
      if (auto id = p2p::PeerId::from_public_key_protobuf(bytes)) checkPeer(*id);
      break;
  }
  return 0;
}
