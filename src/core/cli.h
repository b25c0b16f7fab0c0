// Program entry: the front pass, the supervisor and the server process's main.
#pragma once

int vk_main(int argc, char** argv);
