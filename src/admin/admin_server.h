// The admin HTTP server: one thread, one connection at a time, on cfg().admin_port. Checks the
// peer address and the secret, strips the prefix and hands the request to the route's endpoint.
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
// secret, 414 for a path over 511 bytes, 404 outside the prefix or without a route, else what the
// route's endpoint fills in.
void admin_answer(std::string_view request, Answer* a);
