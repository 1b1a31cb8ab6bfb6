// The known-peers store: peers.json's form, loading, the bootnode entry, and which peers
// the store refuses.
#include "node/bootnet/known_peers.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "test_nodes.h"
#include "util/json.h"

namespace quorvane::node {
namespace {

using namespace testing;

const std::string kX = "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq";
const std::string kY = "12D3KooWPqT2nMDSiXUSx5D7fasaxhxKigVhcqfkKqrLghCq9jxz";
const std::string kBoot = "12D3KooWRNu9R82AP62eXkL4qwc7FPoGeP7v6vKRGJAD2QFTGXmq";

std::filesystem::path peersFile(const Node& n) { return std::filesystem::path(n.dataDir) / "peers.json"; }

void writePeersFile(const Node& n, const std::string& text) {
  ASSERT_TRUE(file::write_file_atomic(peersFile(n), text, 0600));
}

TEST(KnownPeersFile, WritesSortedIndentedEntriesWithOptionalFields) {
  std::string text = buildPeersFile({{kY, {"/ip4/1.2.3.4/tcp/1/p2p/" + kY}}, {kX, {}}},
                                    {{kX, "0xabc"}, {kY, ""}, {kBoot, "0xdef"}},
                                    {{"bob.tovr", kY}, {"carol.tovr", kBoot}});
  EXPECT_EQ(text,
            "{\n"
            "  \"" + kX + "\": {\n"
            "    \"addresses\": [],\n"
            "    \"evmAddress\": \"0xabc\"\n"
            "  },\n"
            "  \"" + kY + "\": {\n"
            "    \"addresses\": [\n"
            "      \"/ip4/1.2.3.4/tcp/1/p2p/" + kY + "\"\n"
            "    ],\n"
            "    \"domain\": \"bob.tovr\"\n"
            "  }\n"
            "}");
  EXPECT_EQ(buildPeersFile({}, {}, {}), "{}");
}

TEST(KnownPeersFile, ParsesLooselyTypedEntriesAndRefusesNonObjects) {
  auto parsed = parsePeersFile(R"({
    "A": {"addresses": ["/ip4/1.2.3.4/tcp/1", 7, null, "/dns/x"], "domain": "bob.tovr", "evmAddress": ""},
    "B": {"domain": "carol.tovr"},
    "C": {"addresses": "not a list", "evmAddress": "0x1"},
    "D": null
  })");
  ASSERT_TRUE(parsed) << parsed.error().message();
  auto& m = *parsed;
  ASSERT_EQ(m.size(), 4u);
  EXPECT_TRUE(m["A"].hasAddresses);
  EXPECT_EQ(m["A"].addresses, (std::vector<std::string>{"/ip4/1.2.3.4/tcp/1", "/dns/x"}));
  EXPECT_EQ(m["A"].domain, "bob.tovr");
  EXPECT_FALSE(m["B"].hasAddresses);
  EXPECT_FALSE(m["C"].hasAddresses);
  EXPECT_EQ(m["C"].evmAddress, "0x1");

  for (const char* bad : {R"({"A": {"addresses": []}, "B": "text"})", "[]", "{", ""}) {
    EXPECT_FALSE(parsePeersFile(bad)) << bad;
  }
}

TEST(KnownPeers, LoadFillsTheMapsAndSaveDropsPeersWithoutAddresses) {
  auto n = makeNode("load", false, false);
  writePeersFile(*n, R"({
    ")" + kX + R"(": {"addresses": ["/ip4/1.2.3.4/tcp/1/p2p/)" + kX + R"("], "domain": "bob.tovr", "evmAddress": ""},
    ")" + kY + R"(": {"domain": "carol.tovr", "evmAddress": "0x2"}
  })");
  ::testing::internal::CaptureStdout();
  n->loadPeersFromDisk();
  auto out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[PEER DISCOVERY] Loaded 2 known peers from disk"), std::string::npos) << out;

  EXPECT_EQ(n->knownPeers.size(), 1u);
  EXPECT_EQ(n->knownPeers[kX], std::vector<std::string>{"/ip4/1.2.3.4/tcp/1/p2p/" + kX});
  EXPECT_EQ(n->domains["bob.tovr"], kX);
  EXPECT_EQ(n->domains["carol.tovr"], kY);
  EXPECT_FALSE(n->peerWallets.contains(kX));
  EXPECT_EQ(n->peerWallets[kY], "0x2");

