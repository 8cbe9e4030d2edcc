// Process entry: the word count and words go to the update applet's run, whose result becomes
// the exit status (modulo 256).
#include "run/entry.h"

int main(int argc, char **argv) { return UPDATE_Main(argc, argv); }
