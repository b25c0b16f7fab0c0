// PostgreSQL through libpq, loaded at run time. A query is one exchange with the unnamed
// statement (parse, bind, execute in one send): nothing named outlives the call, and a wait for the
// answer is bounded by poll on the connection's socket instead of a blocking read.
#include <dlfcn.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "db/db_client.h"

namespace {

struct PGconn;
struct PGresult;
constexpr int kConnectionOk = 0;
constexpr int kConnectionBad = 1;
constexpr int kCommandOk = 1;
constexpr int kTuplesOk = 2;

struct PgApi {
  PGconn* (*connectdb_params)(const char* const*, const char* const*, int);
  int (*status)(const PGconn*);
  char* (*error_message)(const PGconn*);
  void (*finish)(PGconn*);
  int (*send_query_params)(PGconn*, const char*, int, const unsigned*, const char* const*, const int*,
                           const int*, int);
  int (*socket)(const PGconn*);
  int (*consume_input)(PGconn*);
  int (*is_busy)(PGconn*);
  PGresult* (*get_result)(PGconn*);
  int (*result_status)(const PGresult*);
  void (*clear)(PGresult*);
  int (*ntuples)(const PGresult*);
  int (*nfields)(const PGresult*);
  char* (*fname)(const PGresult*, int);
  char* (*getvalue)(const PGresult*, int, int);
  int (*getlength)(const PGresult*, int, int);
  int (*getisnull)(const PGresult*, int, int);
  char* (*result_error_field)(const PGresult*, int);
};

constexpr int kDiagSqlstate = 'C';

// SQLSTATE class 22 is a data exception: a value the statement cannot take (22P02 invalid text
// representation, 22003 out of range, 22021 bad encoding …).
bool data_exception(const char* sqlstate) {
  return sqlstate && sqlstate[0] == '2' && sqlstate[1] == '2';
}

template <class F>
bool resolve(void* lib, const char* name, F* out) {
  *out = reinterpret_cast<F>(dlsym(lib, name));
  return *out != nullptr;
}

// The first line of libpq's error text (the rest repeats connection details).
std::string first_line(const char* text) {
  std::string s = text ? text : "";
  size_t nl = s.find('\n');
  return nl == std::string::npos ? s : s.substr(0, nl);
}

class PgConnection : public DbConnection {
 public:
  PgConnection(const PgApi& api, PGconn* c) : api_(api), conn_(c) {}
  ~PgConnection() override { api_.finish(conn_); }

  RunStatus run(const char* sql, const char* const* params, int count, int timeout_ms,
                JsonPtr* doc) override {
    if (RunStatus sent = exchange(sql, params, count, timeout_ms); sent != RunStatus::kOk) return sent;
    // Every result of the exchange is read, so the connection is idle for the next query.
    RunStatus st = RunStatus::kFailed;
    bool first = true;
    while (PGresult* res = api_.get_result(conn_)) {
      if (first) {
        first = false;
        int s = api_.result_status(res);
        if (s == kCommandOk || s == kTuplesOk) {
          *doc = build(res);
          st = *doc ? RunStatus::kOk : RunStatus::kFailed;
        } else if (count > 0 && data_exception(api_.result_error_field(res, kDiagSqlstate))) {
          st = RunStatus::kBadInput;
        }
      }
      api_.clear(res);
    }
    return st == RunStatus::kFailed ? settle() : st;
  }

  RunStatus each_row(const char* sql, int timeout_ms,
                     const std::function<void(const char* const* values, int fields)>& row) override {
    if (RunStatus sent = exchange(sql, nullptr, 0, timeout_ms); sent != RunStatus::kOk) return sent;
    RunStatus st = RunStatus::kFailed;
    bool first = true;
    std::vector<const char*> values;
    while (PGresult* res = api_.get_result(conn_)) {
      if (first) {
        first = false;
        int s = api_.result_status(res);
        if (s == kCommandOk || s == kTuplesOk) {
          st = RunStatus::kOk;
          int rows = api_.ntuples(res), cols = api_.nfields(res);
          values.resize(static_cast<size_t>(cols));
          for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c)
              values[static_cast<size_t>(c)] = api_.getisnull(res, r, c) ? nullptr : api_.getvalue(res, r, c);
            row(values.data(), cols);
          }
        }
      }
      api_.clear(res);
    }
    return st == RunStatus::kFailed ? settle() : st;
  }

  std::string error_text() override { return first_line(api_.error_message(conn_)); }

 private:
  // Sends sql with its parameters (the unnamed statement: parse, bind, execute in one send) and
  // waits until the whole answer is in, within timeout_ms.
  RunStatus exchange(const char* sql, const char* const* params, int count, int timeout_ms) {
    if (!api_.send_query_params(conn_, sql, count, nullptr, params, nullptr, nullptr, 0)) return settle();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (api_.is_busy(conn_)) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return RunStatus::kBroken;  // a silent server: drop the connection
      pollfd p{api_.socket(conn_), POLLIN, 0};
      int r = poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno != EINTR) return RunStatus::kBroken;
      if (r > 0 && !api_.consume_input(conn_)) return RunStatus::kBroken;
    }
    return RunStatus::kOk;
  }

  RunStatus settle() {
    return api_.status(conn_) == kConnectionBad ? RunStatus::kBroken : RunStatus::kFailed;
  }

  JsonPtr build(PGresult* res) {
    ResultDoc d;
    int rows = api_.ntuples(res), cols = api_.nfields(res);
    for (int r = 0; r < rows && d.ok(); ++r) {
      d.begin_row();
      for (int c = 0; c < cols; ++c) {
        bool null = api_.getisnull(res, r, c);
        d.value(api_.fname(res, c), null ? nullptr : api_.getvalue(res, r, c),
                null ? 0 : static_cast<size_t>(api_.getlength(res, r, c)));
      }
    }
    return d.finish(rows);
  }

  const PgApi& api_;
  PGconn* conn_;
};

class PgClient : public DbClient {
 public:
  bool load() override {
    if (loaded_) return true;
    static const char* const kNames[] = {"libpq.so", "libpq.so.5"};
    lib_ = db_open_library(kNames, 2);
    if (!lib_) {
      std::printf("⚠️ PostgreSQL library not found (libpq.so)\n");
      return false;
    }
    bool ok =
        resolve(lib_, "PQconnectdbParams", &api_.connectdb_params) &&
        resolve(lib_, "PQstatus", &api_.status) && resolve(lib_, "PQerrorMessage", &api_.error_message) &&
        resolve(lib_, "PQfinish", &api_.finish) &&
        resolve(lib_, "PQsendQueryParams", &api_.send_query_params) &&
        resolve(lib_, "PQsocket", &api_.socket) && resolve(lib_, "PQconsumeInput", &api_.consume_input) &&
        resolve(lib_, "PQisBusy", &api_.is_busy) && resolve(lib_, "PQgetResult", &api_.get_result) &&
        resolve(lib_, "PQresultStatus", &api_.result_status) && resolve(lib_, "PQclear", &api_.clear) &&
        resolve(lib_, "PQntuples", &api_.ntuples) && resolve(lib_, "PQnfields", &api_.nfields) &&
        resolve(lib_, "PQfname", &api_.fname) && resolve(lib_, "PQgetvalue", &api_.getvalue) &&
        resolve(lib_, "PQgetlength", &api_.getlength) && resolve(lib_, "PQgetisnull", &api_.getisnull) &&
        resolve(lib_, "PQresultErrorField", &api_.result_error_field);
    if (!ok) {
      std::printf("⚠️ Failed to load PostgreSQL functions\n");
      dlclose(lib_);
      lib_ = nullptr;
      return false;
    }
    std::printf("✅ PostgreSQL loaded dynamically\n");
    loaded_ = true;
    return true;
  }

  bool loaded() const override { return loaded_; }

  // Keyword/value parameters: each value goes to libpq as it is, so a password with a blank, a
  // quote or "host=…" in it is only ever a password.
  std::unique_ptr<DbConnection> connect(const DbEntry& e, int timeout_ms, std::string* error) override {
    std::string port = std::to_string(e.port);
    // libpq counts whole seconds and treats anything under 2 as 2.
    std::string timeout = std::to_string(timeout_ms < 2000 ? 2 : (timeout_ms + 999) / 1000);
    const char* keys[8];
    const char* values[8];
    int n = 0;
    auto put = [&](const char* k, const std::string& v) {
      if (v.empty()) return;
      keys[n] = k;
      values[n++] = v.c_str();
    };
    put("host", e.host);
    if (e.port > 0) put("port", port);
    put("dbname", e.database);
    put("user", e.user);
    put("password", e.password);
    put("connect_timeout", timeout);
    static const std::string kUtf8 = "UTF8";
    put("client_encoding", kUtf8);
    keys[n] = values[n] = nullptr;
    PGconn* c = api_.connectdb_params(keys, values, 0);
    if (!c) {
      *error = "out of memory";
      return nullptr;
    }
    if (api_.status(c) != kConnectionOk) {
      *error = first_line(api_.error_message(c));
      api_.finish(c);
      return nullptr;
    }
    return std::make_unique<PgConnection>(api_, c);
  }

 private:
  void* lib_ = nullptr;
  bool loaded_ = false;
  PgApi api_{};
};

}  // namespace

std::unique_ptr<DbClient> make_postgres_client() {
  return std::make_unique<PgClient>();
}
