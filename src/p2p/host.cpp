#include "p2p/host.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "util/log.h"

#include <fmt/format.h>

#include "netbridge.h"
#include "p2p/bridge.h"
#include "p2p/completion.h"
#include "p2p/json_stream.h"
#include "p2p/worker_pool.h"

namespace quorvane::p2p {

namespace {
constexpr const char* kHostClosed = "host closed";
constexpr auto kRefusalLogEvery = std::chrono::seconds(10);

struct JsonEntry {
  JsonHandler fn;
  // Served by the ordered form: run on the bridge's thread, in order, with no answer.
  bool ordered = false;
};

// The answer of one inbound JSON exchange, given once: the handler's text, or (when the
// job never ran or the handler gave nothing) a close or reset.
class JsonAnswer {
 public:
  explicit JsonAnswer(std::int64_t exchange) : exchange_(exchange) {}
  ~JsonAnswer() { send(nullptr, 0, NB_REPLY_RESET); }
  JsonAnswer(const JsonAnswer&) = delete;
  JsonAnswer& operator=(const JsonAnswer&) = delete;

  void reply(const std::optional<std::string>& text) {
    if (text) return send(text->data(), text->size(), NB_REPLY_WRITE);
    send(nullptr, 0, NB_REPLY_WRITE);
  }
  /// The bridge resets the stream itself (the exchange was refused).
  void disarm() noexcept { exchange_ = 0; }

 private:
  void send(const char* data, std::size_t len, int flags) {
    auto id = std::exchange(exchange_, 0);
    if (id == 0) return;
    // Fails only when the host closed meanwhile; the stream is gone then.
    (void)bridge::take_status(nb_json_reply(id, const_cast<char*>(data), static_cast<int64_t>(len), flags));
  }
  std::int64_t exchange_;
};

SendError::Stage stage_of(int status) {
  switch (status) {
    case NB_SEND_WRITE_FAILED:
      return SendError::Stage::Write;
    case NB_SEND_READ_FAILED:
      return SendError::Stage::Read;
    default:
      return SendError::Stage::Open;
  }
}

// After a bridge call refused an operation that was to complete through `c`: releases
// the token (the continuation never runs) and gives the refusal as an open failure.
SendError refused_start(bridge::Completion& c, char* err) {
  c.cancel_token();
  c.then(nullptr);
  Error refused(err);
  nb_free(err);
  return SendError{SendError::Stage::Open, std::move(refused)};
}

// Runs a bridge operation that completes through a token and waits for it (spinning as
// `policy` says, when given).
template <typename Start>
std::shared_ptr<bridge::Completion> complete(Start&& start, bridge::SpinPolicy* policy = nullptr) {
  return bridge::run_to_completion(std::forward<Start>(start), NB_SEND_OPEN_FAILED, [](char* t) { nb_free(t); },
                                   policy);
}

// The longest a thread spins for an exchange with a peer (a request and its reply, a
// message and its acceptance) whose replies usually come back sooner; see SpinPolicy.
constexpr std::chrono::microseconds kExchangeSpinCap{500};
}  // namespace

struct Host::Core {
  std::int64_t owner = 0;
  bridge::SpinPolicy exchange_spin{kExchangeSpinCap};  // waits of `request` and `send_and_close`
  std::atomic<std::int64_t> handle{0};
  AddressFactory factory;
  ConnectionGater gater;

  // Held shared while a callback runs user code; `close` takes it exclusively to wait for
  // those callbacks and to flip `closed`.
  std::shared_mutex callback_mu;
  bool closed = false;

  Core(std::size_t max_handlers, std::size_t max_pending)
      : workers(max_handlers == 0 ? 1 : max_handlers, std::chrono::seconds(30), max_pending) {}

  std::mutex mu;  // handlers and notice lists
  std::unordered_map<std::string, std::shared_ptr<StreamHandler>> handlers;
  std::unordered_map<std::string, std::shared_ptr<JsonEntry>> json_handlers;
  std::vector<ConnectionNotice> connected, disconnected;
  std::vector<ListenNotice> listen, listen_close;

