/* The floor for starting a program: an empty C program, linked the usual
 * way against the shared C library. What gulpit costs before its first
 * step is measured against it. */
int main(void) { return 0; }
