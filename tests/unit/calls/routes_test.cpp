// The call routes and the signal event stream over a node whose transport is a fake.

#include <chrono>

#include <gtest/gtest.h>

#include "../messaging/fixture.h"
#include "node/calls/call_manager.h"
#include "portal/server.h"
#include "portal/web_browser.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quorvane::portal {
namespace {

using namespace std::chrono_literals;
using namespace node::testing;
using W = WebBrowser;

class CallRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    n = messagingNode("call-routes", /*withHost=*/false);
    self = randomPeer();
    peer = randomPeer();
    n->callManager = std::make_shared<node::CallManager>(node::CallPorts{
        .selfId = [this] { return self; },
        .selfDomain = [](const Context&) { return std::string("me"); },
        .send = [this](const Context&, const std::string&, const node::CallSignal& s) -> Status {
          sent.push_back(s);
          return ok();
        },
        .now = [] { return node::CallClock::time_point(std::chrono::seconds(1'700'000'000)); },
    });
    browser = std::make_unique<WebBrowser>(WebBrowser::ForNode(*n, nullptr));
  }
  Response call(W::Handler h, const std::string& method, const std::string& body = "") {
    Request req;
    req.method = method;
    req.body = body;
    Response res;
    ((*browser).*h)(req, res);
    return res;
  }
  void ring() {
    n->callManager->handleIncomingCall(
        node::CallSignal{.Type = "call_request", .From = peer, .FromDomain = "bob", .CallID = "c1", .Timestamp = 3});
  }

  std::shared_ptr<node::Node> n;
  std::unique_ptr<WebBrowser> browser;
  std::string self, peer;
  std::vector<node::CallSignal> sent;
};

TEST_F(CallRoutes, MethodsBodiesAndAnswersWithoutACall) {
  struct Case {
    W::Handler h;
    std::string method, body;
    int status;
    std::string answer;
  };
  const std::string ok = "{\"success\":true}\n";
  const std::vector<Case> cases = {
      {&W::apiCallState, "GET", "", 200, "{\"state\":\"idle\"}\n"},
      {&W::apiCallInitiate, "GET", "", 405, "method not allowed\n"},
      {&W::apiCallAccept, "PUT", "", 405, "method not allowed\n"},
      {&W::apiCallInitiate, "POST", "not json", 400, "bad request\n"},
      {&W::apiCallInitiate, "POST", R"({"peer_id":5})", 400, "bad request\n"},
      {&W::apiCallSDP, "POST", "{", 400, "bad request\n"},
      {&W::apiCallICE, "POST", "[]", 400, "bad request\n"},
      {&W::apiCallMute, "POST", R"({"muted":"yes"})", 400, "bad request\n"},
      {&W::apiCallEnd, "POST", "", 200, ok},
      {&W::apiCallMute, "POST", R"({"muted":true})", 200, ok},
      {&W::apiCallActive, "POST", "", 200, ok},
      {&W::apiCallAccept, "POST", "", 200, "{\"error\":\"no incoming call to accept\",\"success\":false}\n"},
      {&W::apiCallSDP, "POST", R"({"type":"offer","sdp":"v=0"})", 200,
       "{\"error\":\"no active call\",\"success\":false}\n"},
      {&W::apiCallInitiate, "POST", R"({"peer_id":"short"})", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body);
    auto res = call(c.h, c.method, c.body);
    EXPECT_EQ(res.status, c.status);
    if (!c.answer.empty()) {
      EXPECT_EQ(res.body, c.answer);
    }
  }
  EXPECT_TRUE(call(&W::apiCallInitiate, "POST", R"({"peer_id":"short"})").body.starts_with(
      "{\"error\":\"invalid peer ID"));
  EXPECT_TRUE(sent.empty());
}

TEST_F(CallRoutes, InitiateStateAndAcceptWhileCalling) {
  auto res = call(&W::apiCallInitiate, "POST", R"({"peer_id":")" + peer + R"(","domain":"bob","call_type":"video"})");
  auto answer = json::parse(res.body).value();
  ASSERT_EQ(answer["success"], true) << res.body;
  const std::string id = answer["call_id"];
  EXPECT_EQ(call(&W::apiCallAccept, "POST").body, "{\"error\":\"no incoming call to accept\",\"success\":false}\n");
  EXPECT_EQ(call(&W::apiCallState, "GET").body,
            fmt::format(R"({{"call":{{"call_id":"{}","call_type":"video","is_initiator":true,"is_muted":false,)"
                        R"("peer_domain":"bob","peer_id":"{}","start_time":1700000000}},"state":"calling"}})"
                        "\n",
                        id, peer));
}

TEST_F(CallRoutes, RejectWithoutABodyRejectsWithAnEmptyReason) {
  ring();
  EXPECT_EQ(call(&W::apiCallReject, "POST", "").body, "{\"success\":true}\n");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Type, "call_rejected");
  EXPECT_EQ(sent[0].Reason, "");
  EXPECT_EQ(n->callManager->GetState(), "idle");
}

// Runs the stream's provider once and returns what it wrote, or nullopt when it ended.
std::optional<std::string> pull(Response& res, bool writable = true) {
  std::string out;
  httplib::DataSink sink;
  sink.write = [&](const char* d, size_t len) {
    out.append(d, len);
    return true;
  };
  sink.is_writable = [&] { return writable; };
  if (!res.content_provider_(0, 0, sink)) return std::nullopt;
  return out;
}

TEST_F(CallRoutes, TheEventStreamStartsWithTheStateAndCarriesEachSignalAsOneFrame) {
  auto first = std::make_unique<Response>(call(&W::apiCallSignals, "GET"));
  auto second = std::make_unique<Response>(call(&W::apiCallSignals, "GET"));
  EXPECT_EQ(first->get_header_value("Content-Type"), "text/event-stream");
  EXPECT_EQ(first->get_header_value("Cache-Control"), "no-cache");
  EXPECT_FALSE(first->has_header("Access-Control-Allow-Origin"));
  EXPECT_EQ(n->callManager->listenerCount(), 2u) << "the listener exists before the first event";
  EXPECT_EQ(pull(*first), "data: {\"state\":\"idle\",\"type\":\"state\"}\n\n");

  ring();
  const std::string request =
      "data: {\"type\":\"call_request\",\"from\":\"" + peer +
      "\",\"from_domain\":\"bob\",\"to\":\"\",\"call_id\":\"c1\",\"timestamp\":3}\n\n";
  EXPECT_EQ(pull(*first), request);
  pull(*second);  // its state event
  EXPECT_EQ(pull(*second), request);

  // A stream opened during the call starts with the call in its own form.
  auto third = std::make_unique<Response>(call(&W::apiCallSignals, "GET"));
  auto event = pull(*third).value();
  EXPECT_TRUE(event.starts_with("data: {\"call\":{\"call_id\":\"c1\",\"peer_id\":\"" + peer +
                                "\",\"peer_domain\":\"bob\",\"state\":\"ringing\",\"is_muted\":false,\"start_time\":\""))
      << event;
  EXPECT_TRUE(event.ends_with("\"is_initiator\":false,\"call_type\":\"audio\"},\"state\":\"ringing\",\"type\":\"state\"}\n\n"));

  // A client that has gone ends its stream; closing one leaves the others.
  EXPECT_EQ(pull(*second, /*writable=*/false), std::nullopt);
  second.reset();
  third.reset();
  EXPECT_EQ(n->callManager->listenerCount(), 1u);
  n->callManager->handleCallEnd(node::CallSignal{.Type = "call_end", .From = peer, .CallID = "c1"});
  EXPECT_TRUE(pull(*first).value().starts_with("data: {\"type\":\"call_end\""));
  first.reset();
  EXPECT_EQ(n->callManager->listenerCount(), 0u);
}

// A raw client of the event stream: connects, asks, reads what the server wrote.
class RawStream {
 public:
  explicit RawStream(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{.tv_sec = 5, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    const std::string req = fmt::format("GET /api/call/signals HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port);
    EXPECT_EQ(::send(fd_, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  }
  ~RawStream() { hangUp(); }
  // Reads until `text` has arrived (5 s at most per read).
  bool waitFor(const std::string& text) {
    char buf[4096];
    while (got_.find(text) == std::string::npos) {
      ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) return false;
      got_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  void hangUp() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  [[nodiscard]] const std::string& got() const { return got_; }

 private:
  int fd_;
  std::string got_;
};

bool within(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

TEST_F(CallRoutes, AStreamWhoseClientHangsUpEndsAndLeavesTheOthers) {
  auto server = PortalServer::Listen(*browser, {.port = 0});
  ASSERT_TRUE(server) << server.error().message();
  (*server)->Start();
  const int port = (*server)->port();
  std::vector<std::unique_ptr<RawStream>> streams;
  for (int i = 0; i < 8; ++i) {
    streams.push_back(std::make_unique<RawStream>(port));
    ASSERT_TRUE(streams.back()->waitFor("data: {\"state\":\"idle\",\"type\":\"state\"}\n\n"));
    EXPECT_TRUE(streams.back()->got().find("Access-Control-Allow-Origin") == std::string::npos);
  }
  EXPECT_EQ(n->callManager->listenerCount(), 8u);
  for (int i = 0; i < 4; ++i) streams[i]->hangUp();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(within(3s, [&] { return n->callManager->listenerCount() == 4u; }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "a silent stream notices its client has gone";
  ring();
  for (int i = 4; i < 8; ++i) EXPECT_TRUE(streams[i]->waitFor("\"type\":\"call_request\""));
}

int threadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST_F(CallRoutes, StreamsOpenedAndDroppedInRoundsGiveTheirThreadsBack) {
  auto server = PortalServer::Listen(*browser, {.port = 0});
  ASSERT_TRUE(server) << server.error().message();
  (*server)->Start();
  const int port = (*server)->port();
  const int before = threadCount();
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::unique_ptr<RawStream>> streams;
    for (int i = 0; i < 100; ++i) streams.push_back(std::make_unique<RawStream>(port));
    for (auto& s : streams) ASSERT_TRUE(s->waitFor("\"type\":\"state\"}\n\n"));
    streams.clear();
    ASSERT_TRUE(within(5s, [&] { return n->callManager->listenerCount() == 0u; }));
    // The server keeps some idle workers for a while; what matters is that none is held.
    EXPECT_TRUE(within(5s, [&] { return threadCount() <= before + 110; })) << threadCount() << " vs " << before;
  }
  EXPECT_EQ(n->callManager->listenerCount(), 0u);
}

}  // namespace
}  // namespace quorvane::portal
