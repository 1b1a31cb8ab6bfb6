#include "p2p/host.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "p2p/json_stream.h"
#include "test_hosts.h"

namespace quorvane::p2p {
namespace {

using namespace std::chrono_literals;
using testing::connect;
using testing::deadline;
using testing::make_host;
using testing::wait_until;
using testing::Gate;

using testing::kEcho;

// Answers every request with {"echo": <request>, "from": <peer>} and closes.
void serve_echo(Host& h) {
  ASSERT_TRUE(h.set_stream_handler(kEcho, [](Stream s) {
    auto ctx = deadline();
    auto req = read_json(ctx, s);
    if (!req) return s.reset();
    json::Json rep = {{"echo", *req}, {"from", s.remote_peer().str()}, {"proto", s.protocol()}};
    (void)write_json(ctx, s, rep);
    (void)s.close();
  }));
}

TEST(Host, ExchangesOneJsonRequestAndReply) {
  auto a = make_host(), b = make_host();
  serve_echo(*b);
  connect(*a, *b);
  EXPECT_EQ(a->connectedness(b->id()), Connectedness::Connected);
  EXPECT_EQ(a->peers(), std::vector<PeerId>{b->id()});

  for (int i = 0; i < 3; ++i) {  // several streams over one connection
    auto ctx = deadline();
    auto s = a->new_stream(ctx, b->id(), {"/quorvane/missing/1.0.0", kEcho});
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->protocol(), kEcho);
    EXPECT_EQ(s->remote_peer(), b->id());
    EXPECT_EQ(s->remote_addr().tcp_port(), testing::tcp_addrs(*b).at(0).tcp_port());
    ASSERT_TRUE(write_json_close_write(ctx, *s, json::Json{{"n", i}, {"text", "<&>"}}));
    auto rep = read_json(ctx, *s);
    ASSERT_TRUE(rep) << rep.error().message();
    EXPECT_EQ((*rep)["echo"]["n"], i);
    EXPECT_EQ((*rep)["echo"]["text"], "<&>");
    EXPECT_EQ((*rep)["from"], a->id().str());
    EXPECT_EQ((*rep)["proto"], kEcho);
  }
}

TEST(Host, RequestMeetsJsonHandler) {
  auto a = make_host(), b = make_host();
  std::atomic<int> calls{0};
  ASSERT_TRUE(b->set_json_handler(kEcho, [&](JsonRequest req) -> std::optional<std::string> {
    ++calls;
    if (!req.message) return json::write(json::Json{{"error", req.message.error().message()}}) + "\n";
    auto v = json::parse(*req.message);
    if (!v) return std::nullopt;
    return json::write(json::Json{{"echo", *v}, {"from", req.peer.str()}}) + "\n";
  }));
  connect(*a, *b);
  // Reply read as one value; the trailing newline stays out of it.
  auto rep = a->request(deadline(), b->id(), {kEcho}, "{\"n\":1}\n");
  ASSERT_TRUE(rep) << rep.error().error.message();
  auto v = json::parse(*rep);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["echo"]["n"], 1);
  EXPECT_EQ((*v)["from"], a->id().str());
  // A request the handler cannot read still reaches it, with the read error.
  rep = a->request(deadline(), b->id(), {kEcho}, "@ not json");
  ASSERT_TRUE(rep) << rep.error().error.message();
  EXPECT_NE(rep->find("invalid character"), std::string::npos) << *rep;
  // No answer: the caller fails at the read stage.
  rep = a->request(deadline(), b->id(), {kEcho}, "nope");
  ASSERT_FALSE(rep);
  EXPECT_EQ(rep.error().stage, SendError::Stage::Read);
  EXPECT_FALSE(rep.error().connection_lost) << "the peer ended the stream; the connection lives";
  // A protocol the peer does not serve fails at the open stage.
  rep = a->request(deadline(), b->id(), {"/quorvane/unknown/1.0.0"}, "{}");
  ASSERT_FALSE(rep);
  EXPECT_EQ(rep.error().stage, SendError::Stage::Open);
  EXPECT_EQ(calls.load(), 3);
}

