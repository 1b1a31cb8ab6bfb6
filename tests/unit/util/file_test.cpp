#include "util/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>
#include <vector>

using namespace quorvane;
namespace fs = std::filesystem;

TEST(AtomicFile, WritesWithModeAndLeavesNoTemporaries) {
  fs::path dir = fs::temp_directory_path() / fs::path("qv-file-test-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  ASSERT_TRUE(file::ensure_dir(dir / "sub", 0700));
  struct stat st{};
  ASSERT_EQ(::stat((dir / "sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto p = dir / "sub" / "store.json";
  ASSERT_TRUE(file::write_file_atomic(p, "one", 0600));
  ASSERT_TRUE(file::write_file_atomic(p, "two", 0600));
  EXPECT_EQ(*file::read_file(p), "two");
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Many writers at once: the file always holds one whole value.
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] {
      for (int k = 0; k < 20; ++k) ASSERT_TRUE(file::write_file_atomic(p, std::string(1000, char('a' + i))));
    });
  for (auto& t : ts) t.join();
  auto content = *file::read_file(p);
  ASSERT_EQ(content.size(), 1000u);
  EXPECT_EQ(content.find_first_not_of(content[0]), std::string::npos);
  int entries = 0;
  for (auto& e : fs::directory_iterator(dir / "sub")) (void)e, ++entries;
  EXPECT_EQ(entries, 1);

  auto missing = file::read_file(dir / "nope.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().contains("nope.json"));
  EXPECT_FALSE(file::write_file_atomic(dir / "no-such-dir" / "x", "x"));
  fs::remove_all(dir);
}

// What a crash between creating a temporary copy and renaming it leaves is swept at
// start-up; stores, other hidden files, sub-folders and their contents stay.
TEST(AtomicFile, UnfinishedWritesAreRemovedAndNothingElse) {
  fs::path dir = fs::temp_directory_path() / fs::path("qv-file-sweep-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  ASSERT_TRUE(file::ensure_dir(dir / ".sub.json.tmp-Ab12Cd", 0700));
  const std::vector<std::pair<std::string, bool>> cases = {
      {".peers.json.tmp-Ab12Cd", true},  {".dm_last_seen.json.tmp-zzzzzz", true},
      {"peers.json", false},             {".peers.json.tmp-Ab12", false},
      {"peers.json.tmp-Ab12Cd", false},  {".peers.json.tmp-Ab12C!", false},
      {".hidden", false},                {".peers.json.bak-Ab12Cd", false},
      {".sub.json.tmp-Ab12Cd/.x.json.tmp-Ab12Cd", false},
  };
  for (const auto& [name, _] : cases) ASSERT_TRUE(file::write_file_atomic(dir / name, "{}"));
  EXPECT_EQ(file::remove_unfinished_writes(dir), 2u);
  for (const auto& [name, removed] : cases) EXPECT_EQ(fs::exists(dir / name), !removed) << name;
  EXPECT_TRUE(fs::is_directory(dir / ".sub.json.tmp-Ab12Cd"));
  EXPECT_EQ(file::remove_unfinished_writes(dir / "missing"), 0u);
  fs::remove_all(dir);
}
