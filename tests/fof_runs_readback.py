#!/usr/bin/env python3
"""Separate reader of the group catalogues of a run, with numpy and h5py.

    fof_runs_readback.py check PARTICLES CATALOGUE FORMAT LINKL NTASK [GROUPPARTICLES]

PARTICLES is the directory of a snapshot or snipshot (every *.hdf5 file in
it is read), CATALOGUE the directory of its group catalogue, FORMAT "hdf5"
or "binary" (the binary ID files lie in CATALOGUE's name without its
redshift tag), LINKL the linking length the run printed and NTASK the number
of catalogue files.  The groups are found again here: all pairs of type-1
particles within LINKL at their nearest periodic image, connected components,
components of at least 32 particles, each gas, star or black-hole particle
added to the component of its nearest type-1 particle (inside the largest
search radius of 6.4 linking lengths); numbered by length, longest first,
ties by the smallest type-1 ID.  Every group of the catalogue must hold exactly the IDs of
its component, in ascending order, with lengths, offsets and masses to
match; when the particle files carry "GroupNumber", every particle's number
must be its group's (or larger than the number of groups).  GROUPPARTICLES,
when given, is the directory of the group-particle files, which must hold
every particle in a group and, where the particle files carry group numbers,
exactly those and the particles marked with minus a group's number (inside
its overdensity sphere), with the coordinates of the particle files.

    fof_runs_readback.py gfblocks CATALOGUE NTASK SNIPSHOT

reads the galaxy-formation blocks that follow the IDs in the binary group ID
files of the catalogue in directory CATALOGUE (NTASK files), 82 blocks of
one 32-bit float per group, and the binary subhalo catalogue beside them.
With SNIPSHOT 1 (the catalogues of run mode 6) exactly the blocks that need
what a snipshot does not store must be NaN in every group (and in the
subhalo ID files the 81 values of every subhalo that such fields have),
with SNIPSHOT 0 none; every other value must be a finite number.

Prints what it checked and exits with status 1 on the first mismatch.
"""
import glob
import os
import struct
import sys

import h5py
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from analysis_runs_readback import snipshot_lacks  # noqa: E402

MIN_LEN = 32
ELEMENTS = ["Hydrogen", "Helium", "Carbon", "Nitrogen", "Oxygen", "Neon", "Magnesium", "Silicon", "Iron"]


def galaxy_formation_blocks():
    """The names of the 82 blocks, in their order in the ID file."""
    tail = (["ElementAbundance/" + e for e in ELEMENTS] + ["Metallicity", "IronMassFracFromSNIa"] +
            ["SmoothedElementAbundance/" + e for e in ELEMENTS] +
            ["SmoothedMetallicity", "SmoothedIronMassFracFromSNIa", "MaximumTemperature", "AExpMaximumTemperature"])
    names = ["FOF/StarFormationRate"]
    for phase in ("SF", "NSF"):
        names += ["FOF/%s/%s" % (phase, n) for n in ["Temperature", "Entropy", "Mass"] + tail]
    names += ["FOF/Stars/%s" % n for n in ["InitialMassWeightedStellarAge", "Mass", "InitialMass"] + tail]
    return names