TEST(Host, RequestTellsAConnectionLostBeforeTheAnswer) {
  auto a = make_host(), b = make_host();
  std::atomic<bool> seen{false}, gone{false};
  ASSERT_TRUE(b->set_stream_handler(kEcho, [&](Stream s) {
    seen = true;
    wait_until([&] { return gone.load(); });  // holds the stream open, says nothing
  }));
  connect(*a, *b);
  std::expected<std::string, SendError> rep;
  std::thread asker([&] { rep = a->request(deadline(), b->id(), {kEcho}, "{\"q\":1}\n"); });
  EXPECT_TRUE(wait_until([&] { return seen.load(); }));
  // As when the connection's keep-alive gives up: this side tears the connection down.
  EXPECT_TRUE(a->close_peer(b->id()));
  asker.join();
  gone = true;
  ASSERT_FALSE(rep);
  EXPECT_EQ(rep.error().stage, SendError::Stage::Read);
  EXPECT_TRUE(rep.error().connection_lost) << rep.error().error.message();
}

TEST(Host, DialsThroughPeerstoreAddresses) {
  auto a = make_host(), b = make_host();
  serve_echo(*b);
  ASSERT_TRUE(a->add_addrs(b->id(), testing::tcp_addrs(*b), 1h));
  auto addrs = a->peer_addrs(b->id());
  EXPECT_EQ(addrs, testing::tcp_addrs(*b));
  auto ctx = deadline();
  auto s = a->new_stream(ctx, b->id(), {kEcho});
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE(write_json_close_write(ctx, *s, json::Json{{"x", 1}}));
  EXPECT_TRUE(read_json(ctx, *s));
}

TEST(Host, FailsCleanlyWithoutTheProtocolOrTheAddress) {
  auto a = make_host(), b = make_host();
  serve_echo(*b);
  connect(*a, *b);
  auto s = a->new_stream(deadline(), b->id(), {"/quorvane/unknown/1.0.0"});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().contains("protocols not supported")) << s.error().message();

  auto c = make_host();  // never told where b is
  auto t0 = std::chrono::steady_clock::now();
  auto s2 = c->new_stream(deadline(3s), b->id(), {kEcho});
  EXPECT_FALSE(s2);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
}

TEST(Host, CallerDeadlineFiresWhenThePeerNeverAnswers) {
  auto a = make_host(), b = make_host();
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  ASSERT_TRUE(b->set_stream_handler(kEcho, [&](Stream s) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });  // holds the stream open, says nothing
  }));
  connect(*a, *b);
  auto s = a->new_stream(deadline(), b->id(), {kEcho});
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE(write_json_close_write(deadline(), *s, json::Json{{"q", 1}}));

  auto t0 = std::chrono::steady_clock::now();
  auto rep = read_json(deadline(300ms), *s);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_FALSE(rep);
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
  // A context that is already done fails at once.
  auto done = Context::background().with_cancel();
  done.cancel();
  EXPECT_EQ(s->read(done, std::span<std::uint8_t>()).error().message(), "context canceled");
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
}

// What the receiving handler of a one-way message saw: everything up to the end of the
// stream, or the read error.
struct Received {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> messages;
  std::vector<std::string> protocols;

  void serve(Host& h, const std::string& protocol) {
    ASSERT_TRUE(h.set_stream_handler(protocol, [this](Stream s) {
      auto all = s.read_all(deadline(), 64 << 20);
      std::lock_guard lock(mu);
      messages.push_back(all ? *all : "read error: " + all.error().message());
      protocols.push_back(s.protocol());
      cv.notify_all();
    }));
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return messages.size() >= n; });
  }
};

TEST(Host, SendAndCloseDeliversExactlyTheBytesThenTheEnd) {
  auto a = make_host(), b = make_host();
  Received got;
  got.serve(*b, kEcho);
  connect(*a, *b);
  std::string big(3 << 20, '\0');  // beyond the stream's first receive window
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + (i >> 9));
  const std::vector<std::string> payloads = {"{\"n\":1}\n", std::string("\0\n\xff", 3), big};
  for (const auto& data : payloads) {
    auto sent = a->send_and_close(deadline(), b->id(), {"/quorvane/missing/1.0.0", kEcho}, data, 10s);
    ASSERT_TRUE(sent) << sent.error().error.message();
  }
  ASSERT_TRUE(got.wait_for(payloads.size()));
  std::lock_guard lock(got.mu);
  // Each stream has its own handler call, so they may finish in any order.
  EXPECT_EQ(std::multiset<std::string>(got.messages.begin(), got.messages.end()),
            std::multiset<std::string>(payloads.begin(), payloads.end()));
  EXPECT_EQ(got.protocols, std::vector<std::string>(payloads.size(), kEcho));
}