  WorkerPool workers;     // one thread per running stream handler, reused; bounded queue
  WorkerPool notices{1};  // connection notices, one at a time and in order

  // Inbound streams refused because the handlers' queue was full: one log line per
  // kRefusalLogEvery at most, carrying how many were refused since the last one.
  std::mutex refusal_mu;
  std::chrono::steady_clock::time_point last_refusal_log{};
  std::uint64_t refused_since_log = 0;

  void refused(std::string_view protocol, const char* peer) {
    std::uint64_t n = 0;
    {
      std::lock_guard lock(refusal_mu);
      ++refused_since_log;
      auto now = std::chrono::steady_clock::now();
      if (last_refusal_log != std::chrono::steady_clock::time_point{} && now - last_refusal_log < kRefusalLogEvery) {
        return;
      }
      last_refusal_log = now;
      n = std::exchange(refused_since_log, 0);
    }
    log::line("[P2P] Inbound stream queue full: reset {} stream from {} ({} refused since the last notice)",
              log::sanitize(protocol), log::short_id(peer), n);
  }
};

namespace {
bridge::Registry<Host::Core>& hosts() {
  static bridge::Registry<Host::Core> r;
  return r;
}
}  // namespace

// ---- callbacks from the bridge ---------------------------------------------------------

namespace bridge {

void host_on_stream(std::int64_t owner, std::int64_t stream, const char* protocol, const char* peer,
                    const char* remote_addr) {
  auto core = hosts().get(owner);
  std::shared_ptr<StreamHandler> handler;
  if (core) {
    std::shared_lock guard(core->callback_mu);
    if (!core->closed) {
      std::lock_guard lock(core->mu);
      if (auto it = core->handlers.find(protocol); it != core->handlers.end()) handler = it->second;
    }
  }
  auto parsed = PeerId::parse(peer);
  if (!handler || !parsed) {
    (void)take_status(nb_stream_reset(stream));
    return;
  }
  // std::function needs a copyable callable, hence the shared Stream.
  auto s = std::make_shared<Stream>(
      Stream::adopt(stream, protocol, std::move(*parsed), parse_addr_or_empty(remote_addr)));
  std::function<void()> job = [handler, s] { (*handler)(std::move(*s)); };
  if (core->workers.post(job)) return;
  // Closing, or every handler busy with a full queue behind them: refuse the stream.
  job = nullptr;
  s->reset();
  std::shared_lock guard(core->callback_mu);
  if (!core->closed) core->refused(protocol, peer);
}

int host_on_json(std::int64_t owner, std::int64_t exchange, const char* protocol, const char* peer,
                 const char* remote_addr, int limited, const char* data, std::int64_t len, int failed) {
  auto core = hosts().get(owner);
  if (!core) return 0;
  std::shared_lock guard(core->callback_mu);
  if (core->closed) return 0;
  std::shared_ptr<JsonEntry> entry;
  {
    std::lock_guard lock(core->mu);
    if (auto it = core->json_handlers.find(protocol); it != core->json_handlers.end()) entry = it->second;
  }
  auto parsed = PeerId::parse(peer);
  if (!entry || !parsed) return 0;
  // Exchange 0 is a message of the ordered form: it is handled here, before the next one
  // of its connection, and the bridge closes its stream afterwards.
  if ((exchange == 0) != entry->ordered) return 0;
  auto req = std::make_shared<JsonRequest>();
  req->peer = std::move(*parsed);
  req->remote_addr = parse_addr_or_empty(remote_addr);
  req->protocol = protocol;
  req->limited = limited != 0;
  std::string text = data != nullptr && len > 0 ? std::string(data, static_cast<std::size_t>(len)) : std::string();
  req->message = failed ? Result<std::string>(std::unexpected(Error(std::move(text)))) : Result<std::string>(text);
  if (entry->ordered) {
    (void)entry->fn(std::move(*req));
    return 1;
  }
  auto answer = std::make_shared<JsonAnswer>(exchange);
  std::function<void()> job = [entry, req, answer] { answer->reply(entry->fn(std::move(*req))); };
  if (core->workers.post(job)) return 1;
  // Refused: the bridge resets the stream when told 0.
  answer->disarm();
  job = nullptr;
  core->refused(protocol, peer);
  return 0;
}

void host_on_notice(std::int64_t owner, int kind, const char* peer, const char* addr) {
  auto core = hosts().get(owner);
  if (!core) return;
  std::shared_lock guard(core->callback_mu);
  if (core->closed) return;
  std::function<void()> job;
  Multiaddr a = parse_addr_or_empty(addr);
  if (kind == NB_NOTICE_CONNECTED || kind == NB_NOTICE_DISCONNECTED) {
    auto p = PeerId::parse(peer);
    if (!p) return;
    job = [core, kind, p = std::move(*p), a = std::move(a)] {
      std::vector<ConnectionNotice> fns;
      {
        std::lock_guard lock(core->mu);
        fns = kind == NB_NOTICE_CONNECTED ? core->connected : core->disconnected;
      }
      for (auto& fn : fns) fn(p, a);
    };
  } else {
    job = [core, kind, a = std::move(a)] {
      std::vector<ListenNotice> fns;
      {
        std::lock_guard lock(core->mu);
        fns = kind == NB_NOTICE_LISTEN ? core->listen : core->listen_close;
      }
      for (auto& fn : fns) fn(a);
    };
  }
  core->notices.post(job);
}

int host_gate_secured(std::int64_t owner, int outbound, const char* peer, const char* remote_addr) {
  auto core = hosts().get(owner);
  if (!core) return 0;
  std::shared_lock guard(core->callback_mu);
  if (core->closed) return 0;
  if (!core->gater) return 1;
  auto p = PeerId::parse(peer);
  if (!p) return 0;
  return core->gater(outbound ? Direction::Outbound : Direction::Inbound, *p, parse_addr_or_empty(remote_addr)) ? 1
                                                                                                             : 0;
}

char* host_addrs_factory(std::int64_t owner, const char* addrs) {
  auto core = hosts().get(owner);
  if (!core) return nullptr;
  std::shared_lock guard(core->callback_mu);
  if (core->closed || !core->factory) return nullptr;
  std::string out = join_addrs(core->factory(parse_addrs(addrs)));
  char* c = static_cast<char*>(std::malloc(out.size() + 1));
  if (c == nullptr) return nullptr;
  std::memcpy(c, out.c_str(), out.size() + 1);
  return c;
}

}  // namespace bridge

// ---- Host ------------------------------------------------------------------------------

Multiaddr HostOptions::listen_on_port(long long port) {
  auto a = Multiaddr::parse(fmt::format("/ip4/0.0.0.0/tcp/{}", port > 0 && port <= 65535 ? port : 0));
  return a ? std::move(*a) : Multiaddr{};
}

void limit_network_processors(int n) { nb_limit_procs(n); }

Result<std::unique_ptr<Host>> Host::create(HostOptions options) {
  if (!options.identity) return fail("missing identity key");
  if (options.force_private_reachability && options.force_public_reachability) {
    return fail("reachability cannot be forced both private and public");
  }
  bridge::ensure_callbacks();

  auto core = std::make_shared<Core>(options.max_stream_handlers, options.max_pending_streams);
  core->owner = bridge::next_owner();
  core->factory = std::move(options.address_factory);
  core->gater = std::move(options.connection_gater);

  std::string listen = bridge::join_addrs(options.listen_addrs);
  std::string relays = bridge::join_addrs(options.static_relays);
  nb_host_options o{};
  o.owner = core->owner;
  o.key = options.identity->raw().data();
  o.listen_addrs = listen.c_str();
  o.static_relays = relays.c_str();
  o.relay_client = options.relay_client;
  o.relay_service = options.relay_service;
  o.nat_port_map = options.nat_port_map;
  o.hole_punching = options.hole_punching;
  o.force_private = options.force_private_reachability;
  o.force_public = options.force_public_reachability;
  o.use_addrs_factory = core->factory ? 1 : 0;
  o.use_gater = core->gater ? 1 : 0;
  o.conn_low = options.conn_low;
  o.conn_high = options.conn_high;
  o.conn_grace_ms = options.conn_grace.count();

  // Registered before the host exists: the library asks the factory while it starts.
  hosts().put(core->owner, core);
  int64_t handle = 0;
  if (auto st = bridge::take_status(nb_host_new(&o, &handle)); !st) {
    hosts().erase(core->owner);
    return fail(st.error());
  }
  core->handle.store(handle);
  PeerId id = PeerId::from_private_key(*options.identity);
  return std::unique_ptr<Host>(new Host(std::move(core), std::move(id)));
}

Host::~Host() { close(); }

void Host::close() {
  {
    std::unique_lock guard(core_->callback_mu);
    if (core_->closed) return;
    core_->closed = true;
  }
  hosts().erase(core_->owner);
  auto h = core_->handle.exchange(0);
  if (h != 0) (void)bridge::take_status(nb_host_close(h));
  core_->workers.stop();
  core_->notices.stop();
  std::lock_guard lock(core_->mu);
  core_->handlers.clear();
}

bool Host::closed() const noexcept { return core_->handle.load() == 0; }

std::int64_t Host::bridge_handle() const noexcept { return core_->handle.load(); }

namespace {
// Runs a bridge call that returns a text list; empty on any error.
template <typename Fn>
std::string list_call(std::int64_t h, Fn&& fn) {
  if (h == 0) return {};
  char* out = nullptr;
  if (auto st = bridge::take_status(fn(h, &out)); !st) return {};
  return bridge::take_text(out);
}
}  // namespace

std::vector<Multiaddr> Host::addrs() const {
  return bridge::parse_addrs(list_call(bridge_handle(), [](int64_t h, char** out) { return nb_host_addrs(h, out); }));
}

std::vector<Multiaddr> Host::listen_addrs() const {
  return bridge::parse_addrs(
      list_call(bridge_handle(), [](int64_t h, char** out) { return nb_host_listen_addrs(h, out); }));
}

Status Host::set_stream_handler(const std::string& protocol, StreamHandler handler) {
  if (!handler) return fail("empty stream handler");
  auto h = bridge_handle();
  if (h == 0) return fail(kHostClosed);
  {
    std::lock_guard lock(core_->mu);
    core_->json_handlers.erase(protocol);
    core_->handlers[protocol] = std::make_shared<StreamHandler>(std::move(handler));
  }
  return bridge::take_status(nb_host_set_handler(h, const_cast<char*>(protocol.c_str())));
}

Status Host::set_json_handler(const std::string& protocol, JsonHandler handler, JsonHandlerOptions options) {
  return set_exchange_handler(protocol, std::move(handler), options, nb_host_set_json_handler);
}

Status Host::set_message_handler(const std::string& protocol, JsonHandler handler, JsonHandlerOptions options) {
  return set_exchange_handler(protocol, std::move(handler), options, nb_host_set_message_handler);
}

Status Host::set_exchange_handler(const std::string& protocol, JsonHandler handler, JsonHandlerOptions options,
                                  ExchangeServe serve) {
  if (!handler) return fail("empty stream handler");
  auto h = bridge_handle();
  if (h == 0) return fail(kHostClosed);
  {
    std::lock_guard lock(core_->mu);
    core_->handlers.erase(protocol);
    core_->json_handlers[protocol] = std::make_shared<JsonEntry>(JsonEntry{std::move(handler)});
  }
  auto positive = [](std::chrono::milliseconds d) { return std::max<long long>(d.count(), 1); };
  return bridge::take_status(serve(h, const_cast<char*>(protocol.c_str()), positive(options.read_timeout),
                                   positive(options.write_timeout), static_cast<int64_t>(options.limit)));
}

Status Host::set_ordered_handler(const std::string& protocol, JsonHandler handler, JsonHandlerOptions options) {
  if (!handler) return fail("empty stream handler");
  auto h = bridge_handle();
  if (h == 0) return fail(kHostClosed);
  {
    std::lock_guard lock(core_->mu);
    core_->handlers.erase(protocol);
    core_->json_handlers[protocol] = std::make_shared<JsonEntry>(JsonEntry{std::move(handler), true});
  }
  return bridge::take_status(nb_host_set_ordered_handler(h, const_cast<char*>(protocol.c_str()),
                                                         std::max<long long>(options.read_timeout.count(), 1),
                                                         static_cast<int64_t>(options.limit)));
}

void Host::remove_stream_handler(const std::string& protocol) {
  if (auto h = bridge_handle(); h != 0) (void)bridge::take_status(nb_host_remove_handler(h, const_cast<char*>(protocol.c_str())));
  std::lock_guard lock(core_->mu);
  core_->handlers.erase(protocol);
  core_->json_handlers.erase(protocol);
}

Result<Stream> Host::new_stream(const Context& ctx, const PeerId& peer, const std::vector<std::string>& protocols,
                                OpenOptions options) {
  auto h = bridge_handle();
  if (h == 0) return fail(kHostClosed);
  if (auto e = ctx.err()) return fail(*e);
  std::string protos = bridge::join_lines(protocols);
  const std::string& id = peer.str();
  auto c = complete([&](std::uint64_t token) {
    return nb_host_new_stream(h, const_cast<char*>(id.c_str()), const_cast<char*>(protos.c_str()),
                              bridge::timeout_ms(ctx, kDefaultIoTimeoutMs), options.allow_limited ? 1 : 0, token);
  });
  if (c->status != NB_SEND_OK) return fail(Error(std::move(c->data)));
  // The completion carries "<protocol>\n<remote address>".
  std::string_view info = c->data;
  auto nl = info.find('\n');
  std::string protocol(info.substr(0, nl));
  Multiaddr remote = nl == std::string_view::npos ? Multiaddr{} : bridge::parse_addr_or_empty(info.substr(nl + 1));
  return Stream::adopt(c->value, std::move(protocol), peer, std::move(remote));
}

namespace {
int request_flags(const RequestOptions& options) {
  return (options.close_write ? NB_REQ_CLOSE_WRITE : 0) | (options.expect_reply ? NB_REQ_EXPECT_REPLY : 0) |
         (options.open.allow_limited ? NB_REQ_ALLOW_LIMITED : 0);
}

std::expected<std::string, SendError> request_outcome(bridge::Completion& c) {
  if (c.status != NB_SEND_OK)
    return std::unexpected(SendError{stage_of(c.status), Error(std::move(c.data)), c.value == 1});
  return std::move(c.data);
}
}  // namespace

std::expected<std::string, SendError> Host::request(const Context& ctx, const PeerId& peer,
                                                    const std::vector<std::string>& protocols,
                                                    std::string_view request, RequestOptions options) {
  auto h = bridge_handle();
  if (h == 0) return std::unexpected(SendError{SendError::Stage::Open, Error(kHostClosed)});
  if (auto e = ctx.err()) return std::unexpected(SendError{SendError::Stage::Open, *e});
  std::string protos = bridge::join_lines(protocols);
  const std::string& id = peer.str();
  auto c = complete([&](std::uint64_t token) {
    return nb_host_request(h, const_cast<char*>(id.c_str()), const_cast<char*>(protos.c_str()),
                           const_cast<char*>(request.data()), static_cast<int64_t>(request.size()),
                           bridge::timeout_ms(ctx, kDefaultIoTimeoutMs),
                           request_flags(options) | (options.latency_sensitive ? NB_REQ_HOT : 0),
                           static_cast<int64_t>(options.reply_limit), token);
  }, options.latency_sensitive ? &core_->exchange_spin : nullptr);
  return request_outcome(*c);
}

void Host::request_async(const Context& ctx, const PeerId& peer, const std::vector<std::string>& protocols,
                         std::string request, RequestOptions options, RequestDone done) {
  auto h = bridge_handle();
  if (h == 0) return done(std::unexpected(SendError{SendError::Stage::Open, Error(kHostClosed)}));
  if (auto e = ctx.err()) return done(std::unexpected(SendError{SendError::Stage::Open, *e}));
  std::string protos = bridge::join_lines(protocols);
  const std::string& id = peer.str();
  // The bridge reads the request in place until it completes, so the bytes live with the
  // completion's continuation, which is dropped only after it ran.
  auto body = std::make_shared<const std::string>(std::move(request));
  auto finish = std::make_shared<RequestDone>(std::move(done));
  auto c = bridge::Completion::make();
  c->then([body, finish](bridge::Completion& c) { (*finish)(request_outcome(c)); });
  char* err = nb_host_request(h, const_cast<char*>(id.c_str()), const_cast<char*>(protos.c_str()),
                              const_cast<char*>(body->data()), static_cast<int64_t>(body->size()),
                              bridge::timeout_ms(ctx, kDefaultIoTimeoutMs), request_flags(options),
                              static_cast<int64_t>(options.reply_limit), c->token());
  if (err == nullptr) return;
  (*finish)(std::unexpected(refused_start(*c, err)));
}

std::expected<void, SendError> Host::send_and_close(const Context& ctx, const PeerId& peer,
                                                          const std::vector<std::string>& protocols,
                                                          std::span<const std::uint8_t> data,
                                                          std::optional<std::chrono::milliseconds> write_timeout) {
  auto openFailed = [](Error e) { return std::unexpected(SendError{SendError::Stage::Open, std::move(e)}); };
  auto h = bridge_handle();
  if (h == 0) return openFailed(Error(kHostClosed));
  if (auto e = ctx.err()) return openFailed(*e);
  std::string protos = bridge::join_lines(protocols);
  const std::string& id = peer.str();
  const long long openMs = bridge::timeout_ms(ctx, kDefaultIoTimeoutMs);
  // 0 tells the bridge to keep the open's deadline for the write.
  const long long writeMs = write_timeout ? std::max<long long>(write_timeout->count(), 1) : 0;
  auto c = complete([&](std::uint64_t token) {
    return nb_host_send_and_close(h, const_cast<char*>(id.c_str()), const_cast<char*>(protos.c_str()),
                                  const_cast<std::uint8_t*>(data.data()), static_cast<int64_t>(data.size()), openMs,
                                  writeMs, token);
  }, &core_->exchange_spin);
  if (c->status == NB_SEND_OK) return {};
  return std::unexpected(SendError{stage_of(c->status), Error(std::move(c->data))});
}

std::expected<void, SendError> Host::send_and_close(const Context& ctx, const PeerId& peer,
                                                          const std::vector<std::string>& protocols,
                                                          std::string_view data,
                                                          std::optional<std::chrono::milliseconds> write_timeout) {
  return send_and_close(ctx, peer, protocols,
                        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()),
                        write_timeout);
}

