"""Unit attributes of the catalogue and diagnostic files, for the
catalogue_units test: every dataset converted with its own attributes
(stored value x CGSConversionFactor x h^h-scale-exponent x
a^aexp-scale-exponent) must be the physical quantity in cgs.

  catalogue_units_readback.py diagnostics GRID LOS SNAPFILE...
      the grid and sightline files written at the step of the snapshot
  catalogue_units_readback.py catalogues SNAPDIR CATDIR NTASK PARTICLEDIR
      the group and subhalo catalogues of run mode 3 on the snapshot

The table below says, for every dataset of these files, what quantity it
holds and so how a number in the internal units of the recomputation turns
into cgs; h and a are those of the file (a = 0.5 in the test, so that
every a-exponent shows).  For every dataset the attributes must give that
conversion (a dataset the table does not know is an error).  Then the
values, converted with their own attributes and brought back into the
recomputation's units by the table, are compared with the quantities
recomputed from the snapshot: the subhalo and group catalogues through the
recomputations of tests/lumtrak_runs_readback.py, the sightlines row by row
against the snapshot's particles, the grid bin by bin against the
snapshot's gas.  Exit status 0 when everything agrees."""
import fnmatch
import glob
import os
import sys

import h5py
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lumtrak_runs_readback as lrr  # noqa: E402

SOLAR_MASS, SEC_PER_YEAR, SEC_PER_GYR = 1.989e33, 3.155e7, 3.155e16
GAMMA = 5.0 / 3
Z_SOLAR = 0.012663729


class Units:
    """cgs of one internal unit of each kind of quantity, at the file's h and
    a; a pair gives the conversion of the stored convention and that of the
    internal unit in which the quantity is compared"""

    def __init__(self, f):
        u = f["Units"].attrs
        hd = f["Header"].attrs
        self.h = float(hd["HubbleParam"])
        self.a = float(hd["Time"])
        ul, um, uv = float(u["UnitLength_in_cm"]), float(u["UnitMass_in_g"]), float(u["UnitVelocity_in_cm_per_s"])
        ut = ul / uv
        ud = um / ul ** 3
        up = um / ul / ut ** 2
        h, a = self.h, self.a
        self.kind = {
            "number": 1.0,
            "mass": um / h,
            "comoving length": ul * a / h,
            "physical length": ul / h,
            "velocity": uv,                       # peculiar, physical
            # the velocity variable times a^-3/2 of the snapshots: stored in
            # that convention, compared as the peculiar velocity
            "velocity variable": (uv * a ** 0.5, uv),
            "specific energy": uv ** 2,
            "comoving potential": uv ** 2 / a,    # G m / x: physical is a^-1 times it
            "energy": um * uv ** 2 / h,
            "inertia": um * ul ** 2 / h ** 3,     # m x^2 with physical x
            "specific angular momentum": ul * uv / h,
            "entropy": up * ud ** -GAMMA * h ** (2 - 2 * GAMMA),
            "comoving density": ud * h ** 2 / a ** 3,
            "accretion rate": um / ut / h,        # internal mass per internal time of the black-hole step
            "solar masses per year": SOLAR_MASS / SEC_PER_YEAR,
            "gigayears": SEC_PER_GYR,
            "per mass": h / um,
        }


