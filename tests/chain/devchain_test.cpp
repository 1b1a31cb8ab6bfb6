// The EVM toolkit against a real dev chain: ganache started by devchain.mjs on a free
// loopback port, with the contracts of contracts/ deployed. One chain serves the whole
// binary run; it is stopped by its process id at the end (and stops by itself should
// this process die, because its standard input closes).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <filesystem>
#include <thread>

#include "chain/abi.h"
#include "chain/address.h"
#include "chain/keccak.h"
#include "chain/peer_manager.h"
#include "chain/registry.h"
#include "chain/rpc.h"
#include "chain/sender.h"
#include "chain/transaction.h"
#include "chain/wallet.h"

extern char** environ;

namespace quorvane::chain {
namespace {

using abi::Value;
using namespace std::chrono_literals;

/// A test identity: the 64 raw bytes of an Ed25519 key (seed, then public key).
std::array<std::uint8_t, 64> identity(std::uint8_t fill) {
  std::array<std::uint8_t, 64> raw{};
  std::fill(raw.begin(), raw.begin() + 32, fill);
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, raw.data(), 32);
  size_t len = 32;
  EVP_PKEY_get_raw_public_key(k, raw.data() + 32, &len);
  EVP_PKEY_free(k);
  return raw;
}

struct Chain {
  pid_t pid = -1;
  int stdin_fd = -1;
  std::string rpc_url;
  std::string deployer, registry, token, faucet, manage_peers;
  WalletInfo manager, user, fresh;
  ChainConfig config;
};

Chain* g_chain = nullptr;

class DevChainEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    auto chain = std::make_unique<Chain>();
    chain->manager = deriveEVMWallet(identity(0x11)).value();
    chain->user = deriveEVMWallet(identity(0x22)).value();
    chain->fresh = deriveEVMWallet(identity(0x33)).value();

    const std::filesystem::path script = std::filesystem::path(QUORVANE_SOURCE_DIR) / "tests/chain/devchain.mjs";
    ASSERT_TRUE(std::filesystem::exists(script.parent_path() / "node_modules" / "ganache"))
        << "tests/chain/node_modules is missing: run scripts/setup (npm ci in tests/chain)";
    std::vector<std::string> args = {"node", script.string(), "--port", "0", "--exit-on-stdin-close",
                                     "--registrar", chain->manager.address, "--node-manager", chain->manager.address};
    for (const auto* w : {&chain->manager, &chain->user, &chain->fresh}) {
      args.push_back("--account");
      args.push_back("0x" + w->private_key + ",100000000000000000000");
    }

    int out[2], in[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawnp(&chain->pid, "node", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(in[0]);
    ASSERT_EQ(rc, 0) << "cannot start node";
    chain->stdin_fd = in[1];

    // The first line of standard output is the chain's description.
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + 90s;
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 500) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    g_chain = chain.release();
    auto info = json::parse(line.substr(0, line.find('\n')));
    ASSERT_TRUE(info && info->is_object()) << "dev chain did not start: " << line;
    g_chain->rpc_url = (*info)["rpc_url"];
    g_chain->deployer = (*info)["deployer"];
    g_chain->registry = (*info)["contracts"]["registry"];
    g_chain->token = (*info)["contracts"]["token"];
    g_chain->faucet = (*info)["contracts"]["faucet"];
    g_chain->manage_peers = (*info)["contracts"]["manage_peers"];
    g_chain->config.rpc_url = g_chain->rpc_url;
    g_chain->config.registry_address = g_chain->registry;
    g_chain->config.token_address = g_chain->token;
    g_chain->config.faucet_address = g_chain->faucet;
    g_chain->config.manage_peers_address = g_chain->manage_peers;
  }

