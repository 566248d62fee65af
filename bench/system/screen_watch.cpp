// screen_watch: reads a band of the root window of $DISPLAY over and over
// (MIT-SHM), for the system benchmark's tick-to-pixels figure.
//
//   screen_watch X Y WIDTH HEIGHT
//
// Commands on standard input, one a line:
//   arm                 keep the band as it is now; answers "armed"
//   wait MS             reads until the band differs from the kept one:
//                       "changed ns=<CLOCK_MONOTONIC>", or "unchanged" after MS
//   settle QUIET MS     reads until the band has stood still for QUIET ms:
//                       "settled", or "unsettled" after MS
//   levels MS           reads for MS ms; at each change of the band
//                       "level ns=<CLOCK_MONOTONIC> rows=<n>": of its first
//                       column, the rows from the bottom nearer in colour to
//                       its bottom row than to its top row (a bar's fill
//                       level, the band spanning the bar); then "done"
// End of input ends it; failures print "error <text>" and exit 1.
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "screen_band.h"

namespace {

using kivo::bench::Band;

std::int64_t NowNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

void Pause() {
  const timespec t{0, 500'000};
  nanosleep(&t, nullptr);
}

void Wait(Band& band, const std::vector<char>& kept, long limit_ms) {
  const std::int64_t end = NowNs() + limit_ms * 1'000'000;
  while (NowNs() < end) {
    const std::int64_t before = NowNs();
    if (band.Read() != kept) {
      // The read started before the change was seen: its start bounds it.
      std::printf("changed ns=%lld\n", static_cast<long long>(before));
      return;
    }
    Pause();
  }
  std::printf("unchanged\n");
}

int ColourDistance(std::uint32_t a, std::uint32_t b) {
  int sum = 0;
  for (int shift = 0; shift < 24; shift += 8) {
    sum += std::abs(static_cast<int>((a >> shift & 0xff) - (b >> shift & 0xff)));
  }
  return sum;
}

// The fill level of a bar whose bottom row is filled and whose top row is
// not: the rows, counted up from the bottom, nearer to the fill's colour.
int FilledRows(const std::vector<char>& bytes, int height) {
  const std::size_t stride = bytes.size() / static_cast<std::size_t>(height);
  auto pixel = [&](int row) {
    std::uint32_t p = 0;
    std::memcpy(&p, bytes.data() + stride * static_cast<std::size_t>(row), sizeof p);
    return p;
  };
  const std::uint32_t empty = pixel(0), filled = pixel(height - 1);
  int rows = 0;
  for (int row = height - 1; row >= 0 && ColourDistance(pixel(row), filled) < ColourDistance(pixel(row), empty);
       --row) {
    ++rows;
  }
  return rows;
}

void Levels(Band& band, long limit_ms) {
  const std::int64_t end = NowNs() + limit_ms * 1'000'000;
  // What shows as the reading starts came earlier, at a time unseen.
  std::vector<char> last = band.Read();
  while (NowNs() < end) {
    const std::int64_t before = NowNs();
    if (const std::vector<char>& now = band.Read(); now != last) {
      last = now;
      std::printf("level ns=%lld rows=%d\n", static_cast<long long>(before), FilledRows(now, band.height()));
    }
    Pause();
  }
  std::printf("done\n");
}

void Settle(Band& band, long quiet_ms, long limit_ms) {
  const std::int64_t end = NowNs() + limit_ms * 1'000'000;
  std::vector<char> last = band.Read();
  std::int64_t still_since = NowNs();
  while (NowNs() < end) {
    Pause();
    if (const std::vector<char>& now = band.Read(); now != last) {
      last = now;
      still_since = NowNs();
    } else if (NowNs() - still_since >= quiet_ms * 1'000'000) {
      std::printf("settled\n");
      return;
    }
  }
  std::printf("unsettled\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: screen_watch X Y WIDTH HEIGHT\n");
    return 2;
  }
  const int x = std::atoi(argv[1]), y = std::atoi(argv[2]), width = std::atoi(argv[3]), height = std::atoi(argv[4]);
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr || !XShmQueryExtension(display)) {
    std::printf("error no display with MIT-SHM\n");
    return 1;
  }
  int status = 0;
  {
    Band band(display, x, y, width, height);
    if (!band.ok()) {
      std::printf("error cannot attach a shared-memory image\n");
      status = 1;
    }
    std::vector<char> kept;
    std::string line;
    while (status == 0 && std::getline(std::cin, line)) {
      std::istringstream in(line);
      std::string command;
      long a = 0, b = 0;
      in >> command >> a >> b;
      if (command == "arm") {
        kept = band.Read();
        std::printf("armed\n");
      } else if (command == "wait") {
        Wait(band, kept, a);
      } else if (command == "settle") {
        Settle(band, a, b);
      } else if (command == "levels") {
        Levels(band, a);
      } else {
        std::printf("error unknown command %s\n", command.c_str());
        status = 1;
      }
      std::fflush(stdout);
    }
  }
  XCloseDisplay(display);
  return status;
}
