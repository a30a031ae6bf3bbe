"""Pointer and keyboard input as a person gives it, through xdotool on the display in $DISPLAY."""

import subprocess


def _xdotool(*args):
    subprocess.run(["xdotool", *map(str, args)], check=True, timeout=30)


def click(x, y):
    _xdotool("mousemove", "--sync", x, y, "click", "1")


def type_text(text):
    _xdotool("type", "--delay", "15", "--", text)


def key(*names):
    """Presses keys by X keysym name, e.g. key("Return") or key("ctrl+a")."""
    _xdotool("key", "--delay", "30", *names)
