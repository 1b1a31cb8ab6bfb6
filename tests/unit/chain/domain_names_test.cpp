// The name rule and the own-domain files of the data folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "chain/domain_names.h"
#include "util/file.h"

namespace quorvane::chain {
namespace {

namespace fs = std::filesystem;

TEST(ChainDomainNames, FormatRule) {
  struct Case {
    const char* name;
    bool valid;
  };
  for (auto c : {Case{"x.tovr", true}, Case{"alice.tovr", true}, Case{"Alice.tovr", true}, Case{"a-b_c9.tovr", true},
                 Case{".tovr", false}, Case{"a.b.tovr", false}, Case{"alice", false}, Case{"tovr", false},
                 Case{"", false}, Case{"x.tov", false}, Case{"Alice.TOVR", false}, Case{"alice.tovr.", false},
                 Case{"alice..tovr", false}, Case{"alice tovr", false}}) {
    EXPECT_EQ(isValidDomainFormat(c.name), c.valid) << c.name;
  }
}

TEST(ChainDomainNames, RegisteredLabel) {
  struct Case {
    const char* stored;
    const char* shown;
  };
  for (auto c : {Case{"alice.tovr", "alice"}, Case{"alice", "alice"}, Case{"", ""}, Case{".tovr", ""},
                 Case{"Bob.TOVR", "Bob.TOVR"}, Case{"tovr", "tovr"}}) {
    EXPECT_EQ(registeredDomainLabel(c.stored), c.shown) << c.stored;
  }
}

class OwnDomainFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("chain-domain-{}-{}", ::getpid(), counter_++);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string read(std::string_view name) { return file::read_file(dir_ / name).value_or("<missing>"); }
  void write(std::string_view name, std::string_view text) { ASSERT_TRUE(file::write_file_atomic(dir_ / name, text)); }
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }

  fs::path dir_;
  static inline int counter_ = 0;
  const std::string self_ = "12D3KooWSelfSelfSelfSelfSelfSelfSelfSelfSelfSelfSelf";
};

TEST_F(OwnDomainFiles, MyDomainRoundTripAndFormat) {
  testing::internal::CaptureStdout();
  ASSERT_TRUE(saveMyDomainToDisk(dir_, "alice.tovr", self_));
  EXPECT_EQ(read("mydomain.json"), "{\n  \"domain\": \"alice.tovr\",\n  \"peer_id\": \"" + self_ + "\"\n}");
  EXPECT_EQ(mode_of(dir_ / "mydomain.json"), 0600u);
  EXPECT_EQ(loadMyDomainFromDisk(dir_, self_), "alice.tovr");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[NODE] Saved my domain to disk: alice.tovr\n"), std::string::npos);
  EXPECT_NE(out.find("[NODE] Loaded my domain from disk: alice.tovr\n"), std::string::npos);
}

TEST_F(OwnDomainFiles, NoNameWritesNothing) {
  testing::internal::CaptureStdout();
  ASSERT_TRUE(saveMyDomainToDisk(dir_, "", self_));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(fs::exists(dir_ / "mydomain.json"));
}

TEST_F(OwnDomainFiles, LoadCases) {
  struct Case {
    const char* what;
    std::string content;  // empty: no file
    std::string expect;
    bool warns;
  };
  std::vector<Case> cases = {
      {"missing file", "", "", false},
      {"damaged file", "{\"domain\": \"alice.tovr\"", "", false},
      {"not an object", "[1,2]", "", false},
      {"wrong type", R"({"domain": 5, "peer_id": ""})", "", false},
      {"empty peer id is accepted", R"({"domain": "alice.tovr", "peer_id": ""})", "alice.tovr", false},
      {"no peer id key", R"({"domain": "alice.tovr"})", "alice.tovr", false},
      {"another identity", R"({"domain": "alice.tovr", "peer_id": "12D3KooWOther"})", "", true},
      {"hand-edited without suffix", R"({"domain": "alice", "peer_id": ""})", "alice", false},
  };
  for (const auto& c : cases) {
    fs::remove(dir_ / "mydomain.json");
    if (!c.content.empty()) write("mydomain.json", c.content);
    testing::internal::CaptureStdout();
    EXPECT_EQ(loadMyDomainFromDisk(dir_, self_), c.expect) << c.what;
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("[NODE] Warning: mydomain.json peerID mismatch, ignoring saved domain\n") != std::string::npos,
              c.warns)
        << c.what;
    // The loader never removes the file.
    EXPECT_EQ(fs::exists(dir_ / "mydomain.json"), !c.content.empty()) << c.what;
  }
}

TEST_F(OwnDomainFiles, DeleteAndFlag) {
  EXPECT_TRUE(deleteMyDomainFromDisk(dir_));  // nothing there: still fine
  ASSERT_TRUE(saveMyDomainToDisk(dir_, "alice.tovr", self_));
  EXPECT_TRUE(deleteMyDomainFromDisk(dir_));
  EXPECT_FALSE(fs::exists(dir_ / "mydomain.json"));
  EXPECT_EQ(deleteMyDomainFromDisk("").error().message(), "dataDir required");

  EXPECT_FALSE(loadDomainDeletedFlag(dir_));
  EXPECT_FALSE(clearDomainDeletedFlag(dir_).has_value());  // missing file reports the removal error
  ASSERT_TRUE(setDomainDeletedFlag(dir_));
  EXPECT_TRUE(loadDomainDeletedFlag(dir_));
  EXPECT_EQ(read("domain_deleted"), "1");
  EXPECT_EQ(mode_of(dir_ / "domain_deleted"), 0600u);
  EXPECT_TRUE(clearDomainDeletedFlag(dir_));
  EXPECT_FALSE(loadDomainDeletedFlag(dir_));
}

TEST_F(OwnDomainFiles, FlatDomainsFile) {
  ASSERT_TRUE(saveDomainsToDisk(dir_, {{"bob.tovr", "12D3KooWBob"}, {"Alice.tovr", "12D3KooW<&>"}}));
  EXPECT_EQ(read("domains.json"),
            "{\n  \"Alice.tovr\": \"12D3KooW\\u003c\\u0026\\u003e\",\n  \"bob.tovr\": \"12D3KooWBob\"\n}");
  EXPECT_EQ(mode_of(dir_ / "domains.json"), 0600u);
  ASSERT_TRUE(saveDomainsToDisk(dir_, {}));
  EXPECT_EQ(read("domains.json"), "{}");
  testing::internal::CaptureStdout();
  EXPECT_FALSE(saveDomainsToDisk(dir_ / "missing" / "deeper", {{"a.tovr", "p"}}).has_value());
  EXPECT_NE(testing::internal::GetCapturedStdout().find("[NODE] Failed to save domains.json"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::chain
