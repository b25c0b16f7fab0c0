// The terminal dashboard: one record filled by polling the admin API, plain functions that parse
// answers into it, keep its trend, alert and event rings, sort and filter the cache listing, turn
// keys into actions, and draw it. Only dashboard_main() touches the terminal and the network.
//
//   Dashboard d;                          // cleared record, default connection settings
//   dash_settings_read(&d.conn, "velkora.conf");
//   dash_begin_poll(d);
//   dash_apply_answer(d, AdminReq::Stats, body);   // for each 2xx answer
//   dash_finish_poll(d, answered, stats_status, poll_ms, now_ms);
//   DashAction act = dash_key(d, ch);     // kDelete: send d.pending_key
#pragma once
#include <cstdint>
#include <ctime>

// The release number the dashboard shows in its header.
constexpr const char kDashVersion[] = "4.1.0";

constexpr int kMaxIndexes = 16;
constexpr int kMaxCacheRows = 200;
constexpr int kTrendCap = 60;
constexpr int kMaxAlerts = 16;
constexpr int kEventCap = 256;
constexpr int kSearchCap = 128;
constexpr int kMaxBackendRows = 32;

// The GETs of one poll, in the order they are started.
enum class AdminReq : int {
  Stats,
  IndexList,
  AcStats,
  DdosStats,
  CacheReport,
  CacheStatus,
  Config,
  Backends,
  kCount
};
constexpr int kPollRequests = static_cast<int>(AdminReq::kCount);
// Path of each poll request below the admin prefix.
const char* admin_req_path(AdminReq r);

struct DashSettings {
  int port = 8082;
  char prefix[64] = "/__cv_admin__";  // blanks removed, as the admin server does
  char secret[256] = "";              // blanks removed; empty: no secret header
};

struct IndexSummary {
  char name[64];
  uint32_t docs;
  uint32_t size_mb;
};

// One backend of /backends.
struct BackendRow {
  char address[32];
  int weight;
  bool up;
  int active, idle;
  uint64_t failures;
  char check[48];  // the last check's result; "" before one ran
};

struct CacheRow {
  char key[256];
  uint32_t size;
  int64_t expires;  // seconds since the epoch; 0 or less: no expiry
  char content_type[64];
  bool expired;
};

// One poll. `rps` is the request rate since the previous sample (0 when either poll was offline,
// so a reconnect after the figures were cleared is no spike).
struct TrendSample {
  int64_t time_ms;
  uint64_t total;
  uint32_t rps;
  uint32_t hit_rate;
  uint32_t cpu;
  uint32_t established;
  bool offline;
};

struct Alert {
  time_t time;
  int level;  // 0 information, 1 warning, 2 critical
  char text[128];
};

struct Event {
  time_t time;
  int level;
  char tag[7];
  char text[128];
};

enum class DashMode : int { Overview, DeepDive, LiveTail };
enum class CacheSort : int { Key, Size, Ttl };
enum class CacheFilter : int { All, Expired, Active };
enum class Pending : int { None, Delete, Clear };
enum class DashAction { None, Quit, Poll, Delete, Clear };

struct Dashboard {
  DashSettings conn;

  // Poll status.
  bool offline = true;
  int poll_ms = 0;

  // /stats
  uint64_t total_requests = 0, cache_hits = 0, cache_misses = 0;
  double hit_rate = 0;
  uint32_t cache_entries = 0;
  // /ft/index/list
  IndexSummary indexes[kMaxIndexes] = {};
  int index_count = 0;
  // /ac/stats (kept, not shown)
  uint32_t ac_nodes = 0, ac_max_nodes = 0;
  // /ddos/stats
  char ddos_status[32] = "";
  uint32_t ddos_tracked = 0, ddos_blacklisted = 0, ddos_blocked = 0, ddos_total = 0;
  // /cache/report
  CacheRow cache[kMaxCacheRows] = {};
  int cache_count = 0;
  uint32_t cache_total = 0, cache_max = 0;
  // /cache/status
  char cache_status[32] = "", cache_health[32] = "";
  double usage_percent = 0;
  uint64_t evictions = 0;
  int expired_count = 0;
  // /config
  int port = 0;
  char backend_host[64] = "";
  int backend_port = 0, shm_size_mb = 0, max_entries = 0;
  // /backends
  BackendRow backends[kMaxBackendRows] = {};
  int backend_count = 0;
  char balance[16] = "";

