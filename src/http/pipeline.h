// The request pipeline: one connection, one request. A worker hands the accepted descriptor over;
// the handler reads the request into this thread's buffers, routes it and closes the descriptor.
//
//   handle_connection(fd);   // fd is closed on return
#pragma once
#include <atomic>

void handle_connection(int fd);

// Start-up snapshot of the settings the handler reads per request: DDoS protection copies its
// enabled flag once at start-up, so while it is off the handler skips the peer address and both
// protection calls (each would pass every request).
void pipeline_configure(bool ddos_enabled);

// Send and receive time-out of a client connection.
constexpr int kConnectionIoTimeoutSeconds = 12;

// True once the listeners carry TCP_NODELAY and the I/O time-outs, which accepted connections
// inherit; until then the handler sets them on each connection itself.
extern std::atomic<bool> g_listener_options_inherited;
