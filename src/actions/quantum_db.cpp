#include "actions/quantum_db.h"

#include <cstdlib>
#include <string>

#include "db/db_query.h"
#include "quantum/engine.h"

namespace {

// A host that never answers must not hold the admin thread for the system's TCP time-out; a
// statement (a count or a batch of a large table) may take longer than a connect.
constexpr int kConnectTimeoutMs = 10000;
constexpr int kStatementTimeoutMs = 300000;

class PgRows : public quantum::RowSession {
 public:
  explicit PgRows(std::unique_ptr<DbConnection> c) : c_(std::move(c)) {}
  bool run(const std::string& sql,
           const std::function<void(const char* const* values, int fields)>& row) override {
    RunStatus st = c_->each_row(sql.c_str(), kStatementTimeoutMs, row);
    return st == RunStatus::kOk;
  }
  std::string error() override { return c_->error_text(); }

 private:
  std::unique_ptr<DbConnection> c_;
};

std::unique_ptr<quantum::RowSession> connect(const quantum::DbTarget& t, std::string* error) {
  DbEntry e;
  e.type = "postgres";
  e.host = t.host;
  e.port = t.port.empty() ? 0 : std::atoi(t.port.c_str());
  e.database = t.dbname;
  e.user = t.user;
  e.password = t.password;
  std::unique_ptr<DbConnection> c = db_postgres_connect(e, kConnectTimeoutMs, error);
  if (!c) return nullptr;
  return std::make_unique<PgRows>(std::move(c));
}

}  // namespace

void quantum_db_connector_install() {
  quantum_set_connector(connect);
}
