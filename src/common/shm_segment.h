// Owning attachment of a System V shared-memory segment: detached exactly once. Removal of the
// segment (IPC_RMID) is the creator's decision and stays outside the owner.
//
//   ShmAttachment seg(shmat(id, nullptr, 0));
//   if (!seg) return -1;
//   auto* hdr = static_cast<Header*>(seg.get());
#pragma once

class ShmAttachment {
 public:
  ShmAttachment() = default;
  // shmat's failure value, (void*)-1, is taken as "nothing attached".
  explicit ShmAttachment(void* addr);
  ~ShmAttachment() { reset(); }
  ShmAttachment(ShmAttachment&& o) noexcept : addr_(o.release()) {}
  ShmAttachment& operator=(ShmAttachment&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ShmAttachment(const ShmAttachment&) = delete;
  ShmAttachment& operator=(const ShmAttachment&) = delete;

  void* get() const { return addr_; }
  explicit operator bool() const { return addr_ != nullptr; }
  void* release() {
    void* a = addr_;
    addr_ = nullptr;
    return a;
  }
  void reset(void* addr = nullptr);

 private:
  void* addr_ = nullptr;
};