TEST(Host, ReadFillGathersFramesUntilFullAndKeepsWhatCameBeforeTheEndOrTheDeadline) {
  const std::string kQuiet = "/quorvane/test-quiet/1.0.0";
  auto a = make_host(), b = make_host();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> fills, quiet;  // counts, or "error"
  std::string gathered;
  auto record = [&](std::vector<std::string>& into, const Result<std::size_t>& n) {
    std::lock_guard lock(mu);
    into.push_back(n ? std::to_string(*n) : "error");
    cv.notify_all();
  };
  ASSERT_TRUE(b->set_stream_handler(kEcho, [&](Stream s) {
    std::vector<std::uint8_t> buf(64 << 10);
    auto n = s.read_fill(deadline(), buf);
    record(fills, n);
    if (!n) return;
    // Bytes put back come first, and the same call goes on filling after them.
    gathered.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n - 6));
    s.unread(std::span<const std::uint8_t>(buf.data() + *n - 6, 6));
    for (;;) {
      n = s.read_fill(deadline(), buf);
      record(fills, n);
      if (!n || *n == 0) return;
      gathered.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
  }));
  ASSERT_TRUE(b->set_stream_handler(kQuiet, [&](Stream s) {
    std::vector<std::uint8_t> buf(64 << 10);
    record(quiet, s.read_fill(deadline(300ms), buf));
    record(quiet, s.read_fill(deadline(300ms), buf));
  }));
  connect(*a, *b);

  // 100 KiB in writes of 10 KiB, then the end: two fills and the end, whatever the frames.
  std::string data(100 << 10, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + (i >> 11));
  auto s = a->new_stream(deadline(), b->id(), {kEcho});
  ASSERT_TRUE(s) << s.error().message();
  for (std::size_t at = 0; at < data.size(); at += 10 << 10) {
    ASSERT_TRUE(s->write(deadline(), std::string_view(data).substr(at, 10 << 10)));
  }
  ASSERT_TRUE(s->close_write());

  // Ten bytes and then nothing: the fill hands over the ten at its deadline; the next one
  // finds nothing and fails.
  auto q = a->new_stream(deadline(), b->id(), {kQuiet});
  ASSERT_TRUE(q) << q.error().message();
  ASSERT_TRUE(q->write(deadline(), std::string_view("ten bytes!")));

  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return fills.size() >= 3 && quiet.size() >= 2; }));
  EXPECT_EQ(fills, (std::vector<std::string>{"65536", std::to_string(6 + (100 << 10) - (64 << 10)), "0"}));
  EXPECT_EQ(gathered, data);
  EXPECT_EQ(quiet, (std::vector<std::string>{"10", "error"}));
  lock.unlock();
  (void)q->close();
  (void)s->close();
}

// Writes are queued and written behind the writer's back: what was queued before a close
// still arrives whole and in order, the writer waits once it is far ahead of the network,
// and a stream that broke meanwhile fails a later call instead of reporting success.
TEST(Host, QueuedWritesArriveWholeBeforeTheCloseAndABrokenStreamFailsALaterCall) {
  const std::string kReset = "/quorvane/test-reset/1.0.0";
  auto a = make_host(), b = make_host();
  Received got;
  got.serve(*b, kEcho);
  ASSERT_TRUE(b->set_stream_handler(kReset, [](Stream s) { s.reset(); }));
  connect(*a, *b);

  // 6 MiB in uneven writes, several times what may wait in the queue, then the close.
  std::string data(6 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + (i >> 10));
  auto s = a->new_stream(deadline(), b->id(), {kEcho});
  ASSERT_TRUE(s) << s.error().message();
  for (std::size_t at = 0, step = 1; at < data.size(); at += step, step = step * 3 % 300'007 + 1) {
    ASSERT_TRUE(s->write(deadline(), std::string_view(data).substr(at, step)));
  }
  ASSERT_TRUE(s->close());
  ASSERT_TRUE(got.wait_for(1));
  {
    std::lock_guard lock(got.mu);
    EXPECT_EQ(got.messages.at(0).size(), data.size());
    EXPECT_TRUE(got.messages.at(0) == data);
  }

  auto r = a->new_stream(deadline(), b->id(), {kReset});
  ASSERT_TRUE(r) << r.error().message();
  const std::string chunk(64 << 10, 'x');
  bool failed = false;
  for (int i = 0; i < 2000 && !failed; ++i) failed = !r->write(deadline(), chunk);
  if (!failed) failed = !r->close();
  EXPECT_TRUE(failed) << "every write to a reset stream was reported as written";
}

