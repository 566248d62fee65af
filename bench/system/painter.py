"""Windows of one colour each, made, mapped and painted with Xlib itself, for
the tests of the system benchmark's screen readers."""
import ctypes


class Painter:
    def __init__(self, display_name):
        self.x = ctypes.CDLL("libX11.so.6")
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.display = self.x.XOpenDisplay(display_name.encode())
        if not self.display:
            raise AssertionError("cannot open " + display_name)
        self.x.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x.XCreateSimpleWindow.restype = ctypes.c_ulong
        self.x.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                               ctypes.c_uint, ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong,
                                               ctypes.c_ulong]
        self.x.XSetWindowBackground.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong]
        for name in ("XMapWindow", "XUnmapWindow", "XClearWindow"):
            getattr(self.x, name).argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x.XCloseDisplay.argtypes = [ctypes.c_void_p]

    def window(self, x, y, width, height, colour):
        """A new window, not shown yet."""
        root = self.x.XDefaultRootWindow(self.display)
        return self.x.XCreateSimpleWindow(self.display, root, x, y, width, height, 0, 0, colour)

    def shown(self, window, shown):
        (self.x.XMapWindow if shown else self.x.XUnmapWindow)(self.display, window)
        self.x.XSync(self.display, 0)

    def paint(self, window, colour):
        """The whole window painted in the colour."""
        self.x.XSetWindowBackground(self.display, window, colour)
        self.x.XClearWindow(self.display, window)
        self.x.XSync(self.display, 0)

    def close(self):
        self.x.XCloseDisplay(self.display)