std::expected<void, OrderedRefusal> Host::send_ordered(const PeerId& peer, const std::string& protocol,
                                                      std::span<const std::uint8_t> data,
                                                      std::chrono::milliseconds timeout, std::size_t queue_limit,
                                                      SendDone done) {
  auto h = bridge_handle();
  if (h == 0) return std::unexpected(OrderedRefusal{.error = Error(kHostClosed)});
  auto c = bridge::Completion::make();
  if (done) {
    c->then([done = std::move(done)](bridge::Completion& c) {
      if (c.status == NB_SEND_OK) return done({});
      done(std::unexpected(SendError{stage_of(c.status), Error(std::move(c.data))}));
    });
  }
  // The bridge copies the bytes before this returns.
  int queueFull = 0;
  char* err = nb_host_send_ordered(h, const_cast<char*>(peer.str().c_str()), const_cast<char*>(protocol.c_str()),
                                   const_cast<std::uint8_t*>(data.data()), static_cast<int64_t>(data.size()),
                                   std::max<long long>(timeout.count(), 1), static_cast<int64_t>(queue_limit),
                                   c->token(), &queueFull);
  if (err == nullptr) return {};
  c->cancel_token();
  c->then(nullptr);
  return std::unexpected(OrderedRefusal{.queue_full = queueFull != 0, .error = Error(bridge::take_text(err))});
}

