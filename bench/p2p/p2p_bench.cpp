// Network bridge benchmark: the C++ classes against the same exchanges in pure Go.
//
// (a) bulk throughput over one stream between two loopback hosts;
// (b) round trip of one small JSON request and reply, one new stream per exchange.
// The Go figures come from the bridge's own measurement functions, which run the same
// exchanges between two hosts built with the same options without crossing the C ABI.
//
// Usage: p2p_bench [--bytes N] [--rounds N] [--repeat N]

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
#include "p2p/host.h"
#include "p2p/json_stream.h"

using namespace quorvane;
using namespace quorvane::p2p;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kBulk = "/quorvane/bench/bulk/1.0.0";
const std::string kRpc = "/quorvane/bench/rpc/1.0.0";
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

double go_bulk(std::size_t total) {
  double secs = 0;
  if (char* err = nb_bench_go_bulk(static_cast<int64_t>(total), static_cast<int64_t>(kChunk), &secs)) {
    std::fprintf(stderr, "go bulk: %s\n", err);
    std::exit(1);
  }
  return secs;
}

double go_rpc(int rounds) {
  double secs = 0;
  if (char* err = nb_bench_go_rpc(rounds, &secs)) {
    std::fprintf(stderr, "go rpc: %s\n", err);
    std::exit(1);
  }
  return secs;
}

double best(std::vector<double> v) { return *std::min_element(v.begin(), v.end()); }

}  // namespace

int main(int argc, char** argv) {
  std::size_t bytes = 512u << 20;
  int rounds = 2000, repeat = 3;
  bool bulk = true;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--no-bulk")) bulk = false;
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--bytes")) bytes = std::strtoull(argv[i + 1], nullptr, 10);
    if (!std::strcmp(argv[i], "--rounds")) rounds = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--repeat")) repeat = std::atoi(argv[i + 1]);
  }
  Pair pair;
  std::vector<double> cb, gb, cab, cba, gr;
  for (int r = 0; r < repeat; ++r) {
    cb.push_back(bulk ? cpp_bulk(pair, bytes) : 1);
    gb.push_back(bulk ? go_bulk(bytes) : 1);
    cab.push_back(cpp_rpc(*pair.a, *pair.b, rounds));
    cba.push_back(cpp_rpc(*pair.b, *pair.a, rounds));
    gr.push_back(go_rpc(rounds));
  }
  double mib = static_cast<double>(bytes) / (1 << 20);
  double cpp_tp = mib / best(cb), go_tp = mib / best(gb);
  double us = 1e6 / rounds;
  double c_ab = best(cab) * us, c_ba = best(cba) * us, g_rt = best(gr) * us;
  std::printf("bulk stream, %.0f MiB in %zu KiB writes (best of %d)\n", mib, kChunk / 1024, repeat);
  std::printf("  C++ classes : %8.1f MiB/s\n", cpp_tp);
  std::printf("  pure Go     : %8.1f MiB/s\n", go_tp);
  std::printf("  ratio C++/Go: %8.2f  (goal >= 0.80)\n", cpp_tp / go_tp);
  std::printf("JSON request/reply on a new stream, %d rounds (best of %d)\n", rounds, repeat);
  std::printf("  C++ a->b    : %8.1f us\n", c_ab);
  std::printf("  C++ b->a    : %8.1f us\n", c_ba);
  std::printf("  pure Go     : %8.1f us\n", g_rt);
  std::printf("  ratio C++/Go: %8.2f / %.2f  (goal <= 1.25)\n", c_ab / g_rt, c_ba / g_rt);
  pair.a->close();
  pair.b->close();
  return 0;
}
