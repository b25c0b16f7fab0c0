// The admin HTTP server: one thread, one connection at a time, on cfg().admin_port. Checks the
// peer address and the secret, strips the prefix and dispatches to the owning subsystem's handler.
//
//   admin_server_start();   // start-up, after the listeners
#pragma once

// Thread body; returns when the running flag drops or the listener cannot be set up.
void admin_server_run();
// Starts admin_server_run on a detached thread.
void admin_server_start();