  void TearDown() override {
    if (!g_chain) return;
    if (g_chain->pid > 0) {
      ::kill(g_chain->pid, SIGTERM);
      int status = 0;
      bool exited = false;
      for (int i = 0; i < 100 && !exited; ++i) {
        exited = ::waitpid(g_chain->pid, &status, WNOHANG) == g_chain->pid;
        if (!exited) std::this_thread::sleep_for(50ms);
      }
      if (!exited) {
        ::kill(g_chain->pid, SIGKILL);
        ::waitpid(g_chain->pid, &status, 0);
      }
    }
    if (g_chain->stdin_fd >= 0) ::close(g_chain->stdin_fd);
    delete g_chain;
    g_chain = nullptr;
  }
};

class DevChain : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(g_chain, nullptr);
    ASSERT_FALSE(g_chain->rpc_url.empty()) << "dev chain not running";
    client_ = RpcClient::dial(g_chain->rpc_url).value();
  }
  Chain& chain() { return *g_chain; }
  Context ctx(std::chrono::seconds s = 30s) { return Context::background().with_timeout(s); }
  U256 balance(const std::string& wallet) {
    return GetERC20Balance(ctx(), chain().rpc_url, chain().token, wallet).value();
  }
  // A registry write as a registrar node sends it (gas limits 200000 and 150000); returns
  // the receipt.
  Result<Receipt> registry_write(const WalletInfo& w, std::string_view method, const std::vector<Value>& args) {
    auto key = PrivateKey::from_hex(w.private_key).value();
    TxPlan plan;
    plan.to = address_from_text_lenient(chain().registry);
    plan.data = registryContract().pack(method, args).value();
    plan.gas_limit = method == "removeDomain" ? 150000 : 200000;
    auto hash = send_transaction(ctx(), *client_, key, plan);
    if (!hash) return fail(hash.error());
    return wait_for_receipt(ctx(), *client_, *hash, {.interval = 100ms, .timeout = 30s});
  }

  std::shared_ptr<RpcClient> client_;
};

TEST_F(DevChain, DerivedWalletIsTheChainsAccountForTheSameKey) {
  auto accounts = client_->accounts(ctx()).value();
  std::vector<std::string> texts;
  for (const auto& a : accounts) texts.push_back(checksum_address(a));
  for (const auto* w : {&chain().manager, &chain().user, &chain().fresh}) {
    EXPECT_NE(std::find(texts.begin(), texts.end(), w->address), texts.end()) << w->address;
  }
  EXPECT_EQ(client_->chain_id(ctx()).value(), U256(1337));
}

TEST_F(DevChain, LocallySignedTransactionIsAcceptedUnderItsHash) {
  auto key = PrivateKey::from_hex(chain().fresh.private_key).value();
  const Address to = address_from_text_lenient(chain().user.address);
  const U256 before = client_->balance(ctx(), to).value();

  LegacyTransaction tx;
  tx.nonce = client_->pending_nonce(ctx(), key.address()).value();
  tx.gas_price = client_->gas_price(ctx()).value();
  tx.gas_limit = 21000;
  tx.to = to;
  tx.value = U256(12345);
  auto signed_tx = sign_eip155(tx, client_->chain_id(ctx()).value(), key).value();
  auto hash = client_->send_raw_transaction(ctx(), signed_tx.raw);
  ASSERT_TRUE(hash) << hash.error().message();
  EXPECT_EQ(*hash, signed_tx.hash);
  auto receipt = wait_for_receipt(ctx(), *client_, *hash, {.interval = 100ms, .timeout = 20s});
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->status, 1u);
  EXPECT_EQ(client_->balance(ctx(), to).value(), before + U256(12345));

  // Signed for another chain: refused, and nothing moves.
  tx.nonce = client_->pending_nonce(ctx(), key.address()).value();
  auto foreign = sign_eip155(tx, 1, key).value();
  auto refused = client_->send_raw_transaction(ctx(), foreign.raw);
  EXPECT_FALSE(refused) << "a transaction signed for chain 1 was accepted";
  EXPECT_EQ(client_->balance(ctx(), to).value(), before + U256(12345));
}

