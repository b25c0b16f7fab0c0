/*
 * Polls the local admin server, sends it purge requests and samples the host's own figures. A poll
 * runs its GETs together on one multi handle, hands the usable bodies to the dashboard record,
 * then adds the host sample and closes the poll with the count, status and duration. One index
 * ties together a request, its easy handle, its answer buffer and its result. Purges run one at a
 * time on a fresh easy handle, so they never disturb the handles kept for polling.
 */
#include "dashboard/admin_client.h"

#include <sys/sysinfo.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

// The cap is checked before appending, so a body never grows past kAnswerCap; one of exactly that
// size still passes.
size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto* a = static_cast<AdminClient::Answer*>(user);
  size_t n = size * count;
  if (a->body.size() + n > kAnswerCap) {
    a->overflow = true;
    return 0;  // ends the transfer with a write error
  }
  a->body.append(data, n);
  return n;
}

// The status is filled in even when the result is false, and stays 0 if no response arrived;
// poll() relies on this to report a refusal.
bool answered(CURL* h, CURLcode rc, const AdminClient::Answer& a, long* status) {
  *status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, status);
  // A refused (401/403) or missing route is no answer; neither is a cut or oversized body.
  return rc == CURLE_OK && !a.overflow && *status >= 200 && *status < 300;
}

}  // namespace

int64_t wall_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// With encode, key "a b" ends in "key=a%20b" and "a+b" in "key=a%2Bb"; without it the first is
// refused and the second goes unchanged. An empty key is refused in both modes. After a false
// return, out holds a partial target and must not be sent.
bool purge_target(const char* prefix, const char* key, bool encode, std::string* out) {
  out->assign(prefix);
  out->append("/cache?key=");
  static const char kHex[] = "0123456789ABCDEF";
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(key); *p; ++p) {
    unsigned char c = *p;
    // Only what would change the key or the request line is encoded ("%" and "+" because the
    // server decodes them), so a long key stays within the admin server's 511-byte path.
    bool unsafe = c <= ' ' || c >= 127 || std::strchr("%+#\"<>\\^`{|}", c) != nullptr;
    if (!unsafe) {
      out->push_back(static_cast<char>(c));
    } else if (encode) {
      out->push_back('%');
      out->push_back(kHex[c >> 4]);
      out->push_back(kHex[c & 15]);
    } else if (c <= ' ' || c == 127) {
      return false;  // a blank or control byte would end the path and name another key
    } else {
      out->push_back(static_cast<char>(c));
    }
  }
  return key[0] != '\0';
}

AdminClient::AdminClient(const DashSettings& s) : prefix_(s.prefix), multi_(curl_multi_init()) {
  char origin[64];
  // The admin server listens on IPv4 only: naming the address skips a refused ::1 attempt.
  snprintf(origin, sizeof origin, "http://127.0.0.1:%d", s.port);
  origin_ = origin;
  std::string secret;
  if (s.secret[0]) secret = std::string("X-Admin-Secret: ") + s.secret;
  curl_slist* p = curl_slist_append(nullptr, "Content-Type: application/json");
  if (p && !secret.empty()) p = curl_slist_append(p, secret.c_str());
  poll_headers_.reset(p);
  // Without a secret this list stays null, and send_delete() then sets no header list.
  if (!secret.empty()) delete_headers_.reset(curl_slist_append(nullptr, secret.c_str()));
  for (int i = 0; i < kPollRequests; ++i) {
    easy_[i].reset(curl_easy_init());
    answers_[i].body.reserve(4096);
  }
}

// libcurl keeps the raw Answer pointer, so the answer must outlive the transfer.
void AdminClient::set_common(CURL* h, Answer* a, long timeout_ms) const {
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, a);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");  // never through a proxy from the environment
}

void AdminClient::poll(Dashboard& d, volatile sig_atomic_t* stop) {
  const int64_t start = wall_ms();
  dash_begin_poll(d);
  bool ok_multi = multi_ != nullptr;
  for (int i = 0; i < kPollRequests && ok_multi; ++i) {
    CURL* h = easy_[i].get();
    if (!h) continue;
    Answer& a = answers_[i];
    a.body.clear();
    a.overflow = false;
    // A reset drops every option but keeps live connections for reuse, so all options have to be
    // set again on each poll.
    curl_easy_reset(h);
    std::string url = origin_ + prefix_ + admin_req_path(static_cast<AdminReq>(i));
    // libcurl copies the URL, so the local string may go; the header list further down is not
    // copied and has to live as long as the client.
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    set_common(h, &a, 2000);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 1000L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, poll_headers_.get());
    curl_multi_add_handle(multi_.get(), h);
  }
  int running = 0;
  if (ok_multi) {
    do {
      if (curl_multi_perform(multi_.get(), &running) != CURLM_OK) break;
      // Each wait lasts at most 100 ms, which bounds how long a raised stop flag goes unnoticed
      // here.
      if (running) curl_multi_poll(multi_.get(), nullptr, 0, 100, nullptr);
    } while (running && !*stop);
  }
  CURLcode result[kPollRequests];
  // Starting from an error means that a transfer that never ran or never finished cannot pass for
  // a success.
  for (CURLcode& r : result) r = CURLE_COULDNT_CONNECT;
  if (ok_multi) {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_.get(), &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      // The result is copied out because the message does not survive removal of its handle below.
      for (int i = 0; i < kPollRequests; ++i)
        if (easy_[i].get() == m->easy_handle) result[i] = m->data.result;
    }
    // Handles are detached before the stop check, so an interrupted poll leaves them ready to be
    // added again.
    for (auto& e : easy_)
      if (e) curl_multi_remove_handle(multi_.get(), e.get());
  }
  if (*stop) return;

  int count = 0;
  long stats_status = 0;
  for (int i = 0; i < kPollRequests; ++i) {
    long status = 0;
    if (!easy_[i]) continue;
    bool ok = answered(easy_[i].get(), result[i], answers_[i], &status);
    // Kept even when the answer is refused: a 401 is passed on as 401, while a failed transfer
    // gives 0.
    if (i == static_cast<int>(AdminReq::Stats)) stats_status = result[i] == CURLE_OK ? status : 0;
    if (!ok) continue;
    ++count;
    dash_apply_answer(d, static_cast<AdminReq>(i), answers_[i].body.c_str());
  }
  // A huge answer leaves a huge buffer: give it back rather than hold it for the session.
  for (Answer& a : answers_)
    if (a.body.capacity() > (1u << 20)) std::string().swap(a.body);
  const int64_t now = wall_ms();
  host_sample(d, now);
  dash_finish_poll(d, count, stats_status, static_cast<int>(now - start), now);
}

