#include "node/base/dns_txt.h"

#include <ares.h>
#include <poll.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "node/base/https_get.h"
#include "util/json.h"
#include "util/log.h"

namespace quorvane::node {

namespace {

constexpr int kClassIN = 1;
constexpr int kTypeTXT = 16;

struct QueryState {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<std::string> records;
};

void onAnswer(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
  auto* st = static_cast<QueryState*>(arg);
  st->done = true;
  if (status != ARES_SUCCESS) {
    st->status = status;
    return;
  }
  ares_txt_ext* txt = nullptr;
  int rc = ares_parse_txt_reply_ext(abuf, alen, &txt);
  if (rc != ARES_SUCCESS) {
    st->status = rc;
    return;
  }
  // One record may carry several character-strings; they make one text.
  for (ares_txt_ext* t = txt; t != nullptr; t = t->next) {
    if (t->record_start || st->records.empty()) st->records.emplace_back();
    st->records.back().append(reinterpret_cast<const char*>(t->txt), t->length);
  }
  ares_free_data(txt);
}

void initLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

// The JSON "data" values of a DoH answer, trimmed of their surrounding quotes.
std::vector<std::string> dohTexts(const json::Json& doc) {
  std::vector<std::string> out;
  auto answers = doc.find("Answer");
  if (answers == doc.end() || !answers->is_array()) return out;
  for (const auto& a : *answers) {
    if (!a.is_object()) continue;
    auto data = a.find("data");
    if (data == a.end() || !data->is_string()) continue;
    std::string_view s = data->get_ref<const std::string&>();
    while (!s.empty() && s.front() == '"') s.remove_prefix(1);
    while (!s.empty() && s.back() == '"') s.remove_suffix(1);
    if (!s.empty()) out.emplace_back(s);
  }
  return out;
}

}  // namespace

Result<std::vector<std::string>> LookupTXT(const std::string& name, const std::string& servers, const Context& ctx) {
  initLibrary();
  ares_channel channel = nullptr;
  ares_options opts{};
  if (int rc = ares_init_options(&channel, &opts, 0); rc != ARES_SUCCESS) {
    return fail("lookup {}: {}", name, ares_strerror(rc));
  }
  std::unique_ptr<std::remove_pointer_t<ares_channel>, void (*)(ares_channel)> guard(channel, ares_destroy);
  if (!servers.empty()) {
    if (int rc = ares_set_servers_ports_csv(channel, servers.c_str()); rc != ARES_SUCCESS) {
      return fail("invalid DNS resolver setting \"{}\": {}", servers, ares_strerror(rc));
    }
  }

  QueryState st;
  ares_query(channel, name.c_str(), kClassIN, kTypeTXT, onAnswer, &st);
  while (!st.done) {
    if (ctx.done()) {
      ares_cancel(channel);  // runs onAnswer with ARES_ECANCELLED
      return fail("lookup {}: {}", name, ctx.err().value_or(Error("context deadline exceeded")));
    }
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int bits = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    nfds_t n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events == 0) continue;
      fds[n++] = pollfd{socks[i], events, 0};
    }
    long long capMs = std::min<long long>(ctx.remaining_ms(1000), 1000);
    timeval cap{static_cast<time_t>(capMs / 1000), static_cast<suseconds_t>((capMs % 1000) * 1000)};
    timeval tv{};
    timeval* wait = ares_timeout(channel, &cap, &tv);
    int waitMs = static_cast<int>(wait->tv_sec * 1000 + (wait->tv_usec + 999) / 1000);
    int ready = ::poll(fds, n, waitMs);
    if (ready <= 0) {
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs and retries
      continue;
    }
    for (nfds_t i = 0; i < n && !st.done; ++i) {
      ares_socket_t r = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD;
      ares_socket_t w = (fds[i].revents & (POLLOUT | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD;
      if (r != ARES_SOCKET_BAD || w != ARES_SOCKET_BAD) ares_process_fd(channel, r, w);
    }
  }
  if (st.status == ARES_ENODATA) return std::vector<std::string>{};
  if (st.status != ARES_SUCCESS) return fail("lookup {}: {}", name, ares_strerror(st.status));
  return std::move(st.records);
}

Result<std::vector<std::string>> LookupTXTviaDOH(const std::string& name, const SystemSettings& settings) {
  const std::string query = "name=" + name + "&type=TXT";
  for (std::size_t i = 0; i < settings.dohResolvers.size(); ++i) {
    auto ep = parseServiceEndpoint(settings.dohResolvers[i], i == 0 ? "/dns-query" : "/resolve");
    if (!ep) {
      log::line("[DOH] {} failed: {}", settings.dohResolvers[i], ep.error());
      continue;
    }
    auto answer = httpGet(*ep, query,
                          {.timeout = kDoHTimeout,
                           .caFile = settings.caFile,
                           .headers = {{"Accept", "application/dns-json"}}});
    if (!answer) {
      log::line("[DOH] {} failed: {}", ep->url(query), answer.error());
      continue;
    }
    if (answer->status != 200) continue;
    auto doc = json::parse(answer->body);
    if (!doc || !doc->is_object()) continue;
    auto status = doc->find("Status");
    // A missing "Status" reads as 0, as the JSON form's readers treat it.
    if (status != doc->end() && (!status->is_number_integer() || status->get<long long>() != 0)) continue;
    auto texts = dohTexts(*doc);
    if (texts.empty()) continue;
    log::line("[DOH] Resolved {} TXT records for {}", texts.size(), name);
    return texts;
  }
  return fail("all DOH providers failed for {}", name);
}

}  // namespace quorvane::node
