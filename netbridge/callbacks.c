// Calls from Go into C++ through the table registered once by nb_register_callbacks.
#include "callbacks_internal.h"

#include <sys/prctl.h>

static nb_callbacks nb_cb;
static int nb_cb_set = 0;

void nb_set_callbacks(const nb_callbacks* cb) {
  nb_cb = *cb;
  __atomic_store_n(&nb_cb_set, 1, __ATOMIC_RELEASE);
}

static int ready(void) { return __atomic_load_n(&nb_cb_set, __ATOMIC_ACQUIRE); }

int nb_has_on_stream(void) { return ready() && nb_cb.on_stream != NULL; }

void nb_call_on_stream(int64_t owner, int64_t stream, const char* proto, const char* peer, const char* addr) {
  if (ready() && nb_cb.on_stream) nb_cb.on_stream(owner, stream, proto, peer, addr);
}
void nb_call_on_notice(int64_t owner, int kind, const char* peer, const char* addr) {
  if (ready() && nb_cb.on_notice) nb_cb.on_notice(owner, kind, peer, addr);
}
int nb_call_gate_secured(int64_t owner, int outbound, const char* peer, const char* addr) {
  if (ready() && nb_cb.gate_secured) return nb_cb.gate_secured(owner, outbound, peer, addr);
  return 1;
}
char* nb_call_addrs_factory(int64_t owner, const char* addrs) {
  if (ready() && nb_cb.addrs_factory) return nb_cb.addrs_factory(owner, addrs);
  return NULL;
}
int nb_call_turn_auth(int64_t owner, const char* user, const char* realm, const char* src, char* pw, int cap) {
  if (ready() && nb_cb.turn_auth) return nb_cb.turn_auth(owner, user, realm, src, pw, cap);
  return -1;
}
void nb_call_turn_log(int64_t owner, int level, const char* scope, const char* msg) {
  if (ready() && nb_cb.turn_log) nb_cb.turn_log(owner, level, scope, msg);
}
void nb_call_complete(uint64_t token, int status, int64_t value, const char* data, int64_t len) {
  if (ready() && nb_cb.complete) nb_cb.complete(token, status, value, data, len);
}
int nb_call_on_json(int64_t owner, int64_t exchange, const char* proto, const char* peer, const char* addr,
                    int limited, const char* data, int64_t len, int failed) {
  if (ready() && nb_cb.on_json) return nb_cb.on_json(owner, exchange, proto, peer, addr, limited, data, len, failed);
  return 0;
}

// Timer slack of every thread of the process, set before the Go runtime starts its first
// thread (threads inherit it from the thread that creates them, and this constructor's
// priority runs it ahead of the runtime's own initialiser). The scheduler's short sleeps
// while one thread hands a goroutine to another (a few microseconds) and its timed waits
// otherwise last the kernel's default slack of 50 µs more, on every exchange between a
// C++ thread and the bridge.
__attribute__((constructor(101))) static void nb_tight_timer_slack(void) {
  prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
}
