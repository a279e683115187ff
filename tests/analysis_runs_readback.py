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
        velocities, kinetic and thermal energies, star-formation rates, the
        masses, temperatures, entropies, metallicities and smoothed
        metallicities of star-forming and other gas and the masses and
        metallicities of stars, to 1e-5 relative.  The temperatures are
        also recomputed from InternalEnergy, Density and the abundances
        through the cooling tables in directory TABLES.  Every mass-weighted
        potential of a phase that holds mass must be non-zero.

    analysis_runs_readback.py derive_snip SNIPSHOT CATALOGUE PARTICLEDATA NTASK
        the same for the catalogues of run mode 6 in CATALOGUE from the
        blocks of the snipshot in directory SNIPSHOT: the temperatures are
        its Temperature block, and which gas forms stars and at which rate
        is found here from its Density, Entropy, InternalEnergy, Metallicity
        and Mass blocks with the star-formation law and the settings of run
        mode 6 ("/RuntimePars" of its group-particle files in directory
        PARTICLEDATA).  The smoothed metallicities of the stars are their
        SmoothedMetallicity block.  No field that needs what a snipshot
        does not store may be there, and every value must be a number.

    analysis_runs_readback.py snip_vs_snapshot SNIPCATALOGUE SNAPCATALOGUE NTASK SNAPSHOT
        compares the catalogues of run mode 6 on a snipshot with those of
        run mode 3 on the snapshot of the same time (SNAPSHOT its
        directory): the snipshot's catalogues must hold every dataset of
        the snapshot's but those that need what a snipshot does not store,
        and agree with them within what the 32-bit storage allows
        (potentials too: both modes compute them at the output's time),
        but the smoothed metallicities of the gas (which only the snapshot
        stores) and the star-formation rates: the rate the run
        stored for gas that spawned a star at the output's step was taken
        with its mass before the spawn, and is compared scaled to the mass
        the gas kept (the spawned star's mass is in the snapshot).  Prints
        how far the stored rates are off.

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

    analysis_runs_readback.py snip_metals SNIPSHOT
        writes metallicities that vary by ID into the snipshot in directory
        SNIPSHOT, in place: the gas's Metallicity (0 to 0.004, which moves
        its star-formation threshold), and the stars' Metallicity,
        SmoothedMetallicity, SmoothedMetalAbundance_O and _Fe.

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


def compare(kind, a, b, not_compared=NOT_COMPARED):
    if set(a) != set(b):
        fail("%s: datasets differ: %s" % (kind, sorted(set(a) ^ set(b))))
    compared = 0
    for path in sorted(a):
        if any(part in path for part in not_compared):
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


def block(name):
    return lambda g, a, h: g[name][:]


def particle_columns(directory, columns):
    """Every particle of the files in directory, sorted by ID: ID, type,
    mass, position and velocity, and for each (key, types, read) of columns
    read(group, a, h) for particles of the types listed, NaN for the others;
    with the time, box and Hubble rate of the header, the settings
    ("/RuntimePars") and the units."""
    names = sorted(glob.glob(os.path.join(directory, "*.hdf5")))
    if not names:
        fail("no particle files in " + directory)
    cols = {}

    def add(key, values):
        cols.setdefault(key, []).append(np.asarray(values, dtype=np.float64))

    for name in names:
        with h5py.File(name, "r") as f:
            hd = f["Header"].attrs
            a, h = float(hd["ExpansionFactor"]), float(hd["HubbleParam"])
            om, ol, box = float(hd["Omega0"]), float(hd["OmegaLambda"]), float(hd["BoxSize"])
            settings = {k: v for k, v in f["RuntimePars"].attrs.items()}
            units = {k: float(v) for k, v in f["Units"].attrs.items()}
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
                for key, types, read in columns:
                    add(key, read(g, a, h) if t in types else np.full(n, np.nan))
    p = {k: np.concatenate(v) for k, v in cols.items()}
    order = np.argsort(p["id"])
    p = {k: v[order] for k, v in p.items()}
    p["a"], p["h"], p["box"], p["settings"], p["units"] = a, h, box, settings, units
    p["hubble_a"] = 100.0 * math.sqrt(om / a ** 3 + (1 - om - ol) / a ** 2 + ol)
    return p


def snapshot_particles(snapdir, tables):
    """Every particle of the snapshot in directory snapdir, sorted by ID: the
    blocks the catalogues are made of, NaN where a type has no such block,
    and the gas temperatures from the cooling tables."""
    import cooling_output_temperatures as cot

    gas, gas_stars = (0,), (0, 4)
    p = particle_columns(snapdir, (
        ("sfr", gas, block("StarFormationRate")), ("T", gas, block("Temperature")),
        ("entropy", gas, block("Entropy")), ("u", gas, block("InternalEnergy")),
        ("u_cgs", gas, lambda g, a, h: cot.cgs(g["InternalEnergy"], a, h)),
        ("rho_cgs", gas, lambda g, a, h: cot.cgs(g["Density"], a, h)),
        ("x_h", gas, block("ElementAbundance/Hydrogen")), ("y", gas, block("ElementAbundance/Helium")),
        ("z", gas_stars, block("Metallicity")), ("zsmooth", gas_stars, block("SmoothedMetallicity"))))
    a, zreion = p["a"], float(p["settings"]["REION_H_ZCenter"])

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

    def total(self, key, sel):
        return self.p[key][self.r][sel].sum()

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


# what the catalogues average over each phase's members, by mass (and for
# SFWeightedMetallicity by star-formation rate): the particles' quantity and
# the names of the group and of the subhalo catalogue's dataset
GAS_MEANS = {"T": ("Temperature", "MassWeightedTemperature"),
             "T_tables": ("Temperature", "MassWeightedTemperature"),
             "entropy": ("Entropy", "MassWeightedEntropy"),
             "z": ("Metallicity", "Metallicity"),
             "zsmooth": ("SmoothedMetallicity", "SmoothedMetallicity")}
STAR_MEANS = {"z": "Metallicity", "zsmooth": "SmoothedMetallicity"}


def derive_catalogues(p, catdir, bases, ntask, gas_keys):
    """The fields of the catalogues of bases (group, subhalo) recomputed from
    the particles p over each catalogue's own members; gas_keys: the
    quantities of GAS_MEANS that the particles determine."""
    groups, _ = datasets(catdir, bases[0], ntask)
    subs, _ = datasets(catdir, bases[1], ntask)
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
        expect(what + " StarFormationRate", mb.total("sfr", mb.phase("SF")), groups["FOF/StarFormationRate"][g])
        for ph in ("SF", "NSF", "Stars"):
            sel = mb.phase(ph)
            expect("%s %s/Mass" % (what, ph), mb.m[sel].sum(), groups["FOF/%s/Mass" % ph][g])
            if not sel.any():
                continue
            counts[ph] += 1
            means = STAR_MEANS if ph == "Stars" else {k: GAS_MEANS[k][0] for k in gas_keys}
            for key, name in means.items():
                expect("%s %s/%s from %s" % (what, ph, name, key), mb.mean(key, sel),
                       groups["FOF/%s/%s" % (ph, name)][g])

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
        sf = mb.phase("SF")
        expect(what + " StarFormationRate", mb.total("sfr", sf), subs["Subhalo/StarFormationRate"][s])
        if sf.any() and "z" in gas_keys:
            w = p["sfr"][mb.r][sf]
            expect(what + " SF/SFWeightedMetallicity", (w * p["z"][mb.r][sf]).sum() / w.sum(),
                   subs["Subhalo/SF/SFWeightedMetallicity"][s])
        for ph in ("SF", "NSF", "Stars"):
            sel = mb.phase(ph)
            expect("%s %s/Mass" % (what, ph), mb.m[sel].sum(), subs["Subhalo/%s/Mass" % ph][s])
            expect("%s %s/KineticEnergy" % (what, ph), (mb.m * kin)[sel].sum(),
                   subs["Subhalo/%s/KineticEnergy" % ph][s], (mb.m * kin).sum())
            if not sel.any():
                continue
            if ph == "Stars":
                means = STAR_MEANS
            else:
                expect("%s %s/ThermalEnergy" % (what, ph), (mb.m * p["u"][mb.r])[sel].sum(),
                       subs["Subhalo/%s/ThermalEnergy" % ph][s])
                means = {k: GAS_MEANS[k][1] for k in gas_keys}
            for key, name in means.items():
                expect("%s %s/%s from %s" % (what, ph, name, key), mb.mean(key, sel),
                       subs["Subhalo/%s/%s" % (ph, name)][s])
        check_potentials(what, subs, "Subhalo", s, ("SF", "NSF", "Stars"))

    print("derived: %s" % " ".join("%s %d" % kv for kv in sorted(counts.items())))
    if min(counts.values()) == 0:
        fail("the catalogues should hold groups with star-forming gas, other gas and stars: %s" % counts)


def derive(snapdir, catdir, ntask, tables):
    p = snapshot_particles(snapdir, tables)
    derive_catalogues(p, catdir, ("group_tab", "velta_lumtrak_tab"), ntask,
                      ("T", "T_tables", "entropy", "z", "zsmooth"))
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


GAMMA = 5.0 / 3
PROTONMASS, BOLTZMANN, GRAVITY, HUBBLE = 1.6726e-24, 1.38066e-16, 6.672e-8, 3.2407789e-18
# the mass per particle that the normalisation temperatures of the
# equation-of-state floor stand for (g), and 1.5 k / (1.22 m_p) (erg/g/K)
EOS_PARTICLE_MASS, U_PER_K_NEUTRAL = 1.3698607698607697e-24, 101490660.46187049


def star_formation_rates(rho, entropy, u, z, m, a, h, par, units):
    """Solar masses per year that gas of comoving density rho, entropy,
    energy u, metallicity z and mass m (internal units of a snipshot of
    expansion factor a) forms: gas denser than the metallicity-dependent
    threshold and than the overdensity threshold whose entropy lies below
    the equation-of-state floor times the margin forms stars by the
    pressure law, the pressure taken from its entropy and the weighted
    density that entropy and energy imply."""
    ul, um, uv = units["UnitLength_in_cm"], units["UnitMass_in_g"], units["UnitVelocity_in_cm_per_s"]
    ut, ud = ul / uv, um / ul ** 3
    g_int, hubble_int = GRAVITY / ul ** 3 * um * ut ** 2, HUBBLE * ut
    rho_crit = 3 * hubble_int ** 2 / (8 * math.pi * g_int)
    x_h = par["InitAbundance_Hydrogen"]

    def internal_density(n_h):
        return PROTONMASS * n_h / x_h / (h * h * ud)

    rho_cgs = rho * h * h / a ** 3 * ud
    p_to_cgs = h * h / a ** 5 * ud * uv * uv

    forming = rho > par["OmegaBaryon"] * par["SF_THRESH_MinOverDens"] * rho_crit
    z_pos = np.where(z > 0, z, 1.0)
    thresh = np.where(z > 0, np.minimum(internal_density(par["SF_THRESH_MetDepSFThreshMaxThresh_HpCM3"]),
                                        internal_density(par["SF_THRESH_MetDepSFThreshNorm_HpCM3"]) *
                                        (z_pos / 0.002) ** par["SF_THRESH_MetDepSFThreshSlope"]),
                      internal_density(par["SF_THRESH_MetDepSFThreshMaxThresh_HpCM3"]))
    forming &= rho / a ** 3 >= thresh

    floor = np.zeros_like(rho)
    for branch in ("Jeans", "Cool"):
        rho_thresh = PROTONMASS * par["EOS_%s_MinPhysDens_HpCM3" % branch] / x_h
        p_norm = 2.0 / 3 * BOLTZMANN * par["EOS_%s_TempNorm_K" % branch] / EOS_PARTICLE_MASS * rho_thresh
        on = (rho_cgs >= rho_thresh) & (rho > par["OmegaBaryon"] * par["EOS_%s_MinOverDens" % branch] * rho_crit)
        floor = np.where(on, np.maximum(floor, (rho_cgs / rho_thresh) ** par["EOS_%s_GammaEffective" % branch] *
                                        p_norm), floor)
    forming &= entropy < floor / p_to_cgs * rho ** (-GAMMA) * 10 ** par["SF_THRESH_TempMargin_DEX"]

    rho_w = a ** 3 * ((GAMMA - 1) * u / entropy) ** (1 / (GAMMA - 1))
    p_cgs = entropy * rho_w ** GAMMA * p_to_cgs
    n, n_high = par["SF_SchmidtLawExponent"], par["SF_SchmidtLawHighDensExponent"]
    ks = par["SF_SchmidtLawCoeff_MSUNpYRpKPC2"] * 4787.0330415706385 ** (n - 1) / 3.155e13
    p_eos_norm = PROTONMASS * par["EOS_NormPhysDens_HpCM3"] / x_h * 2.0 / 3 * par["EOS_Jeans_TempNorm_K"] * \
        U_PER_K_NEUTRAL
    p_high = p_eos_norm * (par["SF_SchmidtLawHighDensThresh_HpCM3"] / par["EOS_NormPhysDens_HpCM3"]) ** \
        par["EOS_Jeans_GammaEffective"]
    ks_high = ks / (p_high * GAMMA / GRAVITY) ** ((n_high - n) * 0.5)
    high = rho_cgs > PROTONMASS * par["SF_SchmidtLawHighDensThresh_HpCM3"] / x_h
    exponent, norm = np.where(high, n_high, n), np.where(high, ks_high, ks)
    mdot = norm * (GAMMA * p_cgs / GRAVITY) ** ((exponent - 1) * 0.5) * m
    return np.where(forming, mdot * um / h * 3.155e7 / 1.989e33, 0.0)


def snipshot_particles(snipdir, settings_dir):
    """Every particle of the snipshot in directory snipdir, sorted by ID, with
    the gas's star-formation rates found from its blocks with the settings
    in "/RuntimePars" of the particle files in settings_dir."""
    gas = (0,)
    p = particle_columns(snipdir, (
        ("T", gas, block("Temperature")), ("entropy", gas, block("Entropy")), ("u", gas, block("InternalEnergy")),
        ("rho", gas, block("Density")), ("z", (0, 4), block("Metallicity")),
        ("zsmooth", (4,), block("SmoothedMetallicity"))))
    settings = sorted(glob.glob(os.path.join(settings_dir, "*.hdf5")))
    if not settings:
        fail("no particle files in " + settings_dir)
    with h5py.File(settings[0], "r") as f:
        par = {k: v for k, v in f["RuntimePars"].attrs.items()}
    g = p["type"] == 0
    p["sfr"] = np.zeros(len(p["id"]))
    p["sfr"][g] = star_formation_rates(p["rho"][g], p["entropy"][g], p["u"][g], p["z"][g], p["m"][g],
                                       p["a"], p["h"], par, p["units"])
    return p


# the catalogue fields that need what a snipshot does not store (element
# abundances, iron, the masses from each enrichment channel, maximum
# temperatures, the stars' birth times and initial masses), by the last part
# of their path
SNIPSHOT_LACKS = ("IronMassFracFromSNIa", "SmoothedIronMassFracFromSNIa", "IronFromSNIa", "IronFromSNIaSmoothed",
                  "MaximumTemperature", "AExpMaximumTemperature", "InitialMass", "InitialMassWeightedStellarAge",
                  "InitialMassWeightedBirthZ", "StellarInitialMass", "MassFromSNIa", "MetalsFromSNIa", "MassFromSNII",
                  "MetalsFromSNII", "MassFromAGB", "MetalsFromAGB")


def snipshot_lacks(path):
    parts = path.split("/")
    return parts[-1] in SNIPSHOT_LACKS or "ElementAbundance" in parts or "SmoothedElementAbundance" in parts


def derive_snip(snipdir, catdir, partdir, ntask):
    p = snipshot_particles(snipdir, partdir)
    bases = ("group_snip_tab", "velta_lumtrak_snip_tab")
    derive_catalogues(p, catdir, bases, ntask, ("T", "entropy", "z"))
    for base in bases:
        cat, _ = datasets(catdir, base, ntask)
        for path, x in sorted(cat.items()):
            if snipshot_lacks(path):
                mismatch("%s %s: a field that needs what the snipshot does not store" % (base, path))
            elif x.dtype.kind == "f" and not np.isfinite(x).all():
                mismatch("%s %s: values that are not numbers" % (base, path))
    print("star-forming gas of the snipshot: %d of %d particles, %g Msun/yr" %
          ((p["sfr"] > 0).sum(), (p["type"] == 0).sum(), p["sfr"].sum()))
    return 1 if failures else 0


def spawn_corrected_rates(snapdir):
    """The snapshot's gas rates by ID, those of gas that spawned a star at
    the output's step scaled to the mass it kept: the run took them with the
    mass before the spawn.  A spawned star keeps its parent's former ID, the
    parent's ID grows by 2^(32 - bits of the generation count)."""
    rates, spawned = {}, {}
    for name in sorted(glob.glob(os.path.join(snapdir, "*.hdf5"))):
        with h5py.File(name, "r") as f:
            a = np.float32(f["Header"].attrs["ExpansionFactor"])
            generations = int(f["RuntimePars"].attrs["Generations"])
            g = f["PartType0"]
            for i, r, m in zip(g["ParticleIDs"][:].astype(np.int64), g["StarFormationRate"][:], g["Mass"][:]):
                rates[int(i)] = (float(r), float(m))
            if "PartType4" in f:
                s = f["PartType4"]
                for i, b, m in zip(s["ParticleIDs"][:].astype(np.int64), s["StellarFormationTime"][:], s["Mass"][:]):
                    if b == a:
                        spawned[int(i)] = float(m)
    bits = 0
    while generations > 1 and (1 << bits) < generations:
        bits += 1
    shift = 1 << (32 - bits) if bits else 0
    out, n = {}, 0
    for i, (r, m) in rates.items():
        parent_before = i - shift
        if shift and parent_before in spawned:
            n += 1
            r *= m / (m + spawned[parent_before])
        out[i] = r
    return out, n


def snip_vs_snapshot(snipcat, snapcat, ntask, snapdir):
    # rates weight these, and only the snapshot stores smoothed metallicities of gas
    skipped = ("StarFormationRate", "SFWeightedMetallicity", "SmoothedSFWeightedMetallicity")
    for sbase, base in (("group_snip_tab", "group_tab"), ("velta_lumtrak_snip_tab", "velta_lumtrak_tab")):
        a, _ = datasets(snipcat, sbase, ntask)
        b, _ = datasets(snapcat, base, ntask)
        want = {k for k in b if not snipshot_lacks(k)}
        if set(a) != want:
            fail("%s: datasets %s missing, %s more than the snapshot's" % (sbase, sorted(want - set(a)),
                                                                        sorted(set(a) - want)))
        keep = [k for k in a if not (k.split("/")[-1] in skipped or "ApertureMeasurements/SFR" in k or
                                     (k.endswith("SmoothedMetallicity") and "Stars" not in k))]
        compare(sbase, {k: a[k] for k in keep}, {k: b[k] for k in keep}, ())

    rates, nspawn = spawn_corrected_rates(snapdir)
    groups, _ = datasets(snapcat, "group_tab", ntask)
    snip, _ = datasets(snipcat, "group_snip_tab", ntask)
    ids = snip["FOF/ParticleIDs"]
    for g, (off, length) in enumerate(zip(snip["FOF/GroupOffset"], snip["FOF/GroupLength"])):
        corrected = sum(rates.get(int(i), 0.0) for i in ids[off:off + length])
        stored, found = groups["FOF/StarFormationRate"][g], snip["FOF/StarFormationRate"][g]
        print("group %d: star-forming mass %g, rate of the snapshot %g, of the snipshot %g (%+.1f%%), "
              "with the spawners' rates scaled %g" % (g, snip["FOF/SF/Mass"][g], stored, found,
                                                     100 * (found / stored - 1) if stored else 0, corrected))
        expect("group %d StarFormationRate against the snapshot's scaled" % g, corrected, found)
    print("gas that spawned a star at the output's step: %d" % nspawn)
    return 1 if failures else 0


def write_metallicities(directory, blocks, value):
    """Writes value(ids, k) into the k-th block of each type in blocks, in
    place, in every particle file of directory."""
    names = sorted(glob.glob(os.path.join(directory, "*.hdf5")))
    if not names:
        fail("no particle files in " + directory)
    for name in names:
        with h5py.File(name, "r+") as f:
            for t, type_blocks in blocks:
                if "PartType%d" % t not in f:
                    continue
                g = f["PartType%d" % t]
                ids = g["ParticleIDs"][:].astype(np.uint64)
                for k, b in enumerate(type_blocks):
                    g[b][...] = value(ids, k).astype(np.float32)
    return 0


def snip_metals(snipdir):
    stars = ("Metallicity", "SmoothedMetallicity", "SmoothedMetalAbundance_O", "SmoothedMetalAbundance_Fe")
    return write_metallicities(snipdir, ((0, ("Metallicity",)), (4, stars)),
                               lambda ids, k: 0.0002 * ((ids * (7919 + 104 * k)) % 21))


def metals(snapdir):
    return write_metallicities(snapdir, ((0, ("SmoothedMetallicity",)),),
                               lambda ids, k: 0.001 + 0.0002 * ((ids * 7919) % 101))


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
    if len(argv) == 6 and argv[1] == "derive_snip":
        return derive_snip(argv[2], argv[3], argv[4], int(argv[5]))
    if len(argv) == 6 and argv[1] == "snip_vs_snapshot":
        return snip_vs_snapshot(argv[2], argv[3], int(argv[4]), argv[5])
    if len(argv) == 4 and argv[1] == "energies":
        return energies(argv[2], argv[3])
    if len(argv) == 3 and argv[1] == "metals":
        return metals(argv[2])
    if len(argv) == 3 and argv[1] == "snip_metals":
        return snip_metals(argv[2])
    if len(argv) >= 4 and argv[1] == "particles":
        return particles(argv[2], argv[3], argv[4:])
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
