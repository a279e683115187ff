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
  run <OmegaBaryon> <grid file> <sightline file> <snapshot files...>
      checks a grid and a sightline file written at the last step of a run
      against the snapshot of that step: the sightline rows against a
      brute-force selection of its gas (particles within 1e-6 of a rim may go
      either way) with their temperatures, and the mass in each bin of every
      axis of the grid against the snapshot's gas binned here (up to the mass
      within 1e-5 dex of a separator); prints "check <name> ok" or
      "check <name> FAIL <details>".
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


def check(name, ok, details=""):
    print("check", name, "ok" if ok else "FAIL " + details)


def masses(group, header, ptype):
    """a type's masses, from the mass table when they are all equal"""
    if "Mass" in group:
        return np.asarray(group["Mass"][()], dtype=np.float64)
    n = len(group["Coordinates"])
    return np.full(n, float(header["MassTable"][ptype]))


def snapshot_gas(files):
    gas = {}
    stars = 0.0
    for fname in files:
        f = h5py.File(fname, "r")
        header = dict(f["Header"].attrs)
        if "PartType4" in f:
            stars += masses(f["PartType4"], header, 4).sum()
        if "PartType0" not in f:
            continue
        g = f["PartType0"]
        for name in ("Coordinates", "SmoothingLength", "Density", "Temperature", "SmoothedMetallicity",
                     "StarFormationRate"):
            gas.setdefault(name, []).append(np.asarray(g[name][()], dtype=np.float64))
        gas.setdefault("Masses", []).append(masses(g, header, 0))
    gas = {k: np.concatenate(v) for k, v in gas.items()}
    return gas, header, stars


def run(omega_b, grid_file, los_file, snap_files):
    gas, header, stars = snapshot_gas(snap_files)
    box = float(header["BoxSize"])
    pos, hsml = gas["Coordinates"], gas["SmoothingLength"]
    check("gas present", len(hsml) > 0)

    f = h5py.File(los_file, "r")
    check("sightline time", abs(f["Header"].attrs["Time"] - header["Time"]) <= 1e-12 * header["Time"],
          "%r %r" % (f["Header"].attrs["Time"], header["Time"]))
    nlos = 0
    selected_rows = 0
    for k in range(100):
        g = f["LOS%d" % k]
        xa, ya = int(g.attrs["x-axis"]), int(g.attrs["y-axis"])
        xp, yp = float(g.attrs["x-position"]), float(g.attrs["y-position"])
        d = np.abs(pos[:, xa] - xp)
        dx = np.minimum(d, box - d)
        d = np.abs(pos[:, ya] - yp)
        dy = np.minimum(d, box - d)
        r = np.sqrt(dx * dx + dy * dy)
        sure = r < hsml * (1 - 1e-6)
        maybe = r < hsml * (1 + 1e-6)
        rows = g["Positions"][()].reshape(-1, 3)
        n = int(g.attrs["Number_of_part_this_los"])
        nlos += 1
        selected_rows += n
        if not (sure.sum() <= n <= maybe.sum() and len(rows) == n):
            check("sightline %d count" % k, False, "%d rows, %d to %d expected" % (n, sure.sum(), maybe.sum()))
            continue
        # every row is a selectable particle, every sure particle is a row, none twice
        matched = []
        for row in rows:
            dist = np.abs(pos - row).max(axis=1)
            j = int(np.argmin(dist))
            matched.append(j if dist[j] <= 1e-9 * box and maybe[j] else -1)
        if -1 in matched or len(set(matched)) != n or not set(np.nonzero(sure)[0]) <= set(matched):
            check("sightline %d rows" % k, False, str(matched))
            continue
        t_rows = g["Temperature"][()]
        t_snap = gas["Temperature"][matched]
        if n and not np.allclose(t_rows, t_snap, rtol=1e-4, atol=0):
            check("sightline %d temperatures" % k, False, "%r %r" % (t_rows[:5], t_snap[:5]))
            continue
        hs = g["SmoothingLength"][()]
        if n and not np.allclose(hs, hsml[matched], rtol=1e-6, atol=0):
            check("sightline %d smoothing lengths" % k, False, "")
    check("sightlines", nlos == 100 and selected_rows > 0, "%d sightlines, %d rows" % (nlos, selected_rows))

    grid = h5py.File(grid_file, "r")
    units = grid["Units"].attrs
    const = grid["Constants"].attrs
    check("grid header", float(grid["Header"].attrs["OmegaBaryon"]) == omega_b)
    rho_crit = 3 * omega_b * float(const["HUBBLE"]) ** 2 * float(units["UnitLength_in_cm"]) ** 3 / (
        8 * np.pi * float(const["GRAVITY"]) * float(units["UnitMass_in_g"]))
    check("grid time", abs(grid["Header"].attrs["Time"] - header["Time"]) <= 1e-12 * header["Time"])

    mass = gas["Masses"]
    z = gas["SmoothedMetallicity"]
    axes = [
        (np.where(z > 0, np.log10(np.where(z > 0, z, 1) / 0.012663729), -5.0), -5.0, 0.5, 12, 2),
        (np.log10(gas["Temperature"]), 2.0, 8.0, 13, 1),
        (np.log10(gas["Density"] / rho_crit), -2.0, 7.0, 19, 0),
    ]
    sf = gas["StarFormationRate"] != 0
    for set_name, members in (("NonStarFormingParticles", ~sf), ("StarFormingParticles", sf)):
        md = grid["Grid"]["MassDistribution_" + set_name][()]
        total = mass.sum() + stars
        for axis, (x, lower, upper, nsep, other) in enumerate(axes):
            edges = lower + np.arange(nsep) * (upper - lower) / (nsep - 1)
            bins = np.where(x < lower, 0, np.where(x > upper, nsep, np.ceil((x - lower) * (nsep - 1) / (upper - lower))))
            near = np.min(np.abs(x[:, None] - edges[None, :]), axis=1) < 1e-5
            expected = np.array([mass[members & (bins == b)].sum() for b in range(nsep + 1)]) / total
            slack = np.array([mass[members & near & (np.abs(bins - b) <= 1)].sum() for b in range(nsep + 1)]) / total
            got = md.sum(axis=tuple(a for a in range(3) if a != axis))
            ok = np.all(np.abs(got - expected) <= slack + 1e-6 * expected + 1e-12)
            check("grid %s axis %d" % (set_name, axis), ok, "%r %r" % (got, expected))
    both = sum(grid["Grid"]["MassDistribution_" + s][()].sum() for s in ("NonStarFormingParticles",
                                                                         "StarFormingParticles"))
    gas_share = mass.sum() / (mass.sum() + stars)
    check("grid mass sum", abs(both - gas_share) < 1e-6, "%r %r" % (both, gas_share))


if __name__ == "__main__":
    if sys.argv[1] == "grid":
        grid(sys.argv[2], sys.argv[3] if len(sys.argv) > 3 else None)
    elif sys.argv[1] == "los":
        los(sys.argv[2])
    elif sys.argv[1] == "run":
        run(float(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5:])
    else:
        sys.exit("unknown command " + sys.argv[1])