void Host::send_and_close_async(const Context& ctx, const PeerId& peer, const std::vector<std::string>& protocols,
                                std::shared_ptr<const std::string> data,
                                std::optional<std::chrono::milliseconds> write_timeout, SendDone done) {
  auto openFailed = [&](Error e) { done(std::unexpected(SendError{SendError::Stage::Open, std::move(e)})); };
  auto h = bridge_handle();
  if (h == 0) return openFailed(Error(kHostClosed));
  if (auto e = ctx.err()) return openFailed(*e);
  if (!data) return openFailed(Error("no data to send"));
  std::string protos = bridge::join_lines(protocols);
  const std::string& id = peer.str();
  const long long openMs = bridge::timeout_ms(ctx, kDefaultIoTimeoutMs);
  const long long writeMs = write_timeout ? std::max<long long>(write_timeout->count(), 1) : 0;
  // The continuation holds the bytes until the bridge has finished with them.
  auto finish = std::make_shared<SendDone>(std::move(done));
  auto c = bridge::Completion::make();
  c->then([data, finish](bridge::Completion& c) {
    if (c.status == NB_SEND_OK) return (*finish)({});
    (*finish)(std::unexpected(SendError{stage_of(c.status), Error(std::move(c.data))}));
  });
  char* err = nb_host_send_and_close(h, const_cast<char*>(id.c_str()), const_cast<char*>(protos.c_str()),
                                     const_cast<char*>(data->data()), static_cast<int64_t>(data->size()), openMs,
                                     writeMs, c->token());
  if (err == nullptr) return;
  (*finish)(std::unexpected(refused_start(*c, err)));
}

