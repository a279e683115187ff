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
        of the output must agree exactly.  Not compared: the mass-weighted
        gravitational potentials (the run's are those of each particle's
        last force computation, an analysis run computes them at the
        output's time).

    analysis_runs_readback.py derive SNAPSHOT CATALOGUE NTASK TABLES
        recomputes the fields of the group and subhalo catalogues in
        CATALOGUE (NTASK files of each kind) from the blocks of the snapshot
        in directory SNAPSHOT, over each catalogue's own members (the IDs
        of each group and of each subhalo): masses, centres of mass,
        velocities, kinetic and thermal energies, the masses, temperatures,
        entropies and smoothed metallicities of star-forming and other gas
        and the masses of stars, to 1e-5 relative.  The temperatures are
        also recomputed from InternalEnergy, Density and the abundances
        through the cooling tables in directory TABLES.  Every mass-weighted
        potential of a phase that holds mass must be non-zero.

    analysis_runs_readback.py energies SNAPSHOT TABLES
        the thermal state of every gas particle of the snapshot in directory
        SNAPSHOT: its Temperature must be the temperature of its own
        InternalEnergy and Density through the cooling tables in directory
        TABLES, to 1e-5 relative; prints how many gas particles lie below
        the energy floor of MinGasTemp (neutral primordial gas), whose
        InternalEnergy must still be their own.

    analysis_runs_readback.py metals SNAPSHOT
        writes smoothed metallicities that vary from gas particle to gas
        particle (0.001 to 0.021, by ID) into the snapshot in directory
        SNAPSHOT, in place.

    analysis_runs_readback.py particles SNAPSHOT PARTICLEDATA [BLOCK ...]
        compares every particle of the group-particle files in directory
        PARTICLEDATA with the particle of the same ID in the snapshot: every
        block that both hold, except the BLOCKs named, must agree to 1e-6
        relative.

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
NOT_COMPARED = ("MassWeightedPotential",)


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


def snapshot_particles(snapdir, tables):
    """Every particle of the snapshot in directory snapdir, sorted by ID: the
    blocks the catalogues are made of, NaN where a type has no such block,
    and the gas temperatures from the cooling tables."""
    import cooling_output_temperatures as cot

    names = sorted(glob.glob(os.path.join(snapdir, "*.hdf5")))
    if not names:
        fail("no particle files in " + snapdir)
    cols = {}

    def add(key, values):
        cols.setdefault(key, []).append(np.asarray(values, dtype=np.float64))

    for name in names:
        with h5py.File(name, "r") as f:
            hd = f["Header"].attrs
            a, h = float(hd["ExpansionFactor"]), float(hd["HubbleParam"])
            om, ol, box = float(hd["Omega0"]), float(hd["OmegaLambda"]), float(hd["BoxSize"])
            zreion = float(f["RuntimePars"].attrs["REION_H_ZCenter"])
            for t in range(6):
                if "PartType%d" % t not in f:
                    continue
                g = f["PartType%d" % t]
                n = g["ParticleIDs"].shape[0]
                cols.setdefault("id", []).append(g["ParticleIDs"][:].astype(np.uint64))
                add("type", np.full(n, t))
                add("m", g["Mass"][:] if "Mass" in g else np.full(n, float(hd["MassTable"][t])))
                add("x", g["Coordinates"][:])
                add("v", g["Velocity"][:])
                nan = np.full(n, np.nan)
                if t == 0:
                    add("sfr", g["StarFormationRate"][:])
                    add("T", g["Temperature"][:])
                    add("entropy", g["Entropy"][:])
                    add("u", g["InternalEnergy"][:])
                    add("zsmooth", g["SmoothedMetallicity"][:])
                    add("u_cgs", cot.cgs(g["InternalEnergy"], a, h))
                    add("rho_cgs", cot.cgs(g["Density"], a, h))
                    add("x_h", g["ElementAbundance/Hydrogen"][:])
                    add("y", g["ElementAbundance/Helium"][:])
                else:
                    for key in ("sfr", "T", "entropy", "u", "zsmooth", "u_cgs", "rho_cgs", "x_h", "y"):
                        add(key, nan)
    p = {k: np.concatenate(v) for k, v in cols.items()}
    order = np.argsort(p["id"])
    p = {k: v[order] for k, v in p.items()}

    # the tables of the output's redshift: before hydrogen reionisation the
    # collisional table alone, above the last table redshift the table
    # without Compton cooling, else the two of its bracket
    redshifts, axes = cot.read_tables(tables)
    z = np.float32(1 / a - 1)
    if float(z) > zreion or z > redshifts[-1]:
        name = "z_photodis.hdf5" if float(z) > zreion else "z_8.989nocompton.hdf5"
        with h5py.File(os.path.join(tables, name), "r") as f:
            slot0 = np.log10(f["Metal_free/Temperature/Temperature"][:].astype(np.float64)).astype(np.float32)
        slot0 = slot1 = slot0.transpose(0, 2, 1)
        dz = np.float32(0)
    else:
        i = cot.bracket(redshifts, z)
        dz = np.float32(np.float32(z - redshifts[i]) / np.float32(redshifts[i + 1] - redshifts[i]))
        slot0 = cot.log_temperature_table(tables, redshifts[i])
        slot1 = cot.log_temperature_table(tables, redshifts[i + 1])
    p["T_tables"] = np.full(len(p["id"]), np.nan)
    for k in np.nonzero(p["type"] == 0)[0]:
        p["T_tables"][k] = cot.temperature(slot0, slot1, dz, axes, p["u_cgs"][k],
                                           p["rho_cgs"][k] * p["x_h"][k] / cot.PROTONMASS, p["y"][k])
    p["a"], p["box"] = a, box
    p["hubble_a"] = 100.0 * math.sqrt(om / a ** 3 + (1 - om - ol) / a ** 2 + ol)
    return p


