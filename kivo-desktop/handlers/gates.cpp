/*
 * Wraps a page handler in layers, each a closure nested in two others: the outer call takes the
 * settings, the middle one takes the next handler, and the inner one runs for each request. A gate
 * either passes the request on or answers it itself, and then nothing behind it runs. Accounts,
 * trees and loggers are held by shared pointers, but the output streams are held by reference, so
 * they must outlive the handlers.
 */
#include "handlers/gates.h"

#include <exception>
#include <ostream>
#include <utility>

#include "handlers/pages.h"
#include "pkg/login/user_details.h"

namespace kivo::handlers {
namespace {

class UserDetailsAccount final : public Account {
 public:
  explicit UserDetailsAccount(std::shared_ptr<login::UserDetails> user) : user_(std::move(user)) {}
  bool SignedIn() const override { return user_->SignedIn(); }
  Result<bool> IsEmailVerified() const override { return user_->IsEmailVerified(); }

 private:
  std::shared_ptr<login::UserDetails> user_;
};

}  // namespace

Handler Chain(std::initializer_list<Middleware> layers, Handler handler) {
  // Wraps from the last layer to the first, so that the first ends up outermost. Chain({A, B}, h)
  // builds B(h) and then A(B(h)), and a request meets A before B; with no layers the handler comes
  // back unchanged.
  for (auto layer = std::rbegin(layers); layer != std::rend(layers); ++layer) handler = (*layer)(std::move(handler));
  return handler;
}

Response Redirect(std::string location) {
  Response response;
  response.status = 302;
  response.headers.emplace_back("Location", std::move(location));
  return response;
}

std::shared_ptr<Account> AccountOf(std::shared_ptr<login::UserDetails> user) {
  return std::make_shared<UserDetailsAccount>(std::move(user));
}

Middleware AuthMiddleware(std::shared_ptr<Account> account, std::shared_ptr<const base::FileTree> ui) {
  return [account = std::move(account), ui = std::move(ui)](Handler next) -> Handler {
    // Copies account and ui rather than moving them, so one middleware can wrap several handlers.
    return [account, ui, next = std::move(next)](const Request& request) {
      if (account->SignedIn()) return next(request);
      return ServeFile(*ui, kLoginPage);
    };
  };
}

Middleware WithEmailVerified(std::shared_ptr<Account> account, std::string target, std::ostream& out) {
  return [account = std::move(account), target = std::move(target), &out](Handler next) -> Handler {
    return [account, target, &out, next = std::move(next)](const Request& request) {
      const auto verified = account->IsEmailVerified();
      // The first test asks whether the check worked, the second reads its answer; a failed check
      // holds no answer to read.
      if (verified && *verified) return next(request);
      if (!verified) out << verified.error().message() << '\n' << std::flush;
      return Redirect(target);
    };
  };
}

Middleware WithoutEmailVerified(std::shared_ptr<Account> account, std::string target, std::ostream& out) {
  return [account = std::move(account), target = std::move(target), &out](Handler next) -> Handler {
    return [account, target, &out, next = std::move(next)](const Request& request) {
      const auto verified = account->IsEmailVerified();
      if (verified) return *verified ? Redirect(target) : next(request);
      out << verified.error().message() << '\n' << std::flush;
      // The other gate counts a failed check as not verified; sending a
      // signed-in user back to it would redirect for ever.
      return account->SignedIn() ? next(request) : Redirect(target);
    };
  };
}

Middleware WithGlobalLogger(std::shared_ptr<base::Logger> logger) {
  return [logger = std::move(logger)](Handler next) -> Handler {
    return [logger, next = std::move(next)](const Request& request) {
      Response response = next(request);
      std::string path = request.path;
      // Looks for the '?' in the target, since "/login?" has an empty query and would lose its '?'
      // if the query were tested.
      if (request.target.find('?') != std::string::npos) path += "?" + request.query;
      logger->Debug("Web server response", {{"status", response.status}, {"method", request.method}, {"path", path}});
      return response;
    };
  };
}

Middleware Recovery(std::ostream& err) {
  return [&err](Handler next) -> Handler {
    return [&err, next = std::move(next)](const Request& request) {
      try {
        return next(request);
      } catch (const std::exception& e) {
        err << "recovered from a failure serving " << request.method << ' ' << request.path << ": " << e.what() << '\n'
            << std::flush;
      } catch (...) {
        err << "recovered from a failure serving " << request.method << ' ' << request.path << '\n' << std::flush;
      }
      // Both catch branches end here; the response being built when the failure came is lost.
      return Response::Text(500, "500 internal server error\n");
    };
  };
}

}  // namespace kivo::handlers
