// Owning attachment of a System V shared-memory segment: detached exactly once. Removal of the
// segment (IPC_RMID) is the creator's decision and stays outside the owner.
//
//   ShmAttachment seg(shmat(id, nullptr, 0));
//   if (!seg) return -1;
//   auto* hdr = static_cast<Header*>(seg.get());
#pragma once

// Whether a segment with `key` exists and is attached by some process (a running server). The
// attach count is the kernel's, so a crashed owner (detached by the kernel) never counts. False
// when there is no such segment or it cannot be inspected.
struct ShmUse {
  int attached = 0;     // processes attached now
  int creator_pid = 0;  // the process that created it
};
// True when the segment of `key` is attached and its creator still runs.
bool shm_key_in_use(int key, ShmUse* out);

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
