/*
 * Picks a handler by method and exact path, with a prefix match for assets, and answers 404 for
 * the rest. CreateRouter builds the gated pages once and puts logging and recovery around the
 * whole table, so that 404s are logged too. The streams are kept by reference and must outlive the
 * router.
 */
#include "handlers/router.h"

#include <iostream>
#include <utility>

#include "handlers/pages.h"

namespace kivo::handlers {
namespace {

constexpr std::string_view kAssetsPrefix = "/assets/";

bool IsAppRoute(std::string_view path) {
  for (const auto route : kAppRoutes) {
    if (path == route) return true;
  }
  return false;
}

struct Routes {
  Handler app;
  Handler login;
  Handler verify_email;
  Handler assets;

  Response operator()(const Request& request) const {
    const bool get = request.method == "GET";
    if (get && IsAppRoute(request.path)) return app(request);
    if (get && request.path == "/login") return login(request);
    if (get && request.path == "/verify-email") return verify_email(request);
    if ((get || request.method == "HEAD") && request.path.starts_with(kAssetsPrefix)) return assets(request);
    return Response::Text(404, "404 page not found\n");
  }
};

}  // namespace

Handler CreateRouter(RouterOptions options) {
  auto logger = options.logger ? options.logger : base::NullLogger();
  std::ostream& out = options.out ? *options.out : std::cout;
  std::ostream& err = options.err ? *options.err : std::cerr;
  const auto& account = options.account;
  const auto& ui = options.ui;

  // The sign-in gate must come before the e-mail gate: a signed-out account whose check fails
  // would otherwise bounce between "/verify-email" and "/home".
  Routes routes{
      .app = Chain({AuthMiddleware(account, ui), WithEmailVerified(account, "/verify-email", out)}, AppHandler(ui)),
      .login = LoginHandler(ui),
      .verify_email = Chain({WithoutEmailVerified(account, "/home", out)}, VerifyEmailHandler(ui)),
      .assets = AssetsHandler(options.assets, std::string(kAssetsPrefix)),
  };
  // Recovery is outermost, so it also catches a failure thrown while logging.
  return Chain({Recovery(err), WithGlobalLogger(std::move(logger))}, std::move(routes));
}

}  // namespace kivo::handlers
