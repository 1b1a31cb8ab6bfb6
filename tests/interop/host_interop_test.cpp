// Our host (go-libp2p behind the bridge, driven through the C++ p2p classes) against
// js-libp2p, an independent implementation: identify, a custom protocol both ways, ping,
// signed GossipSub messages both ways and circuit relay v2 with either side as relay.
// Everything listens on 127.0.0.1; every js node is stopped by pid at the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "js_peer.h"
#include "p2p/host.h"
#include "p2p/ids/encoding.h"
#include "p2p/pubsub.h"

namespace quorvane::interop {
namespace {

using namespace p2p;
using encoding::as_bytes;
using encoding::hex_decode;
using encoding::hex_encode;

constexpr const char* kEcho = "/test/echo/1.0.0";

Multiaddr addr(std::string_view text) {
  auto m = Multiaddr::parse(text);
  EXPECT_TRUE(m) << m.error().message();
  return m ? *m : Multiaddr();
}

// Polls `cond` every 100 ms until it holds or `timeout` passes. Deadlines are generous:
// the poll ends as soon as the condition holds, and a loaded machine can be slow.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return cond();
}

struct HostConfig {
  bool relay_service = false;
  std::vector<Multiaddr> static_relays;
};

std::unique_ptr<Host> make_host(const HostConfig& cfg = {}) {
  HostOptions o;
  o.identity = *Ed25519PrivateKey::generate();
  o.listen_addrs = {addr("/ip4/127.0.0.1/tcp/0")};
  o.nat_port_map = false;
  o.hole_punching = false;  // keep relayed connections relayed
  o.relay_service = cfg.relay_service;
  o.static_relays = cfg.static_relays;
  o.force_private_reachability = !cfg.static_relays.empty();
  o.force_public_reachability = cfg.relay_service;  // a relay serves only while it believes it is public
  auto h = Host::create(std::move(o));
  EXPECT_TRUE(h) << h.error().message();
  return h ? std::move(*h) : nullptr;
}

// The host's loopback TCP address with its peer ID, as a js peer dials it.
std::string dial_addr(const Host& h) {
  for (const auto& a : h.listen_addrs())
    if (a.ip4() == "127.0.0.1" && a.tcp_port() && !a.is_circuit())
      return a.without_peer().to_string() + "/p2p/" + h.id().to_base58();
  return {};
}

// Echoes every byte of an inbound stream until the peer ends its writing half.
void serve_echo(Host& h, std::atomic<int>* served = nullptr) {
  auto st = h.set_stream_handler(kEcho, [served](Stream s) {
    auto ctx = Context::background().with_timeout(30s);
    auto data = s.read_all(ctx, 1 << 20);
    if (data) (void)s.write(ctx, *data);
    (void)s.close();
    if (served) ++*served;
  });
  ASSERT_TRUE(st) << st.error().message();
}

// Opens kEcho to `peer`, sends `payload`, half-closes and reads the answer.
Result<std::string> echo_through(Host& h, const PeerId& peer, std::string_view payload) {
  auto ctx = Context::background().with_timeout(30s);
  auto s = h.new_stream(ctx, peer, {kEcho});
  if (!s) return fail(s.error());
  if (auto st = s->write(ctx, payload); !st) return fail(st.error());
  if (auto st = s->close_write(); !st) return fail(st.error());
  auto got = s->read_all(ctx, 1 << 20);
  (void)s->close();
  return got;
}

Result<PeerId> js_id(const JsPeer& js) { return PeerId::parse(js.peer_id()); }

std::vector<Multiaddr> js_addrs(const JsPeer& js) {
  std::vector<Multiaddr> out;
  for (const auto& a : js.addrs())
    if (auto m = Multiaddr::parse(a)) out.push_back(m->without_peer());
  return out;
}

// Appends one length-delimited protobuf field.
void put_field(std::vector<std::uint8_t>& out, int field, std::span<const std::uint8_t> v) {
  out.push_back(static_cast<std::uint8_t>(field << 3 | 2));
  encoding::put_uvarint(out, v.size());
  out.insert(out.end(), v.begin(), v.end());
}

// Checks a GossipSub message signature as the pubsub spec defines it: Ed25519 over
// "libp2p-pubsub:" + the protobuf of from, data, seqno and topic, by the key inside
// `from` (an identity peer ID).
bool signature_is_authors(const Json& gossip) {
  auto from = PeerId::parse(gossip.value("from", ""));
  auto data = hex_decode(gossip.value("hex", ""));
  std::string seq_hex = gossip.value("seqno", "");
  seq_hex = std::string(seq_hex.size() < 16 ? 16 - seq_hex.size() : 0, '0') + seq_hex;  // 8-byte counter
  auto seqno = hex_decode(seq_hex);
  auto sig = hex_decode(gossip.value("sig", ""));
  if (!from || !data || !seqno || !sig) return false;
  auto pub = from->ed25519_public_key();
  if (!pub) return false;
  std::vector<std::uint8_t> signed_bytes(as_bytes("libp2p-pubsub:").begin(), as_bytes("libp2p-pubsub:").end());
  put_field(signed_bytes, 1, from->bytes());
  put_field(signed_bytes, 2, *data);
  put_field(signed_bytes, 3, *seqno);
  put_field(signed_bytes, 4, as_bytes(gossip.value("topic", "")));
  return ed25519_verify(*pub, signed_bytes, *sig);
}

class HostInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    auto missing = JsPeer::missing_prerequisites();
    ASSERT_TRUE(missing.empty()) << missing;
  }
  static std::unique_ptr<JsPeer> start_js(JsPeer::Options o) {
    auto p = JsPeer::start(std::move(o));
    EXPECT_TRUE(p) << p.error().message();
    return p ? std::move(*p) : nullptr;
  }
};

