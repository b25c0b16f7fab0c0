#include <signal.h>
#include <cerrno>
#include <sys/mman.h>
#include <sys/shm.h>

#include "common/mapped_file.h"
#include "common/shm_segment.h"

ShmAttachment::ShmAttachment(void* addr) : addr_(addr == reinterpret_cast<void*>(-1) ? nullptr : addr) {}

void ShmAttachment::reset(void* addr) {
  if (addr_ != nullptr) shmdt(addr_);
  addr_ = addr == reinterpret_cast<void*>(-1) ? nullptr : addr;
}

bool shm_key_in_use(int key, ShmUse* out) {
  *out = ShmUse{};
  int id = shmget(key, 0, 0);
  if (id < 0) return false;
  shmid_ds ds{};
  if (shmctl(id, IPC_STAT, &ds) != 0) return false;
  out->attached = static_cast<int>(ds.shm_nattch);
  out->creator_pid = static_cast<int>(ds.shm_cpid);
  // Attached, and the server that created it still runs: a process it forked may hold an attachment
  // for a moment after a killed server is gone, and that is no server to protect.
  return ds.shm_nattch > 0 && (kill(ds.shm_cpid, 0) == 0 || errno == EPERM);
}

MappedFile::MappedFile(void* addr, size_t len) {
  reset(addr, len);
}

void MappedFile::reset(void* addr, size_t len) {
  if (addr_ != nullptr) munmap(addr_, len_);
  addr_ = addr == MAP_FAILED ? nullptr : addr;
  len_ = addr_ != nullptr ? len : 0;
}
