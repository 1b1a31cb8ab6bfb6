#include "p2p/turn.h"

#include <cstring>
#include <shared_mutex>

#include "netbridge.h"
#include "p2p/bridge.h"

namespace quorvane::p2p {

struct TurnServer::Core {
  std::int64_t owner = 0;
  std::atomic<std::int64_t> handle{0};
  std::string password;
  std::function<std::optional<std::string>(const TurnAuthRequest&)> auth;
  std::function<void(TurnLogLevel, std::string_view, std::string_view)> log;
  std::shared_mutex callback_mu;  // shared while a callback runs; exclusive to close
  bool closed = false;
};

namespace {
bridge::Registry<TurnServer::Core>& servers() {
  static bridge::Registry<TurnServer::Core> r;
  return r;
}
}  // namespace

namespace bridge {

int turn_auth(std::int64_t owner, const char* user, const char* realm, const char* src_addr, char* password,
              int cap) {
  auto core = servers().get(owner);
  if (!core) return -1;
  std::shared_lock guard(core->callback_mu);
  if (core->closed) return -1;
  std::optional<std::string> pw;
  if (core->auth) {
    pw = core->auth(TurnAuthRequest{user, realm, src_addr});
  } else {
    pw = core->password;
  }
  if (!pw || pw->size() > static_cast<std::size_t>(cap)) return -1;
  std::memcpy(password, pw->data(), pw->size());
  return static_cast<int>(pw->size());
}

void turn_log(std::int64_t owner, int level, const char* scope, const char* msg) {
  auto core = servers().get(owner);
  if (!core) return;
  std::shared_lock guard(core->callback_mu);
  if (core->closed || !core->log) return;
  TurnLogLevel l = level == NB_LOG_ERROR ? TurnLogLevel::Error
                   : level == NB_LOG_WARN ? TurnLogLevel::Warn
                                          : TurnLogLevel::Info;
  core->log(l, scope, msg);
}

}  // namespace bridge

Result<std::unique_ptr<TurnServer>> TurnServer::start(TurnOptions options) {
  bridge::ensure_callbacks();
  auto core = std::make_shared<Core>();
  core->owner = bridge::next_owner();
  core->password = std::move(options.password);
  core->auth = std::move(options.auth);
  core->log = std::move(options.log);

  nb_turn_options o{};
  o.owner = core->owner;
  o.listen_ip = options.listen_ip.c_str();
  o.port = options.port;
  o.relay_ip = options.relay_ip.c_str();
  o.relay_bind_ip = options.relay_bind_ip.c_str();
  o.realm = options.realm.c_str();
  o.allow_loopback = options.allow_loopback ? 1 : 0;

  servers().put(core->owner, core);
  int64_t handle = 0;
  if (auto st = bridge::take_status(nb_turn_start(&o, &handle)); !st) {
    servers().erase(core->owner);
    return fail(st.error());
  }
  core->handle.store(handle);
  return std::unique_ptr<TurnServer>(new TurnServer(std::move(core), options.port));
}

TurnServer::~TurnServer() { close(); }

void TurnServer::close() {
  {
    std::unique_lock guard(core_->callback_mu);
    if (core_->closed) return;
    core_->closed = true;
  }
  servers().erase(core_->owner);
  if (auto h = core_->handle.exchange(0); h != 0) (void)bridge::take_status(nb_turn_close(h));
}

}  // namespace quorvane::p2p
