// The address sanitizer's defaults for programs that load a module of ours
// (the desktop program's window module, the overlay host's engines). Its
// tracking of dynamic TLS misreads the blocks of libraries loaded after start
// (the module's toolkit) and crashes the leak check at exit; without it the
// leak check still scans the stacks and static TLS.
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }
