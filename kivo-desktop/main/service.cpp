#include "main/service.h"

#include <iostream>

#include <nlohmann/json.hpp>

#include "pkg/base/json.h"
#include "pkg/base/task.h"
#include "pkg/login/open_browser.h"
#include "pkg/requests/status_error.h"
#include "pkg/update/elevate.h"
#include "webview/single_instance.h"

namespace kivo::main {

namespace {

using namespace std::chrono_literals;

constexpr auto kSignInLimit = 10min;
constexpr auto kLogoutLimit = 10s;
constexpr auto kShortLimit = 30s;

}  // namespace

base::Clock& Service::clock() const { return Clock != nullptr ? *Clock : base::RealClock(); }

Result<void> Service::Open(std::string_view url, login::OpenerExited exited) const {
  if (OpenBrowser) return OpenBrowser(url, std::move(exited));
  return Browser->Open(url, std::move(exited));
}

// The opener may end long after the call (it can run the browser itself), so
// what it tells holds only shared parts, never the service; once its sign-in
// is over, the page hears nothing of an address that no longer signs in.
Result<void> Service::OpenSignIn(const std::shared_ptr<login::BrowserSignIn>& sign_in) const {
  auto tell = [events = Events, logger = Logger, attempt = std::weak_ptr(sign_in)](const Error& why) {
    logger->Warn("Could not open the sign-in page", {{"error", why.message()}});
    auto running = attempt.lock();
    if (events && running) events->Emit(kSignInBrowserFailed, {{"url", running->URL()}, {"error", why.message()}});
  };
  auto page = sign_in->PagePath();
  if (!page) {
    tell(page.error());
    return Fail(std::move(page.error()));
  }
  auto opened = Open(*page, [tell](Result<void> ended) {
    if (!ended) tell(ended.error());
  });
  if (!opened) tell(opened.error());
  return opened;
}

Result<std::unique_ptr<login::BrowserSignIn>> Service::NewBrowserSignIn() const {
  auto folder = webview::RuntimeFolder();
  if (!folder) return Fail(std::move(folder.error()));
  return login::NewBrowserSignIn({.domains = &Domains, .page_folder = *folder});
}

Result<std::shared_ptr<login::BrowserSignIn>> Service::Running() {
  std::lock_guard lock(signInMu_);
  if (!signIn_) return Fail("not signing in");
  return signIn_;
}

SignInResult Service::SignIn() {
  auto started = NewSignIn ? NewSignIn() : NewBrowserSignIn();
  if (!started) {
    Logger->Error("Could not start signing in", {{"error", started.error().message()}});
    return {false, false, "Could not start signing in. Please try again."};
  }
  std::shared_ptr<login::BrowserSignIn> sign_in = std::move(*started);
  auto [ctx, cancel] = WithTimeout(Context(), clock(), kSignInLimit);
  {
    std::lock_guard lock(signInMu_);
    if (signIn_) cancelSignIn_();
    signIn_ = sign_in;
    cancelSignIn_ = cancel;
  }
  auto finish = [&] {
    {
      std::lock_guard lock(signInMu_);
      if (signIn_ == sign_in) {
        signIn_.reset();
        cancelSignIn_ = {};
      }
    }
    cancel();
  };
  (void)OpenSignIn(sign_in);  // a browser that did not open leaves the sign-in page's link
  auto tokens = sign_in->Finish(ctx);
  finish();
  if (!tokens) {
    if (Is(tokens.error(), login::kSignInCancelled)) {
      auto why = ctx.Err();
      if (why && Is(*why, kDeadlineExceeded)) return {false, false, "Sign-in timed out. Please try again."};
      return {false, true, ""};
    }
    Logger->Warn("Sign-in failed", {{"error", tokens.error().message()}});
    return {false, false, login::SignInErrorMessage(tokens.error())};
  }
  if (auto kept = UserDetails->SignIn(*tokens); !kept) {
    Logger->Error("Could not save the sign-in", {{"error", kept.error().message()}});
  }
  Logger->Info("Signed in through the browser");
  SignedIn();
  if (ShowWindow) ShowWindow();
  return {true, false, ""};
}

void Service::SignedIn() {
  if (SetupSyncSignedIn) SetupSyncSignedIn();
  if (TelemetryUploadPoke) TelemetryUploadPoke();
  if (Updates) Updates->SignedIn();
  if (OverlaysSignedIn) OverlaysSignedIn();
}

void Service::CancelSignIn() {
  std::lock_guard lock(signInMu_);
  if (signIn_) cancelSignIn_();
}

Result<void> Service::OpenSignInPage() {
  auto running = Running();
  if (!running) return Fail(std::move(running.error()));
  return OpenSignIn(*running);
}

Result<void> Service::CopySignInLink() {
  auto running = Running();
  if (!running) return Fail(std::move(running.error()));
  if (App == nullptr || !App->SetClipboardText((*running)->URL())) return Fail("could not copy to the clipboard");
  return {};
}

Result<std::string> Service::SignInLink() {
  auto running = Running();
  if (!running) return Fail(std::move(running.error()));
  return (*running)->URL();
}

bool Service::SignInEnded() const { return UserDetails->SignInEnded(); }

UserDetailsMap Service::GetUserDetails() const {
  auto [name, photo] = UserDetails->Profile();
  return {name, photo, UserDetails->IsEmailVerified().value_or(false), UserDetails->SignInKept()};
}

Result<bool> Service::LookUpRole(const std::string& path, const std::string& role) const {
  httpclient::Request request;
  request.url = Domains.User(path);
  auto answer =
      AuthenticatedClient->SendAuthenticated(Short != nullptr ? *Short : httpclient::ShortClient(), std::move(request));
  if (!answer) return Fail(std::move(answer.error()));
  if (answer->status != 200) return Fail(requests::MakeStatusError(Domains.User(path), answer->status));
  auto json = base::ParseJson(answer->body);
  if (!json) return Fail(std::move(json.error()));
  if (!json->is_object()) return Fail(Errorf("{}: the answer is not an object", path));
  auto it = json->find(role);
  if (it == json->end()) return false;
  if (!it->is_boolean()) return Fail(Errorf("{}: {} is not a boolean", path, role));
  return it->get<bool>();
}

Result<Roles> Service::GetUserRoles() const {
  Result<bool> admin = false, coach = false;
  {
    base::Task admin_task([&](const Context&) { admin = LookUpRole("account/is-admin", "isAdmin"); });
    base::Task coach_task([&](const Context&) { coach = LookUpRole("account/is-coach", "isCoach"); });
  }
  std::string failed;
  for (const auto* r : {&admin, &coach}) {
    if (r->has_value()) continue;
    if (!failed.empty()) failed += "\n";
    failed += r->error().message();
  }
  if (!failed.empty()) {
    Logger->Warn("Could not get the user's roles", {{"error", failed}});
    return Fail(failed);
  }
  return Roles{*admin, *coach};
}

Result<void> Service::Logout() {
  auto [ctx, cancel] = WithTimeout(Context(), clock(), kLogoutLimit);
  auto done = UserDetails->SignOut(ctx);
  cancel();
  return done;
}

Result<void> Service::RefreshIdToken() {
  auto [ctx, cancel] = WithTimeout(Context(), clock(), kShortLimit);
  auto done = UserDetails->Refresh(ctx);
  cancel();
  return done;
}

update::Info Service::GetVersionInformation() const { return Updates->Info(); }

std::pair<update::Info, std::optional<Error>> Service::SetUpdateLine(std::string_view line) {
  auto [ctx, cancel] = WithTimeout(Context(), clock(), kShortLimit);
  auto moved = Updates->SetLine(ctx, line);
  cancel();
  std::optional<Error> err;
  if (!moved) {
    Logger->Warn("Could not move to the release line",
                 {{"line", std::string(line)}, {"error", moved.error().message()}});
    err = std::move(moved.error());
  }
  return {Updates->Info(), std::move(err)};
}

Result<void> Service::Update() {
  auto [ctx, cancel] = WithTimeout(Context(), clock(), kShortLimit);
  auto started = Updates->Update(
      ctx, Quit ? Quit : [] {});
  cancel();
  if (!started) {
    Logger->Error("Could not start the update", {{"error", started.error().message()}});
    // The page shows the reason: one that never goes away is said alone.
    if (const auto* never = As<update::UpdaterCannotRun>(started.error())) return Fail(never->Reason);
  }
  return started;
}

bool Service::GetStartAtLogin() const { return Settings->GetStartAtLogin(); }

Result<void> Service::SetStartAtLogin(bool on) { return Settings->SetStartAtLogin(on); }

Result<void> Service::ChangeFocusCar(double) { return Fail(std::string(kLiveTimingUnavailable)); }

Result<void> Service::SetCamera(double, double) { return Fail(std::string(kLiveTimingUnavailable)); }

Result<void> Service::SetRoomName(std::string_view) {
  std::cout << "Test room\n" << std::flush;
  return Fail(std::string(kLiveTimingUnavailable));
}

Result<void> Service::UpdateComponentData(std::string_view, std::string_view) {
  return Fail(std::string(kLiveTimingUnavailable));
}

}  // namespace kivo::main