// The URL only names the server to connect to; the request target option replaces its path.
long AdminClient::send_delete(const char* target, long timeout_ms) {
  CurlPtr h(curl_easy_init());
  if (!h) return 0;
  Answer a;
  std::string url = origin_ + "/";
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  // The target goes on the request line exactly as built: no "#" cut, no normalising.
  curl_easy_setopt(h.get(), CURLOPT_REQUEST_TARGET, target);
  curl_easy_setopt(h.get(), CURLOPT_CUSTOMREQUEST, "DELETE");
  curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT_MS, 1000L);
  if (delete_headers_) curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, delete_headers_.get());
  set_common(h.get(), &a, timeout_ms);
  CURLcode rc = curl_easy_perform(h.get());
  long status = 0;
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
  // A status that arrived counts even if the transfer failed afterwards, for example by a timeout
  // while reading the body.
  return rc == CURLE_OK || status > 0 ? status : 0;
}

long AdminClient::delete_key(const char* key, bool encode) {
  std::string target;
  // -1 means the key was refused and nothing was sent, unlike 0, where no answer came.
  if (!purge_target(prefix_.c_str(), key, encode, &target)) return -1;
  return send_delete(target.c_str(), 2000);
}

long AdminClient::clear_all() {
  std::string target = prefix_ + "/cache/all";
  return send_delete(target.c_str(), 3000);
}

void host_sample(Dashboard& d, int64_t now_ms) {
  struct sysinfo si;
  if (sysinfo(&si) == 0) {
    // Sizes are counted in mem_unit bytes: 4,000,000 units of 4096 bytes shift down to 15625 MiB.
    // Used memory is total minus free, so it includes the page cache.
    uint64_t unit = si.mem_unit ? si.mem_unit : 1;
    d.ram_total_mb = (static_cast<uint64_t>(si.totalram) * unit) >> 20;
    d.ram_used_mb = (static_cast<uint64_t>(si.totalram - si.freeram) * unit) >> 20;
    long up = si.uptime;
    // An uptime of 93784 seconds prints as "1d 2h 3m".
    snprintf(d.uptime, sizeof d.uptime, "%ldd %ldh %ldm", up / 86400, (up % 86400) / 3600, (up % 3600) / 60);
  }
  if (FilePtr f{fopen("/proc/stat", "r")}) {
    unsigned long user, nice, sys, idle;
    if (fscanf(f.get(), "cpu %lu %lu %lu %lu", &user, &nice, &sys, &idle) == 4) {
      uint64_t total = static_cast<uint64_t>(user) + nice + sys + idle;
      if (total != d.prev_total) {
        // The counters are cumulative since boot, so usage needs two samples and the first call
        // only stores a baseline. If the total grows by 400 and idle by 300, usage is 25 percent.
        if (d.prev_total != 0 && total > d.prev_total) {
          double didle = static_cast<double>(idle - d.prev_idle);
          d.cpu = (1.0 - didle / static_cast<double>(total - d.prev_total)) * 100.0;
          if (d.cpu < 0) d.cpu = 0;
        }
        d.prev_total = total;
        d.prev_idle = idle;
      }
    }
  }
  if (FilePtr f{fopen("/proc/sys/fs/file-nr", "r")}) {
    unsigned allocated, free_count, max;
    if (fscanf(f.get(), "%u %u %u", &allocated, &free_count, &max) == 3) {
      d.open_files = allocated;
      d.file_max = max;
    }
  }
  if (d.last_conn_count_ms == 0 || now_ms - d.last_conn_count_ms > 4000) {
    // Stamped before the command runs, so a failing command is also retried only after the
    // interval.
    d.last_conn_count_ms = now_ms;
    using PipePtr = CPtr<FILE, pclose>;
    // The awk step skips the header line and prints one "STATE count" pair per line, such as
    // "ESTAB 12".
    PipePtr p(popen("ss -tan 2>/dev/null | awk 'NR>1{c[$1]++} END{for (s in c) print s, c[s]}'", "r"));
    if (p) {
      char line[128], state[16];
      int n;
      uint32_t est = 0, tw = 0;
      bool any = false;
      while (fgets(line, sizeof line, p.get())) {
        if (sscanf(line, "%15s %d", state, &n) != 2) continue;
        any = true;
        if (strcmp(state, "ESTAB") == 0) est = static_cast<uint32_t>(n);
        if (strcmp(state, "TIME-WAIT") == 0) tw = static_cast<uint32_t>(n);
      }
      // With no parsable line the old counts stay; if other states were listed, a missing ESTAB or
      // TIME-WAIT becomes 0.
      if (any) {
        d.established = est;
        d.time_wait = tw;
      }
    }
  }
}
