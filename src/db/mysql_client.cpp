// MySQL / MariaDB through the client library's prepared-statement interface, loaded at run time:
// the rule's $1 … $N become '?' markers and every value is bound, never pasted into the SQL. Results
// are fetched as strings into per-column buffers that grow when a value does not fit.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "db/db_client.h"

namespace {

struct MYSQL;
struct MYSQL_RES;
struct MYSQL_STMT;

// The bind record of the client API. libmysqlclient (20, 21) and MariaDB Connector/C (3) share this
// layout; only the fields set here are read by the library.
struct MysqlBind {
  unsigned long* length;
  char* is_null;
  void* buffer;
  char* error;
  unsigned char* row_ptr;
  void* store_param_func;
  void* fetch_result;
  void* skip_result;
  unsigned long buffer_length;
  unsigned long offset;
  unsigned long length_value;
  unsigned int param_number;
  unsigned int pack_length;
  int buffer_type;
  char error_value;
  char is_unsigned;
  char long_data_used;
  char is_null_value;
  void* extension;
};
// With 8-byte pointers and longs: eight pointers (64), three longs (24), three ints (12), four
// chars (4) and the last pointer (8) make 112. The library walks arrays of these records, so a
// wrong size would misplace each one after the first.
static_assert(sizeof(MysqlBind) == 112, "MYSQL_BIND layout of the client API");

constexpr int kOptConnectTimeout = 0;
constexpr int kSetCharsetName = 7;
constexpr int kOptReadTimeout = 11;
constexpr int kOptWriteTimeout = 12;
constexpr int kTypeNull = 6;
constexpr int kTypeString = 254;
constexpr int kNoData = 100;
constexpr int kDataTruncated = 101;
constexpr int kMaxParam = 10;
// Sizes the marker arrays in run and execute, and is the limit given to mysql_markers; the two
// must stay equal.
constexpr int kMaxMarkers = 64;

// Entry points filled by MysqlClient::load. Connections hold a reference to the client's copy, so
// the client has to outlive them.
struct MysqlApi {
  int (*server_init)(int, char**, char**);
  MYSQL* (*init)(MYSQL*);
  int (*options)(MYSQL*, int, const void*);
  MYSQL* (*real_connect)(MYSQL*, const char*, const char*, const char*, const char*, unsigned, const char*,
                         unsigned long);
  void (*close)(MYSQL*);
  const char* (*error)(MYSQL*);
  unsigned (*err_no)(MYSQL*);
  int (*ping)(MYSQL*);
  MYSQL_STMT* (*stmt_init)(MYSQL*);
  int (*stmt_prepare)(MYSQL_STMT*, const char*, unsigned long);
  char (*stmt_bind_param)(MYSQL_STMT*, MysqlBind*);
  int (*stmt_execute)(MYSQL_STMT*);
  MYSQL_RES* (*stmt_result_metadata)(MYSQL_STMT*);
  int (*stmt_store_result)(MYSQL_STMT*);
  unsigned long long (*stmt_num_rows)(MYSQL_STMT*);
  char (*stmt_bind_result)(MYSQL_STMT*, MysqlBind*);
  int (*stmt_fetch)(MYSQL_STMT*);
  int (*stmt_fetch_column)(MYSQL_STMT*, MysqlBind*, unsigned, unsigned long);
  char (*stmt_close)(MYSQL_STMT*);
  unsigned (*stmt_errno)(MYSQL_STMT*);
  const char* (*stmt_sqlstate)(MYSQL_STMT*);
  unsigned (*num_fields)(MYSQL_RES*);
  const char* const* (*fetch_field_direct)(MYSQL_RES*, unsigned);  // MYSQL_FIELD starts with its name
  void (*free_result)(MYSQL_RES*);
};

template <class F>
bool resolve(void* lib, const char* name, F* out) {
  *out = reinterpret_cast<F>(dlsym(lib, name));
  return *out != nullptr;
}

// Client errors that mean the connection is gone (server gone away, lost, lost at handshake).
bool lost(unsigned err) {
  return err == 2006 || err == 2013 || err == 2055;
}

// Owns one server connection and closes it on destruction. There is no lock here: one thread at a
// time may use it, which the pool's slot lease provides.
class MysqlConnection : public DbConnection {
 public:
  MysqlConnection(const MysqlApi& api, MYSQL* c) : api_(api), conn_(c) {}
  ~MysqlConnection() override { api_.close(conn_); }

  bool alive() override { return api_.ping(conn_) == 0; }

  // Each run prepares and closes its own statement. The unnamed timeout is not used: waits are
  // bounded by the read and write timeouts set in connect. order[i] is the index in params for
  // marker i, so "a = $2 AND b = $1 AND c = $2" gives three markers with order 1, 0, 1.
  RunStatus run(const char* sql, const char* const* params, int count, int, JsonPtr* doc) override {
    std::string text;
    int order[kMaxMarkers];
    int markers = 0;
    if (!mysql_markers(sql, kMaxParam, kMaxMarkers, &text, order, &markers)) return RunStatus::kFailed;
    MYSQL_STMT* st = api_.stmt_init(conn_);
    if (!st) return RunStatus::kFailed;
    RunStatus r = execute(st, text, order, markers, params, count, doc);
    api_.stmt_close(st);
    return r;
  }

 private:
  RunStatus fail(MYSQL_STMT* st) {
    return lost(api_.stmt_errno(st)) ? RunStatus::kBroken : RunStatus::kFailed;
  }

  // A value the statement cannot take: SQLSTATE class 22 (out of range, truncated date …) or
  // "data truncated" or "incorrect value" for a column (1265, 1366: not class 22). Counted as the caller's
  // input only when the statement was given parameters.
  RunStatus fail_execute(MYSQL_STMT* st, int count) {
    // With one parameter, SQLSTATE 22003 gives kBadInput; with count 0 the same state goes to
    // fail. The second character is read only after the first matched, so an empty state is not
    // overrun.
    const char* state = api_.stmt_sqlstate(st);
    unsigned err = api_.stmt_errno(st);
    if (count > 0 && ((state && state[0] == '2' && state[1] == '2') || err == 1265 || err == 1366))
      return RunStatus::kBadInput;
    return fail(st);
  }

  RunStatus execute(MYSQL_STMT* st, const std::string& text, const int* order, int markers,
                    const char* const* params, int count, JsonPtr* doc) {
    if (api_.stmt_prepare(st, text.c_str(), text.size()) != 0) return fail(st);
    MysqlBind in[kMaxMarkers];
    unsigned long lens[kMaxMarkers];
    // Cleared first, because the library would follow stack garbage in the unset fields, such as
    // is_null, as pointers.
    std::memset(in, 0, sizeof(MysqlBind) * static_cast<size_t>(markers));
    for (int i = 0; i < markers; ++i) {
      // A marker beyond the given parameters is bound as NULL: with count 1, $2 has order 1, and 1
      // < 1 is false.
      const char* v = order[i] < count ? params[order[i]] : nullptr;
      if (!v) {
        in[i].buffer_type = kTypeNull;
        continue;
      }
      // The library keeps the pointers and reads value and length at stmt_execute, not at the
      // bind, so lens and params must live until then.
      lens[i] = std::strlen(v);
      in[i].buffer_type = kTypeString;
      in[i].buffer = const_cast<char*>(v);
      in[i].buffer_length = lens[i];
      in[i].length = &lens[i];
    }
    if (markers > 0 && api_.stmt_bind_param(st, in)) return fail(st);
    if (api_.stmt_execute(st) != 0) return fail_execute(st, count);

    MYSQL_RES* meta = api_.stmt_result_metadata(st);
    if (!meta) {  // INSERT, UPDATE …: ran, no rows
      // The document reports 0 rows, not the number of rows the statement changed.
      ResultDoc d;
      *doc = d.finish(0);
      return *doc ? RunStatus::kOk : RunStatus::kFailed;
    }
    RunStatus r = fetch(st, meta, doc);
    api_.free_result(meta);
    return r;
  }

