"""Reads what a program's windows show, through the accessibility bus (AT-SPI, pyatspi).

Nothing is cached: every read asks the program, so a poll sees the window as it is now. The
display and bus variables must be set (desktop.Desktop) before the first call. Use from one thread.
"""

import time


def _atspi():
    # Imported late: pyatspi binds to the bus named in the environment when first used.
    import pyatspi
    return pyatspi


def wait_until(probe, timeout, what):
    """Polls probe() until it gives a true value, which it returns; fails after timeout seconds."""
    deadline = time.monotonic() + timeout
    last_error = None
    while True:
        try:
            value = probe()
            if value:
                return value
        except Exception as error:  # a window may change under a read; try again
            last_error = error
        if time.monotonic() > deadline:
            detail = f" (last error: {last_error})" if last_error else ""
            raise AssertionError(f"timed out after {timeout:.0f} s waiting for {what}{detail}")
        time.sleep(0.1)


def wait_for_registry(timeout=20):
    """Starts the accessibility bus and its registry through the session bus, and waits for them."""
    pyatspi = _atspi()
    wait_until(lambda: pyatspi.Registry.getDesktop(0) is not None, timeout,
               "the accessibility registry")


def application(pid, timeout=20):
    """The accessible application of the process pid, once it has registered."""
    pyatspi = _atspi()

    def probe():
        for app in pyatspi.Registry.getDesktop(0):
            if app is not None and app.get_process_id() == pid:
                app.setCacheMask(pyatspi.cache.NONE)
                return app
        return None

    return wait_until(probe, timeout, f"process {pid} on the accessibility bus")


def find_all(root, role, name=None):
    """Every descendant of root (root included) with that role name and, if given, that name."""
    found = []
    pending = [root]
    while pending:
        node = pending.pop()
        if node is None:
            continue
        if node.getRoleName() == role and (name is None or node.name == name):
            found.append(node)
        pending.extend(reversed([node.getChildAtIndex(i) for i in range(node.childCount)]))
    return found


def find(root, role, name, timeout=10):
    """The one descendant with that role and name, waiting for it to appear."""
    def probe():
        nodes = find_all(root, role, name)
        if len(nodes) > 1:
            raise AssertionError(f"{len(nodes)} {role} nodes named {name!r}")
        return nodes[0] if nodes else None
    return wait_until(probe, timeout, f"a {role} named {name!r}")


def top_level(app, title, timeout=10):
    """The one window of app with that title, whatever role the toolkit gives it."""
    def probe():
        windows = [app.getChildAtIndex(i) for i in range(app.childCount)]
        windows = [w for w in windows if w is not None and w.name == title and showing(w)]
        if len(windows) > 1:
            raise AssertionError(f"{len(windows)} windows titled {title!r}")
        return windows[0] if windows else None
    return wait_until(probe, timeout, f"a window titled {title!r}")


def showing(node):
    return node.getState().contains(_atspi().STATE_SHOWING)


def items(list_node):
    """The texts of a list's entries, in the order shown."""
    return [list_node.getChildAtIndex(i).name for i in range(list_node.childCount)]


def text_of(node):
    """The text of an edit line."""
    text = node.queryText()
    return text.getText(0, text.characterCount)


def checked(node):
    return node.getState().contains(_atspi().STATE_CHECKED)


def selected(node):
    return node.getState().contains(_atspi().STATE_SELECTED)


def extents(node):
    """(x, y, width, height) of node on the screen, in pixels."""
    e = node.queryComponent().getExtents(_atspi().DESKTOP_COORDS)
    return e.x, e.y, e.width, e.height


def centre(node):
    """The centre of node on the screen, in pixels."""
    extents = node.queryComponent().getExtents(_atspi().DESKTOP_COORDS)
    if extents.width <= 0 or extents.height <= 0:
        raise AssertionError(f"{node.getRoleName()} {node.name!r} has no area on the screen")
    return extents.x + extents.width // 2, extents.y + extents.height // 2


def describe(root, depth=0):
    """The tree below root as indented text, for failure messages."""
    lines = [f"{'  ' * depth}{root.getRoleName()} {root.name!r}"]
    for i in range(root.childCount):
        child = root.getChildAtIndex(i)
        if child is not None:
            lines.append(describe(child, depth + 1))
    return "\n".join(lines)
