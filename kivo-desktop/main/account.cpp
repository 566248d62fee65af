// Step 7: the saved sign-in, restored with one token refresh.
#include "main/program.h"

namespace kivo::main {

StepResult RestoreSignIn(Program& p) {
  login::UserDetailsOptions options;
  options.domains = &p.domains;
  options.logger = p.logger;
  p.user = login::LoadUserDetails(std::move(options));
  return {};
}

}  // namespace kivo::main
