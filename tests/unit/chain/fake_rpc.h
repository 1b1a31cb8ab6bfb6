#pragma once
// A scripted JSON-RPC endpoint on 127.0.0.1 for tests: each method answers through a
// handler given by the test; every request is recorded.

#include <httplib.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/json.h"

namespace quorvane::chain::fakes {

class FakeRpc {
 public:
  /// Returns the "result" value, or throws nothing: a handler that wants a JSON-RPC error
  /// returns {"__error": "message"}.
  using Handler = std::function<json::Json(const json::Json& params)>;

  FakeRpc() {
    server_.Post("/", [this](const httplib::Request& req, httplib::Response& res) {
      auto body = json::parse(req.body);
      json::Json answer = {{"jsonrpc", "2.0"}, {"id", body ? (*body)["id"] : json::Json()}};
      std::string method = body ? (*body)["method"].get<std::string>() : "";
      Handler h;
      {
        std::lock_guard g(mu_);
        calls_.push_back({method, body ? (*body)["params"] : json::Json()});
        auto it = handlers_.find(method);
        if (it != handlers_.end()) h = it->second;
      }
      if (!h) {
        answer["error"] = {{"code", -32601}, {"message", "method " + method + " not found"}};
      } else {
        json::Json r = h(body ? (*body)["params"] : json::Json());
        if (r.is_object() && r.contains("__error")) {
          answer["error"] = {{"code", -32000}, {"message", r["__error"]}};
        } else {
          answer["result"] = r;
        }
      }
      res.set_content(answer.dump(), "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() before the accept loop runs would be lost; wait until it runs.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeRpc() {
    server_.stop();
    thread_.join();
  }

  void on(const std::string& method, Handler h) {
    std::lock_guard g(mu_);
    handlers_[method] = std::move(h);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  struct Call {
    std::string method;
    json::Json params;
  };
  std::vector<Call> calls() const {
    std::lock_guard g(mu_);
    return calls_;
  }
  size_t count(const std::string& method) const {
    std::lock_guard g(mu_);
    size_t n = 0;
    for (const auto& c : calls_) n += c.method == method;
    return n;
  }
  void clear_calls() {
    std::lock_guard g(mu_);
    calls_.clear();
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::string, Handler> handlers_;
  std::vector<Call> calls_;
};

}  // namespace quorvane::chain::fakes
