// The harness itself: hosts on one segment reach each other, hosts on separate segments
// do not, and the scenario's namespace has no route out of the machine.
#include "harness.h"

#include <gtest/gtest.h>

using namespace e2e;

TEST(Harness, SegmentsIsolateHosts) {
  Net net;
  net.add_host("ha");
  net.add_host("hb");
  net.add_host("hc");
  auto a = net.attach("ha", 1, 2);
  auto b = net.attach("hb", 1, 3);
  auto c = net.attach("hc", 2, 2);

  auto routes = run({"ip", "route", "show", "default"});
  EXPECT_EQ(routes.out, "") << "the scenario namespace must have no default route";

  // A listener in hb; ha on the same segment reaches it, hc on another segment cannot.
  Proc server("server", "hb", {"python3", "-c",
                               "import socket;s=socket.socket();s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1);"
                               "s.bind(('" + b + "',7000));s.listen();print('listening',flush=True);"
                               "c,_=s.accept();c.sendall(b'HTTP/1.0 200 OK\\r\\nContent-Length: 2\\r\\n\\r\\nhi');c.close()"});
  ASSERT_TRUE(server.wait_line("listening", 10s));
  auto far = http("hc", "GET", "http://" + b + ":7000/");
  EXPECT_EQ(far.status, 0);
  auto near = http("ha", "GET", "http://" + b + ":7000/");
  EXPECT_EQ(near.status, 200);
  EXPECT_EQ(near.body, "hi");
  (void)a;
  (void)c;
}

TEST(Harness, ProcessOutputAndExit) {
  Proc p("echo", "", {"sh", "-c", "echo one; echo two; exit 3"});
  EXPECT_TRUE(p.wait_line("two", 5s));
  EXPECT_EQ(p.wait_exit(5s), 3);
  EXPECT_EQ(p.count("o"), 2);
}
