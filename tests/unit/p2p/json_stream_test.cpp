#include "p2p/json_stream.h"

#include <gtest/gtest.h>

#include "test_hosts.h"

namespace quorvane::p2p {
namespace {

using namespace std::chrono_literals;
using testing::deadline;

const std::string kRaw = "/quorvane/test-raw/1.0.0";

// Two connected hosts; `send` writes raw bytes on a new stream and ends its writing
// half, and `received` is the far end of that stream.
class JsonStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = testing::make_host();
    b_ = testing::make_host();
    ASSERT_TRUE(b_->set_stream_handler(kRaw, [this](Stream s) {
      std::lock_guard lock(mu_);
      inbound_.push_back(std::move(s));
      cv_.notify_all();
    }));
    testing::connect(*a_, *b_);
  }
  void TearDown() override {  // the handler uses the members below: stop it first
    b_.reset();
    a_.reset();
  }

  Stream send(std::string_view bytes) {
    auto s = a_->new_stream(deadline(), b_->id(), {kRaw});
    EXPECT_TRUE(s);
    EXPECT_TRUE(s->write(deadline(), bytes));
    EXPECT_TRUE(s->close_write());
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return !inbound_.empty(); });
    Stream in = std::move(inbound_.front());
    inbound_.erase(inbound_.begin());
    outbound_.push_back(std::move(*s));
    return in;
  }

  std::unique_ptr<Host> a_, b_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Stream> inbound_, outbound_;
};

TEST_F(JsonStreamTest, ReadsExactlyOneValueAndLeavesTheRest) {
  struct Case {
    std::string sent, value, rest;
  };
  const std::vector<Case> cases = {
      {"{\"a\":1}\n", "{\"a\":1}", "\n"},
      {"  \n{\"a\":{\"b\":[1,2]}}{\"next\":true}", "{\"a\":{\"b\":[1,2]}}", "{\"next\":true}"},
      {"{\"s\":\"}]{[\\\"\\\\\"}tail", "{\"s\":\"}]{[\\\"\\\\\"}", "tail"},
      {"[1,[2,{\"x\":\"]\"}]]\nFILEDATA\x01\x02", "[1,[2,{\"x\":\"]\"}]]", "\nFILEDATA\x01\x02"},
      {"\"just text\" more", "\"just text\"", " more"},
      {"12345 ", "12345", " "},
      {"-1.5e3,", "-1.5e3", ","},
      {"true", "true", ""},  // a literal may end with the stream
      {"null\n", "null", "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    Stream in = send(c.sent);
    auto v = read_json_text(deadline(), in);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(*v, c.value);
    auto rest = in.read_all(deadline(), 1 << 20);
    ASSERT_TRUE(rest);
    EXPECT_EQ(*rest, c.rest);
  }
}

TEST_F(JsonStreamTest, ReportsBadAndOversizedValues) {
  struct Case {
    std::string sent;
    std::size_t limit;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", kMaxJsonMessage, "EOF"},
      {"  \n", kMaxJsonMessage, "EOF"},
      {"{\"a\":", kMaxJsonMessage, "unexpected EOF"},
      {"\"open string", kMaxJsonMessage, "unexpected EOF"},
      {"}", kMaxJsonMessage, "invalid character '}' looking for beginning of value"},
      {"{\"a\":\"" + std::string(200, 'x') + "\"}", 100, "json message exceeds 100 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent.substr(0, 20));
    Stream in = send(c.sent);
    auto v = read_json_text(deadline(), in, c.limit);
    ASSERT_FALSE(v) << *v;
    EXPECT_EQ(v.error().message(), c.error);
  }
  // Structurally complete but not JSON: the parser says so.
  Stream in = send("{bad}");
  auto v = read_json(deadline(), in);
  EXPECT_FALSE(v);
}

TEST_F(JsonStreamTest, CapsAtOneMebibyteByDefault) {
  std::string big = "[\"" + std::string(kMaxJsonMessage, 'y') + "\"]";
  auto s = a_->new_stream(deadline(), b_->id(), {kRaw});
  ASSERT_TRUE(s);
  std::thread writer([&] {
    (void)s->write(deadline(), big);
    (void)s->close_write();
  });
  Stream in;
  {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 10s, [&] { return !inbound_.empty(); }));
    in = std::move(inbound_.front());
    inbound_.clear();
  }
  auto v = read_json_text(deadline(), in);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "json message exceeds 1048576 bytes");
  in.reset();
  writer.join();
}

TEST_F(JsonStreamTest, WritesCompactJsonWithNewline) {
  Stream in = send("");
  (void)in.close();
  auto s = a_->new_stream(deadline(), b_->id(), {kRaw});
  ASSERT_TRUE(s);
  json::Record r;
  r["z"] = "<b>&";
  r["a"] = 1;
  ASSERT_TRUE(write_json_close_write(deadline(), *s, r));
  std::unique_lock lock(mu_);
  ASSERT_TRUE(cv_.wait_for(lock, 10s, [&] { return !inbound_.empty(); }));
  Stream got = std::move(inbound_.front());
  inbound_.clear();
  lock.unlock();
  auto all = got.read_all(deadline(), 1024);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, "{\"z\":\"\\u003cb\\u003e\\u0026\",\"a\":1}\n");
  // The writing half is closed; a further write fails.
  EXPECT_FALSE(s->write(deadline(), std::string_view("x")));
}

}  // namespace
}  // namespace quorvane::p2p
