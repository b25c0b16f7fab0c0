// Files named by admin requests (document, full-text and quantum loads): opened only inside the
// configured load directories, without blocking, and only when they are regular files.
//
//   CheckedFile f;
//   switch (load_file_open(path, &f)) {
//     case LoadFile::kOk: engine_load(f.proc_path); break;   // reads exactly the file checked
//     case LoadFile::kOutside: ... 403
//   }
#pragma once
#include <string>
#include <vector>

#include "common/fd.h"

struct Config;

enum class LoadFile {
  kOk,
  kOutside,     // resolves outside every load directory (links are followed first)
  kCannotOpen,  // missing or unreadable
  kNotRegular,  // a FIFO, device, socket or directory: reading it could block or never end
};

struct CheckedFile {
  Fd fd;
  // "/proc/self/fd/N": a loader that takes a path opens the very file that was checked, whatever
  // happens to the name meanwhile. Valid while `fd` is open.
  char proc_path[32] = "";
};

// The directories loads may read from: `load_dirs` (comma-separated) when set, else
// `persistence_dir` and the directories of the configured index and data files.
std::vector<std::string> load_dirs(const Config& c);

// Opens `path` read-only with O_NONBLOCK (a FIFO never holds the caller), refuses anything but a
// regular file, and keeps it only when its resolved location lies below one of `dirs`.
LoadFile load_file_open_in(const char* path, const std::vector<std::string>& dirs, CheckedFile* out);
// The same with the current configuration's directories.
LoadFile load_file_open(const char* path, CheckedFile* out);

// The refusal an admin endpoint answers for a failed open: 403 "File outside load_dirs",
// 404 "File not found", 400 "Not a regular file".
int load_file_status(LoadFile r);
const char* load_file_text(LoadFile r);
