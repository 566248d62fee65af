// The three pages of the main UI and its assets, served from a file tree.
#pragma once

#include <memory>
#include <string_view>

#include "handlers/handler.h"
#include "pkg/base/filetree.h"

namespace kivo::handlers {

inline constexpr std::string_view kAppPage = "frontend/dist/app.html";
inline constexpr std::string_view kLoginPage = "frontend/dist/login.html";
inline constexpr std::string_view kVerifyEmailPage = "frontend/dist/verify-email.html";

// The file at `path` of `tree` with status 200 and the content type of its
// name; 404 when the tree has no such file, 500 when it cannot be read.
Response ServeFile(const base::FileTree& tree, std::string_view path);

Handler AppHandler(std::shared_ptr<const base::FileTree> ui);
Handler LoginHandler(std::shared_ptr<const base::FileTree> ui);
Handler VerifyEmailHandler(std::shared_ptr<const base::FileTree> ui);

// Files of `assets` by the request path after `prefix` (percent-decoded);
// folders and paths that would leave the tree answer 404.
Handler AssetsHandler(std::shared_ptr<const base::FileTree> assets, std::string prefix);

}  // namespace kivo::handlers