def rows_of(p, ids):
    rows = np.searchsorted(p["id"], ids)
    if np.any(rows >= len(p["id"])) or np.any(p["id"][np.minimum(rows, len(p["id"]) - 1)] != ids):
        fail("catalogue IDs that the snapshot does not hold")
    return rows


def expect(what, derived, stored, scale=0.0, rtol=1e-5):
    derived, stored = np.asarray(derived, dtype=np.float64), np.asarray(stored, dtype=np.float64)
    bad = np.abs(derived - stored) > rtol * np.maximum(np.abs(derived), scale)
    if bad.any():
        mismatch("%s: derived %s, catalogue %s" % (what, derived, stored))


class Members:
    """The snapshot's particles of one group or subhalo and their sums."""

    def __init__(self, p, rows):
        self.p, self.r = p, rows
        self.m = p["m"][rows]
        self.mass = self.m.sum()

    def phase(self, name):
        p, r = self.p, self.r
        gas = p["type"][r] == 0
        if name == "SF":
            return gas & (p["sfr"][r] > 0)
        if name == "NSF":
            return gas & ~(p["sfr"][r] > 0)
        return p["type"][r] == 4

    def mean(self, key, sel=None):
        sel = np.ones(len(self.r), bool) if sel is None else sel
        w = self.m[sel]
        return (w * self.p[key][self.r][sel]).sum() / w.sum() if w.sum() > 0 else 0.0

    def centre_of_mass(self):
        x = self.p["x"][self.r]
        box = self.p["box"]
        d = np.mod(x - x[0] + box / 2, box) - box / 2
        return np.mod(x[0] + (self.m[:, None] * d).sum(0) / self.mass, box)

    def velocity(self):
        return (self.m[:, None] * self.p["v"][self.r]).sum(0) / self.mass

    def kinetic_energies(self):
        """Per particle: half the square of the physical velocity relative to
        the members' bulk velocity, Hubble flow about their centre of mass
        included (km/s)."""
        p, a, box = self.p, self.p["a"], self.p["box"]
        v_pec = p["v"][self.r] * math.sqrt(a)
        bulk = (self.m[:, None] * v_pec).sum(0) / self.mass
        d = np.mod(p["x"][self.r] - self.centre_of_mass() + box / 2, box) - box / 2
        w = v_pec - bulk + p["hubble_a"] * a * d
        return 0.5 * (w * w).sum(1)


def compare_positions(what, derived, stored, box):
    d = np.mod(np.asarray(stored, np.float64) - derived + box / 2, box) - box / 2
    if np.any(np.abs(d) > 1e-5 * box):
        mismatch("%s: derived %s, catalogue %s" % (what, derived, stored))


def check_potentials(what, cat, base, index, phases):
    for ph in phases:
        if cat["%s/%s/Mass" % (base, ph)][index] > 0 and cat["%s/%s/MassWeightedPotential" % (base, ph)][index] == 0:
            mismatch("%s: %s holds mass but its mass-weighted potential is 0" % (what, ph))


