// Whether Chromium's sandbox can put its renderers in namespaces of their
// own: it needs unprivileged user namespaces and, without them, keeps only
// its seccomp filter, without a word.
#pragma once

#include <string>

namespace cef::internal {

// Empty when this process can start a child in a new user namespace (the
// trial Chromium's sandbox makes); else what is missing, naming the kernel
// setting that turns them off where one does.
std::string UserNamespacesMissing();

}  // namespace cef::internal
