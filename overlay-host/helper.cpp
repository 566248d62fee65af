// KivoOverlayHelper: the embedded browser's sub-process program.
#include "helper_main.h"

int main(int argc, char** argv) { return static_cast<int>(kivo::overlay_host::RunHelper(argc, argv)); }
