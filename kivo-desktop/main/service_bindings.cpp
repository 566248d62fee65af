// The main service's methods as the page calls them: argument lists checked
// for count and type, results as JSON.
#include <nlohmann/json.hpp>

#include "main/service.h"
#include "pkg/base/record_json.h"

namespace kivo::main {

namespace {

using Json = nlohmann::ordered_json;
using Args = nlohmann::json;
using Method = std::function<Result<Json>(const Args&)>;

enum class Kind { kBool, kNumber, kText };

Result<void> Expect(const Args& args, std::initializer_list<Kind> kinds) {
  if (args.size() != kinds.size()) return Fail(Errorf("expected {} argument(s), got {}", kinds.size(), args.size()));
  std::size_t i = 0;
  for (Kind kind : kinds) {
    const Args& a = args[i++];
    bool ok = (kind == Kind::kBool && a.is_boolean()) || (kind == Kind::kNumber && a.is_number()) ||
              (kind == Kind::kText && a.is_string());
    if (!ok) {
      static constexpr const char* kNames[] = {"a boolean", "a number", "text"};
      return Fail(Errorf("argument {} must be {}", i, kNames[static_cast<int>(kind)]));
    }
  }
  return {};
}

Result<Json> Nothing(Result<void> done) {
  if (!done) return Fail(std::move(done.error()));
  return Json(nullptr);
}

// A method without arguments.
Method Plain(std::function<Result<Json>()> fn) {
  return [fn = std::move(fn)](const Args& args) -> Result<Json> {
    if (auto ok = Expect(args, {}); !ok) return Fail(std::move(ok.error()));
    return fn();
  };
}

}  // namespace

webview::Service Bindings(Service& s) {
  std::vector<std::pair<std::string, Method>> table = {
      {"SignIn", Plain([&s]() -> Result<Json> {
         SignInResult r = s.SignIn();
         return Json{{"signedIn", r.SignedIn}, {"cancelled", r.Cancelled}, {"error", r.Error}};
       })},
      {"CancelSignIn", Plain([&s]() -> Result<Json> {
         s.CancelSignIn();
         return Json(nullptr);
       })},
      {"OpenSignInPage", Plain([&s] { return Nothing(s.OpenSignInPage()); })},
      {"CopySignInLink", Plain([&s] { return Nothing(s.CopySignInLink()); })},
      {"SignInLink", Plain([&s]() -> Result<Json> {
         auto link = s.SignInLink();
         if (!link) return Fail(std::move(link.error()));
         return Json(*link);
       })},
      {"SignInEnded", Plain([&s]() -> Result<Json> { return Json(s.SignInEnded()); })},
      {"GetUserDetails", Plain([&s]() -> Result<Json> {
         UserDetailsMap d = s.GetUserDetails();
         return Json{{"displayName", d.DisplayName},
                     {"photoUrl", d.PhotoUrl},
                     {"emailVerified", d.EmailVerified},
                     {"signInKept", d.SignInKept}};
       })},
      {"GetUserRoles", Plain([&s]() -> Result<Json> {
         auto roles = s.GetUserRoles();
         if (!roles) return Fail(std::move(roles.error()));
         return Json{{"isAdmin", roles->IsAdmin}, {"isCoach", roles->IsCoach}};
       })},
      {"Logout", Plain([&s] { return Nothing(s.Logout()); })},
      {"RefreshIdToken", Plain([&s] { return Nothing(s.RefreshIdToken()); })},
      {"GetVersionInformation",
       Plain([&s]() -> Result<Json> { return base::ToJsonValue<Json>(s.GetVersionInformation()); })},
      {"SetUpdateLine",
       [&s](const Args& a) -> Result<Json> {
         if (auto ok = Expect(a, {Kind::kText}); !ok) return Fail(std::move(ok.error()));
         auto [info, err] = s.SetUpdateLine(a[0].get<std::string>());
         if (err) return Fail(std::move(*err));
         return base::ToJsonValue<Json>(info);
       }},
      {"Update", Plain([&s] { return Nothing(s.Update()); })},
      {"GetStartAtLogin", Plain([&s]() -> Result<Json> { return Json(s.GetStartAtLogin()); })},
      {"SetStartAtLogin",
       [&s](const Args& a) -> Result<Json> {
         if (auto ok = Expect(a, {Kind::kBool}); !ok) return Fail(std::move(ok.error()));
         return Nothing(s.SetStartAtLogin(a[0].get<bool>()));
       }},
      {"ChangeFocusCar",
       [&s](const Args& a) -> Result<Json> {
         if (auto ok = Expect(a, {Kind::kNumber}); !ok) return Fail(std::move(ok.error()));
         return Nothing(s.ChangeFocusCar(a[0].get<double>()));
       }},
      {"SetCamera",
       [&s](const Args& a) -> Result<Json> {
         if (auto ok = Expect(a, {Kind::kNumber, Kind::kNumber}); !ok) return Fail(std::move(ok.error()));
         return Nothing(s.SetCamera(a[0].get<double>(), a[1].get<double>()));
       }},
      // No relay client, so no cameras.
      {"GetCameras", Plain([]() -> Result<Json> { return Json::array(); })},
      {"SetRoomName",
       [&s](const Args& a) -> Result<Json> {
         if (auto ok = Expect(a, {Kind::kText}); !ok) return Fail(std::move(ok.error()));
         return Nothing(s.SetRoomName(a[0].get<std::string>()));
       }},
      {"UpdateComponentData",
       [&s](const Args& a) -> Result<Json> {
         if (auto ok = Expect(a, {Kind::kText, Kind::kText}); !ok) return Fail(std::move(ok.error()));
         return Nothing(s.UpdateComponentData(a[0].get<std::string>(), a[1].get<std::string>()));
       }},
  };
  webview::Service methods;
  for (auto& [name, fn] : table) methods.push_back({"main.Service." + name, std::move(fn)});
  return methods;
}

}  // namespace kivo::main
