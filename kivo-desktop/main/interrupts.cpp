// A first SIGINT or SIGTERM quits cleanly; the handlers are then reset, so a
// second one ends the process at once.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>

#include "main/program.h"

namespace kivo::main {

namespace {

// Written by the signal handler, read by the interrupt task: a queue of one.
int signal_pipe[2] = {-1, -1};

void OnSignal(int) {
  int saved = errno;
  char byte = 1;
  (void)!::write(signal_pipe[1], &byte, 1);  // a full pipe already holds a wake-up
  errno = saved;
}

}  // namespace

void QuitOnInterrupt(Program& p) {
  if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    p.logger->Error("Interrupts will end the program at once", {{"error", std::string(std::strerror(errno))}});
    return;
  }
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  (void)p.interrupts.Start([&p](const Context& ctx) {  // set up once, on the main thread
    for (;;) {
      pollfd fd{signal_pipe[0], POLLIN, 0};
      int ready = ::poll(&fd, 1, 100);
      if (ctx.Done()) return;
      if (ready > 0) break;
    }
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    p.logger->Info("Interrupted: quitting (Ctrl-C again to end it at once)");
    Quit(p);
  });
}

}  // namespace kivo::main
