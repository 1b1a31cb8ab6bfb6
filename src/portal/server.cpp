#include "portal/server.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <list>
#include <mutex>

#include <fmt/format.h>

#include "portal/content_sniff.h"
#include "portal/multipart.h"
#include "util/log.h"

namespace quorvane::portal {

namespace {

// Set on the threads that answer connections the pool has no room for.
thread_local bool refusing_thread = false;

// Threads kept for answering 503: a refusal reads one request and writes a short answer.
constexpr size_t kRefusalThreads = 4;

// Threads of the main pool that stay when idle.
constexpr size_t kKeptThreads = 2;

// A task queue that starts a new thread whenever no idle one can take a job, up to
// `max`, and lets a thread that stayed idle for 2 s end (a burst of connections leaves
// no threads behind for long), except `kKeptThreads` of them: a thread started for a
// request that comes after a quiet spell costs that request about half a millisecond.
// cpp-httplib runs each connection as one job for the connection's whole life, so a fixed
// pool would leave connections waiting behind open event streams and idle keep-alive
// connections.
//
// At most `max_queued` jobs wait for a thread. cpp-httplib gives no way to turn a job
// down (it owns the socket), so a job beyond that runs on the refusal pool, whose
// threads mark themselves and are answered 503 by `PortalServer::handle`.
class GrowingPool final : public httplib::TaskQueue {
 public:
  GrowingPool(size_t max, size_t max_queued, bool refusals = false)
      : max_(max == 0 ? 1 : max), max_queued_(max_queued), refusals_(refusals) {
    if (!refusals_) overflow_ = std::make_unique<GrowingPool>(kRefusalThreads, SIZE_MAX, true);
  }
  ~GrowingPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::list<std::thread> finished;
    {
      std::unique_lock lock(mu_);
      if (overflow_ && live_ >= max_ && jobs_.size() - std::min(idle_, jobs_.size()) >= max_queued_) {
        const auto now = std::chrono::steady_clock::now();
        if (now - lastRefusalLog_ >= std::chrono::seconds(1)) {
          lastRefusalLog_ = now;
          log::line("[WEB BROWSER] Request queue full ({} connections served, {} waiting): answering 503", live_,
                    jobs_.size());
        }
        lock.unlock();
        overflow_->enqueue(std::move(fn));
        return;
      }
      jobs_.push_back(std::move(fn));
      if (idle_ < jobs_.size() && live_ < max_) {
        ++live_;
        auto it = threads_.emplace(threads_.end());
        *it = std::thread([this, it] { work(it); });
      }
      finished.splice(finished.end(), finished_);
    }
    cv_.notify_one();
    for (auto& t : finished) t.join();
  }

  void shutdown() override {
    if (overflow_) overflow_->shutdown();
    std::list<std::thread> all;
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    cv_.notify_all();
    {
      std::unique_lock lock(mu_);
      done_cv_.wait(lock, [&] { return live_ == 0; });
      all.splice(all.end(), threads_);
      all.splice(all.end(), finished_);
    }
    for (auto& t : all) t.join();
  }

 private:
  void work(std::list<std::thread>::iterator self) {
    refusing_thread = refusals_;
    std::unique_lock lock(mu_);
    while (true) {
      ++idle_;
      bool woke = cv_.wait_for(lock, std::chrono::seconds(2), [&] { return !jobs_.empty() || stopped_; });
      --idle_;
      if (jobs_.empty() && (stopped_ || (!woke && (refusals_ || live_ > kKeptThreads)))) break;
      if (jobs_.empty()) continue;  // one of the threads kept
      std::function<void()> fn = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
    }
    // Hand this thread's handle to whoever joins next; the thread only returns after.
    finished_.splice(finished_.end(), threads_, self);
    --live_;
    if (live_ == 0) done_cv_.notify_all();
  }

