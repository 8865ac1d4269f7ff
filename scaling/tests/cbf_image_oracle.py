#!/usr/bin/python3
"""Reads CBF images with fabio, independently of the system's own reader, and prints for each
file its size, the lines of its header-contents field and its pixels (x fastest):

    FILE <name>
    SIZE <nx> <ny>
    HEADER <line>        (one per line)
    PIXELS <v> <v> ...
"""
import sys

import fabio


def header_contents(name):
    """The lines of the CIF text field _array_data.header_contents (between lines holding only
    ";"). fabio strips the leading blank of the field's value, so the lines are taken from the
    text itself."""
    with open(name, "rb") as f:
        text = f.read().split(b"--CIF-BINARY-FORMAT-SECTION--", 1)[0].decode("ascii")
    lines = text.split("\r\n")
    start = lines.index("_array_data.header_contents") + 1
    if lines[start] != ";":
        raise ValueError(name + ": header contents are not a text field")
    end = lines.index(";", start + 1)
    return lines[start + 1:end]


def main(names):
    for name in names:
        image = fabio.open(name)
        ny, nx = image.data.shape
        print("FILE", name)
        print("SIZE", nx, ny)
        for line in header_contents(name):
            print("HEADER", line)
        print("PIXELS", " ".join(str(int(v)) for v in image.data.reshape(-1)))


if __name__ == "__main__":
    main(sys.argv[1:])
