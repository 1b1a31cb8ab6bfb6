#include "node/base/identity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "p2p/ids/encoding.h"
#include "p2p/ids/peer_id.h"
#include "test_servers.h"
#include "util/file.h"

namespace quorvane::node {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::string slurp(const fs::path& p) {
  auto r = file::read_file(p);
  EXPECT_TRUE(r.has_value()) << p;
  return r.value_or("");
}

TEST(Identity, FirstStartCreatesTreeAndKeyThatTheNextStartReads) {
  TempDir tmp;
  const mode_t oldMask = ::umask(077);  // the modes do not depend on the umask
  auto data = ensureDataDir(tmp.path().string());
  ::umask(oldMask);
  ASSERT_TRUE(data) << data.error().message();
  EXPECT_EQ(*data, (tmp.path() / "data").string());
  EXPECT_EQ(modeOf(*data), 0700u);
  EXPECT_EQ(modeOf(tmp.path() / "data" / "www"), 0755u);
  EXPECT_EQ(modeOf(tmp.path() / "data" / "dm"), 0700u);

  auto first = loadOrCreateIdentity(*data);
  ASSERT_TRUE(first) << first.error().message();
  const fs::path idFile = fs::path(*data) / "id.json";
  EXPECT_EQ(modeOf(idFile), 0600u);
  const std::string text = slurp(idFile);
  const std::string b64 = first->raw_base64();
  ASSERT_EQ(b64.size(), 88u);
  EXPECT_EQ(text, "{\n  \"priv_key\": \"" + b64 + "\"\n}");
  auto raw = p2p::encoding::base64_decode(b64);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), 64u);

  // A second start: the tree is kept, the same key and peer ID come back, the file is
  // not rewritten.
  ASSERT_TRUE(ensureDataDir(tmp.path().string()));
  auto second = loadOrCreateIdentity(*data);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_TRUE(*first == *second);
  const std::string id1 = p2p::PeerId::from_private_key(*first).to_base58();
  const std::string id2 = p2p::PeerId::from_private_key(*second).to_base58();
  EXPECT_EQ(id1, id2);
  EXPECT_EQ(id1.size(), 52u);
  EXPECT_TRUE(id1.starts_with("12D3KooW"));
  EXPECT_EQ(slurp(idFile), text);
}

TEST(Identity, ExistingFoldersAreKeptAsTheyAre) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "data" / "www");
  ::chmod((tmp.path() / "data").c_str(), 0750);
  ::chmod((tmp.path() / "data" / "www").c_str(), 0700);
  auto data = ensureDataDir(tmp.path().string());
  ASSERT_TRUE(data) << data.error().message();
  EXPECT_EQ(modeOf(tmp.path() / "data"), 0750u);
  EXPECT_EQ(modeOf(tmp.path() / "data" / "www"), 0700u);
  EXPECT_EQ(modeOf(tmp.path() / "data" / "dm"), 0700u);
}

TEST(Identity, MissingParentsAreCreated) {
  TempDir tmp;
  auto data = ensureDataDir((tmp.path() / "a" / "b").string());
  ASSERT_TRUE(data) << data.error().message();
  EXPECT_TRUE(fs::is_directory(tmp.path() / "a" / "b" / "data" / "dm"));
}

TEST(Identity, EmptyBaseMeansCurrentFolder) {
  TempDir tmp;
  const fs::path before = fs::current_path();
  fs::current_path(tmp.path());
  auto data = ensureDataDir("");
  fs::current_path(before);
  ASSERT_TRUE(data) << data.error().message();
  EXPECT_EQ(*data, "data");
  EXPECT_TRUE(fs::is_directory(tmp.path() / "data" / "www"));
}

TEST(Identity, DataFolderThatIsAFileFails) {
  TempDir tmp;
  std::ofstream(tmp.path() / "data") << "x";
  auto data = ensureDataDir(tmp.path().string());
  ASSERT_FALSE(data);
  EXPECT_TRUE(data.error().message().starts_with("mkdir ")) << data.error().message();
}

TEST(Identity, EmptyDataDirIsRefused) {
  auto key = loadOrCreateIdentity("");
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message(), "dataDir required");
}

// Every file below exists but is not a usable identity: start-up must stop with an error
// and the file must stay byte for byte as it was (it may be the only copy of the key).
TEST(Identity, UnusableIdentityFileStopsAndIsLeftUntouched) {
  struct Case {
    const char* name;
    std::string content;
    const char* cause;  // part of the error text
  };
  // A valid key whose public half belongs to another seed.
  auto a = p2p::Ed25519PrivateKey::generate().value();
  auto b = p2p::Ed25519PrivateKey::generate().value();
  std::vector<std::uint8_t> mixed(a.raw().begin(), a.raw().begin() + 32);
  mixed.insert(mixed.end(), b.raw().begin() + 32, b.raw().end());
  const std::string mismatched = p2p::encoding::base64_encode(mixed);

  const Case cases[] = {
      {"empty file", "", "invalid identity file"},
      {"empty object", "{}", "expected ed25519 data size to be 64 or 96, got 0"},
      {"not base64", "{\"priv_key\": \"not*base64!\"}", "illegal base64 data"},
      {"short key", "{\"priv_key\": \"AAAA\"}", "got 3"},
      {"number", "{\"priv_key\": 5}", "\"priv_key\" is not a string"},
      {"array", "[\"priv_key\"]", "not a JSON object"},
      {"truncated", "{\"priv_key\": \"", "invalid identity file"},
      {"foreign public half", "{\"priv_key\": \"" + mismatched + "\"}", "does not match"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path idFile = tmp.path() / "id.json";
    {
      std::ofstream out(idFile, std::ios::binary);
      out << c.content;
    }
    ::chmod(idFile.c_str(), 0640);
    auto key = loadOrCreateIdentity(tmp.path().string());
    ASSERT_FALSE(key);
    EXPECT_NE(key.error().message().find(c.cause), std::string::npos) << key.error().message();
    EXPECT_EQ(slurp(idFile), c.content);
    EXPECT_EQ(modeOf(idFile), 0640u);
  }
}

TEST(Identity, UnreadableIdentityFileStops) {
  TempDir tmp;
  fs::create_directory(tmp.path() / "id.json");  // exists, cannot be read as a file
  auto key = loadOrCreateIdentity(tmp.path().string());
  ASSERT_FALSE(key);
  EXPECT_TRUE(fs::is_directory(tmp.path() / "id.json"));
  EXPECT_TRUE(fs::is_empty(tmp.path() / "id.json"));
}

TEST(Identity, DanglingLinkIsNotReplaced) {
  TempDir tmp;
  fs::create_symlink(tmp.path() / "elsewhere.json", tmp.path() / "id.json");
  auto key = loadOrCreateIdentity(tmp.path().string());
  ASSERT_FALSE(key);
  EXPECT_TRUE(fs::is_symlink(tmp.path() / "id.json"));
  EXPECT_FALSE(fs::exists(tmp.path() / "elsewhere.json"));
}

}  // namespace
}  // namespace quorvane::node
