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
//       for the receiver to close; answers how many bytes went out before it did and
//       what the receiver wrote back ("reply"). "bytes":0 writes until the receiver closes;
//       "wait_ms" (20000) bounds the wait for the close; "stall":true sends the prefix only
//       and then nothing; "ms" is the time to the close
//   {"op":"split","peer":..,"protocol":..,"parts":["..",".."],"gap_ms":M}
//       writes the parts one by one, M ms apart, without ending its writing half, and
//       reads until the receiver closes (10 s); answers the reply text in "reply"
//   {"op":"flood","peer":..,"protocol":..,"payload":"..","count":N,"threads":T,"hold_ms":H}
//       opens N streams at once (from T threads), writes the payload on each without
//       ending it, holds them all open for H ms, then resets them (H < 0: closes each
//       one as soon as its payload is written); answers how many opened and the first
//       error
//   {"op":"probe","peer":..,"protocol":..,"payload":"..","times":N,"every_ms":M}
//       N request/reply exchanges M ms apart; answers the slowest, the failures and, apart,
//       the streams refused at once by the peer's resource limits
//   {"op":"push", ..., "payloadHex":".."}  as push, with the payload given in hex (raw bytes;
//       "payload_hex" is the same)
//   push, request and endless also take "pad":N (N bytes of 'A' after the payload or prefix)
//       and "suffix":".." (after the pad), so a value past any cap needs no long command
//   {"op":"parallel","ops":[...]}  runs the commands at once, one thread each; answers their
//       answers in order in "results"
// Every answer carries the command's "tag", when it has one.
//   {"op":"publish","topic":"..","data":"..","waitPeer":"<id>"}
//       joins the pubsub topic (once), waits (10 s) until `waitPeer` is seen in it, then
//       publishes `data` signed by this peer; answers {"ok":..}
//   {"op":"sleep","ms":N}
//   {"op":"listen","protocol":".."}
//       accepts streams of the protocol from now on and prints what each carries as
//       {"event":"in","protocol":..,"from":<id>,"text":..} (up to 1 MiB, until the sender closes)
//   {"op":"blast","peer":..,"protocol":..,"bytes":N}
//       writes N bytes, ends its writing half and reads the receiver's answer; answers the
//       milliseconds from the open to the answer in "ms" (a throughput baseline)
//   {"op":"serve","protocol":"..","answers":{"<path>":"<raw text>"|{"mode":"endless"}|{"mode":"silent"}}}
//       answers streams of the protocol from now on as a site owner that lies: reads one
//       request line, takes its "path" and writes that path's raw text (or "*"'s), or
//       writes an answer that never ends (endless), or holds the stream without a word
//       (silent); up to 60 s each, then closes
// With --sink <protocol> it answers streams of that protocol by reading them to the end
// and writing back the byte count.
// After the script it prints "done" and exits, or with --stay keeps its connections
// until killed.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "p2p/host.h"
#include "p2p/pubsub.h"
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

std::mutex outMu;

void answer(json::Json v) {
  std::lock_guard l(outMu);
  std::cout << json::compact(v) << std::endl;
}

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

std::unique_ptr<p2p::PubSub> pubsub;
std::map<std::string, p2p::Topic> topics;

json::Json publish(p2p::Host& host, const json::Json& cmd, json::Json out) {
  if (!pubsub) {
    auto ps = p2p::PubSub::create(host);
    if (!ps) {
      out["error"] = ps.error().message();
      return out;
    }
    pubsub = std::move(*ps);
  }
  const std::string name = cmd.value("topic", "");
  if (!topics.contains(name)) {
    auto t = pubsub->join(name);
    if (!t) {
      out["error"] = t.error().message();
      return out;
    }
    topics.emplace(name, std::move(*t));
  }
  auto& topic = topics.at(name);
  if (auto wait = p2p::PeerId::parse(cmd.value("waitPeer", ""))) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    auto seen = [&] {
      for (const auto& p : topic.peers())
        if (p == *wait) return true;
      return false;
    };
    while (!seen() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
    out["seen"] = seen();
  }
  auto st = topic.publish(Context::background().with_timeout(10s), cmd.value("data", ""));
  out["ok"] = st.has_value();
  if (!st) out["error"] = st.error().message();
  return out;
}

