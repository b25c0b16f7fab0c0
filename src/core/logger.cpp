#include "core/logger.h"

int logger_start(const char*) {
  return 0;
}
void vk_log(const char*, ...) {}
int logger_stop() {
  return 0;
}
