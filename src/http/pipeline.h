// The request pipeline: one connection, one request. A worker hands the accepted descriptor over;
// the handler reads the request into this thread's buffers, routes it and closes the descriptor.
//
//   handle_connection(fd);   // fd is closed on return
#pragma once

void handle_connection(int fd);
