// Owning file descriptor: closed exactly once, when the owner goes out of scope.
//
//   Fd file(open(path, O_RDONLY | O_CLOEXEC));
//   if (file.get() < 0) return -1;
//   read(file.get(), buf, n);
#pragma once
#include <unistd.h>

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};