  const size_t max_;
  const size_t max_queued_;
  const bool refusals_;
  std::unique_ptr<GrowingPool> overflow_;  // the refusal pool (null on the refusal pool itself)
  std::chrono::steady_clock::time_point lastRefusalLog_{};
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  std::deque<std::function<void()>> jobs_;
  std::list<std::thread> threads_;   // running workers
  std::list<std::thread> finished_;  // workers that have ended, not yet joined
  size_t live_ = 0;
  size_t idle_ = 0;
  bool stopped_ = false;
};

// One connection's socket as cpp-httplib's stream, kept for the connection's life so
// that bytes read ahead of one request (headers are read a byte at a time through it)
// are not lost, and so that a large body can be read straight from the socket.
class Connection final : public httplib::Stream {
 public:
  Connection(socket_t sock, time_t read_sec, time_t read_usec, time_t write_sec, time_t write_usec)
      : sock_(sock),
        read_ms_(static_cast<int>(read_sec * 1000 + read_usec / 1000)),
        write_ms_(static_cast<int>(write_sec * 1000 + write_usec / 1000)) {}

  bool is_readable() const override { return off_ < len_ || wait(POLLIN, read_ms_); }
  bool is_writable() const override { return wait(POLLOUT, write_ms_); }

  ssize_t read(char* ptr, size_t size) override {
    if (off_ < len_) {
      const size_t n = std::min(size, len_ - off_);
      std::memcpy(ptr, buf_ + off_, n);
      off_ += n;
      return static_cast<ssize_t>(n);
    }
    if (!wait(POLLIN, read_ms_)) return -1;
    if (size >= sizeof(buf_)) return recv(ptr, size);
    off_ = len_ = 0;
    const ssize_t n = recv(buf_, sizeof(buf_));
    if (n <= 0) return n;
    len_ = static_cast<size_t>(n);
    return read(ptr, size);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    for (;;) {
      const ssize_t n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage a{};
    socklen_t len = sizeof(a);
    if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&a), &len) == 0) numeric(a, len, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage a{};
    socklen_t len = sizeof(a);
    if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&a), &len) == 0) numeric(a, len, ip, port);
  }
  socket_t socket() const override { return sock_; }

  /// Waits until a request can be read: true at once when bytes are buffered, false when
  /// none came within `timeout_sec` or `stopped` turned true.
  bool await_request(time_t timeout_sec, const std::function<bool()>& stopped) const {
    if (off_ < len_) return true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_sec);
    while (!stopped()) {
      pollfd p{sock_, POLLIN, 0};
      const int r = ::poll(&p, 1, 50);
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
      if (std::chrono::steady_clock::now() >= deadline) return false;
    }
    return false;
  }

  /// Hands out up to `max` bytes already read past the request's headers.
  std::string_view take_buffered(size_t max) {
    const size_t n = std::min(max, len_ - off_);
    std::string_view out(buf_ + off_, n);
    off_ += n;
    return out;
  }

  /// Ends the connection after the answer being written (its body was not read whole).
  void close_after() { close_after_ = true; }
  [[nodiscard]] bool closing() const { return close_after_; }

 private:
  bool wait(short events, int ms) const {
    pollfd p{sock_, events, 0};
    for (;;) {
      const int r = ::poll(&p, 1, ms);
      if (r < 0 && errno == EINTR) continue;
      return r > 0;
    }
  }
  ssize_t recv(char* ptr, size_t size) const {
    for (;;) {
      const ssize_t n = ::recv(sock_, ptr, size, 0);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }
  static void numeric(const sockaddr_storage& a, socklen_t len, std::string& ip, int& port) {
    char host[NI_MAXHOST];
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&a), len, host, sizeof(host), nullptr, 0, NI_NUMERICHOST) == 0)
      ip = host;
    if (a.ss_family == AF_INET) port = ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
    else if (a.ss_family == AF_INET6) port = ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  }

  const socket_t sock_;
  const int read_ms_;
  const int write_ms_;
  char buf_[16 * 1024];
  size_t off_ = 0;
  size_t len_ = 0;
  bool close_after_ = false;
};

// The connection whose request this thread is serving.
thread_local Connection* current_connection = nullptr;

// The boundary parameter of a multipart Content-Type, unquoted; empty when missing.
std::string form_boundary(const std::string& content_type) {
  const auto at = content_type.find("boundary=");
  if (at == std::string::npos) return {};
  std::string_view b(content_type);
  b.remove_prefix(at + 9);
  b = b.substr(0, b.find(';'));
  while (!b.empty() && (b.back() == ' ' || b.back() == '\t')) b.remove_suffix(1);
  if (b.size() >= 2 && b.front() == '"' && b.back() == '"') b = b.substr(1, b.size() - 2);
  return std::string(b);
}

