#!/usr/bin/env python3
"""Draws the tray icon's reference picture from its geometry alone.

Two outlined rounded rectangles, each rotated about its own pivot, the first
cut by a clear band with round caps. Everything is drawn as filled polygons
at 32 times the size and reduced with a box filter, so the picture's alpha is
each pixel's coverage.

usage: status_item_icon_reference.py OUT_PREFIX
writes OUT_PREFIX.reference.png (18 x 18, alpha = coverage) and
OUT_PREFIX.cleared.png (255 where the band took a pixel the first rectangle
covered at least half).
"""

import math
import sys

from PIL import Image, ImageChops, ImageDraw

SIZE = 18
SCALE = 32


def rounded_rect(x, y, w, h, r, steps=24):
    """The outline of a rounded rectangle as points, clockwise on screen."""
    r = max(0.0, min(r, w / 2, h / 2))
    corners = [(x + w - r, y + r, -90), (x + w - r, y + h - r, 0), (x + r, y + h - r, 90), (x + r, y + r, 180)]
    points = []
    for cx, cy, start in corners:
        for i in range(steps + 1):
            a = math.radians(start + 90 * i / steps)
            points.append((cx + r * math.cos(a), cy + r * math.sin(a)))
    return points


def rotate(points, pivot, degrees):
    """Rotation as on a screen whose y grows downwards (positive turns clockwise)."""
    a = math.radians(degrees)
    px, py = pivot
    c, s = math.cos(a), math.sin(a)
    return [(px + (x - px) * c - (y - py) * s, py + (x - px) * s + (y - py) * c) for x, y in points]


def scaled(points):
    return [(x * SCALE, y * SCALE) for x, y in points]


def stroked_rounded_rect(pivot, degrees, rect, radius, width):
    """The coverage of a rounded rectangle's outline stroked `width` wide with round joins."""
    x, y, w, h = rect
    half = width / 2
    outer = rounded_rect(x - half, y - half, w + width, h + width, radius + half)
    inner = rounded_rect(x + half, y + half, w - width, h - width, max(radius - half, 0.0))
    mask = Image.new("L", (SIZE * SCALE, SIZE * SCALE), 0)
    draw = ImageDraw.Draw(mask)
    draw.polygon(scaled(rotate(outer, pivot, degrees)), fill=255)
    draw.polygon(scaled(rotate(inner, pivot, degrees)), fill=0)
    return mask


def round_capped_line(start, end, width):
    mask = Image.new("L", (SIZE * SCALE, SIZE * SCALE), 0)
    draw = ImageDraw.Draw(mask)
    (x0, y0), (x1, y1) = start, end
    length = math.hypot(x1 - x0, y1 - y0)
    nx, ny = -(y1 - y0) / length * width / 2, (x1 - x0) / length * width / 2
    draw.polygon(scaled([(x0 + nx, y0 + ny), (x1 + nx, y1 + ny), (x1 - nx, y1 - ny), (x0 - nx, y0 - ny)]), fill=255)
    r = width / 2 * SCALE
    for x, y in (start, end):
        draw.ellipse((x * SCALE - r, y * SCALE - r, x * SCALE + r, y * SCALE + r), fill=255)
    return mask


def reduce(mask):
    return mask.resize((SIZE, SIZE), Image.BOX)


def main():
    prefix = sys.argv[1]
    first = stroked_rounded_rect((10.075, 6.125), 13.0, (6.35, 1.85, 7.45, 8.55), 2.0, 2.8)
    band = round_capped_line((4.0, 9.15), (12.0, 8.02), 3.9)
    cut = ImageChops.subtract(first, band)
    second = stroked_rounded_rect((7.475, 11.8), -8.0, (3.35, 7.45, 8.25, 8.7), 2.05, 2.8)
    coverage = reduce(ImageChops.lighter(cut, second))

    picture = Image.new("RGBA", (SIZE, SIZE), (0, 0, 0, 0))
    picture.putalpha(coverage)
    picture.save(prefix + ".reference.png")

    full = reduce(first)
    cleared = Image.new("L", (SIZE, SIZE), 0)
    for y in range(SIZE):
        for x in range(SIZE):
            if full.getpixel((x, y)) >= 128 and coverage.getpixel((x, y)) == 0:
                cleared.putpixel((x, y), 255)
    cleared.save(prefix + ".cleared.png")


if __name__ == "__main__":
    main()
