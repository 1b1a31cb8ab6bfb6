// qv_testpeer: a bare libp2p peer for end-to-end scenarios, speaking raw bytes on any
// protocol so a scenario can send what no honest node would.
//
//   qv_testpeer --seed <64 hex> [--listen <multiaddr>] [--script <file>] [--stay]
//   qv_testpeer --seed <64 hex> --id
//
// It prints "ready <peer ID>", then runs the script: one JSON command per line, each
// answered by one JSON line on standard output.
//   {"op":"connect","addr":"/ip4/../p2p/<id>"}
//   {"op":"push","peer":"<id>","protocol":"..","payload":".."}
//       writes the payload raw, ends its writing half and waits (10 s) until the receiver
//       closes; answers {"ok":..,"closed":true|false}
//   {"op":"request", same keys}  as push, answering the reply text in "reply"
//       (push and request take "payload_hex" in place of "payload" for binary bytes)
//   {"op":"endless","peer":..,"protocol":..,"prefix":"..","bytes":N}
//       writes the prefix and then N bytes of 'A' (never finishing the value), then waits
//       for the receiver to close; answers how many bytes went out before it did
//   {"op":"sleep","ms":N}
// After the script it prints "done" and exits, or with --stay keeps its connections
// until killed.
#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "p2p/host.h"
#include "p2p/stream.h"
#include "util/json.h"

using namespace quorvane;
using namespace std::chrono_literals;

namespace {

std::vector<std::uint8_t> hexBytes(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

void answer(json::Json v) { std::cout << json::compact(v) << std::endl; }

// Reads until the receiver closes (EOF or reset) or the time runs out.
bool waitClosed(p2p::Stream& s, std::string* text, std::chrono::milliseconds timeout) {
  auto ctx = Context::background().with_timeout(timeout);
  std::array<std::uint8_t, 4096> buf{};
  while (true) {
    auto n = s.read(ctx, buf);
    if (!n) return !ctx.done();
    if (*n == 0) return true;
    if (text) text->append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

json::Json run(p2p::Host& host, const json::Json& cmd) {
  const std::string op = cmd.value("op", "");
  json::Json out = {{"op", op}, {"ok", false}};
  if (op == "sleep") {
    std::this_thread::sleep_for(std::chrono::milliseconds(cmd.value("ms", 0)));
    out["ok"] = true;
    return out;
  }
  if (op == "connect") {
    auto ma = p2p::Multiaddr::parse(cmd.value("addr", ""));
    if (!ma || !ma->peer_id()) {
      out["error"] = "bad address";
      return out;
    }
    auto st = host.connect(Context::background().with_timeout(10s), *ma->peer_id(), {ma->without_peer()});
    out["ok"] = st.has_value();
    if (!st) out["error"] = st.error().message();
    return out;
  }
  auto peer = p2p::PeerId::parse(cmd.value("peer", ""));
  if (!peer) {
    out["error"] = "bad peer";
    return out;
  }
  auto ctx = Context::background().with_timeout(10s);
  auto s = host.new_stream(ctx, *peer, {cmd.value("protocol", "")});
  if (!s) {
    out["error"] = s.error().message();
    return out;
  }
  if (op == "push" || op == "request") {
    Status st;
    if (cmd.contains("payload_hex")) st = s->write(ctx, hexBytes(cmd.value("payload_hex", "")));
    else st = s->write(ctx, cmd.value("payload", ""));
    if (!st) {
      out["error"] = st.error().message();
      return out;
    }
    (void)s->close_write();
    std::string reply;
    out["closed"] = waitClosed(*s, &reply, 10s);
    if (op == "request") out["reply"] = reply;
    out["ok"] = true;
  } else if (op == "endless") {
    // The writer goes on until the receiver closes; a reader beside it notices the close
    // and resets the stream, which ends a write blocked on flow control.
    std::size_t total = cmd.value("bytes", std::size_t{0});
    std::atomic<std::size_t> sent{0};
    std::atomic<bool> closed{false};
    std::thread reader([&] {
      closed = waitClosed(*s, nullptr, 20s);
      s->reset();
    });
    (void)s->write(ctx, cmd.value("prefix", ""));
    const std::string chunk(16 * 1024, 'A');
    while (sent < total) {
      if (!s->write(Context::background().with_timeout(10s), chunk)) break;
      sent += chunk.size();
    }
    reader.join();
    out["sent"] = sent.load();
    out["closed"] = closed.load();
    out["ok"] = true;
  } else {
    out["error"] = "unknown op";
  }
  (void)s->close();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string seed, listen = "/ip4/0.0.0.0/tcp/0", script;
  bool stay = false, idOnly = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--seed") seed = next();
    else if (a == "--listen") listen = next();
    else if (a == "--script") script = next();
    else if (a == "--stay") stay = true;
    else if (a == "--id") idOnly = true;
    else {
      std::cerr << "unknown argument " << a << "\n";
      return 2;
    }
  }
  auto key = p2p::Ed25519PrivateKey::from_seed(hexBytes(seed));
  if (!key) {
    std::cerr << "bad seed: " << key.error().message() << "\n";
    return 2;
  }
  if (idOnly) {
    std::cout << p2p::PeerId::from_private_key(*key).to_base58() << std::endl;
    return 0;
  }
  p2p::HostOptions opts;
  opts.identity = *key;
  opts.listen_addrs = {p2p::Multiaddr::parse(listen).value()};
  opts.nat_port_map = false;
  auto host = p2p::Host::create(std::move(opts));
  if (!host) {
    std::cerr << "host: " << host.error().message() << "\n";
    return 1;
  }
  std::cout << "ready " << (*host)->id().to_base58() << std::endl;
  if (!script.empty()) {
    std::ifstream in(script);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      auto cmd = json::parse(line);
      if (!cmd || !cmd->is_object()) {
        answer({{"ok", false}, {"error", "bad command"}});
        continue;
      }
      answer(run(**host, *cmd));
    }
  }
  std::cout << "done" << std::endl;
  while (stay) std::this_thread::sleep_for(1s);
  (*host)->close();
  return 0;
}
