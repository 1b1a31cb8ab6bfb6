// The proxy's own refusals over a real loopback socket, before any peer is involved.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "node/core/node.h"
#include "node/web/http_proxy.h"
#include "util/task_group.h"

using namespace quorvane;

namespace {

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Sends `request` and reads until the proxy closes (or 5 s pass).
std::string talk(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 5000) > 0) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

TEST(ProxySocket, RefusalsTable) {
  node::Node n;
  n.tasks = std::make_shared<TaskGroup>(n.ctx, TaskGroup::Options{});
  const int port = freePort();
  node::HTTPProxy proxy(&n, port);
  ASSERT_TRUE(proxy.Start());
  EXPECT_FALSE(node::HTTPProxy(&n, port).Start());  // the port is taken

  struct Case {
    std::string request;
    std::string start;  // what the answer begins with; empty: closed without answer
    std::string contains;
  } cases[] = {
      {"GET /\r\n\r\n", "", ""},
      {"GET / HTTP/1.1 extra\r\n\r\n", "", ""},
      {"GET http://example.com/ HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", "Only .tovr domains are supported"},
      {"CONNECT other:443 HTTP/1.1\r\nHost: other:443\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", ""},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", ""},  // no Host at all
      {"GET http://nope.tovr:81/x HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n", "Domain not found: nope.tovr<"},
      {"GET /x HTTP/1.1\r\nHost: <i>.tovr\r\n\r\n", "HTTP/1.1 404 Not Found\r\n", "Domain not found: &lt;i&gt;.tovr"},
      {"GET / HTTP/1.1\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n", "", ""},  // one line above 8 KiB
      {"GET " + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n", "", ""},
      // A body the proxy never reads must not cost the client its answer.
      {"POST http://example.com/ HTTP/1.1\r\nContent-Length: 4194304\r\n\r\n" + std::string(4 << 20, 'p'),
       "HTTP/1.1 400 Bad Request\r\n", ""},
  };
  for (const auto& c : cases) {
    const std::string got = talk(port, c.request);
    SCOPED_TRACE(c.request.substr(0, 60));
    if (c.start.empty()) {
      EXPECT_EQ(got, "");
    } else {
      EXPECT_TRUE(got.starts_with(c.start)) << got;
      EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
      EXPECT_NE(got.find(c.contains), std::string::npos) << got;
    }
  }
  // Many header lines, each short, past the 64 KiB head limit.
  std::string many = "GET / HTTP/1.1\r\n";
  while (many.size() < (70 << 10)) many += "X-A: " + std::string(100, 'b') + "\r\n";
  EXPECT_EQ(talk(port, many + "\r\n"), "");
  // Still serving.
  EXPECT_TRUE(talk(port, "GET http://a.com/ HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 400"));
  n.tasks->close();
}

}  // namespace