# dataset (a glob over its path) -> the quantity it holds
SUBHALO_TABLE = [
    ("FOF/GroupLength", "number"), ("FOF/GroupOffset", "number"), ("FOF/NumOfSubhalos", "number"),
    ("FOF/FirstSubhaloID", "number"), ("FOF/ContaminationCount", "number"),
    ("FOF/GroupMass", "mass"), ("FOF/Group_M_*", "mass"), ("FOF/ContaminationMass", "mass"),
    ("FOF/GroupCentreOfPotential", "comoving length"), ("FOF/Group_R_*", "comoving length"),
    ("IDs/ParticleID", "number"), ("IDs/Particle_Binding_Energy", "specific energy"),
    ("Subhalo/SubLength", "number"), ("Subhalo/SubOffset", "number"), ("Subhalo/Parent", "number"),
    ("Subhalo/IDMostBound", "number"), ("Subhalo/GroupNumber", "number"), ("Subhalo/SubGroupNumber", "number"),
    ("Subhalo/SubLengthType", "number"),
    ("Subhalo/Mass", "mass"), ("Subhalo/MassType", "mass"), ("Subhalo/MassTwiceHalfMassRad", "mass"),
    ("Subhalo/BlackHoleMass", "mass"), ("Subhalo/StellarInitialMass", "mass"),
    ("Subhalo/CentreOfPotential", "comoving length"), ("Subhalo/CentreOfMass", "comoving length"),
    ("Subhalo/VmaxRadius", "physical length"), ("Subhalo/HalfMassRad", "physical length"),
    ("Subhalo/HalfMassProjRad", "physical length"),
    ("Subhalo/Velocity", "velocity"), ("Subhalo/Vmax", "velocity"), ("Subhalo/StellarVelDisp", "velocity"),
    ("Subhalo/StellarVelDisp_HalfMassProjRad", "velocity"),
    ("Subhalo/TotalEnergy", "energy"), ("Subhalo/KineticEnergy", "energy"), ("Subhalo/ThermalEnergy", "energy"),
    ("Subhalo/InertiaTensor", "inertia"), ("Subhalo/BlackHoleMassAccretionRate", "accretion rate"),
    ("Subhalo/StarFormationRate", "solar masses per year"), ("Subhalo/InitialMassWeightedStellarAge", "gigayears"),
    ("Subhalo/InitialMassWeightedBirthZ", "number"), ("Subhalo/GasSpin", "specific angular momentum"),
    ("Subhalo/ApertureMeasurements/Mass/*", "mass"),
    ("Subhalo/ApertureMeasurements/SFR/*", "solar masses per year"),
    ("Subhalo/ApertureMeasurements/VelDisp/*", "velocity"),
]
for phase in ("SF", "NSF", "Stars"):
    SUBHALO_TABLE += [
        ("Subhalo/%s/Spin" % phase, "specific angular momentum"), ("Subhalo/%s/Mass" % phase, "mass"),
        ("Subhalo/%s/MassWeightedTemperature" % phase, "number"),
        ("Subhalo/%s/MassWeightedEntropy" % phase, "entropy"),
        ("Subhalo/%s/TotalEnergy" % phase, "energy"), ("Subhalo/%s/KineticEnergy" % phase, "energy"),
        ("Subhalo/%s/ThermalEnergy" % phase, "energy"),
        ("Subhalo/%s/MassWeightedPotential" % phase, "comoving potential"),
        ("Subhalo/%s/Metallicity" % phase, "number"), ("Subhalo/%s/SmoothedMetallicity" % phase, "number"),
        ("Subhalo/%s/SFWeightedMetallicity" % phase, "number"),
        ("Subhalo/%s/SmoothedSFWeightedMetallicity" % phase, "number"),
        ("Subhalo/%s/IronFromSNIa*" % phase, "number"), ("Subhalo/%s/*ElementAbundance/*" % phase, "number"),
        ("Subhalo/%s/MassFrom*" % phase, "mass"), ("Subhalo/%s/MetalsFrom*" % phase, "mass"),
    ]

GROUP_TABLE = [
    ("FOF/GroupLength", "number"), ("FOF/GroupOffset", "number"), ("FOF/GroupLengthType", "number"),
    ("FOF/GroupOffsetType", "number"), ("FOF/ParticleIDs", "number"),
    ("FOF/Mass", "mass"), ("FOF/GroupMassType", "mass"), ("FOF/BlackHoleMass", "mass"),
    ("FOF/CentreOfMass", "comoving length"), ("FOF/Velocity", "velocity variable"), ("FOF/BH_Mdot", "accretion rate"),
    ("FOF/StarFormationRate", "solar masses per year"),
    ("FOF/Stars/InitialMassWeightedStellarAge", "gigayears"), ("FOF/Stars/InitialMass", "mass"),
]
for phase in ("SF", "NSF", "Stars"):
    GROUP_TABLE += [
        ("FOF/%s/Temperature" % phase, "number"), ("FOF/%s/Entropy" % phase, "entropy"),
        ("FOF/%s/Mass" % phase, "mass"), ("FOF/%s/*ElementAbundance/*" % phase, "number"),
        ("FOF/%s/*Metallicity" % phase, "number"), ("FOF/%s/*IronMassFracFromSNIa" % phase, "number"),
        ("FOF/%s/MaximumTemperature" % phase, "number"), ("FOF/%s/AExpMaximumTemperature" % phase, "number"),
    ]

