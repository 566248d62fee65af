// The desktop program. It reads no command line: everything it needs is
// fixed when it is built or found in the user's folders.
#include "main/program.h"

int main() { return kivo::main::Run(); }
