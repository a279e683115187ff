"""Reads the snapshots of a black-hole run with h5py and prints, per file, one
line "snapshot TIME MASS PX PY PZ PABS" (total mass, total momentum and the
sum of m|v| over all types) and one line per black hole "bh TIME ID MASS
BHMASS", and per gas particle converted since the first snapshot nothing:
the test compares the ID sets itself from lines "gas TIME ID"."""
import sys

import h5py
import numpy as np


def main():
    for name in sys.argv[1:]:
        with h5py.File(name, "r") as f:
            header = f["Header"].attrs
            time = float(header["Time"])
            masstable = header["MassTable"]
            total_mass = 0.0
            momentum = np.zeros(3)
            pabs = 0.0
            for t in range(6):
                group = "PartType%d" % t
                if group not in f:
                    continue
                g = f[group]
                vel = np.array(g["Velocity"], dtype=np.float64)
                n = vel.shape[0]
                if "Mass" in g:
                    mass = np.array(g["Mass"], dtype=np.float64)
                else:
                    mass = np.full(n, float(masstable[t]))
                total_mass += mass.sum()
                momentum += (mass[:, None] * vel).sum(axis=0)
                pabs += (mass * np.sqrt((vel * vel).sum(axis=1))).sum()
                ids = np.array(g["ParticleIDs"])
                if t == 5:
                    bhmass = np.array(g["BH_Mass"], dtype=np.float64)
                    for i in range(n):
                        print("bh %.9g %d %.9g %.9g" % (time, ids[i], mass[i], bhmass[i]))
                if t == 0:
                    for i in range(n):
                        print("gas %.9g %d" % (time, ids[i]))
            print("snapshot %.9g %.17g %.17g %.17g %.17g %.17g" % (time, total_mass, momentum[0], momentum[1],
                                                                   momentum[2], pabs))


main()