TEST(Host, CloseFromAnotherThreadEndsAWaitingRead) {
  auto a = make_host(), b = make_host();
  Gate release;
  ASSERT_TRUE(b->set_stream_handler(kEcho, [&](Stream s) {
    release.wait();  // sends nothing until the test ends
    s.reset();
  }));
  connect(*a, *b);
  auto s = a->new_stream(deadline(), b->id(), {kEcho});
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE(s->write(deadline(), std::string_view("hello")));
  auto reading = std::async(std::launch::async, [&] {
    std::uint8_t buf[16];
    return s->read(deadline(20s), buf);
  });
  EXPECT_EQ(reading.wait_for(200ms), std::future_status::timeout);
  auto t0 = std::chrono::steady_clock::now();
  s->reset();
  ASSERT_EQ(reading.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(reading.get());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  release.open();
}

TEST(Host, SendAndCloseReportsWhereItFailed) {
  auto a = make_host(), b = make_host();
  Received got;
  got.serve(*b, kEcho);
  connect(*a, *b);
  using Stage = p2p::SendError::Stage;

  auto unsupported = a->send_and_close(deadline(), b->id(), {"/quorvane/unknown/1.0.0"}, "x\n");
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().stage, Stage::Open);
  EXPECT_TRUE(unsupported.error().error.contains("protocols not supported")) << unsupported.error().error.message();

  auto c = make_host();  // never told where b is
  auto t0 = std::chrono::steady_clock::now();
  auto unreachable = c->send_and_close(deadline(2s), b->id(), {kEcho}, "x\n");
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().stage, Stage::Open);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);

  auto done = Context::background().with_cancel();
  done.cancel();
  auto cancelled = a->send_and_close(done, b->id(), {kEcho}, "x\n");
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().error.message(), "context canceled");

  a->close();
  auto closed = a->send_and_close(deadline(), b->id(), {kEcho}, "x\n");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().stage, Stage::Open);
  EXPECT_EQ(closed.error().error.message(), "host closed");
  std::lock_guard lock(got.mu);
  EXPECT_TRUE(got.messages.empty());
}

TEST(Host, SendEachDeliversToEveryReachablePeerAndReportsEachInOrder) {
  auto a = make_host(), b = make_host(), c = make_host(), stranger = make_host(), other = make_host();
  Received got;
  got.serve(*b, kEcho);
  got.serve(*c, kEcho);
  connect(*a, *b);
  connect(*a, *c);
  connect(*a, *other);  // connected, but serves no such protocol
  auto t0 = std::chrono::steady_clock::now();
  // The stranger's address is unknown to a: its copy fails to open, the others arrive.
  auto results =
      a->send_each(deadline(2s), {b->id(), stranger->id(), other->id(), c->id()}, {kEcho}, "{\"n\":7}\n", 2s);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  ASSERT_EQ(results.size(), 4u);
  EXPECT_TRUE(results[0]) << results[0].error().error.message();
  ASSERT_FALSE(results[1]);
  EXPECT_EQ(results[1].error().stage, p2p::SendError::Stage::Open);
  EXPECT_FALSE(results[1].error().error.message().empty());
  ASSERT_FALSE(results[2]);
  EXPECT_EQ(results[2].error().stage, p2p::SendError::Stage::Open);
  EXPECT_TRUE(results[2].error().error.contains("protocols not supported")) << results[2].error().error.message();
  EXPECT_TRUE(results[3]) << results[3].error().error.message();
  ASSERT_TRUE(got.wait_for(2));
  {
    std::lock_guard lock(got.mu);
    EXPECT_EQ(got.messages, std::vector<std::string>(2, "{\"n\":7}\n"));
  }

  EXPECT_TRUE(a->send_each(deadline(), {}, {kEcho}, "x").empty());
  a->close();
  auto closed = a->send_each(deadline(), {b->id(), c->id()}, {kEcho}, "x\n");
  ASSERT_EQ(closed.size(), 2u);
  for (const auto& r : closed) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().error.message(), "host closed");
  }
}

// A copy whose peer stops reading blocks in its write until the write's deadline; the
// copies after it must not wait for that.
TEST(Host, SendEachCopyThatCannotWriteHoldsBackNoOther) {
  auto a = make_host(), stuck = make_host(), b = make_host(), c = make_host();
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  ASSERT_TRUE(stuck->set_stream_handler(kEcho, [&](Stream s) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });  // holds the stream open, reads nothing
    s.reset();                               // and then ends the blocked write
  }));
  Received got;
  got.serve(*b, kEcho);
  got.serve(*c, kEcho);
  for (auto* h : {stuck.get(), b.get(), c.get()}) connect(*a, *h);
  // A first round, so that every peer's protocols are known and every copy can go out
  // without negotiating.
  auto first = a->send_each(deadline(), {b->id(), c->id()}, {kEcho}, "warm\n");
  ASSERT_TRUE(first[0] && first[1]);
  ASSERT_TRUE(got.wait_for(2));

  const std::string big(16 << 20, 'x');  // far beyond what the receiver buffers unread
  constexpr auto kWrite = 8s;
  auto t0 = std::chrono::steady_clock::now();
  auto fanout = std::async(std::launch::async, [&] {
    return a->send_each(deadline(20s), {stuck->id(), b->id(), c->id()}, {kEcho}, big, kWrite);
  });
  ASSERT_TRUE(got.wait_for(4));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kWrite / 2);
  EXPECT_EQ(fanout.wait_for(0s), std::future_status::timeout) << "the stuck copy ended early";
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  auto results = fanout.get();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_TRUE(results[1]) << results[1].error().error.message();
  EXPECT_TRUE(results[2]) << results[2].error().error.message();
  std::lock_guard lock(got.mu);
  EXPECT_EQ(got.messages[2].size(), big.size());
  EXPECT_EQ(got.messages[3].size(), big.size());
}

TEST(Host, SendAndCloseWriteDeadlineFiresWhenThePeerNeverReads) {
  auto a = make_host(), b = make_host();
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  ASSERT_TRUE(b->set_stream_handler(kEcho, [&](Stream) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });  // holds the stream open, reads nothing
  }));
  connect(*a, *b);
  const std::string big(16 << 20, 'x');  // far beyond what the receiver buffers unread
  struct Case {
    std::chrono::milliseconds context;
    std::optional<std::chrono::milliseconds> write;
  };
  // The write's own time-out starts once the stream is open; without one, the write
  // ends with the context's deadline.
  for (auto [context, write] : {Case{10s, 400ms}, Case{400ms, std::nullopt}}) {
    auto t0 = std::chrono::steady_clock::now();
    auto sent = a->send_and_close(deadline(context), b->id(), {kEcho}, big, write);
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().stage, p2p::SendError::Stage::Write);
    EXPECT_GE(took, 350ms);
    EXPECT_LT(took, 3s);
  }
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
}

