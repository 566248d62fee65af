// The real window system behind the model when a display is present. This
// process's windows are mirrored as override-redirect windows with a 32-bit
// ARGB visual (click-through ones with an empty input shape, each carrying
// the process id); other programs' windows, the real stacking and the active
// window are read back into the model, whose WinEvent hooks then fire. The
// pointer is followed over the whole screen, and a press the server gave one
// of ours that the model routes past it goes on to the window beneath. Only
// changes cost X requests: a settled screen sends none.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "win32/windows.h"

struct _XDisplay;

namespace win32::x11 {

// Connects to $DISPLAY; false when there is none (the model then stays on
// its own, as in unit tests).
bool Attach();
// Destroys the mirrored windows and closes the connections.
void Detach();
bool Attached();

// Attached for the life of the object when a display is present.
class Session {
 public:
  Session() : attached_(Attach()) {}
  ~Session() {
    if (attached_) Detach();
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  bool attached() const { return attached_; }

 private:
  bool attached_;
};

// One mapped window of ours, as drawing needs it.
struct Surface {
  _XDisplay* display = nullptr;
  unsigned long window = 0;
  void* visual = nullptr;  // the window's 32-bit visual
  int width = 0;
  int height = 0;
  std::uint64_t generation = 0;  // moves on every Attach
};
// Runs `draw` with the connection held when the window is mapped; false
// otherwise.
bool Draw(HWND hwnd, const std::function<void(const Surface&)>& draw);

// Runs `use` with the connection held while attached; false otherwise.
bool WithConnection(const std::function<void(_XDisplay*, std::uint64_t generation)>& use);

// The interactive regions of a window (client coordinates): while the window
// is click-through, the pointer reaches it there and nowhere else.
void SetInputRegions(HWND hwnd, std::vector<RECT> regions);

// Posts `message` to the window whenever the pointer, anywhere on the
// screen, moves over it or out of it, and sends it right before a press the
// server gave the window is routed: the window settles its click-through
// state for the pointer's place then, not at its next poll. 0 stops it.
void WatchPointer(HWND hwnd, UINT message);

// Called, with no lock held, when a window's content must be drawn again:
// it was mapped, resized or exposed.
void OnContentNeeded(std::function<void(HWND)> callback);

// Called as Detach begins, with the connection still open and no other
// user of it: what was made on it is freed then.
void OnDetach(std::function<void(_XDisplay*)> callback);

// X requests sent on this process's connections since Attach.
std::uint64_t RequestCount();

}  // namespace win32::x11
