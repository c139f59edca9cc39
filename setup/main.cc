#include <cstdio>

#include "setup/setup_dialogue.h"

// Arguments and environment are ignored: the answers come on stdin only.
int main() { return RunSetup(stdin, stdout); }
