/*
 * Returns 0 at once, reading no arguments and starting nothing.
 */
#include "core/cli.h"

int vk_main(int, char**) {
  return 0;
}
