/*
 * Opens a requested file only when its resolved location lies in an allowed directory.
 * load_file_open builds the directory list from the current configuration and hands it to
 * load_file_open_in, which checks the resolved name, opens it, and repeats the check on the
 * descriptor before passing ownership to the caller's CheckedFile. The LoadFile result of either
 * call is what load_file_status and load_file_text turn into an answer.
 */
#include "core/load_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/config.h"

namespace {

void add_dir_of(std::vector<std::string>* out, const char* file) {
  // An unset file adds no directory. "a.idx" gives ".", "/a.idx" gives "/" and "/data/ft/a.idx"
  // gives "/data/ft".
  if (file == nullptr || file[0] == '\0') return;
  std::string_view f(file);
  size_t slash = f.rfind('/');
  if (slash == std::string_view::npos)
    out->emplace_back(".");
  else
    out->emplace_back(slash == 0 ? "/" : f.substr(0, slash));
}

// True when `real` (a resolved path) is `dir` itself or lies below it.
bool below(std::string_view real, std::string_view dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  // The root needs its own case: the separator test below would look at real[1], which is 'e' for
  // "/etc".
  if (dir == "/") return true;
  if (real == dir) return true;  // the directory itself: refused below as no regular file
  // The separator after the prefix keeps "/data2/x" from passing as part of "/data".
  return real.size() > dir.size() && real.compare(0, dir.size(), dir) == 0 && real[dir.size()] == '/';
}

}  // namespace

std::vector<std::string> load_dirs(const Config& c) {
  std::vector<std::string> dirs;
  // Once set, the list replaces the fallback entirely: a value of only commas and blanks returns
  // no directories, and no file is then accepted.
  if (c.load_dirs[0] != '\0') {
    std::string_view list(c.load_dirs);
    while (!list.empty()) {
      size_t comma = list.find(',');
      std::string_view d = list.substr(0, comma);
      while (!d.empty() && (d.front() == ' ' || d.front() == '\t')) d.remove_prefix(1);
      while (!d.empty() && (d.back() == ' ' || d.back() == '\t' || d.back() == '\r')) d.remove_suffix(1);
      if (!d.empty()) dirs.emplace_back(d);
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
    return dirs;
  }
  if (c.persistence_dir[0] != '\0') dirs.emplace_back(c.persistence_dir);
  for (int i = 0; i < c.ft_index_count && i < kMaxFtIndexes; ++i) add_dir_of(&dirs, c.ft_indexes[i].file);
  for (int i = 0; i < c.ac_index_count && i < kMaxAcIndexes; ++i) add_dir_of(&dirs, c.ac_indexes[i].file);
  for (int i = 0; i < c.searchable_count && i < kMaxSearchables; ++i)
    add_dir_of(&dirs, c.searchables[i].file);
  for (int i = 0; i < c.json_path_count && i < kMaxJsonPaths; ++i) add_dir_of(&dirs, c.json_paths[i].file);
  return dirs;
}

LoadFile load_file_open_in(const char* path, const std::vector<std::string>& dirs, CheckedFile* out) {
  // Cleared first, so a refusal leaves the caller no descriptor or path from an earlier use.
  out->fd.reset();
  out->proc_path[0] = '\0';
  if (path == nullptr || path[0] == '\0') return LoadFile::kCannotOpen;
  std::vector<std::string> real_dirs;
  // Directories are resolved too, since the comparison is on text: one reached through a link
  // would otherwise never match. One that does not resolve is dropped and admits nothing.
  for (const std::string& d : dirs) {
    char real_dir[PATH_MAX];
    if (realpath(d.c_str(), real_dir)) real_dirs.emplace_back(real_dir);
  }
  auto inside = [&](const char* real) {
    for (const std::string& d : real_dirs)
      if (below(real, d)) return true;
    return false;
  };
  // Judged by name first, so nothing outside is even opened (opening a device can act) ...
  char real[PATH_MAX];
  if (!realpath(path, real)) return LoadFile::kCannotOpen;
  if (!inside(real)) return LoadFile::kOutside;
  // Opens the resolved name, not `path`. O_NONBLOCK keeps a FIFO from waiting for a writer, and
  // O_NOCTTY keeps a terminal from becoming the controlling one.
  Fd fd(open(real, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return LoadFile::kCannotOpen;
  // ... then on the descriptor, so a name swapped in between gains nothing.
  char proc[32];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd.get());
  if (!realpath(proc, real)) return LoadFile::kCannotOpen;
  if (!inside(real)) return LoadFile::kOutside;
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return LoadFile::kNotRegular;
  // Regular files never block; readers may use blocking reads on it from here on.
  int flags = fcntl(fd.get(), F_GETFL);
  if (flags >= 0) fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  // The descriptor number does not change in the handover, so the text in `proc` still names it.
  out->fd.reset(fd.release());
  std::memcpy(out->proc_path, proc, sizeof proc);
  return LoadFile::kOk;
}

LoadFile load_file_open(const char* path, CheckedFile* out) {
  const ConfigPin pin;
  return load_file_open_in(path, load_dirs(cfg()), out);
}

int load_file_status(LoadFile r) {
  switch (r) {
    case LoadFile::kOk:
      return 200;
    case LoadFile::kOutside:
      return 403;
    case LoadFile::kCannotOpen:
      return 404;
    case LoadFile::kNotRegular:
      return 400;
  }
  // Reached only by a value outside the four enumerators.
  return 500;
}

const char* load_file_text(LoadFile r) {
  switch (r) {
    case LoadFile::kOk:
      return "OK";
    case LoadFile::kOutside:
      return "File outside load_dirs";
    case LoadFile::kCannotOpen:
      return "File not found";
    case LoadFile::kNotRegular:
      return "Not a regular file";
  }
  return "Load failed";
}