  RunStatus fetch(MYSQL_STMT* st, MYSQL_RES* meta, JsonPtr* doc) {
    unsigned cols = api_.num_fields(meta);
    std::vector<std::string> names(cols);
    for (unsigned c = 0; c < cols; ++c) {
      const char* const* f = api_.fetch_field_direct(meta, c);
      names[c] = f && *f ? *f : "unknown";
    }
    // Brings the whole result to the client; stmt_num_rows, used for the final count, is only
    // right after this.
    if (api_.stmt_store_result(st) != 0) return fail(st);
    std::vector<MysqlBind> out(cols);
    // out keeps raw pointers into bufs, lens, nulls and errs, so none of them may be resized once
    // bound. Each column starts with room for 64 bytes; a longer value gets a buffer of its own
    // below.
    std::vector<std::string> bufs(cols, std::string(64, '\0'));
    std::vector<unsigned long> lens(cols);
    std::vector<char> nulls(cols), errs(cols);
    for (unsigned c = 0; c < cols; ++c) {
      std::memset(&out[c], 0, sizeof out[c]);
      out[c].buffer_type = kTypeString;
      out[c].buffer = bufs[c].data();
      out[c].buffer_length = bufs[c].size();
      out[c].length = &lens[c];
      out[c].is_null = &nulls[c];
      out[c].error = &errs[c];
    }
    if (cols > 0 && api_.stmt_bind_result(st, out.data())) return fail(st);
    ResultDoc d;
    for (;;) {
      int f = api_.stmt_fetch(st);
      if (f == kNoData) break;
      // A cut row is still usable, as lens tells which columns to read again. On a real error *doc
      // is left as it was and the rows gathered so far are dropped.
      if (f != 0 && f != kDataTruncated) return fail(st);
      d.begin_row();
      for (unsigned c = 0; c < cols; ++c) {
        if (nulls[c]) {
          d.value(names[c].c_str(), nullptr, 0);
          continue;
        }
        // The library reports the full length even when it cut the value. 64 bytes fit exactly,
        // since the length is passed and no terminator is needed; 200 bytes go to the second read.
        if (lens[c] <= bufs[c].size()) {
          d.value(names[c].c_str(), bufs[c].data(), lens[c]);
          continue;
        }
        // The value did not fit: read it whole into a buffer of its size.
        std::string big(lens[c], '\0');
        MysqlBind one;
        std::memset(&one, 0, sizeof one);
        unsigned long got = 0;
        one.buffer_type = kTypeString;
        one.buffer = big.data();
        one.buffer_length = big.size();
        one.length = &got;
        // Reads column c of the current row from offset 0, so it has to come before the next
        // stmt_fetch.
        if (api_.stmt_fetch_column(st, &one, c, 0) != 0) return fail(st);
        d.value(names[c].c_str(), big.data(), got < big.size() ? got : big.size());
      }
    }
    *doc = d.finish(static_cast<long long>(api_.stmt_num_rows(st)));
    return *doc ? RunStatus::kOk : RunStatus::kFailed;
  }

