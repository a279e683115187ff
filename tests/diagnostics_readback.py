#!/usr/bin/env python3
"""Reads the diagnostic files with h5py, for the diagnostics tests.

  grid <file> [<other file>]
      every dataset under /Grid as "<path> <n> v0 v1 ...", the comment as
      "text <path> <text>", the header's Time, Redshift and OmegaBaryon as
      "attr <name> v";
      with a second file, "same <path> 0|1" for each dataset (exactly equal
      numbers, or equal within 1e-14 relative for the means).
  los <file>
      the header attributes as "attr <name> v", and per sightline group
      "los <name> <npart> <x-axis> <y-axis> <z-axis> <x-position> <y-position>"
      followed by one line per dataset "<group>/<path> <n> v0 v1 ..." in the
      stored order.
"""
import sys

import h5py
import numpy as np


def values(a):
    a = np.asarray(a).ravel()
    return " ".join(repr(float(v)) for v in a)


def dump_datasets(group, prefix=""):
    out = []

    def visit(name, obj):
        if isinstance(obj, h5py.Dataset):
            out.append((prefix + name, obj))

    group.visititems(visit)
    return out


def grid(path, other=None):
    f = h5py.File(path, "r")
    for name in ("Time", "Redshift", "OmegaBaryon"):
        print("attr", name, repr(float(f["Header"].attrs[name])))
    for name, ds in dump_datasets(f["Grid"]):
        if ds.dtype.kind == "S":
            text = ds[()]
            print("text", name, ds.dtype.itemsize, text.decode())
            continue
        data = ds[()]
        print(name, np.asarray(data).size, values(data), "shape", "x".join(str(s) for s in np.shape(data)))
    if other is not None:
        g = h5py.File(other, "r")
        for name, ds in dump_datasets(f["Grid"]):
            a, b = ds[()], g["Grid"][name][()]
            if ds.dtype.kind == "S":
                same = a == b
            elif "Mean" in name:
                same = np.allclose(a, b, rtol=1e-14, atol=0)
            else:
                same = np.array_equal(a, b)
            print("same", name, int(bool(same)))


def los(path):
    f = h5py.File(path, "r")
    for name in ("Number_of_sight_lines", "Time", "Redshift", "BoxSize"):
        print("attr", name, repr(float(f["Header"].attrs[name])))
    names = sorted((k for k in f.keys() if k.startswith("LOS")), key=lambda k: int(k[3:]))
    for k in names:
        g = f[k]
        a = g.attrs
        print("los", k, int(a["Number_of_part_this_los"]), int(a["x-axis"]), int(a["y-axis"]), int(a["z-axis"]),
              repr(float(a["x-position"])), repr(float(a["y-position"])))
        for name, ds in dump_datasets(g, k + "/"):
            print(name, ds.size, values(ds[()]))


if __name__ == "__main__":
    if sys.argv[1] == "grid":
        grid(sys.argv[2], sys.argv[3] if len(sys.argv) > 3 else None)
    elif sys.argv[1] == "los":
        los(sys.argv[2])
    else:
        sys.exit("unknown command " + sys.argv[1])
