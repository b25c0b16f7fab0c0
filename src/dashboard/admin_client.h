// The dashboard's admin API client: seven GETs per poll overlapped on one libcurl multi handle,
// and the two purge requests. Requires curl_global_init() before construction.
//
//   AdminClient client(d.conn);
//   client.poll(d, &stop_flag);           // fills the record, sets offline and the trend
//   long status = client.delete_key(key); // 0 when no answer came
#pragma once
#include <curl/curl.h>

#include <csignal>
#include <string>

#include "common/c_ptr.h"
#include "dashboard/dashboard.h"

using CurlPtr = CPtr<CURL, curl_easy_cleanup>;
using CurlMultiPtr = CPtr<CURLM, curl_multi_cleanup>;
using CurlListPtr = CPtr<curl_slist, curl_slist_free_all>;

// Answers beyond this are dropped whole: a runaway body must not eat the operator's memory.
constexpr size_t kAnswerCap = 16u << 20;

// The request target of a purge, or false when the key cannot be sent. With `encode` (the server
// percent-decodes key=), bytes that would end or alter the key are percent-encoded and every key can
// be sent; without it the key goes as it is and keys with a blank or a control byte are refused.
bool purge_target(const char* prefix, const char* key, bool encode, std::string* out);

class AdminClient {
 public:
  explicit AdminClient(const DashSettings& s);
  AdminClient(const AdminClient&) = delete;
  AdminClient& operator=(const AdminClient&) = delete;

  // One poll: the seven GETs, parsing, host figures, trend and alerts. Returns early (leaving the
  // figures as they are) when *stop becomes non-zero.
  void poll(Dashboard& d, volatile sig_atomic_t* stop);
  // DELETE /cache?key=... with the raw target; returns the HTTP status, 0 without an answer.
  long delete_key(const char* key, bool encode);
  // DELETE /cache/all; returns the HTTP status, 0 without an answer.
  long clear_all();

  struct Answer {
    std::string body;
    bool overflow = false;
  };

 private:
  void set_common(CURL* h, Answer* a, long timeout_ms) const;
  long send_delete(const char* target, long timeout_ms);

  // Constant after construction.
  std::string origin_;  // "http://127.0.0.1:PORT"
  std::string prefix_;
  CurlListPtr poll_headers_;
  CurlListPtr delete_headers_;
  // Reused by every poll: handles and buffers keep their capacity.
  CurlMultiPtr multi_;
  CurlPtr easy_[kPollRequests];
  Answer answers_[kPollRequests];
};

// Host figures: RAM and uptime, CPU usage since the previous call, open files, and (at most every
// 4 seconds) the connection counts from the fixed `ss` pipeline. Failing sources keep old values.
void host_sample(Dashboard& d, int64_t now_ms);

int64_t wall_ms();
