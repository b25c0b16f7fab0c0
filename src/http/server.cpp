#include "http/server.h"

int pools_start(int, int) {
  return 0;
}
void pools_stop() {}
int http_listen_and_wait(int, bool, int, void (*)()) {
  return 0;
}
