// Go-side helpers that call through the registered callback table (callbacks.c).
#ifndef QUORVANE_NETBRIDGE_CALLBACKS_INTERNAL_H
#define QUORVANE_NETBRIDGE_CALLBACKS_INTERNAL_H
#include "bridge_types.h"

void nb_set_callbacks(const nb_callbacks* cb);
int nb_has_on_stream(void);
void nb_call_on_stream(int64_t owner, int64_t stream, const char* proto, const char* peer, const char* addr);
void nb_call_on_notice(int64_t owner, int kind, const char* peer, const char* addr);
int nb_call_gate_secured(int64_t owner, int outbound, const char* peer, const char* addr);
char* nb_call_addrs_factory(int64_t owner, const char* addrs);
int nb_call_turn_auth(int64_t owner, const char* user, const char* realm, const char* src, char* pw, int cap);
void nb_call_turn_log(int64_t owner, int level, const char* scope, const char* msg);
void nb_call_complete(uint64_t token, int status, int64_t value, const char* data, int64_t len);
int nb_call_on_json(int64_t owner, int64_t exchange, const char* proto, const char* peer, const char* addr,
                    int limited, const char* data, int64_t len, int failed);
#endif
