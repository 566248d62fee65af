// A throw-away certificate authority and a server certificate for 127.0.0.1,
// ::1 and localhost, made fresh for each run so that only the process (or the
// test build) that is handed the CA trusts the stand-in services.
#pragma once

#include <string>

#include "pkg/base/error.h"

namespace kivo::fake {

struct TestPki {
  std::string ca_pem;
  std::string cert_pem;
  std::string key_pem;
};

Result<TestPki> MakeTestPki();

}  // namespace kivo::fake