// Reads a multipart form straight from the connection into `req.files`; other bodies
// (and any this cannot take: chunked, encoded, without a length) through cpp-httplib's
// reader, into the same places its own reading fills. False (with `res` set to 400) when
// the body could not be read or the form is malformed.
bool read_form(Request& req, Response& res, const httplib::ContentReader& reader) {
  Connection* conn = current_connection;
  const bool direct = conn && req.is_multipart_form_data() && req.has_header("Content-Length") &&
                      !req.has_header("Transfer-Encoding") && !req.has_header("Content-Encoding");
  if (!direct) {
    bool ok;
    if (req.is_multipart_form_data()) {
      httplib::MultipartFormDataMap::iterator cur;
      ok = reader(
          [&](const httplib::MultipartFormData& f) {
            cur = req.files.emplace(f.name, f);
            return true;
          },
          [&](const char* d, size_t n) {
            cur->second.content.append(d, n);
            return true;
          });
    } else {
      ok = reader([&](const char* d, size_t n) {
        req.body.append(d, n);
        return true;
      });
    }
    if (!ok && (res.status < 400)) res.status = 400;
    return ok;
  }
  const std::string boundary = form_boundary(req.get_header_value("Content-Type"));
  std::uint64_t left = req.get_header_value<std::uint64_t>("Content-Length");
  auto refuse = [&] {
    res.status = 400;
    if (left > 0) {
      conn->close_after();
      res.set_header("Connection", "close");
    }
    return false;
  };
  if (boundary.empty()) return refuse();
  FormParser form(boundary, req.files);
  const std::string_view head = conn->take_buffered(left);
  left -= head.size();
  form.expect(head.size() + left);
  if (!form.feed(head.data(), head.size())) return refuse();
  std::vector<char> buf(left > 0 ? std::min<std::uint64_t>(left, 512 * 1024) : 0);
  while (left > 0) {
    const auto want = static_cast<size_t>(std::min<std::uint64_t>(left, buf.size()));
    // A large file's bytes go from the socket straight into its part.
    char* into = form.room(want);
    const ssize_t n = conn->read(into ? into : buf.data(), want);
    if (n <= 0) return refuse();
    left -= static_cast<std::uint64_t>(n);
    const bool ok = into ? form.commit(static_cast<size_t>(n)) : form.feed(buf.data(), static_cast<size_t>(n));
    if (!ok) return refuse();
  }
  if (!form.finish()) return refuse();
  return true;
}

