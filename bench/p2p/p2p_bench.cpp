// Network bridge benchmark: the C++ classes against the same exchanges in pure Go.
//
// (a) bulk throughput over one stream between two loopback hosts;
// (b) round trip of one small JSON request and reply, one new stream per exchange: pure
//     Go; the request helper (`Host::request`) against a pure-Go responder; a pure-Go
//     requester against the inbound JSON form (`Host::set_json_handler`); both forms
//     together; and the blocking form (open, write, read on a `Stream`) against a stream
//     handler.
// The Go figures come from the bridge's benchmark build, which runs the same exchanges
// between hosts built with the same options without crossing the C ABI. Each figure is
// repeated and reported as min and median.
//
// Usage: p2p_bench [--bytes N] [--rounds N] [--repeat N] [--spin MICROSECONDS] [--no-bulk]
//                  [--only NAME]
// --only runs one request/reply figure alone (go, helper, helper_go, inbound, both, old,
// completion), for counting what one kind of exchange costs with perf or strace.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "netbridge.h"
#include "p2p/completion.h"
#include "p2p/host.h"
#include "p2p/json_stream.h"

using namespace quorvane;
using namespace quorvane::p2p;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kBulk = "/quorvane/bench/bulk/1.0.0";
const std::string kRpc = "/quorvane/bench/rpc/1.0.0";
const std::string kJson = "/quorvane/bench/json/1.0.0";
constexpr std::size_t kChunk = 256 * 1024;

std::unique_ptr<Host> host() {
  HostOptions o;
  o.identity = Ed25519PrivateKey::generate().value();
  o.listen_addrs = {Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value()};
  o.nat_port_map = false;
  auto h = Host::create(std::move(o));
  if (!h) {
    std::fprintf(stderr, "host: %s\n", h.error().message().c_str());
    std::exit(1);
  }
  return std::move(*h);
}

std::vector<Multiaddr> tcp_addrs(const Host& h) {
  std::vector<Multiaddr> out;
  for (auto& a : h.listen_addrs())
    if (a.tcp_port()) out.push_back(a);
  return out;
}

Context ctx(std::chrono::seconds s = std::chrono::seconds(60)) { return Context::background().with_timeout(s); }

void must(const Status& st, const char* what) {
  if (!st) {
    std::fprintf(stderr, "%s: %s\n", what, st.error().message().c_str());
    std::exit(1);
  }
}

struct Pair {
  std::unique_ptr<Host> a = host(), b = host();
  Pair() {
    serve(*a);
    serve(*b);
    must(a->connect(ctx(), b->id(), tcp_addrs(*b)), "connect");
  }
  static void serve(Host& h) {
    (void)h.set_stream_handler(kBulk, [](Stream s) {
      std::vector<std::uint8_t> buf(kChunk);
      auto c = ctx();
      std::size_t got = 0;
      for (;;) {
        auto n = s.read(c, buf);
        if (!n || *n == 0) break;
        got += *n;
      }
      std::uint8_t ack = 1;
      (void)s.write(c, std::span<const std::uint8_t>(&ack, 1));
      (void)s.close();
      (void)got;
    });
    (void)h.set_stream_handler(kRpc, [](Stream s) {
      auto c = ctx(std::chrono::seconds(30));
      auto req = read_json(c, s);
      if (!req) return s.reset();
      (void)write_json(c, s, json::Json{{"ok", true}, {"echo", (*req)["seq"]}});
      (void)s.close();
    });
    (void)h.set_json_handler(kJson, [](JsonRequest req) -> std::optional<std::string> {
      if (!req.message) return std::nullopt;
      auto v = json::parse(*req.message);
      if (!v) return std::nullopt;
      return json::write(json::Json{{"ok", true}, {"echo", (*v)["seq"]}}, {.trailing_newline = true});
    });
  }
};

