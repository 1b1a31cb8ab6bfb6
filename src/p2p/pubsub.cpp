#include "p2p/pubsub.h"

#include "netbridge.h"
#include "p2p/bridge.h"

namespace quorvane::p2p {

// ---- Subscription ----------------------------------------------------------------------

Subscription Subscription::adopt(std::int64_t handle, std::string topic) {
  Subscription s;
  s.handle_.store(handle);
  s.topic_ = std::move(topic);
  return s;
}

Subscription::~Subscription() { cancel(); }

Subscription::Subscription(Subscription&& other) noexcept
    : handle_(other.handle_.exchange(0)), topic_(std::move(other.topic_)) {}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    cancel();
    handle_.store(other.handle_.exchange(0));
    topic_ = std::move(other.topic_);
  }
  return *this;
}

Result<Message> Subscription::next(const Context& ctx) {
  auto h = handle_.load();
  if (h == 0) return fail("subscription cancelled");
  if (auto e = ctx.err()) return fail(*e);
  void* data = nullptr;
  int64_t len = 0;
  char *from = nullptr, *received = nullptr, *err = nullptr;
  int rc = nb_sub_next(h, bridge::timeout_ms(ctx, kDefaultIoTimeoutMs), &data, &len, &from, &received, &err);
  if (rc != 0) {
    std::string text = bridge::take_text(err);
    if (rc == NB_ERR_CLOSED) return fail("subscription cancelled");
    return fail(Error(std::move(text)));
  }
  Message m;
  m.data.assign(static_cast<const char*>(data), static_cast<std::size_t>(len));
  nb_free(data);
  auto f = PeerId::parse(bridge::take_text(from));
  auto r = PeerId::parse(bridge::take_text(received));
  if (f) m.from = std::move(*f);
  if (r) m.received_from = std::move(*r);
  m.topic = topic_;
  return m;
}

void Subscription::cancel() {
  if (auto h = handle_.exchange(0); h != 0) nb_sub_cancel(h);
}

// ---- Topic -----------------------------------------------------------------------------

Topic Topic::adopt(std::int64_t handle, std::string name) {
  Topic t;
  t.handle_.store(handle);
  t.name_ = std::move(name);
  return t;
}

Topic::~Topic() { (void)close(); }

Topic::Topic(Topic&& other) noexcept : handle_(other.handle_.exchange(0)), name_(std::move(other.name_)) {}

Topic& Topic::operator=(Topic&& other) noexcept {
  if (this != &other) {
    (void)close();
    handle_.store(other.handle_.exchange(0));
    name_ = std::move(other.name_);
  }
  return *this;
}

Status Topic::publish(const Context& ctx, std::string_view data) {
  auto h = handle_.load();
  if (h == 0) return fail("topic closed");
  if (auto e = ctx.err()) return fail(*e);
  return bridge::take_status(nb_topic_publish(h, const_cast<char*>(data.data()), static_cast<int64_t>(data.size()),
                                              bridge::timeout_ms(ctx, kDefaultIoTimeoutMs)));
}

Result<Subscription> Topic::subscribe() {
  auto h = handle_.load();
  if (h == 0) return fail("topic closed");
  int64_t sub = 0;
  if (auto st = bridge::take_status(nb_topic_subscribe(h, &sub)); !st) return fail(st.error());
  return Subscription::adopt(sub, name_);
}

std::vector<PeerId> Topic::peers() const {
  auto h = handle_.load();
  if (h == 0) return {};
  char* out = nullptr;
  if (!bridge::take_status(nb_topic_peers(h, &out))) return {};
  return bridge::parse_peers(bridge::take_text(out));
}

Status Topic::close() {
  auto h = handle_.exchange(0);
  if (h == 0) return ok();
  return bridge::take_status(nb_topic_close(h));
}

// ---- PubSub ----------------------------------------------------------------------------

Result<std::unique_ptr<PubSub>> PubSub::create(Host& host) {
  auto h = host.bridge_handle();
  if (h == 0) return fail("host closed");
  int64_t ps = 0;
  if (auto st = bridge::take_status(nb_pubsub_new(h, &ps)); !st) return fail(st.error());
  return std::unique_ptr<PubSub>(new PubSub(ps));
}

PubSub::~PubSub() { close(); }

Result<Topic> PubSub::join(const std::string& topic) {
  auto h = handle_.load();
  if (h == 0) return fail("pubsub closed");
  int64_t t = 0;
  if (auto st = bridge::take_status(nb_pubsub_join(h, const_cast<char*>(topic.c_str()), &t)); !st) {
    return fail(st.error());
  }
  return Topic::adopt(t, topic);
}

void PubSub::close() {
  if (auto h = handle_.exchange(0); h != 0) nb_pubsub_close(h);
}

}  // namespace quorvane::p2p