std::string lower_first(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace

// cpp-httplib's server with access to its listening socket.
class PortalServer::Http : public httplib::Server {
 public:
  // cpp-httplib listens with a backlog of 5; a burst of browser connections (or a load
  // test) would then see refused or retried SYNs. Listening again only raises it.
  void raise_backlog() {
    socket_t s = svr_sock_;
    if (s != INVALID_SOCKET) ::listen(s, SOMAXCONN);
  }
  // Releases a socket that was bound but never served.
  void close_listener() {
    socket_t s = svr_sock_.exchange(INVALID_SOCKET);
    if (s != INVALID_SOCKET) {
      ::shutdown(s, SHUT_RDWR);
      ::close(s);
    }
  }

 private:
  // cpp-httplib's own loop over a connection's requests, with one Connection for all of
  // them (see there).
  bool process_and_close_socket(socket_t sock) override {
    Connection conn(sock, read_timeout_sec_, read_timeout_usec_, write_timeout_sec_, write_timeout_usec_);
    auto stopped = [this] { return svr_sock_ == INVALID_SOCKET; };
    bool ret = false;
    for (size_t count = keep_alive_max_count_;
         !stopped() && count > 0 && conn.await_request(keep_alive_timeout_sec_, stopped); --count) {
      bool closed = false;
      current_connection = &conn;
      ret = process_request(conn, count == 1, closed, nullptr);
      current_connection = nullptr;
      if (!ret || closed || conn.closing()) break;
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ret;
  }
};

PortalServer::PortalServer(WebBrowser& browser, ServerOptions options)
    : browser_(browser), options_(std::move(options)), http_(std::make_unique<Http>()) {}

PortalServer::~PortalServer() {
  Stop();
  http_->close_listener();
}

Result<std::unique_ptr<PortalServer>> PortalServer::Listen(WebBrowser& browser, ServerOptions options) {
  std::unique_ptr<PortalServer> server(new PortalServer(browser, std::move(options)));
  Http& http = *server->http_;
  const ServerOptions& opt = server->options_;

  // Only SO_REUSEADDR: cpp-httplib's default also sets SO_REUSEPORT, which would let a
  // second copy of the program bind the same port and share its requests.
  http.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  http.set_tcp_nodelay(true);
  http.set_read_timeout(opt.read_timeout);
  http.set_write_timeout(opt.write_timeout);
  http.set_keep_alive_timeout(opt.keep_alive_timeout.count());
  http.set_keep_alive_max_count(std::numeric_limits<size_t>::max());
  size_t max_threads = opt.max_threads, max_queued = opt.max_queued;
  http.new_task_queue = [max_threads, max_queued] { return new GrowingPool(max_threads, max_queued); };

  PortalServer* self = server.get();
  auto handler = [self](const Request& req, Response& res) { self->handle(req, res); };
  // Every method cpp-httplib routes, for every path: the router decides, not the server.
  const httplib::Server::Handler all(handler);
  http.Get(".*", all);
  http.Post(".*", all);
  http.Put(".*", all);
  http.Patch(".*", all);
  http.Delete(".*", all);
  http.Options(".*", all);
  // File uploads: the form is read straight into its parts, not through the body.
  http.Post("/api/file/send", [self](const Request& creq, Response& res, const httplib::ContentReader& reader) {
    auto& req = const_cast<Request&>(creq);
    if (read_form(req, res, reader)) self->handle(req, res);
  });
  http.set_pre_routing_handler([](const Request& creq, Response&) {
    // A request without Content-Length or Transfer-Encoding has an empty body (RFC 9112,
    // 6.3); cpp-httplib would instead wait for the client to close its side and keep a
    // bodiless POST hanging until the read time-out.
    auto& req = const_cast<Request&>(creq);
    if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
      req.set_header("Content-Length", "0");
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  http.set_post_routing_handler([](const Request&, Response& res) {
    // Nothing here serves byte ranges; do not advertise them. The keep-alive limits are
    // the server's business (and its request count is not meant to be shown).
    res.headers.erase("Accept-Ranges");
    res.headers.erase("Keep-Alive");
  });
  http.set_exception_handler([](const Request& req, Response& res, std::exception_ptr ep) {
    std::string what = "unknown error";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    log::std_logger(fmt::format("http: panic serving {}: {}", req.path, what));
    write_error(res, 500, "Internal Server Error");
  });

  errno = 0;
  int port = opt.port;
  bool bound;
  if (port == 0) {
    port = http.bind_to_any_port(opt.host);
    bound = port > 0;
  } else {
    bound = http.bind_to_port(opt.host, port);
  }
  if (!bound) {
    int err = errno;
    std::string reason = err != 0 ? lower_first(std::strerror(err)) : "cannot bind";
    return fail("failed to bind HTTP server: listen tcp {}:{}: bind: {}", opt.host, opt.port, reason);
  }
  http.raise_backlog();
  server->port_ = port;
  server->guard_ = std::make_unique<LocalOriginGuard>(port);
  return server;
}

void PortalServer::Start() {
  if (serving_.joinable()) return;
  serving_ = std::thread([this] {
    if (!http_->listen_after_bind()) log::std_logger("Web browser server error: accept failed");
    ended_ = true;
  });
  // cpp-httplib's stop() only acts on a running server: wait until it runs, so that a
  // Stop() right after Start() is not lost.
  while (!http_->is_running() && !ended_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void PortalServer::Stop() {
  if (!serving_.joinable()) return;
  http_->stop();
  serving_.join();
}

void PortalServer::handle(const Request& creq, Response& res) {
  // cpp-httplib hands handlers its own (non-const) request object as const; these two
  // headers are taken out before anyone sees them: answers are never cut to ranges and
  // never compressed behind the handler's back.
  auto& req = const_cast<Request&>(creq);
  req.ranges.clear();
  req.headers.erase("Accept-Encoding");

  if (refusing_thread) {
    write_error(res, 503, "Service Unavailable");
    res.set_header("Connection", "close");
    return;
  }
  if (!guard_->allows(req)) {
    write_error(res, 403, "Forbidden");
    return;
  }
  browser_.ServeHTTP(req, res);
  if (!res.has_header("Content-Type") && !res.body.empty()) {
    res.set_header("Content-Type", detect_content_type(res.body));
  }
}

}  // namespace quorvane::portal
