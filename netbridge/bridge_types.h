/* Types shared by the Go side of the network bridge and its C++ callers.
 *
 * Conventions of the whole C ABI (see netbridge.h, generated from the Go sources):
 * - Objects are int64 handles; 0 is never a valid handle and a handle is never reused.
 *   A call on an unknown or closed handle returns an error, never crashes.
 * - Text crosses the boundary as NUL-terminated UTF-8. Lists of peer IDs, multiaddresses
 *   or protocol IDs are joined with '\n'.
 * - Every `char**` or `void**` out-parameter receives memory allocated with malloc that the
 *   caller releases with nb_free. A returned `char*` is an error text (caller frees) or
 *   NULL on success.
 * - Every blocking call takes `timeout_ms` (> 0); the call gives up with an error when it
 *   passes.
 */
#ifndef QUORVANE_NETBRIDGE_TYPES_H
#define QUORVANE_NETBRIDGE_TYPES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Notice kinds handed to nb_callbacks.on_notice. */
enum {
  NB_NOTICE_CONNECTED = 1,    /* peer, remote multiaddr */
  NB_NOTICE_DISCONNECTED = 2, /* peer, remote multiaddr */
  NB_NOTICE_LISTEN = 3,       /* peer empty, listen multiaddr */
  NB_NOTICE_LISTEN_CLOSE = 4  /* peer empty, listen multiaddr */
};

/* Connectedness answers of nb_host_connectedness. */
enum {
  NB_NOT_CONNECTED = 0,
  NB_CONNECTED = 1,
  NB_LIMITED = 2 /* connected only through a relay (limited connection) */
};

/* Error codes returned by the stream and subscription calls beside the text. */
enum {
  NB_ERR = -1,
  NB_ERR_TIMEOUT = -2,
  NB_ERR_CLOSED = -3, /* unknown or closed handle, or the object was closed meanwhile */
  NB_PENDING = -4     /* the call continues: its token completes with the outcome */
};

/* Where nb_host_send_and_close failed (its return value); NB_SEND_OK is success. */
enum {
  NB_SEND_OK = 0,
  NB_SEND_OPEN_FAILED = 1, /* the stream could not be opened; nothing was sent */
  NB_SEND_WRITE_FAILED = 2, /* the stream opened but the write failed */
  NB_SEND_READ_FAILED = 3   /* the request was written but no reply could be read */
};

/* Flags of nb_host_request. */
enum {
  NB_REQ_CLOSE_WRITE = 1,   /* end the writing half after the request */
  NB_REQ_EXPECT_REPLY = 2,  /* read one JSON value back */
  NB_REQ_ALLOW_LIMITED = 4, /* a relayed (limited) connection will do */
  NB_REQ_HOT = 8            /* a caller waits for this one and will likely ask again soon */
};

/* Flags of nb_json_reply. */
enum {
  NB_REPLY_WRITE = 1, /* write the given bytes, then close */
  NB_REPLY_RESET = 2  /* reset the stream (the handler could not run) */
};

/* TURN log levels handed to nb_callbacks.turn_log. */
enum { NB_LOG_INFO = 1, NB_LOG_WARN = 2, NB_LOG_ERROR = 3 };

/* Calls from Go into C++. Registered once with nb_register_callbacks before any host or
 * TURN server is made. `owner` is the value the caller gave when it made the object.
 * All of them run on Go threads and must return quickly: on_stream and on_notice only
 * queue their arguments; gate_secured and addrs_factory decide at once. The text
 * arguments are valid for the duration of the call only. */
typedef struct nb_callbacks {
  /* An inbound stream; the receiver owns `stream` and must close or reset it. */
  void (*on_stream)(int64_t owner, int64_t stream, const char* protocol, const char* peer,
                    const char* remote_addr);
  void (*on_notice)(int64_t owner, int kind, const char* peer, const char* addr);
  /* After the security handshake of every connection, inbound and outbound. Returns 1 to
   * allow, 0 to refuse. */
  int (*gate_secured)(int64_t owner, int outbound, const char* peer, const char* remote_addr);
  /* Given the host's current addresses ('\n'-joined), returns the addresses to announce
   * as a malloc'd '\n'-joined text (freed by Go), or NULL to keep them unchanged. */
  char* (*addrs_factory)(int64_t owner, const char* addrs);
  /* Long-term credential look-up: writes the password for `user` into `password` (room
   * for `cap` bytes, not NUL-terminated) and returns its length, or -1 to refuse. */
  int (*turn_auth)(int64_t owner, const char* user, const char* realm, const char* src_addr,
                   char* password, int cap);
  /* A log line of the TURN library (debug and trace lines are never passed). */
  void (*turn_log)(int64_t owner, int level, const char* scope, const char* msg);
  /* The outcome of an operation started with a completion token: `status` is one of
   * the NB_SEND_* codes, `value` a handle where the operation makes one, `data` (len
   * bytes, not NUL-terminated, valid for the call only) the result or the error text.
   * Called exactly once per accepted operation, from a goroutine of its own; it must
   * only record the outcome and wake the waiter. */
  void (*complete)(uint64_t token, int status, int64_t value, const char* data, int64_t len);
  /* The first JSON value of an inbound stream of a protocol served with
   * nb_host_set_json_handler, or the error that ended its read (`failed` = 1, `data` is
   * then the error text). `exchange` names the stream for nb_json_reply. Returns 1 when
   * the handler was queued (nb_json_reply will follow), 0 to have the stream reset. */
  int (*on_json)(int64_t owner, int64_t exchange, const char* protocol, const char* peer,
                 const char* remote_addr, int limited, const char* data, int64_t len, int failed);
} nb_callbacks;

typedef struct nb_host_options {
  int64_t owner;            /* handed back in every callback about this host */
  const uint8_t* key;       /* 64 bytes: Ed25519 seed || public key */
  const char* listen_addrs; /* '\n'-joined multiaddrs, e.g. "/ip4/0.0.0.0/tcp/0" */
  const char* static_relays; /* '\n'-joined "/.../p2p/<id>" addrs for autorelay; may be empty */
  int relay_client;         /* circuit-relay transport (dial and accept /p2p-circuit) */
  int relay_service;        /* act as a circuit-relay v2 relay (bootnodes) */
  int nat_port_map;         /* UPnP / NAT-PMP port mapping */
  int hole_punching;
  int force_private;        /* treat the host as not publicly reachable (starts autorelay) */
  int force_public;         /* treat the host as publicly reachable (relay service serves) */
  int use_addrs_factory;    /* ask addrs_factory for the announced addresses */
  int use_gater;            /* ask gate_secured about every connection */
  int conn_low;             /* connection manager low water */
  int conn_high;            /* connection manager high water */
  int64_t conn_grace_ms;    /* connection manager grace period */
} nb_host_options;

typedef struct nb_turn_options {
  int64_t owner;         /* handed back in turn_auth and turn_log */
  const char* listen_ip; /* IPv4 text; UDP and TCP listen on it */
  int port;              /* the same port for UDP and TCP */
  const char* relay_ip;  /* address announced for relayed transports */
  const char* relay_bind_ip; /* where relayed sockets are opened, e.g. "0.0.0.0" */
  const char* realm;
  int allow_loopback;    /* relay to 127.0.0.0/8 and ::1 (tests only) */
} nb_turn_options;

#ifdef __cplusplus
}
#endif

#endif /* QUORVANE_NETBRIDGE_TYPES_H */
