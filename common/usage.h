// The usage text of the update applet. It sits below every subsystem so that any check that finds
// a request it cannot run (the command-word parser, the remote address check) can print it.
#pragma once

// Prints the usage text to standard output; the slave lines follow the selected profile's
// capability mask.
void UPDATE_Usage();
