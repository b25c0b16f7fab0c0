#include "sites/site_config.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "common/c_ptr.h"

namespace {

template <size_t N>
void copy_cut(char (&dst)[N], const char* src) {
  std::snprintf(dst, N, "%s", src);
}

bool blank(char ch) {
  return ch == ' ' || ch == '\t';
}

char* trim(char* s) {
  while (blank(*s)) ++s;
  size_t n = std::strlen(s);
  while (n && blank(s[n - 1])) s[--n] = '\0';
  return s;
}

// Read as strtol does, kept in the 32-bit field's range rather than wrapped.
int to_int(const char* v) {
  long n = std::strtol(v, nullptr, 10);
  if (n > INT_MAX) return INT_MAX;
  if (n < INT_MIN) return INT_MIN;
  return static_cast<int>(n);
}

void apply(SiteEntry& e, const char* key, const char* value) {
  if (!std::strcmp(key, "cache_ttl"))
    e.cache_ttl = to_int(value);
  else if (!std::strcmp(key, "rate_limit"))
    e.rate_limit = to_int(value);
  else if (!std::strcmp(key, "ddos_threshold"))
    e.ddos_threshold = to_int(value);
  else if (!std::strcmp(key, "enabled"))
    e.enabled = to_int(value);
  else if (!std::strcmp(key, "cache_prefix"))
    copy_cut(e.cache_prefix, value);
  else if (!std::strcmp(key, "document_root"))
    copy_cut(e.document_root, value);
  else if (!std::strcmp(key, "backend_target"))
    copy_cut(e.backend_target, value);
  else if (!std::strcmp(key, "ssl_cert_file"))
    copy_cut(e.ssl_cert_file, value);
  else if (!std::strcmp(key, "ssl_key_file"))
    copy_cut(e.ssl_key_file, value);
  else if (!std::strcmp(key, "cache_key_pattern"))
    copy_cut(e.cache_key_pattern, value);
  else
    std::printf("⚠️ Unknown site config key: %s = %s\n", key, value);
}

}  // namespace

bool site_file_name(const char* entry, char* name, size_t cap) {
  if (entry[0] == '.') return false;
  const char* dot = std::strrchr(entry, '.');
  if (!dot || std::strcmp(dot, ".conf") != 0) return false;
  size_t n = static_cast<size_t>(dot - entry);
  if (n > 255) n = 255;
  if (n >= cap) n = cap - 1;
  std::memcpy(name, entry, n);
  name[n] = '\0';
  return true;
}

void site_entry_init(SiteEntry& e, const char* name) {
  std::memset(&e, 0, sizeof e);
  copy_cut(e.name, name);
  e.cache_ttl = 3600;
  e.ddos_threshold = 1000;
  e.enabled = 1;
  copy_cut(e.cache_prefix, "site:");
}

void site_entry_read(FILE* f, SiteEntry& e) {
  char line[512];
  while (std::fgets(line, sizeof line, f)) {
    size_t n = std::strlen(line);
    if (n && line[n - 1] == '\n') line[--n] = '\0';
    if (n && line[n - 1] == '\r') line[--n] = '\0';  // CR LF files read like LF files
    if (!n || line[0] == '#') continue;
    char key[64], value[512];
    if (std::sscanf(line, "%63[^=]=%511[^\n]", key, value) != 2) continue;
    apply(e, trim(key), trim(value));
  }
}

// True when the open file `fd` lies inside the directory `dir` resolves to: a site file that is a
// link to a file elsewhere would let whoever can write that directory pull in any readable file.
// The file is judged after opening, so it cannot be swapped between the check and the read.
bool inside_dir(const char* dir, int fd) {
  char real_dir[PATH_MAX], real_path[PATH_MAX], link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  if (!realpath(dir, real_dir) || !realpath(link, real_path)) return false;
  size_t n = std::strlen(real_dir);
  if (n > 0 && real_dir[n - 1] == '/') --n;  // "/" itself
  return std::strncmp(real_path, real_dir, n) == 0 && real_path[n] == '/';
}

void site_config_load(const char* dir, const char* name, Config& c) {
  char path[512];
  std::snprintf(path, sizeof path, "%s/%s.conf", dir, name);
  if (c.site_count >= kMaxSites) {
    std::printf("❌ Site config %s not loaded: at most %d sites\n", name, kMaxSites);
    return;
  }
  // Only regular files: a directory or a FIFO named like a site file is no site.
  int raw = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (raw < 0) return;
  if (!inside_dir(dir, raw)) {
    std::printf("❌ Site config %s refused: it resolves outside %s\n", name, dir);
    close(raw);
    return;
  }
  struct stat st;
  if (fstat(raw, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(raw);
    return;
  }
  FilePtr f(fdopen(raw, "r"));
  if (!f) {
    close(raw);
    return;
  }
  SiteEntry& e = c.sites[c.site_count++];
  site_entry_init(e, name);
  site_entry_read(f.get(), e);
  std::printf("✅ Loaded site config: %s (TTL: %d, Rate Limit: %d)\n", e.name, e.cache_ttl, e.rate_limit);
}

void site_configs_load(Config& c) {
  if (!c.shared_hosting_enabled) return;
  DIR* d = opendir(c.sites_dir);
  if (!d) return;
  while (dirent* ent = readdir(d)) {
    char name[256];
    if (site_file_name(ent->d_name, name, sizeof name)) site_config_load(c.sites_dir, name, c);
  }
  closedir(d);
  std::fflush(stdout);
}
