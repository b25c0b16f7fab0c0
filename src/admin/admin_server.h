// The admin HTTP server: one thread on cfg().admin_port, one request per connection. Connections
// are read and written without blocking (a slow client never delays another); requests are
// answered one at a time. Checks the peer address, the secret, the Host and the origin of
// state-changing requests, strips the prefix and hands the request to the route's endpoint.
//
//   admin_server_start();   // start-up, after the listeners
#pragma once
#include <string_view>

class Answer;

// Thread body; returns when the running flag drops or the listener cannot be set up.
void admin_server_run();
// Starts admin_server_run on a detached thread.
void admin_server_start();

// The answer to one request text of an allowed peer (as read, possibly cut): 401 without the
// secret, 403 for a Host that is not the server's or a state-changing request of another origin,
// 414 for a path over 511 bytes, 404 outside the prefix or without a route, 400 for a decoding
// route whose query decodes to a NUL, else what the route's endpoint fills in.
// `fd` (the connection, non-blocking) reaches the endpoint for bodies longer than the read buffer.
void admin_answer(std::string_view request, Answer* a, int fd = -1);