double cpp_bulk(Pair& p, std::size_t total) {
  std::vector<std::uint8_t> data(kChunk, 0x5a);
  auto t0 = Clock::now();
  auto s = p.a->new_stream(ctx(), p.b->id(), {kBulk});
  if (!s) must(std::unexpected(s.error()), "bulk stream");
  auto c = ctx();
  for (std::size_t sent = 0; sent < total;) {
    std::size_t n = std::min(kChunk, total - sent);
    must(s->write(c, std::span<const std::uint8_t>(data.data(), n)), "bulk write");
    sent += n;
  }
  must(s->close_write(), "close write");
  std::uint8_t ack = 0;
  must(s->read_full(c, std::span<std::uint8_t>(&ack, 1)), "ack");
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double cpp_rpc(Host& from, Host& to, int rounds) {
  auto one = [&](int i) {
    auto c = ctx(std::chrono::seconds(30));
    auto s = from.new_stream(c, to.id(), {kRpc});
    if (!s) must(std::unexpected(s.error()), "rpc stream");
    must(write_json_close_write(c, *s, json::Json{{"type", "ping"}, {"seq", i}}), "rpc write");
    auto rep = read_json(c, *s);
    if (!rep || (*rep)["ok"] != true) must(quorvane::fail("bad reply"), "rpc read");
  };
  one(-1);  // warm-up: identify and protocol learning
  auto t0 = Clock::now();
  for (int i = 0; i < rounds; ++i) one(i);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Round trips through `Host::request`, to `peer` on `protocol`.
double cpp_request(Host& from, const PeerId& peer, const std::string& protocol, int rounds) {
  auto one = [&](int i) {
    auto req = json::write(json::Json{{"type", "ping"}, {"seq", i}}, {.trailing_newline = true});
    auto rep = from.request(ctx(std::chrono::seconds(30)), peer, {protocol}, req);
    if (!rep) must(quorvane::fail(rep.error().error), "request");
    auto v = json::parse(*rep);
    if (!v || (*v)["ok"] != true) must(quorvane::fail("bad reply"), "request reply");
  };
  one(-1);
  auto t0 = Clock::now();
  for (int i = 0; i < rounds; ++i) one(i);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void must_go(char* err, const char* what) {
  if (err != nullptr) {
    std::fprintf(stderr, "%s: %s\n", what, err);
    std::exit(1);
  }
}

double go_bulk(std::size_t total) {
  double secs = 0;
  must_go(nb_bench_go_bulk(static_cast<int64_t>(total), static_cast<int64_t>(kChunk), &secs), "go bulk");
  return secs;
}

double go_rpc(int rounds) {
  double secs = 0;
  must_go(nb_bench_go_rpc(rounds, &secs), "go rpc");
  return secs;
}

// A pure-Go requester against the inbound JSON form of `to`.
double go_to_json_handler(Host& to, int rounds) {
  double secs = 0;
  auto addr = tcp_addrs(to).at(0).to_string();
  must_go(nb_bench_go_requester(const_cast<char*>(to.id().str().c_str()), const_cast<char*>(addr.c_str()),
                                const_cast<char*>(kJson.c_str()), rounds, &secs),
          "go requester");
  return secs;
}

// The request helper's Go code run from Go, to the Go responder.
double go_helper(Host& from, const PeerId& peer, int rounds) {
  double secs = 0;
  must_go(nb_bench_go_helper(from.bridge_handle(), const_cast<char*>(peer.str().c_str()),
                             const_cast<char*>(kRpc.c_str()), rounds, &secs),
          "go helper");
  return secs;
}

// A pure-Go responder for the request helper.
struct GoResponder {
  int64_t handle = 0;
  PeerId id;
  Multiaddr addr;
  GoResponder() {
    char* info = nullptr;
    must_go(nb_bench_go_responder(&handle, &info), "go responder");
    std::string text(info);
    nb_free(info);
    auto nl = text.find('\n');
    id = PeerId::parse(text.substr(0, nl)).value();
    addr = Multiaddr::parse(text.substr(nl + 1)).value();
  }
  ~GoResponder() { nb_bench_go_stop(handle); }
};

// The bridge's fixed costs, no network: a call into Go, and a call that completes from a
// goroutine (with and without one more goroutine hand-off inside).
double cross(int rounds) {
  auto t0 = Clock::now();
  for (int i = 0; i < rounds; ++i) nb_bench_cross();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}
double completion(int rounds, int hop) {
  auto t0 = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    bridge::run_to_completion([&](std::uint64_t token) { return nb_bench_complete(token, hop); }, NB_SEND_OPEN_FAILED,
                              [](char* t) { nb_free(t); });
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct Figure {
  const char* name;
  std::vector<double> v{};
  double min() const { return *std::min_element(v.begin(), v.end()); }
  double median() const {
    auto s = v;
    std::sort(s.begin(), s.end());
    return s.size() % 2 ? s[s.size() / 2] : (s[s.size() / 2 - 1] + s[s.size() / 2]) / 2;
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::size_t bytes = 512u << 20;
  int rounds = 2000, repeat = 5;
  bool bulk = true;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--no-bulk")) bulk = false;
  }
  for (int i = 1; i + 1 < argc; ++i) {
    if (!std::strcmp(argv[i], "--bytes")) bytes = std::strtoull(argv[i + 1], nullptr, 10);
    if (!std::strcmp(argv[i], "--rounds")) rounds = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--repeat")) repeat = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--spin")) {
      bridge::Completion::set_spin(std::chrono::microseconds(std::atoi(argv[i + 1])));
    }
  }
  std::string only;
  for (int i = 1; i + 1 < argc; ++i) {
    if (!std::strcmp(argv[i], "--only")) only = argv[i + 1];
  }
  Pair pair;
  GoResponder responder;
  must(pair.a->connect(ctx(), responder.id, {responder.addr}), "connect go responder");
  Figure cb{"bulk C++"}, gb{"bulk Go"}, go{"rpc pure Go"}, helper{"rpc helper -> Go"}, inbound{"rpc Go -> JSON handler"},
      both{"rpc helper -> JSON handler"}, old{"rpc blocking stream form"}, crossing{"call into the bridge"},
      done{"completion"}, done_hop{"completion after a hop"}, helper_go{"helper's Go code from Go"};
  if (!only.empty()) {
    std::vector<double> v;
    for (int r = 0; r < repeat; ++r) {
      if (only == "go") v.push_back(go_rpc(rounds));
      else if (only == "helper") v.push_back(cpp_request(*pair.a, responder.id, kRpc, rounds));
      else if (only == "helper_go") v.push_back(go_helper(*pair.a, responder.id, rounds));
      else if (only == "inbound") v.push_back(go_to_json_handler(*pair.b, rounds));
      else if (only == "both") v.push_back(cpp_request(*pair.a, pair.b->id(), kJson, rounds));
      else if (only == "old") v.push_back(cpp_rpc(*pair.a, *pair.b, rounds));
      else if (only == "completion") v.push_back(completion(rounds, 0));
      else if (only == "bulk") v.push_back(cpp_bulk(pair, bytes));
      else if (only == "gobulk") v.push_back(go_bulk(bytes));
      else {
        std::fprintf(stderr, "unknown figure %s\n", only.c_str());
        return 2;
      }
    }
    Figure f{only.c_str(), v};
    std::printf("%s, %d rounds, %d runs: us min / median %.1f / %.1f\n", only.c_str(), rounds, repeat,
                f.min() * 1e6 / rounds, f.median() * 1e6 / rounds);
    pair.a->close();
    pair.b->close();
    return 0;
  }
  for (int r = 0; r < repeat; ++r) {
    if (bulk) {
      cb.v.push_back(cpp_bulk(pair, bytes));
      gb.v.push_back(go_bulk(bytes));
    }
    crossing.v.push_back(cross(rounds * 10) / 10);
    done.v.push_back(completion(rounds, 0));
    done_hop.v.push_back(completion(rounds, 1));
    go.v.push_back(go_rpc(rounds));
    helper.v.push_back(cpp_request(*pair.a, responder.id, kRpc, rounds));
    helper_go.v.push_back(go_helper(*pair.a, responder.id, rounds));
    inbound.v.push_back(go_to_json_handler(*pair.b, rounds));
    both.v.push_back(cpp_request(*pair.a, pair.b->id(), kJson, rounds));
    old.v.push_back(cpp_rpc(*pair.a, *pair.b, rounds));
  }
  double mib = static_cast<double>(bytes) / (1 << 20);
  if (bulk) {
    std::printf("bulk stream, %.0f MiB in %zu KiB writes, %d runs: MiB/s min / median (ratio C++/Go, goal >= 0.90)\n",
                mib, kChunk / 1024, repeat);
    // Throughput: the fastest run is the smallest time.
    auto tp = [&](double secs) { return mib / secs; };
    std::printf("  C++ classes : %8.1f / %8.1f\n", tp(cb.min()), tp(cb.median()));
    std::printf("  pure Go     : %8.1f / %8.1f\n", tp(gb.min()), tp(gb.median()));
    std::printf("  ratio       : %8.2f / %8.2f\n", gb.min() / cb.min(), gb.median() / cb.median());
  }
  std::printf("JSON request/reply on a new stream, %d rounds, %d runs: us min / median (ratio to pure Go, goal <= 1.25)\n",
              rounds, repeat);
  double us = 1e6 / rounds;
  for (const Figure* f : {&go, &helper, &helper_go, &inbound, &both, &old}) {
    std::printf("  %-28s: %7.1f / %7.1f   (%.2f / %.2f)\n", f->name, f->min() * us, f->median() * us,
                f->min() / go.min(), f->median() / go.median());
  }
  std::printf("fixed costs: us min / median\n");
  for (const Figure* f : {&crossing, &done, &done_hop}) {
    std::printf("  %-28s: %7.2f / %7.2f\n", f->name, f->min() * us, f->median() * us);
  }
  pair.a->close();
  pair.b->close();
  return 0;
}
