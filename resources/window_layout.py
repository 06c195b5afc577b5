"""The window's layout table (window-layout.txt beside this file), for the Python that needs it:
the artwork check and the window's tests.

    import window_layout
    layout = window_layout.load()
    layout["panel"].rect        # (x, y, width, height) in the window's logical pixels
    layout["panel"].pictures    # picture numbers: by state, by phase, or normal and hover
    layout["window"].width      # the window's size
"""

import collections
import os

PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "window-layout.txt")

Control = collections.namedtuple("Control", "name id kind x y width height art_width art_height pictures")
Control.rect = property(lambda self: (self.x, self.y, self.width, self.height))


def load(path=PATH):
    """The controls by name, in the table's (drawing) order."""
    controls = collections.OrderedDict()
    with open(path, encoding="utf-8") as f:
        for line in f:
            fields = line.split()
            if not fields or fields[0].startswith("#"):
                continue
            if len(fields) < 10:
                raise ValueError("%s: a row of %d fields: %r" % (path, len(fields), line))
            name, ident, kind = fields[0], int(fields[1]), fields[2]
            x, y, width, height = (int(v) for v in fields[3:7])
            art = (0, 0) if fields[7] == "-" else (int(fields[7]), int(fields[8]))
            pictures = tuple(int(p) for p in fields[9:] if p != "-")
            controls[name] = Control(name, ident, kind, x, y, width, height, art[0], art[1], pictures)
    return controls


def pictures(layout):
    """Every picture of the window: number -> (art width, art height)."""
    return {p: (c.art_width, c.art_height) for c in layout.values() for p in c.pictures}
