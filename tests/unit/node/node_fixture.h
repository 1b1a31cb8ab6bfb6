#pragma once
// Nodes built by `New` on this machine only: random TCP port, no NAT port mapping, no
// outside services. The fixture closes every node it built and frees it.

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "node/base/system_settings.h"
#include "node/core/construction.h"
#include "util/context.h"

namespace quorvane::node::testing {

inline std::filesystem::path makeTempDir(const std::string& tag) {
  auto dir = std::filesystem::temp_directory_path() /
             fmt::format("quorvane-{}-{}-{}", tag, ::getpid(), std::rand());
  std::filesystem::create_directories(dir);
  return dir;
}

inline unsigned modeOf(const std::filesystem::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

class NodeFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto& n : nodes_) (void)n->Close();
    ctx_.cancel();
    nodes_.clear();
    for (auto& d : dirs_) std::filesystem::remove_all(d);
  }

  std::filesystem::path tempDir(const std::string& tag) {
    dirs_.push_back(makeTempDir(tag));
    return dirs_.back();
  }

  static std::shared_ptr<SystemSettings> localSettings() {
    auto s = std::make_shared<SystemSettings>();
    s->natPortMapping = false;
    s->chainRPC = "http://127.0.0.1:1";
    return s;
  }

  Result<std::shared_ptr<Node>> build(const std::filesystem::path& base, bool bootnode = false,
                                      std::vector<std::string> bootstrap = {},
                                      std::shared_ptr<SystemSettings> settings = localSettings()) {
    auto n = New(ctx_, "test", 0, base.string(), bootstrap, bootnode, false, settings);
    if (n) nodes_.push_back(*n);
    return n;
  }

  Context ctx_ = Context::background().with_cancel();
  std::vector<std::shared_ptr<Node>> nodes_;
  std::vector<std::filesystem::path> dirs_;
};

}  // namespace quorvane::node::testing
