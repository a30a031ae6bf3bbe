"""The top-level windows of an X display without a window manager, found and closed as a WM would.

A close request is the ICCCM WM_DELETE_WINDOW client message, which is what a window manager sends
when the user clicks the close box; destroying the window instead would skip the program's close
handling. One connection per object; use from one thread.
"""

import time

from Xlib import X, Xatom, display as xdisplay, error as xerror, protocol


class Screen:
    def __init__(self, display_name):
        self._display = xdisplay.Display(display_name)
        self._root = self._display.screen().root
        atom = self._display.intern_atom
        self._wm_protocols = atom("WM_PROTOCOLS")
        self._wm_delete_window = atom("WM_DELETE_WINDOW")
        self._net_wm_name = atom("_NET_WM_NAME")
        self._net_wm_pid = atom("_NET_WM_PID")
        self._utf8_string = atom("UTF8_STRING")

    def close(self):
        self._display.close()

    def _property(self, window, name, kind):
        reply = window.get_full_property(name, kind)
        return reply.value if reply else None

    def top_level_windows(self):
        """(id, title, pid) of every mapped top-level window, in stacking order."""
        found = []
        for window in self._root.query_tree().children:
            try:
                if window.get_attributes().map_state != X.IsViewable:
                    continue
                title = self._property(window, self._net_wm_name, self._utf8_string)
                title = title.decode() if title is not None else window.get_wm_name()
                pid = self._property(window, self._net_wm_pid, Xatom.CARDINAL)
                found.append((window.id, title or "", int(pid[0]) if pid else None))
            except xerror.BadWindow:  # gone while we looked
                continue
        return found

    def windows_of(self, pid, title=None):
        return [w for w, t, p in self.top_level_windows() if p == pid and (title is None or t == title)]

    def wait_for_window(self, pid, title, timeout=20):
        """The id of the one mapped top-level window of pid with that title."""
        deadline = time.monotonic() + timeout
        while True:
            ids = self.windows_of(pid, title)
            if len(ids) == 1:
                return ids[0]
            if len(ids) > 1:
                raise AssertionError(f"process {pid} shows {len(ids)} windows titled {title!r}")
            if time.monotonic() > deadline:
                raise AssertionError(
                    f"no window {title!r} of process {pid} within {timeout:.0f} s; "
                    f"mapped: {self.top_level_windows()}")
            time.sleep(0.1)

    def geometry(self, window_id):
        """(x, y, width, height) of a top-level window."""
        g = self._display.create_resource_object("window", window_id).get_geometry()
        return g.x, g.y, g.width, g.height

    def activate(self, window_id):
        """Raises a window and gives it the keyboard focus, as a window manager does on a click."""
        window = self._display.create_resource_object("window", window_id)
        window.configure(stack_mode=X.Above)
        window.set_input_focus(X.RevertToParent, X.CurrentTime)
        self._display.sync()

    def move(self, window_id, x, y):
        """Places a window, as a window manager would when it maps one."""
        window = self._display.create_resource_object("window", window_id)
        window.configure(x=x, y=y)
        self._display.sync()
        deadline = time.monotonic() + 10
        while self.geometry(window_id)[:2] != (x, y):
            if time.monotonic() > deadline:
                raise AssertionError(f"window {window_id:#x} did not move to {x}, {y}")
            time.sleep(0.05)

    def pixels(self, x, y, width, height):
        """What the screen shows in a rectangle (screen coordinates), as Pixels."""
        image = self._root.get_image(x, y, width, height, X.ZPixmap, 0xFFFFFFFF)
        if image.depth != 24 or len(image.data) != width * height * 4:
            raise AssertionError(f"unexpected screen image: depth {image.depth}, "
                                 f"{len(image.data)} bytes for {width}x{height}")
        return Pixels(width, height, bytes(image.data))

    def request_close(self, window_id):
        """Sends WM_DELETE_WINDOW; fails if the window does not take part in that protocol."""
        window = self._display.create_resource_object("window", window_id)
        protocols = self._property(window, self._wm_protocols, Xatom.ATOM) or []
        if self._wm_delete_window not in protocols:
            raise AssertionError(f"window {window_id:#x} does not accept WM_DELETE_WINDOW")
        message = protocol.event.ClientMessage(
            window=window, client_type=self._wm_protocols,
            data=(32, [self._wm_delete_window, X.CurrentTime, 0, 0, 0]))
        window.send_event(message, event_mask=X.NoEventMask)
        self._display.sync()


class Pixels:
    """A rectangle of the screen: rows of 32-bit pixels (blue, green, red, unused), top first."""

    def __init__(self, width, height, data):
        self.width, self.height, self._data = width, height, data

    def rgb(self, x, y):
        at = (y * self.width + x) * 4
        blue, green, red = self._data[at:at + 3]
        return red, green, blue

    def crop(self, x, y, width, height):
        rows = [self._data[((y + row) * self.width + x) * 4:((y + row) * self.width + x + width) * 4]
                for row in range(height)]
        return Pixels(width, height, b"".join(rows))

    def colours(self):
        """Every colour in the rectangle, as (red, green, blue)."""
        return {self.rgb(x, y) for y in range(self.height) for x in range(self.width)}

    def __eq__(self, other):
        return (self.width, self.height, self._data) == (other.width, other.height, other._data)

    def __hash__(self):
        return hash((self.width, self.height, self._data))

    def __repr__(self):
        return f"Pixels({self.width}x{self.height}, {len(self.colours())} colours)"