LOS_TABLE = [
    ("LOS*/Positions", "comoving length"), ("LOS*/Velocity", "velocity variable"),
    ("LOS*/SmoothingLength", "comoving length"), ("LOS*/InternalEnergy", "specific energy"),
    ("LOS*/Entropy", "entropy"), ("LOS*/Temperature", "number"), ("LOS*/Mass", "mass"),
    ("LOS*/Density", "comoving density"), ("LOS*/StarFormationRate", "solar masses per year"),
    ("LOS*/Metallicity", "number"), ("LOS*/IronFromSNIa", "number"), ("LOS*/ElementAbundance/*", "number"),
]

GRID_TABLE = [
    ("Grid/ReferenceMetallicity_SOLAR", "number"), ("Grid/Log*Bins*", "number"),
    ("Grid/MassDistribution_*", "number"), ("Grid/MetalMassDistribution_*", "number"),
    ("Grid/MassWeightedMeanDensity*", "comoving density"), ("Grid/MassWeightedMeanTemperature*", "number"),
    ("Grid/MassWeightedMeanMetallicity_*", "number"), ("Grid/IronFromSNIa_*", "per mass"),
    ("Grid/ElementMassDistribution_*/*", "number"),
]

checked_attributes = {}


def kind_of(table, path):
    for pattern, kind in table:
        if fnmatch.fnmatchcase(path, pattern):
            return kind
    return None


def unit_attributes(ds):
    """the dataset's own unit attributes; a sightline's element datasets
    take those of their group"""
    attrs = ds.attrs if "CGSConversionFactor" in ds.attrs else ds.parent.attrs
    if "CGSConversionFactor" not in attrs:
        return None
    return (float(attrs["CGSConversionFactor"]), float(attrs["h-scale-exponent"]),
            float(attrs["aexp-scale-exponent"]))


def converter(table, units):
    """path, dataset -> values converted with the dataset's attributes into
    cgs, then into the internal unit of the table's quantity; the
    attributes are checked against the table on the way"""

    def convert(path, ds):
        kind = kind_of(table, path)
        values = np.asarray(ds[()])
        if kind is None:
            lrr.fail("%s: no entry in the table of quantities" % path)
            return values
        if unit_attributes(ds) is None:
            lrr.fail("%s has no unit attributes" % path)
            return values
        factor, hexp, aexp = unit_attributes(ds)
        cgs = factor * units.h ** hexp * units.a ** aexp
        want = units.kind[kind]
        want, physical = want if isinstance(want, tuple) else (want, want)
        if abs(cgs / want - 1) > 1e-6:
            lrr.fail("%s holds a %s: its attributes (%g, h^%g, a^%g) convert by %g, not %g"
                     % (path, kind, factor, hexp, aexp, cgs, want))
        checked_attributes[path] = kind
        if values.dtype.kind in "ui":
            return values
        return values.astype(np.float64) * cgs / physical

    return convert


# ---------------------------------------------------------------- catalogues

