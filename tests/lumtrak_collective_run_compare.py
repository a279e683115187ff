"""Compares two HDF5 subhalo catalogues of one snapshot, written on
different task counts: the same groups and subhalo numbers and parents,
subhalo lengths and masses within 1%, centres within a softening length.

usage: lumtrak_collective_run_compare.py CATDIR1 NTASK1 CATDIR2 NTASK2 BOX
       lumtrak_collective_run_compare.py --first-group-length CATDIR NTASK
(the second form prints the length of group 1)
"""
import glob
import sys

import h5py
import numpy as np

failures = []


def fail(text):
    failures.append(text)
    print("MISMATCH " + text)


def read_catalogue(catdir, ntask):
    files = [glob.glob(catdir + "/velta_lumtrak_tab_*.%d.hdf5" % i) for i in range(ntask)]
    if any(len(x) != 1 for x in files):
        raise SystemExit("expected %d catalogue files in %s" % (ntask, catdir))
    cat = {}
    for name in [x[0] for x in files]:
        with h5py.File(name, "r") as f:
            for path in ["FOF/GroupLength", "FOF/NumOfSubhalos", "FOF/FirstSubhaloID", "FOF/GroupCentreOfPotential",
                         "Subhalo/SubLength", "Subhalo/Mass", "Subhalo/GroupNumber", "Subhalo/SubGroupNumber",
                         "Subhalo/Parent", "Subhalo/CentreOfPotential"]:
                # a file of a task without groups or subhaloes has no such datasets
                if path in f:
                    cat.setdefault(path, []).append(np.asarray(f[path][...]))
    return {k: np.concatenate(v) for k, v in cat.items()}


def same(name, a, b):
    if a.shape != b.shape or not np.array_equal(a, b):
        fail("%s: %s against %s" % (name, a, b))


def within(name, a, b, rel):
    if a.shape != b.shape:
        fail("%s: shapes %s and %s" % (name, a.shape, b.shape))
        return
    bad = np.abs(a - b) > rel * np.abs(b)
    if bad.any():
        fail("%s: %s against %s" % (name, a[bad], b[bad]))


def centres(name, a, b, box, tol):
    if a.shape != b.shape:
        fail("%s: shapes %s and %s" % (name, a.shape, b.shape))
        return
    d = a - b
    d -= box * np.round(d / box)
    dist = np.sqrt((d * d).sum(axis=-1)) if d.size else d
    if (dist > tol).any():
        fail("%s: %s against %s" % (name, a[dist > tol], b[dist > tol]))


def main(cat1, n1, cat2, n2, box):
    a = read_catalogue(cat1, n1)
    b = read_catalogue(cat2, n2)
    for k in ["FOF/GroupLength", "FOF/NumOfSubhalos", "FOF/FirstSubhaloID", "Subhalo/GroupNumber",
              "Subhalo/SubGroupNumber", "Subhalo/Parent"]:
        same(k, a[k], b[k])
    for k in ["Subhalo/SubLength", "Subhalo/Mass"]:
        within(k, a[k].astype(np.float64), b[k].astype(np.float64), 0.01)
    soft = 0.0267
    centres("FOF/GroupCentreOfPotential", a["FOF/GroupCentreOfPotential"], b["FOF/GroupCentreOfPotential"], box,
            soft)
    centres("Subhalo/CentreOfPotential", a["Subhalo/CentreOfPotential"], b["Subhalo/CentreOfPotential"], box, soft)
    if len(a["FOF/NumOfSubhalos"]) == 0 or a["FOF/NumOfSubhalos"][0] < 3:
        fail("the large group should hold its host and two satellites: %s" % a["FOF/NumOfSubhalos"][:1])
    print("groups %d, subhaloes %d, of the first group %s, lengths %s" %
          (len(a["FOF/GroupLength"]), len(a["Subhalo/SubLength"]), a["FOF/NumOfSubhalos"][:1],
           a["Subhalo/SubLength"][:6]))
    return 0 if not failures else 1


if __name__ == "__main__":
    if sys.argv[1] == "--first-group-length":
        print(read_catalogue(sys.argv[2], int(sys.argv[3]))["FOF/GroupLength"][0])
        sys.exit(0)
    sys.exit(main(sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), float(sys.argv[5])))
