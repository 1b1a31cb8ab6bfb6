#include "node/base/https_get.h"

#include <httplib.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

namespace quorvane::node {

namespace {

std::string describe(httplib::Error e) {
  switch (e) {
    case httplib::Error::Connection: return "connection failed";
    case httplib::Error::ConnectionTimeout: return "connection timed out";
    case httplib::Error::Read: return "read failed";
    case httplib::Error::Write: return "write failed";
    case httplib::Error::SSLConnection: return "TLS handshake failed";
    case httplib::Error::SSLLoadingCerts: return "could not load the trusted certificates";
    case httplib::Error::SSLServerVerification: return "server certificate verification failed";
    case httplib::Error::Canceled: return "request canceled";
    default: return httplib::to_string(e);
  }
}

}  // namespace

std::string ServiceEndpoint::origin() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  bool defaultPort = (scheme == "https" && port == 443) || (scheme == "http" && port == 80);
  return defaultPort ? fmt::format("{}://{}", scheme, h) : fmt::format("{}://{}:{}", scheme, h, port);
}

std::string ServiceEndpoint::url(std::string_view query) const {
  std::string u = origin() + path;
  if (!query.empty()) {
    u += '?';
    u += query;
  }
  return u;
}

Result<ServiceEndpoint> parseServiceEndpoint(std::string_view entry, std::string_view defaultPath) {
  auto bad = [&](std::string_view why) { return fail("invalid service address \"{}\": {}", entry, why); };
  ServiceEndpoint ep;
  std::string_view rest = entry;
  if (auto p = rest.find("://"); p != std::string_view::npos) {
    ep.scheme = std::string(rest.substr(0, p));
    if (ep.scheme != "https" && ep.scheme != "http") return bad("scheme must be https or http");
    rest.remove_prefix(p + 3);
  }
  ep.port = ep.scheme == "https" ? 443 : 80;
  std::string_view hostport = rest;
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    hostport = rest.substr(0, slash);
    ep.path = std::string(rest.substr(slash));
  }
  std::string_view portText;
  if (!hostport.empty() && hostport.front() == '[') {
    auto close = hostport.find(']');
    if (close == std::string_view::npos) return bad("unclosed [");
    ep.host = std::string(hostport.substr(1, close - 1));
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("unexpected text after ]");
      portText = after.substr(1);
      if (portText.empty()) return bad("empty port");
    }
  } else if (auto colon = hostport.rfind(':'); colon != std::string_view::npos) {
    ep.host = std::string(hostport.substr(0, colon));
    portText = hostport.substr(colon + 1);
    if (portText.empty()) return bad("empty port");
  } else {
    ep.host = std::string(hostport);
  }
  if (ep.host.empty()) return bad("no host");
  if (!portText.empty()) {
    int port = 0;
    auto [ptr, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (ec != std::errc() || ptr != portText.data() + portText.size() || port < 1 || port > 65535) {
      return bad("invalid port");
    }
    ep.port = port;
  }
  if (ep.path.empty()) ep.path = std::string(defaultPath.empty() ? "/" : defaultPath);
  return ep;
}

Result<HttpAnswer> httpGet(const ServiceEndpoint& ep, std::string_view query, const HttpGetOptions& options) {
  const std::string url = ep.url(query);
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;

  httplib::Client cli(ep.origin());
  cli.set_keep_alive(false);
  cli.set_follow_location(false);
  cli.set_connection_timeout(options.timeout);
  cli.set_read_timeout(options.timeout);
  cli.set_write_timeout(options.timeout);
  if (ep.scheme == "https") {
    cli.enable_server_certificate_verification(true);
    if (!options.caFile.empty()) cli.set_ca_cert_path(options.caFile);
  }

  httplib::Headers headers;
  for (const auto& [k, v] : options.headers) headers.emplace(k, v);

  // The client's own time-outs apply per socket operation; this watchdog bounds the whole
  // exchange by shutting the client's socket down at the deadline.
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  std::atomic<bool> cutOff{false};
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_until(lock, deadline, [&] { return finished; })) {
      cutOff = true;
      cli.stop();
    }
  });

  HttpAnswer answer;
  bool tooLarge = false;
  std::string target = ep.path;
  if (!query.empty()) {
    target += '?';
    target += query;
  }
  auto res = cli.Get(target, headers, [&](const char* data, size_t len) {
    if (answer.body.size() + len > options.maxBody) {
      tooLarge = true;
      return false;
    }
    answer.body.append(data, len);
    return true;
  });
  {
    std::lock_guard lock(mu);
    finished = true;
  }
  cv.notify_all();
  watchdog.join();

  if (!res) {
    if (tooLarge) return fail("Get \"{}\": response body too large", url);
    if (cutOff) return fail("Get \"{}\": context deadline exceeded", url);
    return fail("Get \"{}\": {}", url, describe(res.error()));
  }
  answer.status = res->status;
  return answer;
}

}  // namespace quorvane::node
