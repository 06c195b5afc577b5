#!/usr/bin/env python3
"""Checks the window artwork in this folder.

Renders every picture with rsvg-convert at the size the program uses it (the art size of the
window's layout table, window-layout.txt) and at twice that, then checks, with ImageMagick's
convert:

  1. every picture is fully opaque, at both scales (the application icon at each size the build
     makes);
  2. the three panel pictures differ from each other over the whole panel;
  3. the two blink phases differ from each other and from the connected panel under the place
     where the blink is shown;
  4. each hover picture differs from its normal picture over the whole button.

"Differ" means a mean absolute difference of at least MIN_DIFFERENCE (of 255) in each of the
red, green and blue channels. Also checks that nothing animates and that every text names the
font the program ships with. Prints every measured value; exits 1 when a check fails.

    python3 resources/check_artwork.py [--keep DIR]
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile

import window_layout

HERE = os.path.dirname(os.path.abspath(__file__))
MIN_DIFFERENCE = 20.0
FONT = "WenQuanYi Micro Hei"

# What the window's layout table says: every picture with its art size, the panel's pictures
# (one per state), the blink's phases and where the blink sits on the panel, and each button's
# normal and hover pictures.
LAYOUT = window_layout.load()
PICTURES = {str(p): size for p, size in window_layout.pictures(LAYOUT).items()}
ICON = "org.ruvo.Ruvo"
ICON_SIZES = (16, 32, 48, 64, 128, 256)
# The pictures are rendered at their art size and at twice that, for screens at scale 2.
SCALES = (1, 2)

_panel, _blink = LAYOUT["panel"], LAYOUT["blink"]
# Where the blink is shown on the panel: width, height, x, y.
BLINK_AREA = (_blink.width, _blink.height, _blink.x - _panel.x, _blink.y - _panel.y)

PANELS = tuple(str(p) for p in _panel.pictures)
BLINKS = tuple(str(p) for p in _blink.pictures)
HOVERS = tuple((str(c.pictures[0]), str(c.pictures[1])) for c in LAYOUT.values() if c.kind == "button")
CONNECTED = str(_panel.pictures[2])


class Checker:
    def __init__(self, folder):
        self.folder = folder
        self.failures = []

    def fail(self, message):
        self.failures.append(message)
        print("  FAIL: " + message)

    def png(self, name):
        return os.path.join(self.folder, name + ".png")

    def render(self, svg, name, width, height):
        out = self.png(name)
        subprocess.run(
            ["rsvg-convert", "-w", str(width), "-h", str(height), "-o", out, svg],
            check=True,
        )
        size = magick(["identify", "-format", "%w %h", out])
        if size != f"{width} {height}":
            self.fail(f"{name}: rendered as {size}, not {width} {height}")
        return out

    def opaque(self, name):
        least = float(
            magick(["convert", self.png(name), "-alpha", "extract", "-format", "%[fx:minima]", "info:"])
        )
        print(f"  {name}: least alpha {least:.4f}")
        if least < 1.0:
            self.fail(f"{name} has pixels that are not fully opaque (least alpha {least:.4f})")

    def differ(self, a, b, crop_b=None):
        """Mean absolute difference per channel between picture a and picture b (or a crop of b)."""
        second = [self.png(b)]
        label = b
        if crop_b:
            w, h, x, y = crop_b
            second = ["(", self.png(b), "-crop", f"{w}x{h}+{x}+{y}", "+repage", ")"]
            label = f"{b}[{w}x{h}+{x}+{y}]"
        out = magick(
            ["convert", self.png(a), *second, "-alpha", "off", "-type", "TrueColor",
             "-compose", "difference", "-composite", "-separate",
             "-format", "%[fx:mean*255]\n", "info:"]
        )
        values = [float(v) for v in out.split()]
        if len(values) != 3:
            self.fail(f"{a} vs {label}: expected R, G and B, got {out!r}")
            return
        shown = "  ".join(f"{c} {v:6.1f}" for c, v in zip("RGB", values))
        print(f"  {a} vs {label}: {shown}")
        if min(values) < MIN_DIFFERENCE:
            self.fail(f"{a} vs {label}: a channel differs by {min(values):.1f} < {MIN_DIFFERENCE:g}")
        return min(values)

    def source(self, name):
        path = os.path.join(HERE, name + ".svg")
        with open(path, encoding="utf-8") as f:
            text = f.read()
        if re.search(r"<\s*(animate\w*|set)\b|@keyframes|animation\s*:", text):
            self.fail(f"{name}.svg animates")
        for tag in re.findall(r"<text\b[^>]*>", text):
            if FONT not in tag and not self.font_inherited(text, tag):
                self.fail(f"{name}.svg: a text without font-family {FONT!r}: {tag}")
        return path

    @staticmethod
    def font_inherited(text, tag):
        # A text inside a <g> that names the font; good enough for the flat files here.
        before = text[: text.index(tag)]
        opened = [m for m in re.finditer(r"<g\b[^>]*>|</g>", before)]
        depth_fonts = []
        for m in opened:
            if m.group(0) == "</g>":
                if depth_fonts:
                    depth_fonts.pop()
            else:
                depth_fonts.append(FONT in m.group(0))
        return any(depth_fonts)


def magick(args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout.strip()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--keep", metavar="DIR", help="render into DIR and keep the pictures")
    options = parser.parse_args()

    with tempfile.TemporaryDirectory() as scratch:
        folder = options.keep or scratch
        os.makedirs(folder, exist_ok=True)
        check = Checker(folder)

        print("Rendering and opacity (rule 1):")
        for name, (w, h) in PICTURES.items():
            source = check.source(name)
            for scale in SCALES:
                rendered = name if scale == 1 else "%s@%dx" % (name, scale)
                check.render(source, rendered, w * scale, h * scale)
                check.opaque(rendered)
        icon = check.source(ICON)
        for size in ICON_SIZES:
            name = f"{ICON}-{size}"
            check.render(icon, name, size, size)
            check.opaque(name)

        lowest = {}
        print("Panels differ from each other (rule 2):")
        results = [check.differ(a, b) for i, a in enumerate(PANELS) for b in PANELS[i + 1 :]]
        lowest["panels"] = results
        print("Blink phases differ from each other and from the connected panel (rule 3):")
        results = [check.differ(*BLINKS)]
        results += [check.differ(blink, CONNECTED, BLINK_AREA) for blink in BLINKS]
        lowest["blink"] = results
        print("Hover pictures differ from the normal ones (rule 4):")
        lowest["hover"] = [check.differ(normal, hover) for normal, hover in HOVERS]

        print("Lowest channel difference per rule:")
        for rule, values in lowest.items():
            known = [v for v in values if v is not None]
            print(f"  {rule}: {min(known):.1f}" if known else f"  {rule}: not measured")

        if check.failures:
            print(f"{len(check.failures)} check(s) failed.")
            return 1
        print("All artwork checks passed.")
        return 0


if __name__ == "__main__":
    sys.exit(main())