TEST_F(HostInterop, JsDialsUsAndIdentifySeesOurProtocols) {
  auto host = make_host();
  ASSERT_TRUE(host);
  serve_echo(*host);
  auto js = start_js(JsPeer::named("js"));
  ASSERT_TRUE(js);
  std::atomic<int> connected{0};
  host->on_connected([&](const PeerId& p, const Multiaddr&) {
    if (p.to_base58() == js->peer_id()) ++connected;
  });

  auto dial = js->cmd({{"cmd", "dial"}, {"addr", dial_addr(*host)}});
  ASSERT_TRUE(dial) << dial.error().message();
  EXPECT_EQ((*dial)["peer"], host->id().to_base58());
  EXPECT_EQ((*dial)["limited"], false);

  auto ident = js->wait_for([&](const Json& e) {
    return e.value("event", "") == "identify" && e.value("peer", "") == host->id().to_base58();
  });
  ASSERT_TRUE(ident) << ident.error().message();
  auto protocols = (*ident)["protocols"].get<std::vector<std::string>>();
  for (const char* p : {kEcho, "/ipfs/id/1.0.0", "/ipfs/ping/1.0.0"})
    EXPECT_NE(std::find(protocols.begin(), protocols.end(), p), protocols.end()) << p << " missing from identify";
  // The listen addresses it learnt parse with our multiaddr code and include the one it dialled.
  bool saw_loopback = false;
  for (const auto& a : (*ident)["listenAddrs"]) {
    auto m = Multiaddr::parse(a.get<std::string>());
    ASSERT_TRUE(m) << a;
    saw_loopback |= m->ip4() == "127.0.0.1" && m->tcp_port() == addr(dial_addr(*host)).tcp_port();
  }
  EXPECT_TRUE(saw_loopback);

  // Our side sees the js peer, its identify answer and the connection notice.
  auto jid = *js_id(*js);
  EXPECT_TRUE(eventually([&] { return host->connectedness(jid) == Connectedness::Connected; }, 30s));
  EXPECT_TRUE(eventually([&] { return connected.load() > 0; }, 30s));
  EXPECT_TRUE(eventually(
      [&] {
        auto ps = host->peer_protocols(jid);
        return std::find(ps.begin(), ps.end(), kEcho) != ps.end();
      },
      30s));
}