std::vector<std::expected<void, SendError>> Host::send_each(const Context& ctx, const std::vector<PeerId>& peers,
                                                              const std::vector<std::string>& protocols,
                                                              std::string_view data,
                                                              std::optional<std::chrono::milliseconds> write_timeout) {
  std::vector<std::expected<void, SendError>> out;
  if (peers.empty()) return out;
  auto allFailed = [&](const Error& e) {
    out.assign(peers.size(), std::unexpected(SendError{SendError::Stage::Open, e}));
    return out;
  };
  auto h = bridge_handle();
  if (h == 0) return allFailed(Error(kHostClosed));
  if (auto e = ctx.err()) return allFailed(*e);
  std::string list;
  for (const auto& p : peers) {
    list += p.str();
    list += '\n';
  }
  std::string protos = bridge::join_lines(protocols);
  const long long openMs = bridge::timeout_ms(ctx, kDefaultIoTimeoutMs);
  const long long writeMs = write_timeout ? std::max<long long>(write_timeout->count(), 1) : 0;
  auto c = complete([&](std::uint64_t token) {
    return nb_host_send_each(h, list.data(), const_cast<char*>(protos.c_str()),
                             reinterpret_cast<std::uint8_t*>(const_cast<char*>(data.data())),
                             static_cast<int64_t>(data.size()), openMs, writeMs, token);
  });
  if (c->status != NB_SEND_OK) return allFailed(Error(std::move(c->data)));
  // One line per peer: "<status> <error text>".
  std::string_view rest = c->data;
  out.reserve(peers.size());
  while (out.size() < peers.size()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    const auto sp = line.find(' ');
    int status = NB_SEND_OPEN_FAILED;
    std::from_chars(line.data(), line.data() + std::min(sp, line.size()), status);
    if (line.empty()) status = NB_SEND_OPEN_FAILED;
    if (status == NB_SEND_OK) {
      out.emplace_back();
    } else {
      std::string text(sp == std::string_view::npos ? std::string_view("no outcome") : line.substr(sp + 1));
      out.emplace_back(std::unexpected(SendError{stage_of(status), Error(std::move(text))}));
    }
  }
  return out;
}

