// fake-services: runs the loopback stand-ins for the five web services until
// SIGINT or SIGTERM, for the demo and manual runs.
//
//   fake-services [--ca-out FILE] [--fixtures DIR] [--ports AUTH,USER,MEMBER,SIMDATA,UPDATES]
//
// The CA that signed this run's certificate is written to FILE, for the
// client that should trust it; by default to the file the build's shared HTTP
// clients trust. Member, sim-data and updates answers come from DIR (by
// default this tool's fixtures folder). Ports default to 47801..47805.
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "fake-services/fake_services.h"

namespace {

bool ParsePorts(std::string_view text, std::array<std::uint16_t, 5>& ports) {
  for (std::size_t i = 0; i < ports.size(); ++i) {
    std::size_t comma = text.find(',');
    std::string part(text.substr(0, comma));
    if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos || part.size() > 5) return false;
    unsigned long value = std::stoul(part);
    if (value > 65535) return false;
    ports[i] = static_cast<std::uint16_t>(value);
    if ((comma == std::string_view::npos) != (i + 1 == ports.size())) return false;
    if (comma != std::string_view::npos) text.remove_prefix(comma + 1);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  kivo::fake::Options options;
  options.ports = {47801, 47802, 47803, 47804, 47805};
  std::string ca_out = KIVO_DEFAULT_CA_OUT;
  options.fixtures_dir = KIVO_DEFAULT_FIXTURES;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    bool has_value = i + 1 < argc;
    if (arg == "--ca-out" && has_value) {
      ca_out = argv[++i];
    } else if (arg == "--fixtures" && has_value) {
      options.fixtures_dir = argv[++i];
    } else if (arg == "--ports" && has_value && ParsePorts(argv[i + 1], options.ports)) {
      ++i;
    } else {
      std::fprintf(stderr, "usage: fake-services [--ca-out FILE] [--fixtures DIR] [--ports A,U,M,S,U]\n");
      return 2;
    }
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto services = kivo::fake::FakeServices::Start(options);
  if (!services) {
    std::fprintf(stderr, "%s\n", services.error().message().c_str());
    return 1;
  }
  if (!ca_out.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(ca_out).parent_path(), ec);
    std::ofstream out(ca_out, std::ios::trunc);
    out << (*services)->CaPem();
    if (!out) {
      std::fprintf(stderr, "fake-services: could not write %s\n", ca_out.c_str());
      return 1;
    }
  }
  for (kivo::fake::Service s : kivo::fake::kAllServices) {
    fmt::print("fake-services: {} on {}\n", kivo::fake::ServiceName(s), (*services)->Url(s));
  }
  std::fflush(stdout);
  int signal = 0;
  sigwait(&signals, &signal);
  (*services)->Stop();
  return 0;
}
