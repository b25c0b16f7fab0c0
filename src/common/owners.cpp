#include <sys/mman.h>
#include <sys/shm.h>

#include "common/mapped_file.h"
#include "common/shm_segment.h"

ShmAttachment::ShmAttachment(void* addr) : addr_(addr == reinterpret_cast<void*>(-1) ? nullptr : addr) {}

void ShmAttachment::reset(void* addr) {
  if (addr_ != nullptr) shmdt(addr_);
  addr_ = addr == reinterpret_cast<void*>(-1) ? nullptr : addr;
}

MappedFile::MappedFile(void* addr, size_t len) {
  reset(addr, len);
}

void MappedFile::reset(void* addr, size_t len) {
  if (addr_ != nullptr) munmap(addr_, len_);
  addr_ = addr == MAP_FAILED ? nullptr : addr;
  len_ = addr_ != nullptr ? len : 0;
}
