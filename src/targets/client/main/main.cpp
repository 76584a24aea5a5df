// The client program: everything but the process entry lives in the shell's library, so the
// tests drive the same start-up, frame loop and shutdown.
#include "targets/shared/graphical_foundation/client_startup.h"

int main(int argc, char** argv) { return client_main(argc, argv); }
