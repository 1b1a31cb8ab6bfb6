// JSON-RPC answers as a chain endpoint sends them, through the real client: a local
// HTTP server on 127.0.0.1 answers each call with the input's status and body, and the
// client method the input names reads it.

#include <httplib.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "chain/rpc.h"

using namespace quorvane;

namespace {

struct Endpoint {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::mutex mu;
  int status = 200;
  std::string body;

  Endpoint() {
    server.Post("/", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu);
      res.status = status;
      res.set_content(body, "application/json");
    });
    port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) std::abort();
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

Endpoint& endpoint() {
  static auto* e = new Endpoint();  // lives as long as the process; its thread never joins
  return *e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto& e = endpoint();
  static auto client = chain::RpcClient::dial("http://127.0.0.1:" + std::to_string(e.port) + "/").value();
  if (size < 2) return 0;
  {
    std::lock_guard lock(e.mu);
    e.status = data[1] < 0xf0 ? 200 : 200 + (data[1] - 0xf0) * 50;
    e.body.assign(reinterpret_cast<const char*>(data) + 2, size - 2);
  }
  const Context ctx = Context::background().with_timeout(std::chrono::seconds(5));
  chain::Address a{};
  chain::Hash32 h{};
  switch (data[0] % 12) {
    case 0: (void)client->call(ctx, "eth_test", json::Json::array()); break;
    case 1: (void)client->block_number(ctx); break;
    case 2: (void)client->get_logs(ctx, chain::LogFilter{.from_block = 1, .to_block = {}, .address = a, .topics = {h, {}}}); break;
    case 3: (void)client->transaction_receipt(ctx, h); break;
    case 4: (void)client->accounts(ctx); break;
    case 5: (void)client->gas_price(ctx); break;
    case 6: (void)client->chain_id(ctx); break;
    case 7: (void)client->network_id(ctx); break;
    case 8: (void)client->estimate_gas(ctx, chain::CallMsg{.from = a, .to = a, .value = {}, .data = {1, 2}}); break;
    case 9: (void)client->send_raw_transaction(ctx, chain::Bytes{0xc0}); break;
    case 10: (void)client->balance(ctx, a); break;
    case 11: (void)client->eth_call(ctx, a, chain::Bytes{0x12, 0x34}); break;
  }
  return 0;
}