TEST_F(DevChain, FaucetPaysOnceAndRefusesTheSecondClaimAtEstimation) {
  const auto& w = chain().user;
  EXPECT_FALSE(HasClaimedFaucet(ctx(), chain().rpc_url, chain().faucet, w.address).value());
  const U256 before = balance(w.address);
  auto hash = ClaimFaucet(ctx(), chain().rpc_url, chain().faucet, w.private_key);
  ASSERT_TRUE(hash) << hash.error().message();
  EXPECT_EQ(hash->size(), 66u);
  EXPECT_EQ(balance(w.address), before + U256::from_decimal("1000000000000000000000").value());
  EXPECT_TRUE(HasClaimedFaucet(ctx(), chain().rpc_url, chain().faucet, w.address).value());

  auto again = ClaimFaucet(ctx(), chain().rpc_url, chain().faucet, w.private_key);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().message().starts_with("failed to estimate gas (may have already claimed): "))
      << again.error().message();
  EXPECT_TRUE(again.error().contains("Already claimed")) << again.error().message();
}

TEST_F(DevChain, TokenTransferMovesExactlyTheAmount) {
  const auto& from = chain().manager;
  const auto& to = chain().fresh;
  // The manager funds itself from the faucet first.
  if (!HasClaimedFaucet(ctx(), chain().rpc_url, chain().faucet, from.address).value()) {
    ASSERT_TRUE(ClaimFaucet(ctx(), chain().rpc_url, chain().faucet, from.private_key));
  }
  const U256 from_before = balance(from.address);
  const U256 to_before = balance(to.address);
  const std::string amount = "123456789012345678901";  // above 2^64
  auto hash = SendERC20Tokens(ctx(), chain().rpc_url, chain().token, from.private_key,
                              to.address.substr(2) /* no "0x" is fine */, amount);
  ASSERT_TRUE(hash) << hash.error().message();
  const U256 moved = U256::from_decimal(amount).value();
  EXPECT_EQ(balance(from.address), from_before - moved);
  EXPECT_EQ(balance(to.address), to_before + moved);

  EXPECT_TRUE(SendERC20Tokens(ctx(), chain().rpc_url, chain().token, from.private_key, to.address, "0"));
  EXPECT_EQ(balance(to.address), to_before + moved);

  auto beyond = SendERC20Tokens(ctx(), chain().rpc_url, chain().token, to.private_key, from.address,
                                (balance(to.address) + U256(1)).to_decimal());
  ASSERT_FALSE(beyond);
  EXPECT_TRUE(beyond.error().message().starts_with("failed to estimate gas: ")) << beyond.error().message();

  // A wallet that never held tokens.
  EXPECT_EQ(balance("0x00000000000000000000000000000000000000ab"), U256(0));
}

