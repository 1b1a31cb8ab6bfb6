#include "portal/server.h"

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
#include "util/log.h"

namespace quorvane::portal {

namespace {

// Set on the threads that answer connections the pool has no room for.
thread_local bool refusing_thread = false;

// Threads kept for answering 503: a refusal reads one request and writes a short answer.
constexpr size_t kRefusalThreads = 4;

// A task queue that starts a new thread whenever no idle one can take a job, up to
// `max`, and lets a thread that stayed idle for 2 s end (a burst of connections leaves
// no threads behind for long). cpp-httplib runs each
// connection as one job for the connection's whole life, so a fixed pool would leave
// connections waiting behind open event streams and idle keep-alive connections.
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
      if (jobs_.empty() && (stopped_ || !woke)) break;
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
