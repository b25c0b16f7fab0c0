// Send operations shared by every part that answers a client: plain or TLS, retry on a full
// socket, the fixed error answer and JSON answers, and the server header block inserted into
// an answer's head with one gathered write. No operation here closes the connection.
//
//   send_error(fd, 404, "Node not found");
//   send_with_server_headers(fd, head, head_len);   // once per answer; later calls send unchanged
//   send_all(fd, body, body_len);
#pragma once
#include <cstddef>

typedef struct ssl_st SSL;
class Answer;

// Writes an endpoint's answer (wire/answer.h) in one gathered write: the head with its
// Content-Length line, the server lines when asked for, the blank line and the body in place.
int send_answer(int fd, const Answer& a);

// Per-thread flag: the server header block was added to this request's answer.
void wire_reset_server_headers_flag();

// Per-descriptor TLS table (descriptors 0..65535); filled by the TLS layer.
void wire_set_tls(int fd, SSL* ssl);
SSL* wire_get_tls(int fd);

int send_all(int fd, const void* data, size_t len);
int send_if_any(int fd, const void* data, size_t len);
int send_tls(int fd, SSL* ssl, const void* data, size_t len);
int send_with_server_headers(int fd, const void* data, size_t len);
int send_with_server_headers_flag(int fd, const void* data, size_t len, bool* flag);
// Head and body in one gathered write (plain) or in order (TLS); the server header block goes into
// the head unless this answer already has it. The body is sent in place, never copied.
int send_head_body(int fd, const void* head, size_t head_len, const void* body, size_t body_len);
int send_head_body_with_server_headers(int fd, const void* head, size_t head_len, const void* body,
                                       size_t body_len, bool* flag);
// A head whose body follows at once from another call (sendfile): MSG_MORE lets the kernel put the
// head and the start of the body into one segment. Server header block as above.
int send_head_more(int fd, const void* head, size_t head_len);
int send_error(int fd, int code, const char* text);
int send_json_ok(int fd, const char* body, size_t len);
int write_json_ok(int fd, const char* body);
int write_json_ok_sized(int fd, const char* body, size_t len);