  // Host figures; kept when a source fails.
  uint64_t ram_total_mb = 0, ram_used_mb = 0;
  double cpu = 0;
  uint64_t prev_idle = 0, prev_total = 0;
  uint32_t established = 0, time_wait = 0, open_files = 0, file_max = 0;
  char uptime[32] = "";
  int64_t last_conn_count_ms = 0;  // 0: never counted

  TrendSample trend[kTrendCap] = {};
  int trend_next = 0, trend_count = 0;
  Alert alerts[kMaxAlerts] = {};
  int alert_count = 0;
  Event events[kEventCap] = {};
  int event_next = 0, event_count = 0;

  // Screen state.
  DashMode mode = DashMode::Overview;
  int tab = 0;
  int first_row = 0;  // first shown row of the cache list (scrolls with the selection)
  int selected = 0;   // position among the shown rows (filter and search applied)
  CacheSort sort = CacheSort::Key;
  CacheFilter filter = CacheFilter::All;
  bool search_mode = false;
  char search[kSearchCap] = "";
  int search_len = 0;
  bool help = false;
  bool confirm = false;
  char prompt[128] = "";
  Pending pending = Pending::None;
  char pending_key[256] = "";  // the key shown in the prompt: a later poll cannot change it
  bool running = true;
  int list_rows = 10;  // rows the cache list can show; set by the drawing code
};

// ---- Settings --------------------------------------------------------------------------------

// Reads admin_port, admin_prefix and admin_secret from a configuration file as the server does
// (comments cut at "#", whole values, the last line winning, blanks removed from the prefix and
// the secret). A missing file leaves the defaults. Returns 0, or -1 when the file cannot be opened.
int dash_settings_read(DashSettings* s, const char* path);

// ---- Poll ------------------------------------------------------------------------------------

// Clears the cache listing and health (the selection, sort and filter are kept).
void dash_begin_poll(Dashboard& d);
// Copies the keys of one answer body into the record. Bodies that are not a JSON object or array
// are dropped; missing keys and keys of another type leave the cleared or previous values.
// Returns true when the body parsed.
bool dash_apply_answer(Dashboard& d, AdminReq which, const char* body);
// Offline state, trend sample and alerts after a poll. `answered`: requests with a 2xx answer;
// `stats_status`: the HTTP status of /stats (0 when it got none).
void dash_finish_poll(Dashboard& d, int answered, long stats_status, int poll_ms, int64_t now_ms);

// Appends an event to the live tail (the text is cut to 127 bytes, the tag to 6).
void dash_log(Dashboard& d, int level, const char* tag, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

// ---- Trends ----------------------------------------------------------------------------------

enum class TrendRow { Rps, Cpu, Cache };
// Width of the trend rows for a main window `cols` wide: cols - 20, kept in 10..50.
int trend_width(int cols);
// The newest samples' cells of one row, right-aligned in `width` characters (NUL-terminated,
// `out` holds width + 1). Returns the largest rate shown for the Rps row, 0 otherwise.
uint32_t trend_cells(const Dashboard& d, TrendRow row, int width, char* out);

// ---- Cache listing ---------------------------------------------------------------------------

// Sorts the listing in place by the sort mode and writes the indexes of the rows that pass the
// filter and the search text into `shown` (room for kMaxCacheRows). Returns how many.
int dash_shown_rows(Dashboard& d, int* shown, time_t now);

// ---- Keys ------------------------------------------------------------------------------------

// One key press (curses codes). kDelete: the caller sends d.pending_key; kClear: clears the cache.
DashAction dash_key(Dashboard& d, int key);

// ---- Entry -----------------------------------------------------------------------------------

// The dashboard mode: returns 0 after a quit (q, Ctrl-C, SIGTERM), 1 when the screen cannot be set up.
int dashboard_main(int argc, char** argv);