def derive(snapdir, catdir, ntask, tables):
    p = snapshot_particles(snapdir, tables)
    groups, _ = datasets(catdir, "group_tab", ntask)
    subs, _ = datasets(catdir, "velta_lumtrak_tab", ntask)
    ids, box = groups["FOF/ParticleIDs"], p["box"]
    counts = {"groups": 0, "subhaloes": 0, "SF": 0, "NSF": 0, "Stars": 0}

    for g, (off, length) in enumerate(zip(groups["FOF/GroupOffset"], groups["FOF/GroupLength"])):
        what = "group %d" % g
        mb = Members(p, rows_of(p, ids[off:off + length]))
        counts["groups"] += 1
        expect(what + " Mass", mb.mass, groups["FOF/Mass"][g])
        compare_positions(what + " CentreOfMass", mb.centre_of_mass(), groups["FOF/CentreOfMass"][g], box)
        speed = np.sqrt((p["v"][mb.r] ** 2).sum(1)).max()
        expect(what + " Velocity", mb.velocity(), groups["FOF/Velocity"][g], speed)
        for ph in ("SF", "NSF", "Stars"):
            sel = mb.phase(ph)
            expect("%s %s/Mass" % (what, ph), mb.m[sel].sum(), groups["FOF/%s/Mass" % ph][g])
            if ph == "Stars" or not sel.any():
                continue
            counts[ph] += 1
            for key, name in (("T", "Temperature"), ("T_tables", "Temperature"), ("entropy", "Entropy"),
                              ("zsmooth", "SmoothedMetallicity")):
                expect("%s %s/%s from %s" % (what, ph, name, key), mb.mean(key, sel),
                       groups["FOF/%s/%s" % (ph, name)][g])
        counts["Stars"] += int(mb.phase("Stars").any())

    sub_ids = subs["IDs/ParticleID"]
    for s, (off, length) in enumerate(zip(subs["Subhalo/SubOffset"], subs["Subhalo/SubLength"])):
        what = "subhalo %d" % s
        mb = Members(p, rows_of(p, sub_ids[off:off + length]))
        counts["subhaloes"] += 1
        expect(what + " Mass", mb.mass, subs["Subhalo/Mass"][s])
        compare_positions(what + " CentreOfMass", mb.centre_of_mass(), subs["Subhalo/CentreOfMass"][s], box)
        speed = np.sqrt((p["v"][mb.r] ** 2).sum(1)).max() * math.sqrt(p["a"])
        expect(what + " Velocity", mb.velocity() * math.sqrt(p["a"]), subs["Subhalo/Velocity"][s], speed)
        kin = mb.kinetic_energies()
        expect(what + " KineticEnergy", (mb.m * kin).sum(), subs["Subhalo/KineticEnergy"][s])
        gas = p["type"][mb.r] == 0
        expect(what + " ThermalEnergy", (mb.m * p["u"][mb.r])[gas].sum(), subs["Subhalo/ThermalEnergy"][s])
        for ph in ("SF", "NSF", "Stars"):
            sel = mb.phase(ph)
            expect("%s %s/Mass" % (what, ph), mb.m[sel].sum(), subs["Subhalo/%s/Mass" % ph][s])
            expect("%s %s/KineticEnergy" % (what, ph), (mb.m * kin)[sel].sum(),
                   subs["Subhalo/%s/KineticEnergy" % ph][s], (mb.m * kin).sum())
            if ph == "Stars" or not sel.any():
                continue
            expect("%s %s/ThermalEnergy" % (what, ph), (mb.m * p["u"][mb.r])[sel].sum(),
                   subs["Subhalo/%s/ThermalEnergy" % ph][s])
            for key, name in (("T", "MassWeightedTemperature"), ("T_tables", "MassWeightedTemperature"),
                              ("entropy", "MassWeightedEntropy"), ("zsmooth", "SmoothedMetallicity")):
                expect("%s %s/%s from %s" % (what, ph, name, key), mb.mean(key, sel),
                       subs["Subhalo/%s/%s" % (ph, name)][s])
        check_potentials(what, subs, "Subhalo", s, ("SF", "NSF", "Stars"))

    print("derived: %s" % " ".join("%s %d" % kv for kv in sorted(counts.items())))
    if min(counts.values()) == 0:
        fail("the catalogues should hold groups with star-forming gas, other gas and stars: %s" % counts)
    return 1 if failures else 0


