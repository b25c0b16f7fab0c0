// The endpoint contract. An endpoint (admin or public route, in the folder of the engine that owns
// it) reads an EndpointRequest, calls its engine and fills an Answer; the server writes the answer
// with send_answer and closes or keeps the connection. Endpoints never see a socket.
//
//   int cache_admin_cleanup(const EndpointRequest& req, Answer* a) {
//     a->status(200);
//     a->type("application/json");
//     a->body_printf("{\"status\":\"ok\",\"cleaned\":%d}\n", cache_cleanup());
//     return 0;
//   }
//
// The head is written exactly as it is built: the status line, then each line in the order added,
// with "Content-Length: <body size>" where content_length() was called (documented forms without a
// length simply never call it). Nothing on the request path allocates: the head and small bodies
// live in the answer; a large body is either a view (a cache segment, a constant) or owned text.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class Answer;

struct EndpointRequest {
  std::string_view method;   // "GET", "POST", "DELETE" …
  std::string_view path;     // target (after the admin prefix on the admin port), query included
  std::string_view headers;  // header lines after the request line, up to the blank line
  std::string_view body;     // bytes after the blank line
  bool has_body = false;     // the request had a blank line ending its headers
  int fd = -1;               // the connection, for an admin endpoint that reads a long body itself
                             // (non-blocking; -1 where there is none)
};

// A route handler: fills `a`; the return value is 0 (the answer is the whole result).
using Endpoint = int (*)(const EndpointRequest&, Answer*);

class Answer {
 public:
  static constexpr size_t kHeadCap = 2048;
  static constexpr size_t kInlineBody = 512;

  Answer() = default;
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;

  // Starts the head again: "HTTP/1.1 <code> <reason>". Without a reason the standard phrase is used.
  void status(int code, std::string_view reason = {});
  // "Content-Type: <type>".
  void type(std::string_view type);
  // One head line, given without its CR LF ("Location: /x").
  void line(std::string_view text);
  void line_printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // Marks where "Content-Length: <body size>" goes.
  void content_length();

  // The body, one of: a view that must outlive the send (a segment, a constant); text copied into the
  // answer (inline when small); text built with printf (cut at kInlineBody - 1 bytes: fixed formats
  // only); or a string moved in.
  void body_view(std::string_view b) { view_ = b, owned_.clear(); }
  void body_copy(std::string_view b);
  void body_printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void body_string(std::string&& s) { owned_ = std::move(s), view_ = owned_; }

  // A JSON document an engine built: 200 application/json, with its Content-Length when `counted`
  // (some documented forms have none). An empty text means the engine could not build it: the fixed
  // error form 500 `failure` instead.
  void json_document(std::string&& text, bool counted, std::string_view failure);

  // The fixed error form: "HTTP/1.1 <code> <text>", Content-Type: text/plain, its Content-Length
  // (a client tells a whole answer from a cut one without waiting for the close), body "<text>\n".
  void error(int code, std::string_view text);
  // 200 with a JSON body and its Content-Length.
  void json(std::string_view body) {
    status(200);
    type("application/json");
    content_length();
    body_view(body);
  }

  // The server's "X-Powered-By" / "X-Velkora-Version" lines go last in the head.
  bool server_headers = false;
  // HEAD: the head (with the full body's length) is sent, the body is not.
  bool omit_body = false;

  int code() const { return code_; }
  bool empty() const { return head_len_ == 0; }
  std::string_view head() const { return {head_, head_len_}; }
  std::string_view body() const { return view_; }
  // Offset in head() where the Content-Length line goes; npos when the form has none.
  size_t length_at() const { return length_at_; }

 private:
  void append(std::string_view s);
  void start(int code, std::string_view reason);

  char head_[kHeadCap];
  size_t head_len_ = 0;
  size_t length_at_ = std::string_view::npos;
  int code_ = 0;
  char inline_[kInlineBody];
  std::string owned_;
  std::string_view view_;
};

// The standard reason phrase for a status ("OK", "Not Found" …); "Unknown" for others.
const char* status_reason(int code);