def check_group_catalogue(s, catdir, ntask, convert):
    """Group catalogue values that the snapshot determines, converted with
    their attributes, against the particles of each group."""
    cat = {}
    for task in range(ntask):
        names = glob.glob(catdir + "/group_tab_*.%d.hdf5" % task)
        if len(names) != 1:
            lrr.fail("group catalogue file of task %d: %s" % (task, names))
            return
        with h5py.File(names[0], "r") as f:
            def visit(path, obj):
                if isinstance(obj, h5py.Dataset):
                    cat.setdefault(path, []).append(convert(path, obj))
            f.visititems(visit)
    cat = {k: np.concatenate(v) for k, v in cat.items()}
    a = s.a
    lens, offs = cat["FOF/GroupLength"].astype(np.int64), cat["FOF/GroupOffset"].astype(np.int64)
    ids = cat["FOF/ParticleIDs"].astype(np.uint64)
    aged = 0
    for g in range(len(lens)):
        mem = np.array([s.index[int(i)] for i in ids[offs[g]:offs[g] + lens[g]]], dtype=np.int64)
        t, m = s.type[mem], s.mass[mem]
        pre = "group %d " % g
        lrr.close(pre + "Mass", cat["FOF/Mass"][g], m.sum())
        lrr.close(pre + "GroupMassType", cat["FOF/GroupMassType"][g], [m[t == k].sum() for k in range(6)])
        vbulk = (m[:, None] * s.vel[mem]).sum(axis=0) / m.sum()
        lrr.close(pre + "Velocity", cat["FOF/Velocity"][g], vbulk / a, 1e-5, 1e-5 * np.abs(vbulk / a).max())
        lrr.close(pre + "BlackHoleMass", cat["FOF/BlackHoleMass"][g], s.bhmass[mem].sum())
        lrr.close(pre + "BH_Mdot", cat["FOF/BH_Mdot"][g], s.bhmdot[mem].sum())
        lrr.close(pre + "StarFormationRate", cat["FOF/StarFormationRate"][g], s.sfr[mem][t == 0].sum())
        stars = t == 4
        im = s.initmass[mem][stars]
        lrr.close(pre + "Stars/InitialMass", cat["FOF/Stars/InitialMass"][g], im.sum())
        if im.sum() > 0:
            aged += 1
            lrr.close(pre + "Stars/InitialMassWeightedStellarAge", cat["FOF/Stars/InitialMassWeightedStellarAge"][g],
                      (im * lrr.elapsed_gyr(s, s.birth[mem][stars], a)).sum() / im.sum())
        gas = t == 0
        sf = gas & (s.sfr[mem] > 0)
        for grp, sel in (("SF", sf), ("NSF", gas & ~sf)):
            pm = m[sel]
            if pm.sum() <= 0:
                continue
            lrr.close(pre + grp + "/Entropy", cat["FOF/%s/Entropy" % grp][g], (pm * s.entropy[mem][sel]).sum() / pm.sum())
            lrr.close(pre + grp + "/Temperature", cat["FOF/%s/Temperature" % grp][g],
                      (pm * s.temp[mem][sel]).sum() / pm.sum(), 1e-4)
    if aged == 0:
        lrr.fail("no group holds stars: the stellar age is not checked")


def catalogues(snapdir, catdir, ntask, pdir):
    names = glob.glob(catdir + "/velta_lumtrak_tab_*.0.hdf5")
    if len(names) != 1:
        raise SystemExit("no subhalo catalogue file of task 0 in " + catdir)
    with h5py.File(names[0], "r") as f:
        units = Units(f)
    # the recomputations of the run-mode-3 test (which read the group
    # catalogue's iron too), on values converted with their own attributes
    subhalo_convert = converter(SUBHALO_TABLE, units)
    group_convert = converter(GROUP_TABLE, units)

    def either(path, ds):
        group_file = os.path.basename(ds.file.filename).startswith("group_tab")
        return (group_convert if group_file else subhalo_convert)(path, ds)

    lrr.convert = either
    lrr.check(snapdir, catdir, ntask, pdir)
    s = lrr.read_snapshot(snapdir)
    lrr.take_gas_fields_of_run(s, pdir)
    check_group_catalogue(s, catdir, ntask, group_convert)
    report()


# ---------------------------------------------------------------- diagnostics

def masses(f, ptype):
    """a type's masses, from the mass table when the file holds none"""
    g = f["PartType%d" % ptype]
    if "Mass" in g:
        return g["Mass"][()].astype(np.float64)
    return np.full(len(g["Coordinates"]), float(f["Header"].attrs["MassTable"][ptype]))


def snapshot_gas(files):
    gas, stars = {}, 0.0
    for fname in files:
        with h5py.File(fname, "r") as f:
            if "PartType4" in f:
                stars += masses(f, 4).sum()
            if "PartType0" not in f:
                continue
            g = f["PartType0"]
            gas.setdefault("Mass", []).append(masses(f, 0))
            for name in ("Coordinates", "Velocity", "SmoothingLength", "InternalEnergy", "Entropy", "Temperature",
                         "Density", "StarFormationRate", "Metallicity", "SmoothedMetallicity",
                         "IronMassFracFromSNIa"):
                gas.setdefault(name, []).append(np.asarray(g[name][()], dtype=np.float64))
            for e in lrr.ELEMENTS:
                gas.setdefault("ElementAbundance/" + e, []).append(g["ElementAbundance/" + e][()].astype(np.float64))
    return {k: np.concatenate(v) for k, v in gas.items()}, stars