  const MysqlApi& api_;
  MYSQL* conn_;
};

// Loads the library once and makes connections with it. loaded_ is a plain bool with no lock, so
// callers must not run load at the same time.
class MysqlClient : public DbClient {
 public:
  bool load() override {
    if (loaded_) return true;
    // Debian ships the MySQL client API as MariaDB's libmariadb.so.3.
    static const char* const kNames[] = {"libmysqlclient.so", "libmysqlclient.so.21", "libmysqlclient.so.20",
                                         "libmariadb.so.3"};
    lib_ = db_open_library(kNames, 4);
    if (!lib_) {
      std::printf("⚠️ MySQL library not found (libmysqlclient.so)\n");
      return false;
    }
    bool ok = resolve(lib_, "mysql_server_init", &api_.server_init) &&
              resolve(lib_, "mysql_init", &api_.init) && resolve(lib_, "mysql_options", &api_.options) &&
              resolve(lib_, "mysql_real_connect", &api_.real_connect) &&
              resolve(lib_, "mysql_close", &api_.close) && resolve(lib_, "mysql_error", &api_.error) &&
              resolve(lib_, "mysql_errno", &api_.err_no) && resolve(lib_, "mysql_ping", &api_.ping) &&
              resolve(lib_, "mysql_stmt_init", &api_.stmt_init) &&
              resolve(lib_, "mysql_stmt_prepare", &api_.stmt_prepare) &&
              resolve(lib_, "mysql_stmt_bind_param", &api_.stmt_bind_param) &&
              resolve(lib_, "mysql_stmt_execute", &api_.stmt_execute) &&
              resolve(lib_, "mysql_stmt_result_metadata", &api_.stmt_result_metadata) &&
              resolve(lib_, "mysql_stmt_store_result", &api_.stmt_store_result) &&
              resolve(lib_, "mysql_stmt_num_rows", &api_.stmt_num_rows) &&
              resolve(lib_, "mysql_stmt_bind_result", &api_.stmt_bind_result) &&
              resolve(lib_, "mysql_stmt_fetch", &api_.stmt_fetch) &&
              resolve(lib_, "mysql_stmt_fetch_column", &api_.stmt_fetch_column) &&
              resolve(lib_, "mysql_stmt_close", &api_.stmt_close) &&
              resolve(lib_, "mysql_stmt_errno", &api_.stmt_errno) &&
              resolve(lib_, "mysql_stmt_sqlstate", &api_.stmt_sqlstate) &&
              resolve(lib_, "mysql_num_fields", &api_.num_fields) &&
              resolve(lib_, "mysql_fetch_field_direct", &api_.fetch_field_direct) &&
              resolve(lib_, "mysql_free_result", &api_.free_result);
    if (!ok) {
      std::printf("⚠️ Failed to load MySQL functions\n");
      // Pointers already resolved now lead into a closed library; loaded_ stays false, and a later
      // load starts over and overwrites them.
      dlclose(lib_);
      lib_ = nullptr;
      return false;
    }
    // The library's global set-up is not thread-safe: done here, before any worker connects.
    api_.server_init(0, nullptr, nullptr);
    std::printf("✅ MySQL loaded dynamically\n");
    loaded_ = true;
    return true;
  }

  bool loaded() const override { return loaded_; }

  std::unique_ptr<DbConnection> connect(const DbEntry& e, int timeout_ms, std::string* error) override {
    MYSQL* c = api_.init(nullptr);
    if (!c) {
      *error = kClientInitFailed;
      return nullptr;
    }
    // Whole seconds, rounded up and at least 1: 1500 ms gives (1500 + 999) / 1000 = 2, and 0 or
    // less gives 1. The options must be set before real_connect to act on it.
    unsigned secs = static_cast<unsigned>(timeout_ms < 1000 ? 1 : (timeout_ms + 999) / 1000);
    api_.options(c, kOptConnectTimeout, &secs);
    api_.options(c, kOptReadTimeout, &secs);
    api_.options(c, kOptWriteTimeout, &secs);
    api_.options(c, kSetCharsetName, "utf8mb4");
    // A host such as /tmp/mysql.sock is a Unix socket path. It goes in the socket argument, with
    // "localhost" as the host, because the library uses a socket for that name.
    bool socket = !e.host.empty() && e.host[0] == '/';
    const char* host = socket ? "localhost" : (e.host.empty() ? nullptr : e.host.c_str());
    if (!api_.real_connect(c, host, e.user.c_str(), e.password.c_str(), e.database.c_str(),
                           static_cast<unsigned>(e.port > 0 ? e.port : 0), socket ? e.host.c_str() : nullptr,
                           0)) {
      *error = api_.error(c);
      // Closed only after the text is copied into *error, because the text lives in the handle. A
      // failed connect does not free the handle itself.
      api_.close(c);
      return nullptr;
    }
    return std::make_unique<MysqlConnection>(api_, c);
  }

 private:
  void* lib_ = nullptr;
  bool loaded_ = false;
  MysqlApi api_{};
};

}  // namespace

std::unique_ptr<DbClient> make_mysql_client() {
  return std::make_unique<MysqlClient>();
}
