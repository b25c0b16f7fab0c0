// A growable text for JSON reports (not for the request path): printf-style pieces and escaped
// strings. Running out of memory is remembered and turns the result into "" (or nullptr).
//
//   JsonText t(4096);
//   t.add("{\"key\": \"");  t.escaped(key);  t.add("\"}");
//   std::string out = t.str();   // "" when memory ran out
#pragma once
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

class JsonText {
 public:
  explicit JsonText(size_t initial) {
    p_ = static_cast<char*>(malloc(initial));
    cap_ = p_ ? initial : 0;
    failed_ = !p_;
    if (p_) p_[0] = 0;
  }
  ~JsonText() { free(p_); }
  JsonText(const JsonText&) = delete;
  JsonText& operator=(const JsonText&) = delete;

  void add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (failed_) return;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(p_ + len_, cap_ - len_, fmt, ap);
    va_end(ap);
    if (n < 0) return void(failed_ = true);
    if (static_cast<size_t>(n) >= cap_ - len_) {
      if (!reserve(static_cast<size_t>(n))) return;
      va_start(ap, fmt);
      vsnprintf(p_ + len_, cap_ - len_, fmt, ap);
      va_end(ap);
    }
    len_ += static_cast<size_t>(n);
  }

  // Appends s as the inside of a JSON string: quotes, backslashes and control bytes escaped.
  void escaped(const char* s) {
    for (; *s; ++s) {
      unsigned char c = static_cast<unsigned char>(*s);
      if (!reserve(6)) return;
      if (c == '"' || c == '\\') {
        p_[len_++] = '\\';
        p_[len_++] = static_cast<char>(c);
      } else if (c < 0x20) {
        len_ += static_cast<size_t>(snprintf(p_ + len_, 7, "\\u%04x", c));
      } else {
        p_[len_++] = static_cast<char>(c);
      }
    }
    p_[len_] = 0;
  }

  size_t size() const { return len_; }
  // The text as a std::string; "" when memory ran out.
  std::string str() const {
    if (failed_) return {};
    try {
      return std::string(p_, len_);
    } catch (const std::bad_alloc&) {
      return {};
    }
  }
  // The malloc'ed text for the caller to free; nullptr when memory ran out.
  char* release() {
    if (failed_) return nullptr;
    char* r = p_;
    p_ = nullptr;
    return r;
  }

 private:
  bool reserve(size_t more) {
    if (failed_) return false;
    if (len_ + more + 1 <= cap_) return true;
    size_t ncap = cap_ * 2 > len_ + more + 1 ? cap_ * 2 : len_ + more + 1;
    char* np = static_cast<char*>(realloc(p_, ncap));
    if (!np) return failed_ = true, false;
    p_ = np;
    cap_ = ncap;
    return true;
  }

  char* p_ = nullptr;
  size_t len_ = 0, cap_ = 0;
  bool failed_ = false;
};
