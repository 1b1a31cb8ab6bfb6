// Circuit relay with reservations, and GossipSub between hosts.
#include <algorithm>
#include <atomic>

#include <gtest/gtest.h>

#include "p2p/dht.h"
#include "p2p/host.h"
#include "p2p/json_stream.h"
#include "p2p/pubsub.h"
#include "test_hosts.h"

namespace quorvane::p2p {
namespace {

using namespace std::chrono_literals;
using testing::connect;
using testing::deadline;
using testing::make_host;
using testing::wait_until;

using testing::kEcho;

TEST(Relay, TwoHostsThatCannotDialEachOtherTalkThroughARelay) {
  auto relay_opts = testing::loopback_options();
  relay_opts.relay_service = true;
  relay_opts.force_public_reachability = true;
  auto relay = make_host(std::move(relay_opts));
  ASSERT_TRUE(relay);
  auto relay_addr = testing::tcp_addrs(*relay).at(0).encapsulate("/p2p/" + relay->id().str()).value();

  // a and b refuse every direct connection between them; only relayed ones pass.
  PeerId a_id, b_id;
  auto only_relayed = [&](const PeerId* other) {
    return [other](Direction, const PeerId& p, const Multiaddr& remote) { return p != *other || remote.is_circuit(); };
  };
  auto bo = testing::loopback_options();
  bo.static_relays = {relay_addr};
  bo.force_private_reachability = true;
  bo.connection_gater = only_relayed(&a_id);
  auto ao = testing::loopback_options();
  ao.connection_gater = only_relayed(&b_id);
  a_id = PeerId::from_private_key(*ao.identity);
  b_id = PeerId::from_private_key(*bo.identity);
  auto b = make_host(std::move(bo));
  auto a = make_host(std::move(ao));

  ASSERT_TRUE(b->set_stream_handler(kEcho, [](Stream s) {
    auto ctx = deadline();
    auto req = read_json(ctx, s);
    if (!req) return s.reset();
    (void)write_json(ctx, s, json::Json{{"echo", *req}, {"via", s.remote_addr().to_string()}});
    (void)s.close();
  }));

  // A direct dial is refused by the gaters.
  (void)a->connect(deadline(3s), b->id(), testing::tcp_addrs(*b));
  EXPECT_TRUE(wait_until([&] { return a->connectedness(b->id()) == Connectedness::NotConnected; }));

  // a is given only b's circuit address. It works once autorelay holds b's reservation
  // on the relay. (On loopback the library announces no circuit address of its own: it
  // only builds them from a relay's public addresses.)
  auto circuit = relay_addr.encapsulate("/p2p-circuit").value();
  Status st = fail("not tried");
  ASSERT_TRUE(wait_until([&] { return (st = a->connect(deadline(2s), b->id(), {circuit})).has_value(); }, 20s))
      << st.error().message();
  EXPECT_EQ(a->connectedness(b->id()), Connectedness::Limited);

  auto ctx = deadline();
  auto s = a->new_stream(ctx, b->id(), {kEcho});
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(s->remote_addr().is_circuit()) << s->remote_addr().to_string();
  ASSERT_TRUE(write_json_close_write(ctx, *s, json::Json{{"hello", "relay"}}));
  auto rep = read_json(ctx, *s);
  ASSERT_TRUE(rep) << rep.error().message();
  EXPECT_EQ((*rep)["echo"]["hello"], "relay");
  EXPECT_NE((*rep)["via"].get<std::string>().find("/p2p-circuit"), std::string::npos);

  // Over the circuit: the request helper and the JSON form work, and the handler knows
  // the connection is limited; an open that wants a full connection is refused.
  const std::string json_proto = "/quorvane/test-json/1.0.0";
  ASSERT_TRUE(b->set_json_handler(json_proto, [](JsonRequest req) -> std::optional<std::string> {
    return json::write(json::Json{{"limited", req.limited}, {"via", req.remote_addr.to_string()}});
  }));
  auto limited = a->request(deadline(), b->id(), {json_proto}, "{}");
  ASSERT_TRUE(limited) << limited.error().error.message();
  auto lv = json::parse(*limited);
  ASSERT_TRUE(lv);
  EXPECT_EQ((*lv)["limited"], true);
  EXPECT_NE((*lv)["via"].get<std::string>().find("/p2p-circuit"), std::string::npos);
  OpenOptions full_only;
  full_only.allow_limited = false;
  auto bulk = a->new_stream(deadline(), b->id(), {kEcho}, full_only);
  ASSERT_FALSE(bulk);
  EXPECT_EQ(bulk.error().message(), "no full connection to peer");
  RequestOptions full_request;
  full_request.open = full_only;
  auto refused_req = a->request(deadline(), b->id(), {json_proto}, "{}", full_request);
  ASSERT_FALSE(refused_req);
  EXPECT_EQ(refused_req.error().stage, SendError::Stage::Open);
  EXPECT_EQ(refused_req.error().error.message(), "no full connection to peer");

  // A host that holds no reservation cannot be reached through the relay.
  auto c = make_host();
  connect(*c, *relay);
  auto refused = a->connect(deadline(3s), c->id(), {circuit});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().contains("NO_RESERVATION")) << refused.error().message();
}

TEST(PubSub, GossipReachesEveryHostWithTheAuthorVerified) {
  // a - b - c in a line: c hears a only through b.
  auto a = make_host(), b = make_host(), c = make_host();
  connect(*a, *b);
  connect(*c, *b);
  auto pa = PubSub::create(*a), pb = PubSub::create(*b), pc = PubSub::create(*c);
  ASSERT_TRUE(pa && pb && pc);
  const std::string name = "tovr:test-room";
  auto ta = (*pa)->join(name), tb = (*pb)->join(name), tc = (*pc)->join(name);
  ASSERT_TRUE(ta && tb && tc);
  auto sb = tb->subscribe(), sc = tc->subscribe(), sa = ta->subscribe();
  ASSERT_TRUE(sa && sb && sc);
  ASSERT_TRUE(wait_until([&] { return !ta->peers().empty() && tb->peers().size() == 2 && !tc->peers().empty(); }));

  // The mesh forms on the heartbeat; publish until c has heard one message.
  std::optional<Message> got_c;
  for (int i = 0; i < 20 && !got_c; ++i) {
    ASSERT_TRUE(ta->publish(deadline(), R"({"text":"hello"})"));
    auto m = sc->next(deadline(500ms));
    if (m) got_c = std::move(*m);
  }
  ASSERT_TRUE(got_c) << "c never heard a";
  EXPECT_EQ(got_c->data, R"({"text":"hello"})");
  EXPECT_EQ(got_c->from, a->id());
  EXPECT_EQ(got_c->received_from, b->id());
  EXPECT_EQ(got_c->topic, name);
  auto mb = sb->next(deadline());
  ASSERT_TRUE(mb);
  EXPECT_EQ(mb->from, a->id());
  EXPECT_EQ(mb->received_from, a->id());
  auto own = sa->next(deadline());  // our own messages come back too
  ASSERT_TRUE(own);
  EXPECT_EQ(own->from, a->id());

  // A second join of the same topic shares it; closing one handle keeps the other.
  auto again = (*pa)->join(name);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->close());
  EXPECT_TRUE(ta->publish(deadline(), "still joined"));
  // Closing the last handle while a subscription is open fails and keeps the topic, so
  // the name can be joined again.
  EXPECT_FALSE(tb->close());
  auto rejoined = (*pb)->join(name);
  ASSERT_TRUE(rejoined) << rejoined.error().message();
  sb->cancel();
  EXPECT_TRUE(rejoined->close());

