// Owning memory mapping: unmapped exactly once.
//
//   MappedFile m(mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0), len);
//   if (!m) return -1;
#pragma once
#include <cstddef>

class MappedFile {
 public:
  MappedFile() = default;
  // mmap's failure value, MAP_FAILED, is taken as "nothing mapped".
  MappedFile(void* addr, size_t len);
  ~MappedFile() { reset(); }
  MappedFile(MappedFile&& o) noexcept : addr_(o.addr_), len_(o.len_) { o.addr_ = nullptr, o.len_ = 0; }
  MappedFile& operator=(MappedFile&& o) noexcept {
    if (this != &o) {
      reset(o.addr_, o.len_);
      o.addr_ = nullptr;
      o.len_ = 0;
    }
    return *this;
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  void* get() const { return addr_; }
  size_t size() const { return len_; }
  explicit operator bool() const { return addr_ != nullptr; }
  void reset(void* addr = nullptr, size_t len = 0);

 private:
  void* addr_ = nullptr;
  size_t len_ = 0;
};
