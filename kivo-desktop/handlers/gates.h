// The middlewares in front of the main UI's pages: the sign-in and e-mail
// gates, the request log and the recovery layer.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>

#include "handlers/handler.h"
#include "pkg/base/error.h"
#include "pkg/base/filetree.h"
#include "pkg/base/logger.h"

namespace kivo::login {
class UserDetails;
}

namespace kivo::handlers {

// Who is signed in, as the gates see it. Must be safe to ask from any thread.
class Account {
 public:
  virtual ~Account() = default;
  virtual bool SignedIn() const = 0;
  virtual Result<bool> IsEmailVerified() const = 0;
};

// The gates' view of the program's user details.
std::shared_ptr<Account> AccountOf(std::shared_ptr<login::UserDetails> user);

// Signed in: on to `next`. Signed out: the login page in place, status 200.
Middleware AuthMiddleware(std::shared_ptr<Account> account, std::shared_ptr<const base::FileTree> ui);

// Verified: on to `next`. Not verified, or the check fails (its text and a
// line break written to `out`): 302 to `target`.
Middleware WithEmailVerified(std::shared_ptr<Account> account, std::string target, std::ostream& out);

// Not verified: on to `next`. Verified: 302 to `target`. The check failing
// (its text written to `out`) sends a signed-out user to `target` and lets a
// signed-in one through, so that the two gates never redirect to each other.
Middleware WithoutEmailVerified(std::shared_ptr<Account> account, std::string target, std::ostream& out);

// Logs DEBUG "Web server response" with status, method and path (with "?" and
// the raw query when there is one) after the rest of the chain has answered.
Middleware WithGlobalLogger(std::shared_ptr<base::Logger> logger);

// A failure thrown inside the chain is reported on `err` and answered 500.
Middleware Recovery(std::ostream& err);

}  // namespace kivo::handlers