TEST_F(HostInterop, CustomProtocolBothWaysAndPing) {
  auto host = make_host();
  ASSERT_TRUE(host);
  std::atomic<int> served{0};
  serve_echo(*host, &served);
  auto js = start_js(JsPeer::named("js"));
  ASSERT_TRUE(js);

  // js opens our protocol; the C++ handler answers.
  std::string payload = "hello from js \x01\x02\xff";
  auto e = js->cmd({{"cmd", "echo"}, {"addr", dial_addr(*host)}, {"hex", hex_encode(as_bytes(payload))}});
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ((*e)["hex"], hex_encode(as_bytes(payload)));
  EXPECT_TRUE(eventually([&] { return served.load() == 1; }, 30s));

  // We open the js peer's echo protocol; 200 KiB crosses several yamux windows.
  auto jid = *js_id(*js);
  auto ctx = Context::background().with_timeout(30s);
  ASSERT_TRUE(host->connect(ctx, jid, js_addrs(*js)));
  std::string big(200 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
  auto back = echo_through(*host, jid, big);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->size(), big.size());
  EXPECT_TRUE(*back == big);
  auto echo_in = js->wait_for([&](const Json& ev) {
    return ev.value("event", "") == "echo-in" && ev.value("peer", "") == host->id().to_base58();
  });
  EXPECT_TRUE(echo_in) << echo_in.error().message();

  // A protocol neither side offers fails cleanly.
  auto none = host->new_stream(ctx, jid, {"/test/none/1.0.0"});
  EXPECT_FALSE(none);

  // js pings us over the same connection.
  auto ping = js->cmd({{"cmd", "ping"}, {"addr", dial_addr(*host)}});
  ASSERT_TRUE(ping) << ping.error().message();
  EXPECT_GE((*ping)["rtt"].get<double>(), 0.0);
}

TEST_F(HostInterop, GossipFlowsBothWaysWithAuthorSignatures) {
  const std::string topic_name = "interop-topic";
  auto host = make_host();
  ASSERT_TRUE(host);
  auto ps = PubSub::create(*host);
  ASSERT_TRUE(ps) << ps.error().message();
  auto topic = (*ps)->join(topic_name);
  ASSERT_TRUE(topic) << topic.error().message();
  auto sub = topic->subscribe();
  ASSERT_TRUE(sub) << sub.error().message();

  auto js = start_js(JsPeer::named("js"));
  ASSERT_TRUE(js);
  auto jid = *js_id(*js);
  ASSERT_TRUE(js->cmd({{"cmd", "sub"}, {"topic", topic_name}}));
  ASSERT_TRUE(js->cmd({{"cmd", "dial"}, {"addr", dial_addr(*host)}}));

  // Both routers learn the other's subscription.
  ASSERT_TRUE(eventually(
      [&] {
        auto peers = topic->peers();
        return std::find(peers.begin(), peers.end(), jid) != peers.end();
      },
      30s))
      << "our router never saw the js subscription";
  ASSERT_TRUE(eventually(
      [&] {
        auto r = js->cmd({{"cmd", "subscribers"}, {"topic", topic_name}});
        if (!r) return false;
        auto peers = (*r)["peers"].get<std::vector<std::string>>();
        return std::find(peers.begin(), peers.end(), host->id().to_base58()) != peers.end();
      },
      30s))
      << "js never saw our subscription";

  // js -> us: the message arrives with the js peer as its signed author. A message
  // published before the routers' meshes include each other can be missed, so js
  // publishes again until one arrives.
  auto ctx = Context::background().with_timeout(60s);
  Result<Message> msg = fail("nothing published");
  while (!ctx.err() && !msg) {
    ASSERT_TRUE(js->cmd({{"cmd", "pub"}, {"topic", topic_name}, {"text", "hello from js"}}));
    msg = sub->next(Context::background().with_timeout(1s));
  }
  ASSERT_TRUE(msg) << msg.error().message();
  EXPECT_EQ(msg->data, "hello from js");
  EXPECT_EQ(msg->from, jid);
  EXPECT_EQ(msg->received_from, jid);
  EXPECT_EQ(msg->topic, topic_name);

  // us -> js: js reports our ID as the author; the signature checks out by the key
  // inside that ID, computed here independently of both libraries.
  Result<Json> gossip = fail("nothing published");
  while (!ctx.err() && !gossip) {
    ASSERT_TRUE(topic->publish(ctx, "hello from C++"));
    gossip = js->wait_for(
        [&](const Json& e) {
          return e.value("event", "") == "gossip" && e.value("hex", "") == hex_encode(as_bytes("hello from C++"));
        },
        1s);
  }
  ASSERT_TRUE(gossip) << gossip.error().message();
  EXPECT_EQ((*gossip)["from"], host->id().to_base58());
  EXPECT_EQ((*gossip)["topic"], topic_name);
  EXPECT_TRUE(signature_is_authors(*gossip)) << gossip->dump();
  auto tampered = *gossip;
  tampered["hex"] = hex_encode(as_bytes("hello from C+-"));
  EXPECT_FALSE(signature_is_authors(tampered));

  // Our own publications also reach our own subscription (after any repeats from js).
  Result<Message> own = fail("none");
  do {
    own = sub->next(ctx);
  } while (own && own->from != host->id());
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_EQ(own->data, "hello from C++");
  EXPECT_EQ(own->from, host->id());
}

