// The program's one initialisation of libcurl. Every component that uses
// libcurl calls InitCurl before its first transfer.
#pragma once

namespace kivo::httpclient {

// Initialises libcurl once for the whole process; later calls do nothing.
// Safe to call from any thread.
void InitCurl();

}  // namespace kivo::httpclient
