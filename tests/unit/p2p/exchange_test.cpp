// Whole exchanges inside the bridge: `Host::request` and the inbound JSON form.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "p2p/host.h"
#include "p2p/json_stream.h"
#include "test_hosts.h"

namespace quorvane::p2p {
namespace {

using namespace std::chrono_literals;
using testing::connect;
using testing::deadline;
using testing::make_host;
using testing::wait_until;
using Stage = SendError::Stage;

const std::string kJson = "/quorvane/test-json/1.0.0";
const std::string kRaw = "/quorvane/test-raw/1.0.0";

std::string result_text(const Result<std::string>& r) { return r ? "value:" + *r : "error:" + r.error().message(); }

// What the JSON handlers of a host saw, in arrival order.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<JsonRequest> requests;
  std::vector<std::string> raw;  // read_json_text on the plain stream handler

  void add(JsonRequest r) {
    std::lock_guard lock(mu);
    requests.push_back(std::move(r));
    cv.notify_all();
  }
  void add_raw(std::string r) {
    std::lock_guard lock(mu);
    raw.push_back(std::move(r));
    cv.notify_all();
  }
  bool wait_for(std::size_t json, std::size_t raws = 0, std::chrono::milliseconds t = 10s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, t, [&] { return requests.size() >= json && raw.size() >= raws; });
  }
};

// The outcomes handed back by asynchronous exchanges, in arrival order: the reply (or
// "ok"), else "open:" or "other:" and the error.
template <typename Reply>
struct Outcomes {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
  std::function<void(std::expected<Reply, SendError>)> add() {
    return [this](std::expected<Reply, SendError> r) {
      std::string text;
      if (!r) {
        text = (r.error().stage == Stage::Open ? "open:" : "other:") + r.error().error.message();
      } else if constexpr (std::is_void_v<Reply>) {
        text = "ok";
      } else {
        text = *r;
      }
      std::lock_guard lock(mu);
      got.push_back(std::move(text));
      cv.notify_all();
    };
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return got.size();
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return got.size() >= n; });
  }
};

TEST(Exchange, BridgeReaderAgreesWithTheStreamReader) {
  // The first value of the same bytes, read by the bridge for a JSON handler and by
  // read_json_text on a plain stream: same text, same error.
  auto a = make_host(), b = make_host();
  Seen seen;
  JsonHandlerOptions small;
  small.limit = 64;
  ASSERT_TRUE(b->set_json_handler(kJson, [&](JsonRequest r) -> std::optional<std::string> {
    seen.add(std::move(r));
    return std::nullopt;
  }, small));
  ASSERT_TRUE(b->set_stream_handler(kRaw, [&](Stream s) { seen.add_raw(result_text(read_json_text(deadline(), s, 64))); }));
  connect(*a, *b);
  const std::vector<std::string> inputs = {
      "{\"n\":1}\n",
      "  \r\n{\"a\":{\"b\":[1,\"]}\"]}}{\"next\":true}",
      "\"top \\\" string\"tail",
      "42",
      "-1.5e3 ",
      "true",
      "[1,2",
      "{\"s\":\"unterminated",
      "",
      "   \n",
      "@ not json",
      "\xff",
      std::string(64, ' ') + "1",  // whitespace counts toward the cap
      "\"" + std::string(62, 'x') + "\"",
      "\"" + std::string(63, 'x') + "\"",
  };
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    ASSERT_TRUE(a->send_and_close(deadline(), b->id(), {kJson}, inputs[i]));
    ASSERT_TRUE(a->send_and_close(deadline(), b->id(), {kRaw}, inputs[i]));
    ASSERT_TRUE(seen.wait_for(i + 1, i + 1)) << i;
    std::lock_guard lock(seen.mu);
    EXPECT_EQ(result_text(seen.requests[i].message), seen.raw[i]) << "input " << i << ": " << inputs[i];
  }
  std::lock_guard lock(seen.mu);
  EXPECT_EQ(result_text(seen.requests[0].message), "value:{\"n\":1}");
  EXPECT_EQ(result_text(seen.requests[6].message), "error:unexpected EOF");
  EXPECT_EQ(result_text(seen.requests[8].message), "error:EOF");
  EXPECT_EQ(result_text(seen.requests[10].message), "error:invalid character '@' looking for beginning of value");
  EXPECT_EQ(result_text(seen.requests[14].message), "error:json message exceeds 64 bytes");
  EXPECT_EQ(seen.requests[0].peer, a->id());
  EXPECT_EQ(seen.requests[0].protocol, kJson);
  EXPECT_EQ(seen.requests[0].remote_addr.tcp_port(), testing::tcp_addrs(*a).at(0).tcp_port());
  EXPECT_FALSE(seen.requests[0].limited);
}