json::Json flood(p2p::Host& host, const p2p::PeerId& peer, const json::Json& cmd) {
  const std::size_t count = cmd.value("count", std::size_t{0});
  const std::size_t threads = std::max<std::size_t>(1, cmd.value("threads", std::size_t{64}));
  const std::string protocol = cmd.value("protocol", "");
  const std::string payload = cmd.value("payload", "");
  std::mutex mu;
  std::vector<p2p::Stream> open;
  std::string firstError;
  std::atomic<std::size_t> next{0}, opened{0};
  const int hold = cmd.value("hold_ms", 0);
  std::vector<std::thread> openers;
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t t = 0; t < threads; ++t) {
    openers.emplace_back([&] {
      while (next++ < count) {
        auto ctx = Context::background().with_timeout(10s);
        auto s = host.new_stream(ctx, peer, {protocol});
        if (s && !payload.empty()) {
          if (auto st = s->write(ctx, payload); !st) {
            std::lock_guard lock(mu);
            if (firstError.empty()) firstError = st.error().message();
          }
        }
        if (s) ++opened;
        if (s && hold < 0) {
          (void)s->close();
          continue;
        }
        std::lock_guard lock(mu);
        if (s) {
          open.push_back(std::move(*s));
        } else if (firstError.empty()) {
          firstError = s.error().message();
        }
      }
    });
  }
  for (auto& t : openers) t.join();
  const double openSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (hold > 0) std::this_thread::sleep_for(std::chrono::milliseconds(hold));
  for (auto& s : open) s.reset();
  json::Json out = {{"op", "flood"}, {"ok", true}, {"opened", opened.load()}, {"failed", count - opened.load()},
                    {"open_seconds", openSeconds}};
  if (!firstError.empty()) out["error"] = firstError;
  return out;
}

json::Json probe(p2p::Host& host, const p2p::PeerId& peer, const json::Json& cmd) {
  const int times = cmd.value("times", 1);
  const auto every = std::chrono::milliseconds(cmd.value("every_ms", 0));
  double slowest = 0;
  int failures = 0, refused = 0;
  std::string firstError;
  for (int i = 0; i < times; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto reply = host.request(Context::background().with_timeout(10s), peer, {cmd.value("protocol", "")},
                              cmd.value("payload", ""), p2p::RequestOptions{.close_write = false});
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    slowest = std::max(slowest, ms);
    if (!reply) {
      // A stream turned away at the door by the peer's resource limits (libp2p's reset code
      // 0x1002) is told apart: it is a bounded refusal, not a request left waiting.
      const std::string why = reply.error().error.message();
      if (why.find("error code: 4098") != std::string::npos) {
        ++refused;
      } else {
        ++failures;
      }
      if (firstError.empty()) firstError = why;
    }
    std::this_thread::sleep_for(every);
  }
  json::Json out = {{"op", "probe"},         {"ok", failures == 0},  {"slowest_ms", slowest},
                    {"failures", failures}, {"refused", refused}};
  if (!firstError.empty()) out["error"] = firstError;
  return out;
}

