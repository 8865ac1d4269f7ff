#!/usr/bin/python3
"""Writes the golden bytes of the two job files for the fixed parameters of the job-file test
(jobs/tests/job_files_test.cpp), laid out record by record with struct, independently of the
C++ encoder."""
import struct
import sys
from pathlib import Path

out = Path(sys.argv[1] if len(sys.argv) > 1 else "jobs/tests/data")


def rec(payload: bytes) -> bytes:
    n = struct.pack("<i", len(payload))
    return n + payload + n


def text(s: str, n: int) -> bytes:
    return s.encode().ljust(n, b" ")[:n]


version = text("Jan 19, 2025", 40)
template = text("/data/x_?????.cbf CBF", 512)

# qemseek.tmp
r2 = template + struct.pack("<4i2f11i", 0, 1, 3, 3, 2.0, 3.0, 0, 512, 256, 1, 90, 2, 1, 2, 5, 8, 4)
seek = rec(version) + rec(r2)
seek += rec(struct.pack("<2i", 10, 12)) + rec(struct.pack("<2i", 50, 50))
seek += rec(struct.pack("<2i", 1, 45))
seek += rec(struct.pack("<8i", 1, 512, 1, 128, 1, 512, 129, 256))
lib = b"/opt/lib/plugin.so"
seek += rec(struct.pack("<i", len(lib))) + rec(lib)
(out / "qemseek.golden").write_bytes(seek)

# qemband.tmp
r2 = struct.pack("<3i", 8, 2, 10) + template + struct.pack("<6i", 0, 65000, 0, 11, 3, 3)
r2 += struct.pack("<4f", 2.0, 3.0, 3.0, 2.0) + text(" POSITION BEAM ORIENTATION", 80)
r2 += struct.pack("<if2i", -1, 2.0, 6, 4) + struct.pack("<8f", 5.0, 3.5, 0.35, 0.6, 0.035, 0.09, 0.05, 75.0)
r2 += struct.pack("<5i", 1, 90, 2, 5, 1)
band = rec(version) + rec(r2)
band += rec(struct.pack("<2i", 10, 12)) + rec(struct.pack("<2i", 50, 50))
band += rec(struct.pack("<2if", 1, 45, 1.25))
band += rec(struct.pack("<i", 0))
(out / "qemband.golden").write_bytes(band)