def energies(snapdir, tables):
    p = snapshot_particles(snapdir, tables)
    gas = np.nonzero(p["type"] == 0)[0]
    with h5py.File(sorted(glob.glob(os.path.join(snapdir, "*.hdf5")))[0], "r") as f:
        pars = f["RuntimePars"].attrs
        unit_velocity = float(pars["UnitVelocity_in_cm_per_s"])
        min_gas_temp = float(pars["MinGasTemp"])
    # the floor of the kicks: neutral primordial gas at MinGasTemp, per unit mass in internal units
    mu = 4.0 / (1 + 3 * 0.76)
    min_egy_spec = 1.5 / mu * 1.38066e-16 / 1.6726e-24 * min_gas_temp / unit_velocity ** 2
    u, t, t_tables = p["u"][gas], p["T"][gas], p["T_tables"][gas]
    bad = np.nonzero(np.abs(t - t_tables) > 1e-5 * t_tables)[0]
    if len(bad):
        mismatch("%d of %d gas particles: Temperature not that of InternalEnergy and Density, first ID %d: %r "
                 "against %r" % (len(bad), len(gas), p["id"][gas][bad[0]], t[bad[0]], t_tables[bad[0]]))
    below = u < min_egy_spec * (1 - 1e-6)
    print("energies: gas %d below_floor %d lowest %.6g" % (len(gas), int(below.sum()), u.min() / min_egy_spec))
    return 1 if failures else 0


def metals(snapdir):
    names = sorted(glob.glob(os.path.join(snapdir, "*.hdf5")))
    if not names:
        fail("no particle files in " + snapdir)
    for name in names:
        with h5py.File(name, "r+") as f:
            if "PartType0" not in f:
                continue
            g = f["PartType0"]
            ids = g["ParticleIDs"][:].astype(np.uint64)
            g["SmoothedMetallicity"][...] = (0.001 + 0.0002 * ((ids * 7919) % 101)).astype(np.float32)
    return 0


def particles_by_id(directory):
    out = {}
    for name in sorted(glob.glob(os.path.join(directory, "*.hdf5"))):
        with h5py.File(name, "r") as f:
            for t in range(6):
                if "PartType%d" % t not in f:
                    continue
                g = f["PartType%d" % t]

                def visit(path, obj):
                    if isinstance(obj, h5py.Dataset):
                        out.setdefault((t, path), []).append(np.asarray(obj[...]))

                g.visititems(visit)
    return {k: np.concatenate(v) for k, v in out.items()}


def particles(snapdir, partdir, skipped=()):
    snap, part = particles_by_id(snapdir), particles_by_id(partdir)
    compared = 0
    for t in range(6):
        if (t, "ParticleIDs") not in part:
            continue
        sid, pid = snap[(t, "ParticleIDs")], part[(t, "ParticleIDs")]
        rows = np.searchsorted(sid, pid, sorter=np.argsort(sid))
        rows = np.argsort(sid)[np.minimum(rows, len(sid) - 1)]
        if not np.array_equal(sid[rows], pid):
            fail("type %d: particles of the group files that the snapshot does not hold" % t)
        for (tt, path), x in sorted(part.items()):
            if tt != t or (t, path) not in snap or path in skipped:
                continue
            y = snap[(t, path)][rows]
            compared += 1
            if x.dtype.kind in "iu":
                if not np.array_equal(x, y):
                    mismatch("type %d %s: %s against %s" % (t, path, x[x != y][:8], y[x != y][:8]))
                continue
            x64, y64 = x.astype(np.float64), y.astype(np.float64)
            bad = np.abs(x64 - y64) > 1e-6 * np.abs(y64)
            if bad.any():
                mismatch("type %d %s: %s against %s" % (t, path, x64[bad][:8], y64[bad][:8]))
    print("particles: %d blocks compared" % compared)
    if compared == 0:
        fail("nothing compared")
    return 1 if failures else 0


def main(argv):
    if len(argv) == 3 and argv[1] == "tag":
        return tag(argv[2])
    if len(argv) == 6 and argv[1] == "same":
        return same(argv[2], int(argv[3]), argv[4], int(argv[5]))
    if len(argv) == 6 and argv[1] == "derive":
        return derive(argv[2], argv[3], int(argv[4]), argv[5])
    if len(argv) == 4 and argv[1] == "energies":
        return energies(argv[2], argv[3])
    if len(argv) == 3 and argv[1] == "metals":
        return metals(argv[2])
    if len(argv) >= 4 and argv[1] == "particles":
        return particles(argv[2], argv[3], argv[4:])
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
