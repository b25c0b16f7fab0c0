#include "http/pipeline.h"

#include <unistd.h>

void handle_connection(int fd) {
  close(fd);
}
