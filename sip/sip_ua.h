#pragma once
// A small SIP user agent on libosip2: its parser, its transaction state
// machines (RFC 3261 timers) and its dialog records, behind the few calls
// the GB28181 gateway makes. One context per agent; every function takes it.
//
// Ownership: a message from a *_build_* call belongs to the caller until it
// is handed to a *_send_* call, which always takes it (also on failure).
// An event owns its messages; ua_event_free releases them. The call
// reference is the caller's; it comes back once in ua_call_released.
//
// Threads: build outside the lock; send, set a reference and run the
// automatic actions under ua_lock/ua_unlock (the sends also lock on their
// own, the lock is recursive). ua_event_wait must not be called under it.
#include <osipparser2/osip_message.h>
#include <osipparser2/osip_parser.h>

#include <cstddef>
#include <cstdint>

namespace sipua {

struct Context;

// Options before ua_init (numbers as the gateway passes them).
enum Option : int {
    ua_opt_use_rport = 7,          // int: 1 puts ;rport in our Via
    ua_opt_dns_capabilities = 14,  // int: accepted; targets are Via addresses, no SRV/NAPTR
    ua_opt_dscp = 15,              // int: DSCP of every socket (26 -> TOS 0x68)
    ua_opt_t1_ms = 100,            // int: T1 in ms (500; tests shorten it)
    ua_opt_max_transactions = 101, // int: cap (default 4096), more are refused
    ua_opt_max_dialogs = 102,      // int: cap (default 4096)
    ua_opt_max_connections = 103,  // int: cap of TCP connections (default 1024)
    ua_opt_max_transactions_per_source = 104,  // int: unanswered server transactions of one address (default 32)
};

// Event kinds the gateway reads; the rest it ignores.
enum EventType : int {
    ua_call_answered = 7,           // cid, did, request = the INVITE we sent, response = the 2xx
    ua_call_released = 22,          // cid, did, reference (once per call)
    ua_message_new = 23,            // tid, request: a request outside a dialog
    ua_message_answered = 24,       // tid, request, response: answer to our MESSAGE
    ua_message_requestfailure = 25, // tid, request, response (or none on time-out)
};

struct Event {
    EventType type;
    int tid = 0;                          // transaction id
    int cid = 0;                          // call id
    int did = 0;                          // dialog id
    osip_message_t* request = nullptr;    // owned by the event
    osip_message_t* response = nullptr;   // owned by the event
    void* reference = nullptr;            // the call reference (not owned)
};

// Transport and family of ua_listen_addr.
constexpr int ua_transport_udp = 17;  // IPPROTO_UDP
constexpr int ua_transport_tcp = 6;   // IPPROTO_TCP

// Largest message read or sent; larger ones are refused (TCP: connection closed).
constexpr size_t ua_max_message = 64 * 1024;

// Lifecycle. ua_malloc gives null on failure; ua_init 0 on success.
Context* ua_malloc();
int ua_set_option(Context* ctx, int option, const void* value);
int ua_init(Context* ctx);
// family AF_INET or AF_INET6; addr unused for binding (every address);
// secure must be 0. 0 on success.
int ua_listen_addr(Context* ctx, int transport, const char* addr, int port, int family, int secure);
// Stops and frees everything, including the context.
void ua_quit(Context* ctx);

void ua_lock(Context* ctx);
void ua_unlock(Context* ctx);

// Local address towards the outside for the family (a connected UDP socket,
// nothing sent). 0 on success, address NUL-terminated.
int ua_guess_localip(Context* ctx, int family, char* address, int size);

// Waits up to tv_s s + tv_ms ms for an event; null when none. Reads the
// sockets and runs the timers itself, so time-outs happen without events.
Event* ua_event_wait(Context* ctx, int tv_s, int tv_ms);
void ua_event_free(Event* event);
// Timers and the automatic actions (retransmissions, ACKs, drops).
void ua_automatic_action(Context* ctx);

// Outside a dialog. Returns 0 on success, negative on failure.
int ua_message_build_answer(Context* ctx, int tid, int status, osip_message_t** answer);
int ua_message_send_answer(Context* ctx, int tid, int status, osip_message_t* answer);
// method e.g. "MESSAGE"; route may be null. The request-URI is `to`.
int ua_message_build_request(Context* ctx, osip_message_t** request, const char* method, const char* to,
                             const char* from, const char* route);
// The transaction id (> 0), or negative.
int ua_message_send_request(Context* ctx, osip_message_t* request);

// Calls. route and subject may be null.
int ua_call_build_initial_invite(Context* ctx, osip_message_t** invite, const char* to, const char* from,
                                 const char* route, const char* subject);
// The call id (> 0), or negative.
int ua_call_send_initial_invite(Context* ctx, osip_message_t* invite);
int ua_call_build_ack(Context* ctx, int did, osip_message_t** ack);
int ua_call_send_ack(Context* ctx, int did, osip_message_t* ack);
// By dialog id (or call id); handed back by ua_call_released.
int ua_call_set_reference(Context* ctx, int id, void* reference);
int ua_call_build_request(Context* ctx, int did, const char* method, osip_message_t** request);
// The transaction id (> 0), or negative. A BYE releases the call.
int ua_call_send_request(Context* ctx, int did, osip_message_t* request);

// The port ua_listen_addr bound (useful with port 0), and its socket.
int ua_bound_port(Context* ctx);
int ua_socket(Context* ctx);

// Framing for the reader: the length of the first whole message in a TCP
// stream (headers + Content-Length body), 0 when more bytes are needed,
// negative when the stream is unusable (too large, bad Content-Length).
long ua_frame_length(const char* data, size_t size);

// Hands one datagram to the reader as if it came from from_ip:from_port
// (fuzzing, and tests of the gateway's handlers without sockets). Answers
// it provokes are sent for real. 0 when it was read as a message.
int ua_inject(Context* ctx, const char* data, size_t size, const char* from_ip, int from_port);

}  // namespace sipua