Status Host::connect(const Context& ctx, const PeerId& peer, const std::vector<Multiaddr>& addrs) {
  auto h = bridge_handle();
  if (h == 0) return fail(kHostClosed);
  if (auto e = ctx.err()) return fail(*e);
  std::string list = bridge::join_addrs(addrs);
  const std::string& id = peer.str();
  auto c = complete([&](std::uint64_t token) {
    return nb_host_connect(h, const_cast<char*>(id.c_str()), const_cast<char*>(list.c_str()),
                           bridge::timeout_ms(ctx, kDefaultIoTimeoutMs), token);
  });
  if (c->status != NB_SEND_OK) return fail(Error(std::move(c->data)));
  return ok();
}

Connectedness Host::connectedness(const PeerId& peer) const {
  auto h = bridge_handle();
  if (h == 0) return Connectedness::NotConnected;
  switch (nb_host_connectedness(h, const_cast<char*>(peer.str().c_str()))) {
    case NB_CONNECTED:
      return Connectedness::Connected;
    case NB_LIMITED:
      return Connectedness::Limited;
    default:
      return Connectedness::NotConnected;
  }
}

std::vector<PeerId> Host::peers() const {
  return bridge::parse_peers(list_call(bridge_handle(), [](int64_t h, char** out) { return nb_host_peers(h, out); }));
}