  // Nothing more: the deadline fires. Cancelled: next fails at once.
  while (sc->next(deadline(200ms))) {
  }
  auto none = sc->next(deadline(200ms));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "context deadline exceeded");
  sc->cancel();
  EXPECT_EQ(sc->next(deadline()).error().message(), "subscription cancelled");
}

TEST(PubSub, HandlesFailAfterTheirHostCloses) {
  auto a = make_host();
  auto ps = PubSub::create(*a);
  ASSERT_TRUE(ps);
  auto t = (*ps)->join("quorvane:bans");
  ASSERT_TRUE(t);
  auto sub = t->subscribe();
  ASSERT_TRUE(sub);
  auto dht = Dht::create(*a);
  ASSERT_TRUE(dht);
  a->close();
  EXPECT_FALSE(t->publish(deadline(), "x"));
  auto t0 = std::chrono::steady_clock::now();
  auto none = sub->next(deadline(5s));  // ends at once: the router is gone
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "subscription cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_FALSE((*ps)->join("other"));
  EXPECT_FALSE((*dht)->bootstrap());
  EXPECT_FALSE(PubSub::create(*a));
  EXPECT_FALSE(Dht::create(*a));
  Topic empty;
  EXPECT_FALSE(empty.publish(deadline(), "x"));
  EXPECT_FALSE(empty.subscribe());
}

}  // namespace
}  // namespace quorvane::p2p