json::Json runOne(p2p::Host& host, const json::Json& cmd);
// Answers one request of a `serve` op.
void serveOne(p2p::Stream in, const json::Json& answers) {
  const auto ctx = Context::background().with_timeout(60s);
  std::string request;
  std::array<std::uint8_t, 4096> buf{};
  while (request.find('\n') == std::string::npos && request.size() < (1 << 20)) {
    auto n = in.read(ctx, buf);
    if (!n || *n == 0) break;
    request.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  auto doc = json::parse(request.substr(0, request.find('\n')));
  const std::string path = doc && doc->is_object() ? doc->value("path", "") : "";
  const json::Json& a = answers.contains(path) ? answers[path] : answers.value("*", json::Json(""));
  const std::string mode = a.is_object() ? a.value("mode", "") : "";
  if (mode == "endless") {
    (void)in.write(ctx, std::string_view(R"({"status_code":200,"body":")"));
    const std::string chunk(64 * 1024, 'A');
    while (!ctx.done() && in.write(ctx, chunk)) {
    }
  } else if (mode == "silent") {
    (void)waitClosed(in, nullptr, 60s);
  } else if (a.is_string()) {
    (void)in.write(ctx, a.get<std::string>());
  }
  (void)in.close();
}

json::Json run(p2p::Host& host, const json::Json& cmd) {
  json::Json out;
  if (cmd.value("op", "") == "parallel") {
    const auto ops = cmd.value("ops", json::Json::array());
    std::vector<json::Json> results(ops.size());
    std::vector<std::thread> runs;
    for (std::size_t i = 0; i < ops.size(); ++i) runs.emplace_back([&, i] { results[i] = run(host, ops[i]); });
    for (auto& t : runs) t.join();
    out = {{"op", "parallel"}, {"ok", true}, {"results", results}};
  } else {
    out = runOne(host, cmd);
  }
  if (cmd.contains("tag")) out["tag"] = cmd["tag"];
  return out;
}

// The payload of push and request (or the prefix of endless), padded as the command asks.
std::string payloadOf(const json::Json& cmd, const char* key) {
  std::string payload = cmd.value(key, "");
  for (const char* hexKey : {"payloadHex", "payload_hex", "prefix_hex"}) {
    if (!cmd.contains(hexKey)) continue;
    auto bytes = hexBytes(cmd.value(hexKey, ""));
    payload.assign(bytes.begin(), bytes.end());
  }
  payload.append(cmd.value("pad", std::size_t{0}), 'A');
  payload += cmd.value("suffix", "");
  return payload;
}

json::Json runOne(p2p::Host& host, const json::Json& cmd) {
  const std::string op = cmd.value("op", "");
  json::Json out = {{"op", op}, {"ok", false}};
  if (op == "publish") return publish(host, cmd, out);
  if (op == "serve") {
    auto st = host.set_stream_handler(cmd.value("protocol", ""), [answers = cmd.value("answers", json::Json::object())](
                                                                        p2p::Stream in) { serveOne(std::move(in), answers); });
    out["ok"] = st.has_value();
    return out;
  }
  if (op == "sleep") {
    std::this_thread::sleep_for(std::chrono::milliseconds(cmd.value("ms", 0)));
    out["ok"] = true;
    return out;
  }
  if (op == "listen") {
    std::string protocol = cmd.value("protocol", "");
    auto st = host.set_stream_handler(protocol, [protocol](p2p::Stream in) {
      auto text = in.read_all(Context::background().with_timeout(10s), 1 << 20);
      answer({{"event", "in"}, {"protocol", protocol}, {"from", in.remote_peer().to_base58()},
              {"text", text ? *text : std::string()}});
      (void)in.close();
    });
    out["ok"] = st.has_value();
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
  if (op == "flood") return flood(host, *peer, cmd);
  if (op == "probe") return probe(host, *peer, cmd);
  auto ctx = Context::background().with_timeout(10s);
  const auto began = std::chrono::steady_clock::now();
  auto s = host.new_stream(ctx, *peer, {cmd.value("protocol", "")});
  if (!s) {
    out["error"] = s.error().message();
    return out;
  }
  if (op == "push" || op == "request") {
    const std::string payload = payloadOf(cmd, "payload");
    auto st = s->write(ctx, payload);
    if (!st) {
      out["error"] = st.error().message();
      return out;
    }
    (void)s->close_write();
    std::string reply;
    out["closed"] = waitClosed(*s, &reply, 10s);
    if (op == "request") {
      out["reply"] = reply;
      // From the stream's open to the reply's end, for benchmarks.
      out["us"] = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began)
                      .count();
    }
    out["ok"] = true;
  } else if (op == "endless") {
    // The writer goes on until the receiver closes; a reader beside it notices the close
    // and resets the stream, which ends a write blocked on flow control.
    std::size_t total = cmd.value("bytes", std::size_t{0});
    const auto wait = std::chrono::milliseconds(cmd.value("wait_ms", 20000));
    std::atomic<std::size_t> sent{0};
    std::atomic<bool> closed{false}, ended{false};
    std::string reply;
    std::thread reader([&] {
      closed = waitClosed(*s, &reply, wait);
      ended = true;
      s->reset();
    });
    const auto start = std::chrono::steady_clock::now();
    (void)s->write(ctx, payloadOf(cmd, "prefix"));
    const std::string chunk(16 * 1024, 'A');
    while (!cmd.value("stall", false) && ((total == 0 && !ended) || sent < total)) {
      // Counted once written, not once queued: the count says what reached the wire.
      auto wctx = Context::background().with_timeout(10s);
      if (!s->write(wctx, chunk) || !s->flush(wctx)) break;
      sent += chunk.size();
    }
    reader.join();
    out["reply"] = reply;
    out["ms"] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    out["sent"] = sent.load();
    out["closed"] = closed.load();
    out["ok"] = true;
  } else if (op == "split") {
    const auto gap = std::chrono::milliseconds(cmd.value("gap_ms", 0));
    bool first = true;
    for (const auto& part : cmd.value("parts", json::Json::array())) {
      if (!first) std::this_thread::sleep_for(gap);
      first = false;
      if (auto st = s->write(ctx, part.get<std::string>()); !st) {
        out["error"] = st.error().message();
        return out;
      }
    }
    std::string reply;
    out["closed"] = waitClosed(*s, &reply, 10s);
    out["reply"] = reply;
    out["ok"] = true;
  } else if (op == "blast") {
    const auto start = std::chrono::steady_clock::now();
    std::size_t left = cmd.value("bytes", std::size_t{0});
    const std::string chunk(1 << 20, 'B');
    auto wctx = Context::background().with_timeout(300s);
    while (left > 0) {
      const std::size_t n = std::min(left, chunk.size());
      if (auto st = s->write(wctx, std::string_view(chunk).substr(0, n)); !st) {
        out["error"] = st.error().message();
        return out;
      }
      left -= n;
    }
    (void)s->close_write();
    std::string reply;
    (void)waitClosed(*s, &reply, 60s);
    out["ms"] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    out["reply"] = reply;
    out["ok"] = true;
  } else {
    out["error"] = "unknown op";
  }
  (void)s->close();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string seed, listen = "/ip4/0.0.0.0/tcp/0", script, sink;
  bool stay = false, idOnly = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--seed") seed = next();
    else if (a == "--listen") listen = next();
    else if (a == "--script") script = next();
    else if (a == "--stay") stay = true;
    else if (a == "--sink") sink = next();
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
  if (!sink.empty()) {
    (void)(*host)->set_stream_handler(sink, [](p2p::Stream st) {
      std::vector<std::uint8_t> buf(1 << 20);
      std::size_t total = 0;
      auto ctx = Context::background().with_timeout(300s);
      for (;;) {
        auto n = st.read(ctx, buf);
        if (!n || *n == 0) break;
        total += *n;
      }
      (void)st.write(ctx, std::to_string(total) + "\n");
      (void)st.close();
    });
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
  topics.clear();
  if (pubsub) pubsub->close();
  (*host)->close();
  return 0;
}
