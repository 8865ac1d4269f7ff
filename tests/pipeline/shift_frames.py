# Moves the pattern of CBF frames, as a drifting beam or a slipping crystal would, in place:
#   shift_frames.py drift DX DY FRAME...  frame i of n moved by round((DX, DY) * i / (n - 1))
#   shift_frames.py jump DX DY FRAME...   the second half of the frames moved by (DX, DY)
# The frames are given in their order; pixels moved off one edge come back at the other.
import sys

import fabio
import numpy as np

mode, dx, dy, frames = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), sys.argv[4:]
if mode not in ("drift", "jump") or len(frames) < 2:
    sys.exit("usage: shift_frames.py drift|jump DX DY FRAME FRAME...")
n = len(frames)
for i, name in enumerate(frames):
    part = i / (n - 1) if mode == "drift" else (1.0 if i >= n // 2 else 0.0)
    sx, sy = int(round(dx * part)), int(round(dy * part))
    image = fabio.open(name)
    data = image.data
    image.data = np.roll(np.roll(data, sx, axis=1), sy, axis=0).astype(data.dtype)
    image.write(name)