TEST_F(DevChain, RegistryReadsAndEvents) {
  // A full-length (52-character) peer ID must fit the writers' gas limit.
  const std::string peer_a = "12D3KooWAlicePeerAlicePeerAlicePeerAlicePeerAlicePeer";
  ASSERT_EQ(registry_write(chain().manager, "registerDomain", {Value::string("alice.tovr"), Value::string(peer_a)})->status, 1u);
  ASSERT_EQ(registry_write(chain().manager, "registerDomain", {Value::string("Bob.tovr"), Value::string("12D3KooWBob")})->status, 1u);
  ASSERT_EQ(registry_write(chain().manager, "registerDomain", {Value::string("blank.tovr"), Value::string("")})->status, 1u);
  // Not a registrar: mined, reverted.
  ASSERT_EQ(registry_write(chain().user, "registerDomain", {Value::string("mallory.tovr"), Value::string("x")})->status, 0u);

  RegistryReader mirror(client_, address_from_text_lenient(chain().registry), EmptyPeerId::Value);
  RegistryReader writer(client_, address_from_text_lenient(chain().registry), EmptyPeerId::Error);
  struct Case {
    const char* name;
    bool registered;
    const char* peer;
  };
  for (auto c : {Case{"alice.tovr", true, peer_a.c_str()}, Case{"Alice.tovr", false, ""}, Case{"alice", false, ""},
                 Case{"Bob.tovr", true, "12D3KooWBob"}, Case{"bob.tovr", false, ""}, Case{"blank.tovr", true, ""},
                 Case{"mallory.tovr", false, ""}, Case{"", false, ""}}) {
    EXPECT_EQ(mirror.IsRegisteredDomain(c.name).value(), c.registered) << c.name;
    EXPECT_EQ(mirror.LookupDomainPeerId(c.name).value(), c.peer) << c.name;
    auto info = mirror.GetDomainInfo(c.name).value();
    EXPECT_EQ(info["registered"], c.registered) << c.name;
    EXPECT_EQ(info.size(), c.registered ? 4u : 1u) << c.name;
    if (c.registered) {
      EXPECT_EQ(info["peerId"], c.peer);
      EXPECT_GT(info["registeredAt"].get<std::uint64_t>(), 1'600'000'000u);
    }
  }
  EXPECT_EQ(writer.LookupDomainPeerId("blank.tovr").error().message(), "peer ID not found for domain");
  EXPECT_EQ(mirror.GetTotalDomains().value(), 3u);
  EXPECT_EQ(mirror.GetAllDomainNames().value(), (std::vector<std::string>{"alice.tovr", "Bob.tovr", "blank.tovr"}));
  EXPECT_EQ(mirror.GetDomainAtIndex(1).value(), "Bob.tovr");
  EXPECT_TRUE(mirror.GetDomainAtIndex(7).error().message().starts_with("failed to call contract: "));
  EXPECT_EQ(mirror.GetContractOwner().value(), chain().deployer);
  EXPECT_TRUE(mirror.IsRegistrarNode(chain().manager.address).value());
  EXPECT_FALSE(mirror.IsRegistrarNode(chain().user.address).value());
  EXPECT_FALSE(mirror.CheckOnChainAvailability("alice").value());
  EXPECT_TRUE(mirror.CheckOnChainAvailability("carol").value());
  EXPECT_TRUE(mirror.VerifyDomainOwnership("alice", peer_a).value());

  // Ownership check against the chain: name with or without suffix, exact bytes.
  auto verify = [&](std::string_view d, std::string_view p) {
    return VerifyDomainOnBlockchain(Context::background().with_timeout(10s), chain().config, d, p);
  };
  EXPECT_TRUE(verify("alice", peer_a).value());
  EXPECT_TRUE(verify("alice.tovr", peer_a).value());
  EXPECT_FALSE(verify("alice", "12D3KOOWALICEPEERALICEPEERALICEPEERALICEPEERALICEPEER").value());
  EXPECT_FALSE(verify("Bob.TOVR", "12D3KooWBob").value());  // queried as Bob.TOVR.tovr
  EXPECT_TRUE(verify("blank", "").value());
  EXPECT_FALSE(verify("blank", peer_a).value());

  // Events: the data of DomainRegistered, the hashed name of DomainRemoved.
  ASSERT_EQ(registry_write(chain().manager, "removeDomain", {Value::string("Bob.tovr")})->status, 1u);
  const auto& c = registryContract();
  LogFilter f;
  f.address = address_from_text_lenient(chain().registry);
  f.topics = {c.event("DomainRegistered")->topic};
  auto regs = client_->get_logs(ctx(), f).value();
  ASSERT_EQ(regs.size(), 3u);
  auto first = c.unpack_event("DomainRegistered", regs[0].topics, regs[0].data).value();
  EXPECT_EQ(first[0].as_string(), "alice.tovr");
  EXPECT_EQ(first[1].as_string(), peer_a);
  f.topics = {c.event("DomainRemoved")->topic};
  auto removed = client_->get_logs(ctx(), f).value();
  ASSERT_EQ(removed.size(), 1u);
  ASSERT_EQ(removed[0].topics.size(), 2u);
  EXPECT_EQ(removed[0].topics[1], keccak256(std::string_view("Bob.tovr")));
  EXPECT_EQ(mirror.GetAllDomainNames().value(), (std::vector<std::string>{"alice.tovr", "blank.tovr"}));
}

TEST_F(DevChain, VerifyWithTheEndpointDown) {
  ChainConfig down = chain().config;
  down.rpc_url = "http://127.0.0.1:1";
  auto r = VerifyDomainOnBlockchain(Context::background().with_timeout(10s), down, "alice", "x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("failed to call isRegistered: ")) << r.error().message();
}

TEST_F(DevChain, TwoWritesOfOneWalletAtTheSameMomentAreBothMined) {
  std::array<Result<Receipt>, 2> results{fail("not run"), fail("not run")};
  std::atomic<int> ready{0};
  std::array<std::thread, 2> threads;
  for (int i = 0; i < 2; ++i) {
    threads[i] = std::thread([&, i] {
      ++ready;
      while (ready < 2) std::this_thread::yield();
      results[i] = registry_write(chain().manager, "registerDomain",
                                  {Value::string(fmt::format("parallel{}.tovr", i)), Value::string("12D3KooWPar")});
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(results[i]) << results[i].error().message();
    EXPECT_EQ(results[i]->status, 1u);
  }
  RegistryReader mirror(client_, address_from_text_lenient(chain().registry), EmptyPeerId::Value);
  EXPECT_TRUE(mirror.IsRegisteredDomain("parallel0.tovr").value());
  EXPECT_TRUE(mirror.IsRegisteredDomain("parallel1.tovr").value());
}

TEST_F(DevChain, PeerManagerBansAsNodeManagerOnly) {
  PeerManagerOptions fast;
  fast.receipts.interval = 200ms;
  auto manager = PeerManager::NewPeerManager(Context::background(), chain().config, "0x" + chain().manager.private_key, fast).value();
  auto other = PeerManager::NewPeerManager(Context::background(), chain().config, chain().user.private_key, fast).value();
  auto reader = PeerManager::NewPeerManager(Context::background(), chain().config, "", fast).value();
  const std::string peer = "12D3KooWBannedBannedBannedBannedBannedBannedBanned";

  EXPECT_EQ(reader->CheckPeerStatusDirect(ctx(), peer).value(), PeerStatusAllowed);
  EXPECT_EQ(manager->GetNodeManager(ctx()).value(), chain().manager.address);
  EXPECT_EQ(manager->GetOwner(ctx()).value(), chain().deployer);

  ASSERT_TRUE(manager->AddToBlacklist(ctx(), peer));
  EXPECT_EQ(reader->CheckPeerStatusDirect(ctx(), peer).value(), PeerStatusBlacklisted);
  EXPECT_TRUE(reader->IsPeerBlacklisted(ctx(), peer).value());

  auto refused = other->RemoveFromBlacklist(ctx(), peer);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "transaction failed - check if wallet is nodeManager");
  EXPECT_EQ(reader->CheckPeerStatusDirect(ctx(), peer).value(), PeerStatusBlacklisted);
  auto not_owner = other->SetNodeManager(ctx(), chain().user.address);
  EXPECT_EQ(not_owner.error().message(), "transaction failed - check if wallet is contract owner");

  ASSERT_TRUE(manager->RemoveFromBlacklist(ctx(), peer));
  EXPECT_EQ(reader->CheckPeerStatusDirect(ctx(), peer).value(), PeerStatusAllowed);
  reader->Stop();
}

}  // namespace
}  // namespace quorvane::chain

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new quorvane::chain::DevChainEnv);
  return RUN_ALL_TESTS();
}
