// The main window's asset handler: the app page routes, the login and
// verification pages and the assets folder, behind the sign-in gates.
// Stateless; safe to call from several threads at once.
#pragma once

#include <iosfwd>
#include <memory>
#include <string_view>

#include "handlers/gates.h"
#include "handlers/handler.h"
#include "pkg/base/filetree.h"
#include "pkg/base/logger.h"

namespace kivo::handlers {

// The app page routes, in order; each serves the single-page app.
inline constexpr std::string_view kAppRoutes[] = {"/home",     "/setup-sync", "/telemetry-upload",
                                                  "/overlays", "/settings",   "/logs"};

struct RouterOptions {
  std::shared_ptr<Account> account;
  // NullLogger() when null.
  std::shared_ptr<base::Logger> logger;
  // The UI file tree with the three pages under frontend/dist.
  std::shared_ptr<const base::FileTree> ui;
  // Served under "/assets".
  std::shared_ptr<const base::FileTree> assets;
  // Where the gates write a failed e-mail check; std::cout when null.
  std::ostream* out = nullptr;
  // Where the recovery layer reports; std::cerr when null.
  std::ostream* err = nullptr;
};

// REQUIRES: account, ui and assets are set.
Handler CreateRouter(RouterOptions options);

}  // namespace kivo::handlers
