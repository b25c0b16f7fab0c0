/*
 * Builds an HTTP answer in memory: a head in a fixed buffer and a body reached through one view.
 * The status line has to come first, because start() resets the head length and the Content-Length
 * mark; head lines then follow in call order. Because of that reset, error() can be called on a
 * half-built answer and nothing of the earlier head remains.
 */
#include "wire/answer.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

const char* status_reason(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Unknown";
  }
}

// The 2 counts the CR LF added here: with 2000 bytes used, a 46-byte line fills the 2048-byte
// buffer exactly and a 47-byte one is dropped.
void Answer::append(std::string_view s) {
  // A head line that does not fit is dropped whole: a cut line would be a different header.
  if (head_len_ + s.size() + 2 > kHeadCap) return;
  memcpy(head_ + head_len_, s.data(), s.size());
  head_len_ += s.size();
  head_[head_len_++] = '\r';
  head_[head_len_++] = '\n';
}

void Answer::status(int code, std::string_view reason) {
  start(code, reason.empty() ? std::string_view(status_reason(code)) : reason);
}

void Answer::start(int code, std::string_view reason) {
  // A reason never carries a line break into the head.
  size_t cut = reason.find_first_of("\r\n");
  if (cut != std::string_view::npos) reason = reason.substr(0, cut);
  // A mark kept from an earlier head would point into the middle of the new one.
  length_at_ = std::string_view::npos;
  code_ = code;
  int n = snprintf(head_, kHeadCap, "HTTP/1.1 %d ", code);
  // For code 200 the prefix takes 13 bytes, which leaves 2048 - 13 - 2 = 2033 for the reason; a
  // longer one is cut so that the CR LF still fits.
  size_t room = kHeadCap - static_cast<size_t>(n) - 2;
  size_t take = reason.size() < room ? reason.size() : room;
  memcpy(head_ + n, reason.data(), take);
  head_len_ = static_cast<size_t>(n) + take;
  head_[head_len_++] = '\r';
  head_[head_len_++] = '\n';
}

void Answer::type(std::string_view type) {
  char buf[160];
  int n = snprintf(buf, sizeof buf, "Content-Type: %.*s", static_cast<int>(type.size()), type.data());
  // After the 14-byte prefix a type of up to 145 bytes fits; with a longer one the head gets no
  // such line.
  if (n > 0 && static_cast<size_t>(n) < sizeof buf) append({buf, static_cast<size_t>(n)});
}

void Answer::line(std::string_view text) {
  append(text);
}

void Answer::line_printf(const char* fmt, ...) {
  char buf[kHeadCap];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  // vsnprintf returns the length it wanted, so n at or above the buffer size means cut text, and
  // the line is left out.
  if (n >= 0 && static_cast<size_t>(n) < sizeof buf) append({buf, static_cast<size_t>(n)});
}

void Answer::content_length() {
  length_at_ = head_len_;
}

// Up to 512 bytes go into the inline buffer, more into owned_. Either way view_ points into
// storage of this object, so it has to be set again after each change of that storage.
void Answer::body_copy(std::string_view b) {
  if (b.size() <= sizeof inline_) {
    if (!b.empty()) memcpy(inline_, b.data(), b.size());
    owned_.clear();
    view_ = std::string_view(inline_, b.size());
    return;
  }
  owned_.assign(b.data(), b.size());
  view_ = owned_;
}

void Answer::body_printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(inline_, sizeof inline_, fmt, ap);
  va_end(ap);
  // n is the uncut length: a 600-byte text gives 511 here, the bytes really stored before the NUL.
  // A formatting error gives an empty body.
  size_t len =
      n < 0 ? 0 : (static_cast<size_t>(n) < sizeof inline_ ? static_cast<size_t>(n) : sizeof inline_ - 1);
  owned_.clear();
  view_ = std::string_view(inline_, len);
}

void Answer::json_document(std::string&& text, bool counted, std::string_view failure) {
  if (text.empty()) {
    error(500, failure);
    return;
  }
  status(200);
  type("application/json");
  if (counted) content_length();
  body_string(std::move(text));
}

void Answer::error(int code, std::string_view text) {
  size_t cut = text.find_first_of("\r\n");
  if (cut != std::string_view::npos) text = text.substr(0, cut);
  start(code, text);
  type("text/plain");
  content_length();
  // The limit of 480 leaves room in the 512-byte inline buffer for the line feed and the NUL, so a
  // long text loses its tail but not its line end.
  body_printf("%.*s\n", static_cast<int>(text.size() < 480 ? text.size() : 480), text.data());
}
