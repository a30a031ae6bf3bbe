"""One of the desktop programs (parlix-host, parlix-client) as a person sees and uses it.

Input goes through the X server (pointer and keys); what the windows show is read through the
accessibility bus. Control names are the accessible names the programs give their controls.
"""

import subprocess
import sys

import accessibility as a11y
import user_input

MAIN_TITLE = "Parlix!"


class ProgramWindow:
    def __init__(self, desktop, screen, path, log_path, env=None):
        """`env`: the program's environment in place of the desktop's (which it should extend)."""
        self.name = path.rsplit("/", 1)[-1]
        self._screen = screen
        self._log = open(log_path, "w")
        extra = {"env": env} if env is not None else {}
        self.process = desktop.start([path], stdout=self._log, stderr=subprocess.STDOUT, **extra)
        self._app = None
        self.window_id = None
        self._window = None

    @property
    def pid(self):
        return self.process.pid

    def app(self):
        if self._app is None:
            self._app = a11y.application(self.pid)
        return self._app

    # Message boxes

    def wait_for_box(self, caption, text, timeout=20):
        """The accessible node of the message box with that caption, after checking its text."""
        self._screen.wait_for_window(self.pid, caption, timeout)
        box = a11y.top_level(self.app(), caption, timeout)
        labels = [n.name for n in a11y.find_all(box, "label")]
        if text not in labels:
            raise AssertionError(f"{self.name}: box {caption!r} says {labels}, not {text!r}")
        return box

    def dismiss_box(self, caption, text, by_key, timeout=20):
        """Dismisses a message box as a person would: Return, or a click on its OK button."""
        box = self.wait_for_box(caption, text, timeout)
        window_id = self._screen.wait_for_window(self.pid, caption)
        if by_key:
            self._screen.activate(window_id)
            user_input.key("Return")
        else:
            self._screen.activate(window_id)
            user_input.click(*a11y.centre(a11y.find(box, "push button", "OK")))
        a11y.wait_until(lambda: not self._screen.windows_of(self.pid, caption), 10,
                        f"{self.name}'s box {caption!r} to close")

    # The main window

    def wait_for_main_window(self, x=0, y=0, timeout=20):
        """Waits for the main window and places it at x, y (there is no window manager to do it)."""
        self.window_id = self._screen.wait_for_window(self.pid, MAIN_TITLE, timeout)
        self._window = a11y.top_level(self.app(), MAIN_TITLE, timeout)
        if (x, y) != (0, 0):
            self._screen.move(self.window_id, x, y)
        return self.window_id

    def activate(self):
        """Brings the main window to the front with the keyboard focus, as a click on it would."""
        self._screen.activate(self.window_id)

    def control(self, role, name):
        return a11y.find(self._window, role, name)

    def type_into(self, line_name, text, attempts=3):
        """Clicks into an edit line, selects what it holds and types text over it.

        xdotool now and then types a wrong character for a symbol that the keyboard map lacks
        (it remaps a key for it on the fly), so a line that does not hold exactly the text is
        typed again; the program's handling of the text is checked by the callers either way.
        """
        held = None
        for attempt in range(attempts):
            self.activate()
            user_input.click(*a11y.centre(self.control("text", line_name)))
            user_input.key("ctrl+a")
            user_input.type_text(text)
            try:
                a11y.wait_until(lambda: self.line(line_name) == text, 5, "the typed text")
                return
            except AssertionError:
                held = self.line(line_name)
                sys.stderr.write(f"{self.name}: typing into {line_name!r} gave {held!r}, "
                                 f"not {text!r} (attempt {attempt + 1})\n")
        raise AssertionError(f"{self.name}'s line {line_name!r} holds {held!r}, not {text!r}")

    def press(self, button):
        self.activate()
        user_input.click(*a11y.centre(self.control("push button", button)))

    def tick(self, box):
        """Clicks a check box and waits until it shows the change."""
        node = self.control("check box", box)
        before = a11y.checked(node)
        self.activate()
        user_input.click(*a11y.centre(node))
        a11y.wait_until(lambda: a11y.checked(node) != before, 10, f"{box!r} to toggle")

    def select(self, list_name, entry):
        """Clicks an entry of a list."""
        entries = [n for n in a11y.find_all(self.control("list", list_name), "list item")
                   if n.name == entry]
        if len(entries) != 1:
            raise AssertionError(f"{self.name}: {len(entries)} entries {entry!r} in {list_name!r}")
        self.activate()
        user_input.click(*a11y.centre(entries[0]))
        a11y.wait_until(lambda: a11y.selected(entries[0]), 10,
                        f"{entry!r} to be selected in {list_name!r}")

    def entries(self, list_name):
        return a11y.items(self.control("list", list_name))

    def line(self, line_name):
        return a11y.text_of(self.control("text", line_name))

    def wait_for_entries(self, list_name, check, what, timeout=10):
        """Waits until check(entries of the list) holds; returns the entries."""
        found = []

        def probe():
            found[:] = self.entries(list_name)
            return check(found)

        try:
            a11y.wait_until(probe, timeout, what)
        except AssertionError as error:
            raise AssertionError(f"{self.name}: {error}; {list_name!r} shows {found}") from None
        return found

    def wait_for_chat_line(self, line, timeout=10):
        return self.wait_for_entries("Chat log", lambda lines: line in lines,
                                     f"the chat line {line!r}", timeout)

    # The end

    def request_close(self):
        self._screen.request_close(self.window_id)

    def wait_for_exit(self, timeout=20):
        try:
            return self.process.wait(timeout=timeout)
        finally:
            self._log.flush()

    def close_log(self):
        self._log.close()
