// Level names as log lines and activity entries write them.
#pragma once

#include <string>

#include "pkg/base/logger.h"

namespace kivo::kivologger {

// "DEBUG", "INFO", "WARN" or "ERROR"; a level between them is the nearest name
// below it with "+" and the difference ("INFO+2"), one below DEBUG is "DEBUG"
// with "-" and the difference ("DEBUG-2").
std::string LevelText(base::Level level);

}  // namespace kivo::kivologger
