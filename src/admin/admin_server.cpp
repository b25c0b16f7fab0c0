#include "admin/admin_server.h"

#include <thread>

void admin_server_run() {}
void admin_server_start() {
  std::thread(admin_server_run).detach();
}
