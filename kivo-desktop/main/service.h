// The bound main service: what the main window's pages call for the account
// and the program itself (browser sign-in and its helpers, the user's details
// and roles, sign-out, the forced token refresh, versions, the release line,
// "update now", start at login). Methods run on the framework's call
// threads, several at once; only the running sign-in is shared between them.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/activitylog/log.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/logger.h"
#include "pkg/base/mutex.h"
#include "pkg/domains/manager.h"
#include "pkg/login/browser_signin.h"
#include "pkg/login/open_browser.h"
#include "pkg/login/user_details.h"
#include "pkg/requests/client.h"
#include "pkg/settings/settings_handler.h"
#include "pkg/startatlogin/start_at_login.h"
#include "pkg/update/manager.h"
#include "webview/app.h"

namespace kivo::main {

inline constexpr std::string_view kLiveTimingUnavailable = "live timing isn't available";
// The event the pages get when the browser could not be opened on a sign-in
// address: {"url", "error"}, so the user can take the address elsewhere.
inline constexpr std::string_view kSignInBrowserFailed = "signInBrowserFailed";

struct SignInResult {
  bool SignedIn = false;
  bool Cancelled = false;
  std::string Error;
};

struct UserDetailsMap {
  std::string DisplayName;
  std::string PhotoUrl;
  bool EmailVerified = false;
  // False when the sign-in could not be saved and ends with this run.
  bool SignInKept = true;
};

struct Roles {
  bool IsAdmin = false;
  bool IsCoach = false;
};

class Service {
 public:
  domains::Manager Domains = domains::New();
  std::shared_ptr<login::UserDetails> UserDetails;
  std::shared_ptr<base::Logger> Logger;
  std::string AppId;
  std::filesystem::path AppCachePath;
  webview::App* App = nullptr;
  std::shared_ptr<update::Manager> Updates;
  std::shared_ptr<requests::Client> AuthenticatedClient;
  std::shared_ptr<startatlogin::StartAtLogin> StartAtLogin;
  std::shared_ptr<settings::SettingsHandler> Settings;
  // After a browser sign-in, in this order: setup sync, telemetry upload,
  // the update manager, the overlays. Empty where that service is absent.
  std::function<void()> SetupSyncSignedIn;
  std::function<void()> TelemetryUploadPoke;
  std::function<void()> OverlaysSignedIn;
  std::function<void()> ShowWindow;
  std::function<void()> Quit;
  // Opens an address in the default browser and tells `exited` how the
  // opener ended; Browser's Open when empty.
  std::function<Result<void>(std::string_view url, login::OpenerExited exited)> OpenBrowser;
  // Starts the openers and waits for them until the service is destroyed.
  std::shared_ptr<login::BrowserOpener> Browser = std::make_shared<login::BrowserOpener>();
  // Where kSignInBrowserFailed goes; none when null.
  std::shared_ptr<activitylog::Emitter> Events;
  // Starts a browser sign-in; login::NewBrowserSignIn on Domains, with its
  // page in the runtime folder, when empty.
  std::function<Result<std::unique_ptr<login::BrowserSignIn>>()> NewSignIn;
  // Times the sign-in and the other limits; RealClock() when null.
  base::Clock* Clock = nullptr;
  // The role look-ups' client; httpclient::ShortClient() when null.
  const httpclient::Client* Short = nullptr;

  SignInResult SignIn();
  void CancelSignIn();
  Result<void> OpenSignInPage();
  Result<void> CopySignInLink();
  // The running sign-in's address, for the page to show and copy.
  Result<std::string> SignInLink();
  bool SignInEnded() const;
  UserDetailsMap GetUserDetails() const;
  Result<Roles> GetUserRoles() const;
  Result<void> Logout();
  Result<void> RefreshIdToken();
  update::Info GetVersionInformation() const;
  // The Info after the attempt, with its error.
  std::pair<update::Info, std::optional<Error>> SetUpdateLine(std::string_view line);
  Result<void> Update();
  bool GetStartAtLogin() const;
  Result<void> SetStartAtLogin(bool on);

  // Live timing: no relay client is attached to this program, so these fail
  // with kLiveTimingUnavailable (and the camera list is empty).
  Result<void> ChangeFocusCar(double car);
  Result<void> SetCamera(double camera, double set);
  Result<void> SetRoomName(std::string_view name);
  Result<void> UpdateComponentData(std::string_view key, std::string_view value);

 private:
  void SignedIn();
  Result<void> Open(std::string_view url, login::OpenerExited exited) const;
  // Opens a sign-in's page; a failed opener becomes kSignInBrowserFailed
  // while that sign-in still runs.
  Result<void> OpenSignIn(const std::shared_ptr<login::BrowserSignIn>& sign_in) const;
  Result<std::unique_ptr<login::BrowserSignIn>> NewBrowserSignIn() const;
  Result<std::shared_ptr<login::BrowserSignIn>> Running();
  base::Clock& clock() const;
  Result<bool> LookUpRole(const std::string& path, const std::string& role) const;

  base::Mutex signInMu_;
  std::shared_ptr<login::BrowserSignIn> signIn_ KIVO_GUARDED_BY(signInMu_);
  CancelFunc cancelSignIn_ KIVO_GUARDED_BY(signInMu_);
};

// Its methods for the page, as "main.Service.<Method>".
webview::Service Bindings(Service& service);

}  // namespace kivo::main
