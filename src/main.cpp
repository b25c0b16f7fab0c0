#include "app/cli.h"

int main(int argc, char** argv) {
  return vk_main(argc, argv);
}