std::vector<Multiaddr> Host::connection_addrs(const PeerId& peer) const {
  return bridge::parse_addrs(list_call(bridge_handle(), [&](int64_t h, char** out) {
    return nb_host_conn_addrs(h, const_cast<char*>(peer.str().c_str()), out);
  }));
}

Status Host::add_addrs(const PeerId& peer, const std::vector<Multiaddr>& addrs, std::chrono::milliseconds ttl) {
  auto h = bridge_handle();
  if (h == 0) return fail(kHostClosed);
  std::string list = bridge::join_addrs(addrs);
  return bridge::take_status(nb_host_add_addrs(h, const_cast<char*>(peer.str().c_str()),
                                               const_cast<char*>(list.c_str()), ttl.count()));
}

std::vector<Multiaddr> Host::peer_addrs(const PeerId& peer) const {
  return bridge::parse_addrs(list_call(bridge_handle(), [&](int64_t h, char** out) {
    return nb_host_peer_addrs(h, const_cast<char*>(peer.str().c_str()), out);
  }));
}

std::vector<std::string> Host::peer_protocols(const PeerId& peer) const {
  return bridge::split_lines(list_call(bridge_handle(), [&](int64_t h, char** out) {
    return nb_host_peer_protocols(h, const_cast<char*>(peer.str().c_str()), out);
  }));
}

Status Host::close_peer(const PeerId& peer) {
  auto h = bridge_handle();
  if (h == 0) return fail(kHostClosed);
  return bridge::take_status(nb_host_close_peer(h, const_cast<char*>(peer.str().c_str())));
}

void Host::on_connected(ConnectionNotice fn) {
  std::lock_guard lock(core_->mu);
  core_->connected.push_back(std::move(fn));
}
void Host::on_disconnected(ConnectionNotice fn) {
  std::lock_guard lock(core_->mu);
  core_->disconnected.push_back(std::move(fn));
}
void Host::on_listen(ListenNotice fn) {
  std::lock_guard lock(core_->mu);
  core_->listen.push_back(std::move(fn));
}
void Host::on_listen_close(ListenNotice fn) {
  std::lock_guard lock(core_->mu);
  core_->listen_close.push_back(std::move(fn));
}

}  // namespace quorvane::p2p
