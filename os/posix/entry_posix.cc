// The program's entry point on POSIX: the arguments are already bytes, and
// UTF-8 wherever names are.
#include "os/os.h"

int main(int argc, char **argv) { return program_main(argc, argv); }
