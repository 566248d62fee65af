// The endpoint set: the base URLs of the maker's five web services, and the
// joining of a relative path onto one of them. A Manager never changes after
// it is made, so every task may read it without a lock.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace kivo::domains {

// Base URLs as text, in the order auth, user, member, sim data, updates.
struct BaseUrls {
  std::string auth;
  std::string user;
  std::string membership;
  std::string simdata;
  std::string updates;
};

// The build's own base URLs (build_config.h).
BaseUrls BuiltInUrls();

class Manager {
 public:
  // Parses the five URLs in order; each must be an absolute http(s) URL of a
  // host with an empty path, no query and no fragment.
  static Result<Manager> Parse(const BaseUrls& urls);

  std::string Auth(std::string_view path) const { return Join(auth_, path); }
  std::string User(std::string_view path) const { return Join(user_, path); }
  std::string Membership(std::string_view path) const { return Join(membership_, path); }
  std::string Simdata(std::string_view path) const { return Join(simdata_, path); }
  std::string Updates(std::string_view path) const { return Join(updates_, path); }

  // Simdata as a plain function, for components that keep no Manager.
  std::function<std::string(std::string_view)> SimdataFunc() const;

 private:
  Manager() = default;
  // `base` is scheme://host[:port] without a slash after it.
  static std::string Join(const std::string& base, std::string_view path);

  std::string auth_;
  std::string user_;
  std::string membership_;
  std::string simdata_;
  std::string updates_;
};

// The Manager of this run's URLs (RunServices: the built-in ones unless a
// development build is given a services file). A value that does not parse
// is a fault of the build or the file: the error goes to standard error and
// the program exits with status 2.
Manager New();

// Cleans a rooted path: repeated slashes become one, "." segments go, ".."
// removes the segment before it and never climbs above the root. The result
// starts with '/' and ends with '/' only when it is the root itself.
std::string CleanPath(std::string_view path);

}  // namespace kivo::domains