  n->savePeersToDisk();
  auto saved = json::parse(readText(peersFile(*n))).value();
  EXPECT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[kX]["domain"], "bob.tovr");
  EXPECT_FALSE(saved[kX].contains("evmAddress"));
  struct stat st {};
  ASSERT_EQ(::stat(peersFile(*n).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(KnownPeers, MissingOrBrokenFileLoadsNothing) {
  auto n = makeNode("missing", false, false);
  ::testing::internal::CaptureStdout();
  n->loadPeersFromDisk();
  writePeersFile(*n, R"({")" + kX + R"(": {"addresses": []}, ")" + kY + R"(": 5})");
  n->loadPeersFromDisk();
  auto out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[PEER DISCOVERY] No peers.json found"), std::string::npos) << out;
  EXPECT_NE(out.find("[PEER DISCOVERY] Failed to parse peers.json: "), std::string::npos) << out;
  EXPECT_TRUE(n->knownPeers.empty());
}

TEST(KnownPeers, BootstrapBootnodeIsAddedOnceAndNeverReplacedByGossip) {
  auto n = makeNode("bootentry", false, false);
  const std::string bootAddr = "/ip4/198.18.1.2/tcp/4001/p2p/" + kBoot;
  n->Bootstrap = {bootAddr, "/ip4/1.1.1.1/tcp/1/p2p/" + kX + "/p2p-circuit/p2p/" + kY, "/ip4/1.1.1.1/tcp/1"};
  n->BootnodePeerIDs = {kBoot};
  n->ensureBootnodeInPeers();
  EXPECT_EQ(n->knownPeers.size(), 1u);
  EXPECT_EQ(n->knownPeers[kBoot], std::vector<std::string>{bootAddr});

  n->knownPeers[kBoot] = {"/ip4/10.0.0.1/tcp/1"};
  n->ensureBootnodeInPeers();  // an existing entry stays as it is
  EXPECT_EQ(n->knownPeers[kBoot], std::vector<std::string>{"/ip4/10.0.0.1/tcp/1"});

  n->addKnownPeerWithDomain(kBoot, {"/ip4/9.9.9.9/tcp/9"}, "evil.tovr");
  EXPECT_EQ(n->knownPeers[kBoot], std::vector<std::string>{"/ip4/10.0.0.1/tcp/1"});
  EXPECT_FALSE(n->domains.contains("evil.tovr"));
}

TEST(KnownPeers, AddReplacesAddressesRecordsTheNameAndRefusesTheOwnId) {
  auto n = makeNode("add");
  n->addKnownPeerWithDomain(kX, {"/a"}, "");
  n->addKnownPeerWithDomain(kX, {}, "bob");  // stored exactly as passed, without suffix
  EXPECT_TRUE(n->knownPeers[kX].empty());
  EXPECT_EQ(n->domains["bob"], kX);
  auto saved = json::parse(readText(peersFile(*n))).value();
  EXPECT_EQ(saved[kX]["addresses"], json::Json::array());
  EXPECT_EQ(saved[kX]["domain"], "bob");

  n->addKnownPeerWithDomain(n->PeerID(), {"/self"}, "me.tovr");
  EXPECT_FALSE(n->knownPeers.contains(n->PeerID()));
  EXPECT_FALSE(n->domains.contains("me.tovr"));
  retire(n);
}

TEST(KnownPeers, PrivatePeersModeStopsRecordingAndSaving) {
  auto n = makeNode("private", false, false);
  n->addKnownPeerWithDomain(kX, {"/a"}, "");
  auto before = readText(peersFile(*n));
  ASSERT_FALSE(before.empty());
  ASSERT_TRUE(file::write_file_atomic(std::filesystem::path(n->dataDir) / "settings.json",
                                      R"({"privatePeersEnabled": true})", 0644));
  n->addKnownPeerWithDomain(kY, {"/b"}, "");
  n->knownPeers[kY] = {"/c"};
  n->savePeersToDisk();
  EXPECT_EQ(readText(peersFile(*n)), before);
  EXPECT_FALSE(n->knownPeers[kY] == std::vector<std::string>{"/b"});
}

}  // namespace
}  // namespace quorvane::node