def check_sightlines(path, gas, units):
    """every sightline dataset, row by row, against the matched particle of
    the snapshot (whose velocities are the velocity variable times a^-3/2)"""
    a = units.a
    box = None
    with h5py.File(path, "r") as f:
        box = float(f["Header"].attrs["BoxSize"])
        convert = converter(LOS_TABLE, units)
        physical = {
            "Positions": gas["Coordinates"], "Velocity": gas["Velocity"] * a ** 1.5 / a,
            "SmoothingLength": gas["SmoothingLength"], "InternalEnergy": gas["InternalEnergy"],
            "Entropy": gas["Entropy"], "Temperature": gas["Temperature"], "Mass": gas["Mass"],
            "Density": gas["Density"], "StarFormationRate": gas["StarFormationRate"],
            "Metallicity": gas["Metallicity"], "IronFromSNIa": gas["IronMassFracFromSNIa"],
        }
        for e in lrr.ELEMENTS:
            physical["ElementAbundance/" + e] = gas["ElementAbundance/" + e]
        rows = 0
        for k in range(100):
            g = f["LOS%d" % k]
            n = int(g.attrs["Number_of_part_this_los"])
            if n == 0:
                continue
            pos = g["Positions"][()]
            matched = []
            for row in pos:
                d = np.abs(gas["Coordinates"] - row)
                d = np.minimum(d, box - d).max(axis=1)
                j = int(np.argmin(d))
                matched.append(j if d[j] <= 1e-9 * box else -1)
            if -1 in matched:
                lrr.fail("LOS%d: a row is no particle of the snapshot" % k)
                continue
            rows += n
            for name, want in physical.items():
                got = convert("LOS%d/%s" % (k, name), g[name])
                want = want[matched]
                if name == "Positions":
                    got, want = lrr.nearest(got - want, box), np.zeros_like(want)
                # the snapshot's velocities are kicked to the output time,
                # the sightlines' are not: they differ by far less than 1e-4
                tol = {"Temperature": (1e-4, 0), "Velocity": (1e-4, 0),
                       "Positions": (0, 1e-9 * box)}.get(name, (1e-5, 0))
                lrr.close("LOS%d/%s" % (k, name), got, want, *tol)
        if rows == 0:
            lrr.fail("no sightline crosses gas")
        print("sightline rows checked: %d" % rows)


