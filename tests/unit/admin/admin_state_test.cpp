// The administration stores: who counts as an administrator, the Set operations and the
// files they leave behind.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "../bootnet/test_nodes.h"
#include "node/base/system_settings.h"
#include "node/core/node.h"

namespace quorvane::node {
namespace {

using namespace testing;

constexpr const char* kAdmin = "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq";
constexpr const char* kSub = "12D3KooWPqT2nMDSiXUSx5D7fasaxhxKigVhcqfkKqrLghCq9jxz";

std::shared_ptr<Node> storeNode(const std::string& adminId) {
  auto n = makeNode("store", false, false);
  auto s = std::make_shared<SystemSettings>();
  s->adminPeerID = adminId;
  n->settings = s;
  return n;
}

TEST(AdminRoles, MainAdministratorIsTheExactSettingText) {
  auto n = storeNode(kAdmin);
  n->SetSubAdmin(kSub, true);
  std::string lower = kAdmin;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  struct Case {
    std::string id;
    bool subAdmin;
    bool adminOrSub;
  };
  for (const auto& c : std::vector<Case>{
           {kAdmin, false, true},   // main administrator, not thereby in the set
           {kSub, true, true},
           {lower, false, false},   // differs only in letter case
           {"", false, false},
           {"12D3KooWRNu9R82AP62eXkL4qwc7FPoGeP7v6vKRGJAD2QFTGXmq", false, false},
       }) {
    EXPECT_EQ(n->IsSubAdmin(c.id), c.subAdmin) << c.id;
    EXPECT_EQ(n->IsAdminOrSubAdmin(c.id), c.adminOrSub) << c.id;
  }

  // The main administrator added to the set is also a sub-administrator.
  n->SetSubAdmin(kAdmin, true);
  EXPECT_TRUE(n->IsSubAdmin(kAdmin));
}

TEST(AdminRoles, AnEmptySettingMakesNobodyMainAdministrator) {
  auto n = storeNode("");
  EXPECT_FALSE(n->IsAdminOrSubAdmin(""));
  EXPECT_FALSE(n->IsAdminOrSubAdmin(kAdmin));
  n->SetSubAdmin(kSub, true);
  EXPECT_TRUE(n->IsAdminOrSubAdmin(kSub));
}

TEST(AdminStores, SetOperationsSaveCompactFilesWithMode0644) {
  auto n = storeNode(kAdmin);
  const std::filesystem::path dir = n->dataDir;

  n->SetPageVisibility("games", false);
  n->SetPageVisibility("rooms", true);
  n->SetSubAdmin(kSub, true);
  n->SetSubAdmin("B", true);
  n->SetBootnodeAlias("P1", "north");
  n->SetBootnodeAlias("P2", "south");
  EXPECT_EQ(readText(dir / "page_visibility.json"), R"({"games":false,"rooms":true})");
  EXPECT_EQ(readText(dir / "sub_admins.json"), std::string("[\"") + kSub + "\",\"B\"]");
  EXPECT_EQ(readText(dir / "bootnode_aliases.json"), R"({"P1":"north","P2":"south"})");
  for (const char* name : {"page_visibility.json", "sub_admins.json", "bootnode_aliases.json"}) {
    EXPECT_EQ(std::filesystem::status(dir / name).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0644))
        << name;
  }

  // An empty alias deletes; removing an absent sub-administrator changes nothing but
  // still rewrites the file.
  n->SetBootnodeAlias("P1", "");
  EXPECT_EQ(n->GetBootnodeAliases(), (std::unordered_map<std::string, std::string>{{"P2", "south"}}));
  EXPECT_EQ(readText(dir / "bootnode_aliases.json"), R"({"P2":"south"})");
  std::filesystem::remove(dir / "sub_admins.json");
  n->SetSubAdmin("absent", false);
  EXPECT_EQ(n->GetSubAdmins().size(), 2u);
  EXPECT_EQ(readText(dir / "sub_admins.json"), std::string("[\"") + kSub + "\",\"B\"]");

  // What was saved loads back; a duplicated ID collapses.
  ASSERT_TRUE(file::write_file_atomic(dir / "sub_admins.json", R"(["A","A"])"));
  n->loadPageVisibilityFromDisk();
  n->loadSubAdminsFromDisk();
  n->loadBootnodeAliasesFromDisk();
  EXPECT_EQ(n->GetPageVisibility(), (std::unordered_map<std::string, bool>{{"games", false}, {"rooms", true}}));
  EXPECT_EQ(n->GetSubAdmins(), std::vector<std::string>{"A"});
  EXPECT_EQ(n->GetBootnodeAliases().at("P2"), "south");
}

TEST(AdminStores, PageFlagsMergeWhileTheSetsReplace) {
  auto n = storeNode(kAdmin);
  n->SetPageVisibility("games", true);
  n->SetPageVisibility("rooms", true);
  n->applyPageVisibility({{"games", false}});
  EXPECT_EQ(n->GetPageVisibility(), (std::unordered_map<std::string, bool>{{"games", false}, {"rooms", true}}));
  n->SetSubAdmin(kSub, true);
  n->applySubAdmins({});
  EXPECT_TRUE(n->GetSubAdmins().empty());
  n->SetBootnodeAlias("P1", "north");
  n->applyBootnodeAliases({});
  EXPECT_TRUE(n->GetBootnodeAliases().empty());
  EXPECT_EQ(readText(std::filesystem::path(n->dataDir) / "bootnode_aliases.json"), "{}");
}

}  // namespace
}  // namespace quorvane::node
