"""Reads the gas of the snapshots of two runs of the same initial conditions
(on different task counts) and prints, per snapshot number, the largest
relative difference of Density, SmoothingLength and Entropy by particle ID,
whether every value is positive and finite, and the correlation of the gas
density with the dark-matter density around each gas particle.

usage: sph_runs_readback.py OUTPUT_DIR_A OUTPUT_DIR_B"""
import glob
import sys

import h5py
import numpy as np


def gas_of(outdir):
    snaps = {}
    for path in sorted(glob.glob(outdir + "/snapshot_*/*.hdf5")):
        num = int(path.split("/snapshot_")[1][:3])
        with h5py.File(path, "r") as f:
            g = f["PartType0"]
            data = {k: g[k][:] for k in ("ParticleIDs", "Density", "SmoothingLength", "Entropy", "Coordinates")}
            data["dm"] = f["PartType1/Coordinates"][:]
            data["box"] = f["Header"].attrs["BoxSize"]
        order = np.argsort(data["ParticleIDs"])
        for k in ("ParticleIDs", "Density", "SmoothingLength", "Entropy", "Coordinates"):
            data[k] = data[k][order]
        snaps[num] = data
    return snaps


def dm_counts(gas_pos, dm_pos, box, radius):
    d = gas_pos[:, None, :] - dm_pos[None, :, :]
    d -= box * np.round(d / box)
    return (np.sum(d * d, axis=2) < radius * radius).sum(axis=1)


a, b = gas_of(sys.argv[1]), gas_of(sys.argv[2])
for num in sorted(a):
    if num not in b:
        print("snapshot %d missing" % num)
        continue
    x, y = a[num], b[num]
    same_ids = int(np.array_equal(x["ParticleIDs"], y["ParticleIDs"]))
    worst = 0.0
    physical = 1
    for k in ("Density", "SmoothingLength", "Entropy"):
        u, v = x[k].astype(np.float64), y[k].astype(np.float64)
        worst = max(worst, float(np.max(np.abs(u - v) / np.abs(u))))
        physical &= int(np.all(np.isfinite(u)) and np.all(u > 0))
    radius = float(np.median(x["SmoothingLength"]))
    counts = dm_counts(x["Coordinates"].astype(np.float64), x["dm"].astype(np.float64), x["box"], radius)
    corr = float(np.corrcoef(counts, x["Density"])[0, 1]) if np.std(counts) > 0 else 0.0
    print("snapshot %d ids %d physical %d worst %.3e corr %.3f" % (num, same_ids, physical, worst, corr))
