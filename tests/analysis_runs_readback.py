#!/usr/bin/env python3
"""Separate reader of the outputs of the analysis run modes, with numpy and h5py.

    analysis_runs_readback.py tag PARTICLES
        prints the redshift tag "zIIIpDDD" of the time in the header of the
        particle files in directory PARTICLES (1/a - 1 with three decimals,
        halfway values going up), computed here from the header alone.

    analysis_runs_readback.py same CATALOGUE1 NTASK1 CATALOGUE2 NTASK2
        compares the HDF5 group and subhalo catalogues of one output written
        on NTASK1 and NTASK2 tasks, CATALOGUE2 by the run itself: every
        dataset of the files of each kind, joined in task order, must be the
        same, integers exactly and reals within what the 32-bit storage of
        masses and velocities allows; the IDs of each subhalo as a set.  The
        header attributes that count groups, subhaloes and IDs and the time
        of the output must agree exactly.  Not compared, since the run holds
        other values than its snapshot when it writes its catalogue:
          - what follows from velocities (the run's are at the middle of each
            particle's step, the snapshot's kicked to the output time):
            velocities, dispersions, kinetic, total and binding energies,
            spins, the most bound particle and the order of the IDs;
          - the mass-weighted gravitational potentials (the run's are those of
            its last force computation; an analysis run computes none);
          - temperatures and thermal energies of the gas (read from its
            stored entropies; mended apart from this check).

Prints what it checked and exits with status 1 on the first mismatch.
"""
import glob
import math
import os
import sys

import h5py
import numpy as np


failures = []


def fail(message):
    print("MISMATCH: " + message)
    sys.exit(1)


def mismatch(message):
    print("MISMATCH: " + message)
    failures.append(message)


def tag_of_time(a):
    z = 1.0 / a - 1.0
    zint = int(math.floor(z + 0.0005))
    zdec = int(math.floor((z - zint + 0.0005) * 1000.0))
    return "z%03dp%03d" % (zint, min(max(zdec, 0), 999))


def tag(particles):
    files = sorted(glob.glob(os.path.join(particles, "*.hdf5")))
    if not files:
        fail("no particle files in " + particles)
    times = set()
    for name in files:
        with h5py.File(name, "r") as f:
            times.add(float(f["Header"].attrs["ExpansionFactor"]))
    if len(times) != 1:
        fail("files of %s disagree on their time: %s" % (particles, times))
    print(tag_of_time(times.pop()))
    return 0


# the datasets not compared (see above), by a part of their name
NOT_COMPARED = ("Velocity", "VelDisp", "KineticEnergy", "TotalEnergy", "Binding_Energy", "Spin", "IDMostBound",
                "MassWeightedPotential", "Temperature", "ThermalEnergy")


def datasets(catdir, base, ntask):
    """Every dataset of the files base.<task>.hdf5, joined in task order, and
    the header attributes of the first file."""
    joined, header = {}, None
    for task in range(ntask):
        names = glob.glob(os.path.join(catdir, "%s_*.%d.hdf5" % (base, task)))
        if len(names) != 1:
            fail("%d files %s_*.%d.hdf5 in %s" % (len(names), base, task, catdir))
        with h5py.File(names[0], "r") as f:
            if header is None:
                header = {k: np.asarray(v) for k, v in f["Header"].attrs.items()} if "Header" in f else {}

            def visit(path, obj):
                if isinstance(obj, h5py.Dataset):
                    joined.setdefault(path, []).append(np.asarray(obj[...]))

            f.visititems(visit)
    return {k: np.concatenate(v) if v[0].ndim > 0 else v[0] for k, v in joined.items()}, header


def ids_per_subhalo(ids, cat):
    """The IDs with each subhalo's stretch sorted: the finder orders them by
    binding energy."""
    out = ids.copy()
    for offset, length in zip(cat["Subhalo/SubOffset"], cat["Subhalo/SubLength"]):
        out[offset:offset + length] = np.sort(ids[offset:offset + length])
    return out


def compare(kind, a, b):
    if set(a) != set(b):
        fail("%s: datasets differ: %s" % (kind, sorted(set(a) ^ set(b))))
    compared = 0
    for path in sorted(a):
        if any(part in path for part in NOT_COMPARED):
            continue
        compared += 1
        x, y = a[path], b[path]
        if path == "IDs/ParticleID":
            x, y = ids_per_subhalo(x, a), ids_per_subhalo(y, b)
        if x.shape != y.shape:
            fail("%s %s: shapes %s and %s" % (kind, path, x.shape, y.shape))
        if x.dtype.kind in "iu":
            if not np.array_equal(x, y):
                bad = np.nonzero(x != y)
                mismatch("%s %s: %s against %s" % (kind, path, x[bad][:8], y[bad][:8]))
            continue
        rtol = 2e-5
        x64, y64 = x.astype(np.float64), y.astype(np.float64)
        scale = np.max(np.abs(y64)) if y64.size else 0.0
        close = np.isclose(x64, y64, rtol=rtol, atol=1e-6 * scale, equal_nan=True)
        if not close.all():
            bad = np.nonzero(~close)
            mismatch("%s %s: %s against %s" % (kind, path, x64[bad][:8], y64[bad][:8]))
    print("%s: %d of %d datasets compared" % (kind, compared, len(a)))


def same(cat1, n1, cat2, n2):
    for base in ("group_tab", "velta_lumtrak_tab"):
        a, ha = datasets(cat1, base, n1)
        b, hb = datasets(cat2, base, n2)
        compare(base, a, b)
        for key in ha:
            if key.startswith("Tot") or key.startswith("ToT") or key in ("ExpansionFactor", "Time", "Redshift"):
                if key not in hb or not np.array_equal(ha[key], hb[key]):
                    mismatch("%s header %s: %s against %s" % (base, key, ha[key], hb.get(key)))
    first = sorted(glob.glob(os.path.join(cat1, "group_tab_*.0.hdf5")))[0]
    with h5py.File(first, "r") as f:
        ngroups = int(f["Header"].attrs["TotNgroups"])
    if ngroups < 3:
        fail("the clumps should form at least 3 groups, not %d" % ngroups)
    print("groups: %d" % ngroups)
    return 1 if failures else 0


def main(argv):
    if len(argv) == 3 and argv[1] == "tag":
        return tag(argv[2])
    if len(argv) == 6 and argv[1] == "same":
        return same(argv[2], int(argv[3]), argv[4], int(argv[5]))
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
