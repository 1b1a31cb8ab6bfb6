#pragma once
// An HTTPS IP-echo fake: tells a node that asks what its public IP is. It answers every
// request with one fixed address (or, given none, the caller's own), over TLS with a certificate made for the service's own
// IP (nodes trust it through the CA-file setting).

#include <filesystem>
#include <memory>
#include <string>

#include "bootnet_support.h"

namespace bootnet_e2e {

/// A running echo service and the certificate its clients must trust.
struct IpEcho {
  std::unique_ptr<Proc> proc;
  fs::path cert;
  bool ready = false;
};

/// Starts the service in `host` on `ip`:8443, answering `answer` (empty: each caller's own
/// address); its files go to `scratch`.
inline IpEcho startIpEcho(const std::string& host, const std::string& ip, const std::string& answer,
                          const fs::path& scratch) {
  static const char* kServer = R"(import http.server, ssl, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = (sys.argv[3] or self.client_address[0]).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
s = http.server.HTTPServer((sys.argv[4], 8443), H)
c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
c.load_cert_chain(sys.argv[1], sys.argv[2])
s.socket = c.wrap_socket(s.socket, server_side=True)
print("ready", flush=True)
s.serve_forever()
)";
  IpEcho echo;
  echo.cert = scratch / "echo.pem";
  const auto key = scratch / "echo.key", script = scratch / "echo.py";
  must({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key.string(), "-out",
        echo.cert.string(), "-days", "1", "-subj", "/CN=echo", "-addext", "subjectAltName=IP:" + ip});
  writeFile(script, kServer);
  echo.proc = std::make_unique<Proc>(
      "echo", host, std::vector<std::string>{"python3", script.string(), echo.cert.string(), key.string(), answer, ip});
  echo.ready = echo.proc->wait_line("ready", std::chrono::seconds(10)).has_value();
  return echo;
}

}  // namespace bootnet_e2e