def check_grid(path, gas, stars, units):
    """every grid dataset against the snapshot's gas binned here; cells that
    a particle within 1e-5 dex of a separator may reach are left out"""
    with h5py.File(path, "r") as f:
        convert = converter(GRID_TABLE, units)
        grid = {}

        def visit(name, obj):
            if isinstance(obj, h5py.Dataset) and obj.dtype.kind != "S":
                grid[name] = convert("Grid/" + name, obj)
        f["Grid"].visititems(visit)
        const = dict(f["Constants"].attrs)
        u = dict(f["Units"].attrs)
        omega_b = float(f["Header"].attrs["OmegaBaryon"])
    ul, um = float(u["UnitLength_in_cm"]), float(u["UnitMass_in_g"])
    unit_time = ul / float(u["UnitVelocity_in_cm_per_s"])
    hubble = float(const["HUBBLE"]) * unit_time
    g_internal = float(const["GRAVITY"]) * um * unit_time ** 2 / ul ** 3
    rho_mean = 3 * omega_b * hubble ** 2 / (8 * np.pi * g_internal)

    m = gas["Mass"]
    z = gas["SmoothedMetallicity"]
    axes = [
        (np.where(z > 0, np.log10(np.where(z > 0, z, 1) / Z_SOLAR), -5.0), -5.0, 0.5, 12),
        (np.log10(gas["Temperature"]), 2.0, 8.0, 13),
        (np.log10(gas["Density"] / rho_mean), -2.0, 7.0, 19),
    ]
    bins, reach = [], []
    for x, lower, upper, nsep in axes:
        edges = lower + np.arange(nsep) * (upper - lower) / (nsep - 1)
        b = np.where(x < lower, 0, np.where(x > upper, nsep, np.ceil((x - lower) * (nsep - 1) / (upper - lower))))
        b = b.astype(np.int64)
        near = np.min(np.abs(x[:, None] - edges[None, :]), axis=1) < 1e-5
        bins.append(b)
        reach.append(near)
    shape = (13, 14, 20)
    sep = {"LogMetallicityBins_SOLAR": (-5.0, 12), "LogTemperatureBins_K": (2.0, 13),
           "LogDensityBins_MEANBARYONDENSITY": (-2.0, 19)}
    for name, (lower, n) in sep.items():
        lrr.close(name, grid[name], lower + 0.5 * np.arange(n), 0, 1e-12)
    lrr.close("ReferenceMetallicity_SOLAR", grid["ReferenceMetallicity_SOLAR"], Z_SOLAR, 1e-12)

    baryons = m.sum() + stars
    sf = gas["StarFormationRate"] != 0
    checked = 0
    for set_name, members in (("NonStarFormingParticles", ~sf), ("StarFormingParticles", sf)):
        def sums(axes_kept, weight):
            """per cell of the kept axes: sum of weight, and whether a
            particle near a separator may reach the cell"""
            out = np.zeros(tuple(shape[k] for k in axes_kept))
            unsafe = np.zeros(out.shape, dtype=bool)
            for i in np.flatnonzero(members):
                cell = tuple(bins[k][i] for k in axes_kept)
                out[cell] += weight[i]
                if any(reach[k][i] for k in axes_kept):
                    for shift in np.ndindex(*(3,) * len(axes_kept)):
                        c = tuple(min(max(cell[q] + shift[q] - 1, 0), out.shape[q] - 1) for q in range(len(cell)))
                        unsafe[c] = True
            return out, unsafe

        def compare(dataset, axes_kept, weighted, divisor=None, rtol=1e-5):
            nonlocal checked
            mass, unsafe = sums(axes_kept, m)
            total, _ = sums(axes_kept, weighted)
            if divisor is None:
                want = np.divide(total, mass, out=np.zeros_like(total), where=mass > 0)
            else:
                # the writer divides only by a positive mass
                want = total / divisor if divisor > 0 else total
            got = grid[dataset + "_" + set_name]
            ok = ~unsafe
            checked += ok.sum()
            lrr.close(dataset + "_" + set_name, got[ok], want[ok], rtol, 1e-12 * np.abs(want).max())

        rho = gas["Density"]
        t = gas["Temperature"]
        met = gas["Metallicity"]
        compare("MassDistribution", (0, 1, 2), m, baryons)
        compare("MetalMassDistribution", (1, 2), m * met, (m * met).sum())
        compare("MassWeightedMeanDensity", (0, 1), m * rho)
        compare("MassWeightedMeanDensity_TBins", (1,), m * rho)
        compare("MassWeightedMeanDensity_ZBins", (0,), m * rho)
        compare("MassWeightedMeanTemperature", (0, 2), m * t, rtol=1e-4)
        compare("MassWeightedMeanTemperature_DBins", (2,), m * t, rtol=1e-4)
        compare("MassWeightedMeanTemperature_ZBins", (0,), m * t, rtol=1e-4)
        compare("MassWeightedMeanMetallicity", (1, 2), m * met)
        # the iron fraction of the cell's gas per unit baryon mass
        mass, unsafe = sums((0, 1, 2), m)
        iron, _ = sums((0, 1, 2), m * gas["IronMassFracFromSNIa"])
        want = np.divide(iron, mass, out=np.zeros_like(iron), where=mass > 0) / baryons
        lrr.close("IronFromSNIa_" + set_name, grid["IronFromSNIa_" + set_name][~unsafe], want[~unsafe], 1e-5,
                  1e-12 * np.abs(want).max())
        for e in lrr.ELEMENTS:
            el, _ = sums((0, 1, 2), m * gas["ElementAbundance/" + e])
            want = np.divide(el, mass, out=np.zeros_like(el), where=mass > 0)
            name = "ElementMassDistribution_%s/%s" % (set_name, e)
            lrr.close(name, grid[name][~unsafe], want[~unsafe], 1e-5, 1e-12)
    if checked < 100:
        lrr.fail("only %d grid cells checked" % checked)
    print("grid cells checked: %d" % checked)


def diagnostics(grid_file, los_file, snap_files):
    gas, stars = snapshot_gas(snap_files)
    with h5py.File(los_file, "r") as f:
        los_units = Units(f)
    with h5py.File(grid_file, "r") as f:
        grid_units = Units(f)
    check_sightlines(los_file, gas, los_units)
    check_grid(grid_file, gas, stars, grid_units)
    report()


def report():
    print("datasets whose attributes were checked: %d" % len(checked_attributes))
    print("%d mismatches" % len(lrr.failures))


if __name__ == "__main__":
    if sys.argv[1] == "diagnostics":
        diagnostics(sys.argv[2], sys.argv[3], sys.argv[4:])
    elif sys.argv[1] == "catalogues":
        catalogues(sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5])
    else:
        raise SystemExit("unknown command " + sys.argv[1])
    sys.exit(1 if lrr.failures else 0)