TEST(Exchange, RequestReportsTheStageAndTheReaderErrors) {
  // One responder writes back whatever the case asks for, then closes.
  auto a = make_host(), b = make_host();
  const std::vector<std::string> replies = {
      "{\"ok\":true}\n{\"second\":1}",  // 0: the first value only
      "7",                              // 1: a number ends at the end of the stream
      "",                               // 2: nothing: EOF
      "{\"cut\":",                      // 3: unexpected EOF
      "<html>",                         // 4: invalid character
      "\"" + std::string(2 << 20, 'x') + "\"",  // 5: beyond the cap
  };
  ASSERT_TRUE(b->set_json_handler(kJson, [&](JsonRequest r) -> std::optional<std::string> {
    auto v = json::parse(r.message.value());
    return replies.at((*v)["case"].get<std::size_t>());
  }));
  connect(*a, *b);
  struct Case {
    std::size_t reply;
    RequestOptions options;
    std::string want;  // the reply text, or "<stage>:<error>"
  };
  RequestOptions small;
  small.reply_limit = 8;
  const std::vector<Case> cases = {
      {0, {}, "{\"ok\":true}"},
      {1, {}, "7"},
      {2, {}, "read:EOF"},
      {3, {}, "read:unexpected EOF"},
      {4, {}, "read:invalid character '<' looking for beginning of value"},
      {5, {}, "read:json message exceeds 1048576 bytes"},
      {0, small, "read:json message exceeds 8 bytes"},
  };
  auto describe = [](const std::expected<std::string, SendError>& r) -> std::string {
    if (r) return *r;
    const char* stage = r.error().stage == Stage::Open ? "open" : r.error().stage == Stage::Write ? "write" : "read";
    return std::string(stage) + ":" + r.error().error.message();
  };
  for (const auto& c : cases) {
    auto req = json::write(json::Json{{"case", c.reply}});
    EXPECT_EQ(describe(a->request(deadline(), b->id(), {kJson}, req, c.options)), c.want) << "reply " << c.reply;
  }

  // Open: a protocol the peer does not serve, a cancelled context, a closed host.
  auto r = a->request(deadline(), b->id(), {"/quorvane/unknown/1.0.0"}, "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().stage, Stage::Open);
  EXPECT_TRUE(r.error().error.contains("protocols not supported")) << r.error().error.message();
  auto done = Context::background().with_cancel();
  done.cancel();
  EXPECT_EQ(describe(a->request(done, b->id(), {kJson}, "{}")), "open:context canceled");

  // Write: the peer resets a stream it will not read, before a large request fits in
  // the stream's window. It resets once the request's first bytes came: those follow the
  // open, so the reset cannot overtake the answer to the protocol header and fail the open.
  ASSERT_TRUE(b->set_stream_handler(kRaw, [](Stream s) {
    std::uint8_t first[1];
    (void)s.read(deadline(), first);
    s.reset();
  }));
  r = a->request(deadline(), b->id(), {kRaw}, std::string(8 << 20, 'x'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().stage, Stage::Write) << r.error().error.message();

  // One-way: the empty text once written; the receiver still gets it all.
  Seen seen;
  ASSERT_TRUE(b->set_json_handler(kRaw, [&](JsonRequest req) -> std::optional<std::string> {
    seen.add(std::move(req));
    return "{\"ignored\":true}";
  }));
  RequestOptions one_way;
  one_way.expect_reply = false;
  EXPECT_EQ(describe(a->request(deadline(), b->id(), {kRaw}, "{\"x\":1}", one_way)), "");
  ASSERT_TRUE(seen.wait_for(1));

  a->close();
  EXPECT_EQ(describe(a->request(deadline(), b->id(), {kJson}, "{}")), "open:host closed");
}

TEST(Exchange, DeadlinesEndSilentPeers) {
  // A requester facing a handler that never answers fails at the read stage when its
  // context ends; a JSON handler facing a requester that never writes is handed the
  // read deadline's error.
  auto a = make_host(), b = make_host();
  testing::Gate gate;
  ASSERT_TRUE(b->set_stream_handler(kRaw, [&](Stream) {
    gate.wait();
  }));
  Seen seen;
  JsonHandlerOptions quick;
  quick.read_timeout = 300ms;
  ASSERT_TRUE(b->set_json_handler(kJson, [&](JsonRequest r) -> std::optional<std::string> {
    seen.add(std::move(r));
    return "{\"late\":true}";
  }, quick));
  connect(*a, *b);

  auto t0 = std::chrono::steady_clock::now();
  auto r = a->request(deadline(400ms), b->id(), {kRaw}, "{}");
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().stage, Stage::Read);
  EXPECT_GE(took, 350ms);
  EXPECT_LT(took, 3s);

  auto s = a->new_stream(deadline(), b->id(), {kJson});
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE(s->write(deadline(), std::string_view("{\"never\":")));  // and nothing more
  t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(seen.wait_for(1, 0, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  {
    std::lock_guard lock(seen.mu);
    ASSERT_FALSE(seen.requests[0].message);
    EXPECT_NE(seen.requests[0].message.error().message().find("deadline"), std::string::npos)
        << seen.requests[0].message.error().message();
  }
  // The handler's answer is still written back.
  auto rep = read_json_text(deadline(), *s);
  EXPECT_EQ(result_text(rep), "value:{\"late\":true}");
  gate.open();
}

TEST(Exchange, MessageFormHandsOverTheWholeStreamAndClosesAfterTheHandler) {
  // The message form: whatever bytes the stream carries up to its end, cut at the
  // limit; an empty stream and a read that fails after some bytes are errors. The requester's
  // close only comes once the handler has returned.
  auto a = make_host(), b = make_host();
  Seen seen;
  std::atomic<bool> handled{false};
  JsonHandlerOptions opts;
  opts.limit = 16;
  ASSERT_TRUE(b->set_message_handler(kRaw, [&](JsonRequest r) -> std::optional<std::string> {
    std::this_thread::sleep_for(50ms);  // a slow handler: the close must wait for it
    handled = true;
    seen.add(std::move(r));
    return std::nullopt;
  }, opts));
  connect(*a, *b);

  const std::string binary("\x00\x01{not json\xff", 13);
  const std::vector<std::pair<std::string, std::string>> cases{
      {binary, "value:" + binary},
      {std::string(40, 'x'), "value:" + std::string(16, 'x')},
      {"", "error:EOF"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    handled = false;
    RequestOptions wait_close;
    wait_close.reply_limit = 1;
    auto r = a->request(deadline(), b->id(), {kRaw}, cases[i].first, wait_close);
    // The receiver closes without an answer: the requester reads the end of the stream.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().stage, Stage::Read);
    EXPECT_TRUE(handled) << "the stream closed before the handler returned, case " << i;
    ASSERT_TRUE(seen.wait_for(i + 1));
    std::lock_guard lock(seen.mu);
    EXPECT_EQ(result_text(seen.requests[i].message), cases[i].second) << i;
    EXPECT_EQ(seen.requests[i].peer, a->id());
  }

  // Some bytes, then silence past the read deadline: an error, not a short message.
  const std::string kSlow = kRaw + "/slow";
  JsonHandlerOptions quick;
  quick.read_timeout = 300ms;
  ASSERT_TRUE(b->set_message_handler(kSlow, [&](JsonRequest r) -> std::optional<std::string> {
    seen.add(std::move(r));
    return std::nullopt;
  }, quick));
  auto s = a->new_stream(deadline(), b->id(), {kSlow});
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE(s->write(deadline(), std::string_view("part")));
  ASSERT_TRUE(seen.wait_for(cases.size() + 1));
  std::lock_guard lock(seen.mu);
  ASSERT_FALSE(seen.requests.back().message) << result_text(seen.requests.back().message);
  EXPECT_NE(seen.requests.back().message.error().message().find("deadline"), std::string::npos)
      << seen.requests.back().message.error().message();
}

TEST(Exchange, FullHandlerQueueResetsNewStreams) {
  auto o = testing::loopback_options();
  o.max_stream_handlers = 1;
  o.max_pending_streams = 1;
  auto a = make_host(), b = make_host(std::move(o));
  testing::Gate gate;
  std::atomic<int> ran{0}, entered{0};
  ASSERT_TRUE(b->set_json_handler(kJson, [&](JsonRequest) -> std::optional<std::string> {
    ++entered;
    gate.wait();
    ++ran;
    return "{\"ok\":true}";
  }));
  connect(*a, *b);
  ::testing::internal::CaptureStdout();
  // One runs; then of six at once one waits and five are reset without waiting for the
  // handler.
  constexpr int kBurst = 7;
  std::vector<std::thread> callers;
  std::vector<std::expected<std::string, SendError>> results(kBurst);
  std::atomic<int> refused{0};
  auto call = [&](int i) {
    callers.emplace_back([&, i] {
      results[i] = a->request(deadline(), b->id(), {kJson}, "{}");
      if (!results[i]) ++refused;
    });
  };
  call(0);
  ASSERT_TRUE(wait_until([&] { return entered.load() == 1; }));
  for (int i = 1; i < kBurst; ++i) call(i);
  EXPECT_TRUE(wait_until([&] { return refused.load() == kBurst - 2; }));
  EXPECT_EQ(ran.load(), 0);
  // A plain stream handler shares the bound.
  ASSERT_TRUE(b->set_stream_handler(kRaw, [](Stream s) { (void)s.write(deadline(), std::string_view("1")); }));
  auto raw = a->request(deadline(), b->id(), {kRaw}, "{}");
  ASSERT_FALSE(raw);
  EXPECT_TRUE(raw.error().error.contains("reset")) << raw.error().error.message();
  gate.open();
  for (auto& t : callers) t.join();
  int served = 0;
  for (auto& r : results) {
    if (r) {
      ++served;
      continue;
    }
    EXPECT_EQ(r.error().stage, Stage::Read);
    EXPECT_TRUE(r.error().error.contains("reset")) << r.error().error.message();
  }
  EXPECT_EQ(served, 2);
  EXPECT_EQ(ran.load(), 2);
  std::string out = ::testing::internal::GetCapturedStdout();
  // One line for the whole burst.
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = out.find("[P2P] Inbound stream queue full", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 1u) << out;
  EXPECT_NE(out.find(kJson), std::string::npos) << out;

  // After the burst the host serves again.
  EXPECT_TRUE(a->request(deadline(), b->id(), {kJson}, "{}"));
}

TEST(Exchange, ClosingWithExchangesInFlight) {
  // Requests waiting on a responder that holds them, and JSON handlers still running,
  // when each side's host closes: every caller returns with an error, and answers given
  // after the close go nowhere.
  auto a = make_host(), b = make_host(), c = make_host();
  testing::Gate gate;
  std::atomic<int> entered{0}, answered{0};
  auto hold = [&](JsonRequest) -> std::optional<std::string> {
    ++entered;
    gate.wait();
    ++answered;
    return "{\"too\":\"late\"}";
  };
  ASSERT_TRUE(b->set_json_handler(kJson, hold));
  ASSERT_TRUE(c->set_json_handler(kJson, hold));
  connect(*a, *b);
  connect(*a, *c);

  constexpr int kEach = 6;
  std::vector<std::thread> callers;
  std::atomic<int> failed{0};
  for (int i = 0; i < 2 * kEach; ++i) {
    Host* to = i < kEach ? b.get() : c.get();
    PeerId id = to->id();
    callers.emplace_back([&, id] {
      if (!a->request(deadline(20s), id, {kJson}, "{}")) ++failed;
    });
  }
  ASSERT_TRUE(wait_until([&] { return entered.load() == 2 * kEach; }));
  auto t0 = std::chrono::steady_clock::now();
  std::thread closer([&] { c->close(); });  // waits for its handlers, released below
  a->close();                               // the requester goes first: its exchanges fail
  for (auto& t : callers) t.join();
  EXPECT_EQ(failed.load(), 2 * kEach);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  gate.open();
  closer.join();
  b->close();
  EXPECT_EQ(answered.load(), 2 * kEach);
}

TEST(Exchange, AsyncRequestHandsBackWhatRequestWould) {
  // `request_async` returns while the exchange is still running and later hands back
  // exactly what `request` gives: the reply, or the failed stage. When nothing could
  // start, the outcome arrives before it returns; an exchange cut by its host closing
  // still gets its one outcome.
  auto a = make_host(), b = make_host();
  testing::Gate gate;
  ASSERT_TRUE(b->set_json_handler(kJson, [&](JsonRequest r) -> std::optional<std::string> {
    gate.wait();
    return json::write(json::Json{{"size", r.message.value().size()}});
  }));
  connect(*a, *b);

  Outcomes<std::string> out;

  // The request's bytes are the caller's only until the call: the temporary is gone
  // while the bridge still writes them.
  const std::string text = "{\"pad\":\"" + std::string(300'000, 'p') + "\"}";
  a->request_async(deadline(), b->id(), {kJson}, std::string(text), {}, out.add());
  EXPECT_EQ(out.count(), 0u) << "the call does not wait for the exchange";
  gate.open();
  ASSERT_TRUE(out.wait_for(1));
  EXPECT_EQ(out.got[0], "{\"size\":" + std::to_string(text.size()) + "}");

  a->request_async(deadline(), b->id(), {"/quorvane/unknown/1.0.0"}, "{}", {}, out.add());
  ASSERT_TRUE(out.wait_for(2));
  EXPECT_TRUE(out.got[1].starts_with("open:") && out.got[1].find("protocols not supported") != std::string::npos)
      << out.got[1];

  auto ended = Context::background().with_cancel();
  ended.cancel();
  a->request_async(ended, b->id(), {kJson}, "{}", {}, out.add());
  EXPECT_EQ(out.count(), 3u) << "a context already ended answers at once";
  EXPECT_EQ(out.got[2], "open:context canceled");

  // In flight when the requester's host closes: the one outcome is a failure.
  testing::Gate never;
  ASSERT_TRUE(b->set_json_handler(kJson, [&](JsonRequest) -> std::optional<std::string> {
    never.wait();
    return std::nullopt;
  }));
  a->request_async(deadline(20s), b->id(), {kJson}, "{}", {}, out.add());
  a->close();
  ASSERT_TRUE(out.wait_for(4));
  EXPECT_FALSE(out.got[3].starts_with("{")) << out.got[3];
  a->request_async(deadline(), b->id(), {kJson}, "{}", {}, out.add());
  EXPECT_EQ(out.count(), 5u);
  EXPECT_EQ(out.got[4], "open:host closed");
  never.open();
  b->close();
  EXPECT_EQ(out.count(), 5u) << "each exchange answers once";
}

TEST(Exchange, OrderedMessagesArriveInTheOrderSentAndAFullQueueRefuses) {
  // Messages queued with `send_ordered` travel on many streams at once, yet the ordered
  // handler gets each connection's messages in the order sent. A receiver that stops
  // taking them fills the sender's window and then its queue, which refuses; once it
  // goes on, everything that was accepted arrives, still in order.
  auto a = make_host(), b = make_host();
  const std::string kOrdered = "/quorvane/test-ordered/1.0.0";
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::uint32_t> got;
  testing::Gate gate;
  std::atomic<bool> hold{false};
  ASSERT_TRUE(b->set_ordered_handler(kOrdered, [&](JsonRequest r) -> std::optional<std::string> {
    if (hold) gate.wait();
    const std::string& m = r.message.value();
    std::uint32_t n = 0;
    for (char c : m) n = n << 8 | static_cast<unsigned char>(c);
    std::lock_guard lock(mu);
    got.push_back(n);
    cv.notify_all();
    return std::nullopt;
  }));
  connect(*a, *b);
  std::atomic<int> written{0}, failed{0};
  auto send = [&](std::uint32_t n, std::size_t queue_limit) {
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                   static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    return a->send_ordered(b->id(), kOrdered, bytes, 10s, queue_limit, [&](std::expected<void, SendError> r) {
      ++(r ? written : failed);
    });
  };
  auto wait_got = [&](std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return got.size() >= n; });
  };
  auto out_of_order = [&] {
    std::lock_guard lock(mu);
    std::size_t bad = 0;
    for (std::size_t i = 1; i < got.size(); ++i) bad += got[i] != got[i - 1] + 1;
    return bad;
  };

  constexpr std::uint32_t kBurst = 2000;
  for (std::uint32_t i = 0; i < kBurst; ++i) ASSERT_TRUE(send(i, kBurst)) << i;
  ASSERT_TRUE(wait_got(kBurst)) << got.size() << " got, " << written << " written, " << failed << " failed";
  EXPECT_EQ(out_of_order(), 0u);
  EXPECT_TRUE(wait_until([&] { return written == static_cast<int>(kBurst); })) << written << " written";

  hold = true;
  std::uint32_t next = kBurst;
  std::expected<void, OrderedRefusal> refused;
  while (next < kBurst + 1000) {
    refused = send(next, 8);
    if (!refused) break;
    ++next;
  }
  ASSERT_FALSE(refused) << "the queue never filled";
  EXPECT_TRUE(refused.error().queue_full);
  EXPECT_EQ(refused.error().error.message(), "send queue full");
  gate.open();
  ASSERT_TRUE(wait_got(next));
  EXPECT_EQ(out_of_order(), 0u);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(got.size(), next) << "a refused message must not be sent";
  }
  EXPECT_EQ(failed, 0);

  // No connection to be had: the outcome is an open failure, reported once.
  auto c = make_host();
  ASSERT_TRUE(a->send_ordered(c->id(), kOrdered, std::span<const std::uint8_t>(), 2s, 8,
                              [&](std::expected<void, SendError> r) {
                                if (!r && r.error().stage == Stage::Open) ++failed;
                              }));
  EXPECT_TRUE(wait_until([&] { return failed == 1; }));
  a->close();
  auto closed = a->send_ordered(b->id(), kOrdered, std::span<const std::uint8_t>(), 2s, 8);
  ASSERT_FALSE(closed);
  EXPECT_FALSE(closed.error().queue_full) << "a closed host is not a full queue";
}

TEST(Exchange, AsyncSendHandsBackWhatSendAndCloseWould) {
  // `send_and_close_async` returns before the send has ended; the receiver gets exactly the
  // bytes, also when the caller dropped its reference to them at once; the one outcome per
  // call is what `send_and_close` gives; a send that cannot start answers before the call
  // returns.
  auto a = make_host(), b = make_host();
  Seen seen;
  ASSERT_TRUE(b->set_message_handler(kRaw, [&](JsonRequest r) -> std::optional<std::string> {
    seen.add(std::move(r));
    return std::nullopt;
  }));
  connect(*a, *b);

  Outcomes<void> out;

  const std::string text(300'000, 'p');
  a->send_and_close_async(deadline(), b->id(), {kRaw}, std::make_shared<const std::string>(text), 5s, out.add());
  ASSERT_TRUE(out.wait_for(1));
  EXPECT_EQ(out.got[0], "ok");
  ASSERT_TRUE(seen.wait_for(1));
  {
    std::lock_guard lock(seen.mu);
    ASSERT_TRUE(seen.requests[0].message);
    EXPECT_TRUE(*seen.requests[0].message == text) << "the receiver got other bytes";
    EXPECT_EQ(seen.requests[0].peer, a->id());
  }

  a->send_and_close_async(deadline(), b->id(), {"/quorvane/unknown/1.0.0"}, std::make_shared<const std::string>("x"),
                          {}, out.add());
  ASSERT_TRUE(out.wait_for(2));
  EXPECT_TRUE(out.got[1].starts_with("open:") && out.got[1].find("protocols not supported") != std::string::npos)
      << out.got[1];

  auto ended = Context::background().with_cancel();
  ended.cancel();
  a->send_and_close_async(ended, b->id(), {kRaw}, std::make_shared<const std::string>("x"), {}, out.add());
  EXPECT_EQ(out.count(), 3u) << "a context already ended answers at once";
  EXPECT_EQ(out.got[2], "open:context canceled");

  a->close();
  a->send_and_close_async(deadline(), b->id(), {kRaw}, std::make_shared<const std::string>("x"), {}, out.add());
  EXPECT_EQ(out.count(), 4u);
  EXPECT_EQ(out.got[3], "open:host closed");
  b->close();
  EXPECT_EQ(out.count(), 4u) << "each send answers once";
}

}  // namespace
}  // namespace quorvane::p2p
