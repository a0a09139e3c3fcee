/*
 * Hands the command line to serverMain and exits with its status.
 */
#include "wiring/server_main.h"

int main(int argc, char** argv) { return serverMain(argc, argv); }