TEST(Host, GaterRefusesUnlistedInboundPeers) {
  auto a = make_host(), c = make_host();
  std::mutex mu;
  std::set<std::string> seen;  // "in:<peer>" / "out:<peer>"
  auto opts = testing::loopback_options();
  PeerId allowed = a->id();
  opts.connection_gater = [&](Direction d, const PeerId& p, const Multiaddr& remote) {
    std::lock_guard lock(mu);
    seen.insert((d == Direction::Inbound ? "in:" : "out:") + p.str());
    EXPECT_TRUE(remote.ip4().has_value()) << remote.to_string();
    return d == Direction::Outbound || p == allowed;
  };
  auto b = make_host(std::move(opts));
  serve_echo(*b);

  connect(*a, *b);
  // The dialler may finish its half of the handshake before b refuses, so its connect
  // can succeed; the connection is dropped at once all the same and carries nothing.
  (void)c->connect(deadline(5s), b->id(), testing::tcp_addrs(*b));
  EXPECT_TRUE(wait_until([&] { return c->connectedness(b->id()) == Connectedness::NotConnected; }));
  EXPECT_EQ(b->connectedness(c->id()), Connectedness::NotConnected);
  EXPECT_FALSE(c->new_stream(deadline(3s), b->id(), {kEcho}));
  EXPECT_EQ(b->connectedness(a->id()), Connectedness::Connected);
  // Outbound from b to c is allowed by this gater.
  ASSERT_TRUE(b->connect(deadline(), c->id(), testing::tcp_addrs(*c)));
  std::lock_guard lock(mu);
  EXPECT_TRUE(seen.count("in:" + a->id().str()));
  EXPECT_TRUE(seen.count("in:" + c->id().str()));
  EXPECT_TRUE(seen.count("out:" + c->id().str()));
}

TEST(Host, IdentifyAnnouncesTheAddressFactoryResult) {
  auto announced = Multiaddr::parse("/ip4/127.9.9.9/tcp/4999").value();
  std::atomic<int> calls{0};
  auto opts = testing::loopback_options();
  opts.address_factory = [&](const std::vector<Multiaddr>& addrs) {
    ++calls;
    std::vector<Multiaddr> out;
    for (const auto& a : addrs) {
      if (!a.is_circuit()) out.push_back(a);
    }
    out.push_back(announced);
    return out;
  };
  auto a = make_host(std::move(opts));
  auto b = make_host();
  EXPECT_GT(calls.load(), 0);
  auto own = a->addrs();
  EXPECT_NE(std::find(own.begin(), own.end(), announced), own.end());
  connect(*b, *a);
  EXPECT_TRUE(wait_until([&] {
    auto known = b->peer_addrs(a->id());
    return std::find(known.begin(), known.end(), announced) != known.end();
  })) << "peerstore of b lacks the announced address";
  // Identify also carries the protocols a serves.
  auto protos = b->peer_protocols(a->id());
  EXPECT_NE(std::find(protos.begin(), protos.end(), "/ipfs/ping/1.0.0"), protos.end());
  EXPECT_NE(std::find(protos.begin(), protos.end(), "/ipfs/id/1.0.0"), protos.end());
}

TEST(Host, ConnectionNoticesArrive) {
  auto a = make_host(), b = make_host();
  std::mutex mu;
  std::vector<std::string> events;
  auto record = [&](std::string what) {
    return [&, what](const PeerId& p, const Multiaddr& addr) {
      std::lock_guard lock(mu);
      events.push_back(what + ":" + p.str() + ":" + (addr.tcp_port() ? "tcp" : "?"));
    };
  };
  a->on_connected(record("a+"));
  a->on_disconnected(record("a-"));
  b->on_connected(record("b+"));
  b->on_disconnected(record("b-"));
  connect(*a, *b);
  auto has = [&](const std::string& e) {
    std::lock_guard lock(mu);
    return std::find(events.begin(), events.end(), e) != events.end();
  };
  EXPECT_TRUE(wait_until([&] { return has("a+:" + b->id().str() + ":tcp") && has("b+:" + a->id().str() + ":tcp"); }));
  ASSERT_TRUE(a->close_peer(b->id()));
  EXPECT_TRUE(wait_until([&] { return has("a-:" + b->id().str() + ":tcp") && has("b-:" + a->id().str() + ":tcp"); }));
  EXPECT_EQ(a->connectedness(b->id()), Connectedness::NotConnected);
}