def nan_words(data):
    words = np.frombuffer(data[: len(data) // 4 * 4], dtype="<f4")
    return int(np.isnan(words).sum())


def gfblocks(catalogue, ntask, snipshot):
    names = galaxy_formation_blocks()
    base = os.path.basename(catalogue.rstrip("/"))
    id_dir = os.path.join(os.path.dirname(catalogue.rstrip("/")), base[: base.rindex("_z")])
    ngroups = nsubs = 0
    for task in range(ntask):
        tab = open(glob.glob(os.path.join(catalogue, "group_*tab_*.%d" % task))[0], "rb").read()
        idf = open(glob.glob(os.path.join(id_dir, "group_ids_*.%d" % task))[0], "rb").read()
        n, _, nids = struct.unpack("<iii", tab[:12])
        start = 28 + 8 * nids
        if len(idf) != start + 4 * len(names) * n:
            fail("%s: %d bytes, want %d for %d IDs and %d groups" % (idf, len(idf), start + 4 * len(names) * n,
                                                                    nids, n))
        for b, name in enumerate(names):
            values = np.frombuffer(idf[start + 4 * n * b:start + 4 * n * (b + 1)], dtype="<f4")
            lacking = snipshot and snipshot_lacks(name)
            if lacking and not np.isnan(values).all():
                fail("task %d %s: %s, want NaN" % (task, name, values))
            if not lacking and not np.isfinite(values).all():
                fail("task %d %s: %s, want numbers" % (task, name, values))
        ngroups += n

        subtab = open(glob.glob(os.path.join(catalogue, "velta_lumtrak*_tab_*.%d" % task))[0], "rb").read()
        subids = open(glob.glob(os.path.join(catalogue, "subhalo_ids_*.%d" % task))[0], "rb").read()
        ns = struct.unpack("<i", subtab[24:28])[0]
        if nan_words(subtab[32:]) != 0:
            fail("task %d: NaN in the subhalo catalogue file" % task)
        want = 81 * ns if snipshot else 0
        if nan_words(subids[28:]) != want:
            fail("task %d: %d NaN values in the subhalo ID file, want %d" % (task, nan_words(subids[28:]), want))
        nsubs += ns
    if ngroups == 0 or nsubs == 0:
        fail("no groups or no subhaloes to check")
    print("galaxy-formation blocks of %d groups and %d subhaloes" % (ngroups, nsubs))


def fail(message):
    print("MISMATCH: " + message)
    sys.exit(1)


def read_particles(directory):
    files = sorted(glob.glob(os.path.join(directory, "*.hdf5")))
    if not files:
        fail("no particle files in " + directory)
    out = {"ids": [], "pos": [], "mass": [], "type": [], "grnr": []}
    box = None
    binding = True
    for name in files:
        with h5py.File(name, "r") as f:
            header = f["Header"].attrs
            box = float(header["BoxSize"])
            masstable = header["MassTable"]
            for t in range(6):
                g = "PartType%d" % t
                if g not in f:
                    continue
                ids = f[g + "/ParticleIDs"][...].astype(np.uint64)
                out["ids"].append(ids)
                out["pos"].append(f[g + "/Coordinates"][...].astype(np.float64))
                if g + "/Mass" in f:
                    out["mass"].append(f[g + "/Mass"][...].astype(np.float64))
                else:
                    out["mass"].append(np.full(len(ids), float(masstable[t])))
                out["type"].append(np.full(len(ids), t))
                binding = binding and (g + "/ParticleBindingEnergy") in f
                if g + "/GroupNumber" in f:
                    out["grnr"].append(f[g + "/GroupNumber"][...].astype(np.int64))
                else:
                    out["grnr"].append(None)
    have_grnr = all(g is not None for g in out["grnr"])
    result = {k: np.concatenate(v) for k, v in out.items() if k != "grnr"}
    result["grnr"] = np.concatenate(out["grnr"]) if have_grnr else None
    result["box"] = box
    result["binding"] = binding
    return result


def oracle_groups(p, linkl):
    prim = np.nonzero(p["type"] == 1)[0]
    pos = p["pos"][prim]
    box = p["box"]
    parent = np.arange(len(prim))

    def root(i):
        while parent[i] != i:
            parent[i] = parent[parent[i]]
            i = parent[i]
        return i

    for i in range(len(prim)):
        d = np.abs(pos[i + 1:] - pos[i])
        d = np.minimum(d, box - d)
        near = np.nonzero((d * d).sum(axis=1) <= linkl * linkl)[0] + i + 1
        for j in near:
            a, b = root(i), root(j)
            if a != b:
                parent[max(a, b)] = min(a, b)
    comps = {}
    for i in range(len(prim)):
        comps.setdefault(root(i), []).append(i)
    kept = {r: members for r, members in comps.items() if len(members) >= MIN_LEN}

    # gas, stars and black holes join the group of their nearest primary
    # when it lies inside the largest search radius
    members = {r: [int(p["ids"][prim[i]]) for i in m] for r, m in kept.items()}
    limit = 64.0 * float(np.float32(0.1 * linkl))
    for s in np.nonzero(np.isin(p["type"], [0, 4, 5]))[0]:
        d = np.abs(pos - p["pos"][s])
        d = np.minimum(d, box - d)
        r2 = (d * d).sum(axis=1)
        nearest = int(np.argmin(r2))
        if r2[nearest] < limit * limit:
            r = root(nearest)
            if r in members:
                members[r].append(int(p["ids"][s]))

    label = {r: min(int(p["ids"][prim[i]]) for i in kept[r]) for r in kept}
    groups = [(sorted(members[r]), label[r]) for r in kept]
    groups.sort(key=lambda g: (-len(g[0]), g[1]))
    return [g[0] for g in groups]


def read_hdf5_catalogue(directory, ntask):
    lens, offsets, masses, ids = [], [], [], []
    for task in range(ntask):
        names = glob.glob(os.path.join(directory, "group_*tab_*.%d.hdf5" % task))
        if len(names) != 1:
            fail("catalogue file of task %d in %s: %s" % (task, directory, names))
        with h5py.File(names[0], "r") as f:
            n = int(f["Header"].attrs["Ngroups"])
            if n > 0:
                lens += list(f["FOF/GroupLength"][...])
                offsets += list(f["FOF/GroupOffset"][...])
                masses += list(f["FOF/Mass"][...])
            elif "FOF/GroupLength" in f:
                fail("a task without groups has a GroupLength dataset: " + names[0])
            if int(f["Header"].attrs["Nids"]) > 0:
                ids += list(f["FOF/ParticleIDs"][...].astype(np.uint64))
    return lens, offsets, masses, ids


def read_binary_catalogue(directory, ntask):
    lens, offsets, masses, ids = [], [], [], []
    base = os.path.basename(directory.rstrip("/"))
    id_dir = os.path.join(os.path.dirname(directory.rstrip("/")), base[: base.rindex("_z")])
    for task in range(ntask):
        tabs = [t for t in glob.glob(os.path.join(directory, "group_*tab_*.%d" % task))]
        idfs = glob.glob(os.path.join(id_dir, "group_ids_*.%d" % task))
        if len(tabs) != 1 or len(idfs) != 1:
            fail("binary files of task %d: %s %s" % (task, tabs, idfs))
        tab = open(tabs[0], "rb").read()
        n, tot, nids, totnids, nfiles = struct.unpack("<iiiqi", tab[:24])
        if nfiles != ntask:
            fail("%s: header says %d files" % (tabs[0], nfiles))
        if len(tab) != 24 + 92 * n:
            fail("%s: %d bytes for %d groups" % (tabs[0], len(tab), n))
        lens += struct.unpack("<%di" % n, tab[24:24 + 4 * n])
        offsets += struct.unpack("<%dI" % n, tab[24 + 4 * n:24 + 8 * n])
        masses += struct.unpack("<%df" % n, tab[24 + 8 * n:24 + 12 * n])
        idb = open(idfs[0], "rb").read()
        if idb[:24] != tab[:24]:
            fail(idfs[0] + ": header differs from the group file's")
        ids += struct.unpack("<%dQ" % nids, idb[28:28 + 8 * nids])
    return lens, offsets, masses, ids


def check(particles, catalogue, fmt, linkl, ntask, group_particles=None):
    p = read_particles(particles)
    groups = oracle_groups(p, linkl)
    if fmt == "hdf5":
        lens, offsets, masses, ids = read_hdf5_catalogue(catalogue, ntask)
    else:
        lens, offsets, masses, ids = read_binary_catalogue(catalogue, ntask)

    if len(groups) == 0:
        fail("the particles hold no group: the check would be empty")
    if len(lens) != len(groups):
        fail("%d groups in the catalogue, %d found here" % (len(lens), len(groups)))
    if len(ids) != sum(len(g) for g in groups):
        fail("%d IDs in the catalogue, %d particles in groups here" % (len(ids), sum(len(g) for g in groups)))
    mass_of = dict(zip(p["ids"].tolist(), p["mass"].tolist()))
    offset = 0
    for k, g in enumerate(groups):
        if lens[k] != len(g) or offsets[k] != offset:
            fail("group %d: length %d offset %d, want %d %d" % (k + 1, lens[k], offsets[k], len(g), offset))
        got = [int(x) for x in ids[offset:offset + len(g)]]
        if got != [int(x) for x in g]:
            fail("group %d: the IDs differ" % (k + 1))
        want_mass = sum(mass_of[int(x)] for x in g)
        if abs(masses[k] - want_mass) > 1e-5 * want_mass:
            fail("group %d: mass %g, want %g" % (k + 1, masses[k], want_mass))
        offset += len(g)

    number_of = {}
    for k, g in enumerate(groups):
        for x in g:
            number_of[int(x)] = k + 1
    if p["grnr"] is not None:
        for pid, gr in zip(p["ids"].tolist(), p["grnr"].tolist()):
            want = number_of.get(int(pid))
            if want is not None and gr != want:
                fail("particle %d has GroupNumber %d, want %d" % (pid, gr, want))
            # outside the groups: a number beyond the last group, or minus
            # the number of a group whose overdensity sphere holds it
            if want is None and not (gr > len(groups) or -len(groups) <= gr < 0):
                fail("particle %d outside the groups has GroupNumber %d" % (pid, gr))
        print("group numbers of %d particles" % len(p["ids"]))

    if group_particles is not None:
        q = read_particles(group_particles)
        held = set(q["ids"].tolist())
        if not set(number_of.keys()) <= held:
            fail("the group-particle files lack particles in groups")
        if p["grnr"] is not None:
            marked = set(pid for pid, gr in zip(p["ids"].tolist(), p["grnr"].tolist()) if gr < 0)
            if held != set(number_of.keys()) | marked:
                fail("the group-particle files do not hold exactly the particles in groups and their spheres")
        if len(held) != len(q["ids"]):
            fail("a particle twice in the group-particle files")
        where = {pid: i for i, pid in enumerate(p["ids"].tolist())}
        for i, pid in enumerate(q["ids"].tolist()):
            if not np.array_equal(q["pos"][i], p["pos"][where[pid]]):
                fail("particle %d: coordinates differ from the particle files" % pid)
        if q["grnr"] is not None:
            for pid, gr in zip(q["ids"].tolist(), q["grnr"].tolist()):
                if gr != number_of.get(int(pid), gr if -len(groups) <= gr < 0 else 0):
                    fail("group-particle file: particle %d has GroupNumber %d" % (pid, gr))
        print("group-particle files: %d particles" % len(q["ids"]))
        print("binding energies: %s" % ("yes" if q["binding"] else "no"))

    print("groups: %d, particles in groups: %d, largest %d" % (len(groups), len(ids), len(groups[0])))


def main(argv):
    if len(argv) == 5 and argv[1] == "gfblocks":
        gfblocks(argv[2], int(argv[3]), argv[4] == "1")
        return 0
    if len(argv) >= 6 and argv[1] == "check":
        check(argv[2], argv[3], argv[4], float(argv[5]), int(argv[6]), argv[7] if len(argv) > 7 else None)
        return 0
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