TEST_F(HostInterop, JsRelayCarriesACircuitBetweenTwoOfOurHosts) {
  auto relay = start_js([] {
    auto o = JsPeer::named("relay");
    o.relay_server = true;
    return o;
  }());
  ASSERT_TRUE(relay);
  auto relay_addr = addr(relay->addrs()[0]);

  // A is reachable only through the relay, where autorelay takes a reservation for it
  // (autorelay does not announce circuit addresses of a relay on loopback, so B is given
  // the circuit address and retries until the reservation is in place).
  auto a = make_host({.relay_service = false, .static_relays = {relay_addr}});
  ASSERT_TRUE(a);
  serve_echo(*a);
  auto b = make_host();
  ASSERT_TRUE(b);
  auto circuit = relay_addr.encapsulate(addr("/p2p-circuit"));
  Status st = fail("not tried");
  ASSERT_TRUE(eventually(
      [&] {
        st = b->connect(Context::background().with_timeout(5s), a->id(), {circuit});
        return st.has_value();
      },
      60s))
      << "no circuit to A through the js relay: " << st.error().message();
  EXPECT_EQ(b->connectedness(a->id()), Connectedness::Limited);
  for (const auto& ca : b->connection_addrs(a->id())) EXPECT_TRUE(ca.is_circuit()) << ca.to_string();

  auto back = echo_through(*b, a->id(), "through the js relay");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, "through the js relay");
}

TEST_F(HostInterop, OurRelayCarriesACircuitBetweenJsPeers) {
  auto relay = make_host({.relay_service = true, .static_relays = {}});
  ASSERT_TRUE(relay);
  std::string relay_addr = dial_addr(*relay);

  // js C sees the hop protocol in our relay's identify answer.
  auto c = start_js(JsPeer::named("C"));
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->cmd({{"cmd", "dial"}, {"addr", relay_addr}}));
  auto ident = c->wait_for([&](const Json& e) {
    return e.value("event", "") == "identify" && e.value("peer", "") == relay->id().to_base58();
  });
  ASSERT_TRUE(ident) << ident.error().message();
  auto protocols = (*ident)["protocols"].get<std::vector<std::string>>();
  ASSERT_NE(std::find(protocols.begin(), protocols.end(), "/libp2p/circuit/relay/0.2.0/hop"), protocols.end())
      << "our relay service does not serve the hop protocol";

  // js A listens through our relay; js C reaches A only through the circuit.
  auto a = start_js([&] {
    auto o = JsPeer::named("A");
    o.listen = {relay_addr + "/p2p-circuit"};
    return o;
  }());
  ASSERT_TRUE(a);
  auto circuit = a->wait_for(
      [](const Json& e) {
        if (e.value("event", "") != "addrs") return false;
        for (const auto& x : e["addrs"])
          if (x.get<std::string>().find("/p2p-circuit") != std::string::npos) return true;
        return false;
      },
      60s);
  ASSERT_TRUE(circuit) << "js never got a reservation on our relay: " << circuit.error().message();
  std::string a_circuit;
  for (const auto& x : (*circuit)["addrs"])
    if (x.get<std::string>().find("/p2p-circuit") != std::string::npos) a_circuit = x.get<std::string>();
  auto parsed = Multiaddr::parse(a_circuit);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->peer_id()->to_base58(), a->peer_id());
  EXPECT_EQ(parsed->without_peer().decapsulate_code(proto::kP2pCircuit).peer_id(), relay->id());

  auto dial = c->cmd({{"cmd", "dial"}, {"addr", a_circuit}});
  ASSERT_TRUE(dial) << dial.error().message();
  EXPECT_EQ((*dial)["limited"], true);
  auto e = c->cmd({{"cmd", "echo"}, {"addr", a_circuit}, {"hex", "deadbeef"}});
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ((*e)["hex"], "deadbeef");
}

}  // namespace
}  // namespace quorvane::interop