TEST(Host, CallsOnClosedHandlesAreErrors) {
  auto a = make_host(), b = make_host();
  serve_echo(*b);
  connect(*a, *b);
  auto s = a->new_stream(deadline(), b->id(), {kEcho});
  ASSERT_TRUE(s);
  a->close();
  a->close();  // idempotent
  EXPECT_TRUE(a->closed());
  EXPECT_FALSE(a->new_stream(deadline(), b->id(), {kEcho}));
  EXPECT_FALSE(a->connect(deadline(), b->id(), testing::tcp_addrs(*b)));
  EXPECT_FALSE(a->set_stream_handler(kEcho, [](Stream) {}));
  EXPECT_FALSE(a->add_addrs(b->id(), testing::tcp_addrs(*b), 1h));
  EXPECT_FALSE(a->close_peer(b->id()));
  EXPECT_TRUE(a->addrs().empty());
  EXPECT_TRUE(a->peers().empty());
  EXPECT_EQ(a->connectedness(b->id()), Connectedness::NotConnected);
  // The stream of the closed host fails on every call, as does an empty stream.
  std::uint8_t buf[8];
  EXPECT_FALSE(s->write(deadline(), std::string_view("x")));
  EXPECT_FALSE(s->read(deadline(), buf));
  EXPECT_FALSE(s->close_write());
  s->reset();
  EXPECT_FALSE(s->valid());
  EXPECT_FALSE(s->read(deadline(), buf));
  Stream empty;
  EXPECT_FALSE(empty.write(deadline(), std::string_view("x")));
  EXPECT_TRUE(empty.close());
  // A moved-from stream is empty too.
  auto s2 = b->new_stream(deadline(), a->id(), {kEcho});
  EXPECT_FALSE(s2);
}

TEST(Host, ClosingWithOpenStreamsReleasesEverything) {
  auto a = make_host(), b = make_host();
  std::atomic<int> started{0}, finished{0};
  ASSERT_TRUE(b->set_stream_handler(kEcho, [&](Stream s) {
    ++started;
    std::uint8_t buf[64];
    while (true) {  // reads until the stream fails: the host's close ends it
      auto n = s.read(deadline(20s), buf);
      if (!n || *n == 0) break;
    }
    ++finished;
  }));
  connect(*a, *b);
  std::vector<Stream> open;
  for (int i = 0; i < 8; ++i) {
    auto s = a->new_stream(deadline(), b->id(), {kEcho});
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->write(deadline(), std::string_view("hello")));
    open.push_back(std::move(*s));
  }
  ASSERT_TRUE(wait_until([&] { return started.load() == 8; }));
  auto t0 = std::chrono::steady_clock::now();
  b->close();  // waits for the handlers, which fail at once
  EXPECT_EQ(finished.load(), 8);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  b.reset();
  a->close();  // a's streams are still held here
  std::uint8_t buf[4];
  for (auto& s : open) EXPECT_FALSE(s.read(deadline(), buf));
}

TEST(Host, HandlerMayCloseItsOwnHost) {
  auto a = make_host(), b = make_host();
  std::atomic<bool> done{false};
  Host* raw = b.get();
  ASSERT_TRUE(b->set_stream_handler(kEcho, [&](Stream s) {
    raw->close();
    done = true;
  }));
  connect(*a, *b);
  auto s = a->new_stream(deadline(), b->id(), {kEcho});
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->write(deadline(), std::string_view("x")));
  EXPECT_TRUE(wait_until([&] { return done.load(); }));
  EXPECT_TRUE(b->closed());
}

TEST(Host, RejectsOptionsItCannotUse) {
  HostOptions none;
  none.nat_port_map = false;
  auto h = Host::create(std::move(none));
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(), "missing identity key");

  auto bad = testing::loopback_options();
  bad.static_relays = {Multiaddr::parse("/ip4/127.0.0.1/tcp/1").value()};  // no peer ID
  EXPECT_FALSE(Host::create(std::move(bad)));

  EXPECT_EQ(HostOptions::listen_on_port(54545).to_string(), "/ip4/0.0.0.0/tcp/54545");
  EXPECT_EQ(HostOptions::listen_on_port(0).to_string(), "/ip4/0.0.0.0/tcp/0");
  EXPECT_EQ(HostOptions::listen_on_port(-3).to_string(), "/ip4/0.0.0.0/tcp/0");
}

}  // namespace
}  // namespace quorvane::p2p
