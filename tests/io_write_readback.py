#!/usr/bin/python3
"""Reads particle outputs of the known particles back with h5py and checks
them against values recomputed here, independently of the writer: every
stored field of particle g is a simple function of g (the same functions as
tests/io_write_particles.cpp), and the file layout follows the block table of
the particle files.

    io_write_readback.py check <paramfile> <outputdir> <mode> <num> <ntotal>
                               <dead_every> <flag_ic_info>
    io_write_readback.py same <outputdir_a> <outputdir_b>
    io_write_readback.py header-totals <file>

Prints the failures and exits with status 1 when there are any."""

import glob
import math
import os
import re
import sys

import h5py
import numpy as np

FAILURES = []


def fail(msg):
    FAILURES.append(msg)


def expect(cond, msg):
    if not cond:
        fail(msg)


# ---------------------------------------------------------------- known particles

TYPE_OF_REMAINDER = [0, 0, 0, 1, 1, 1, 4, 4, 2, 5]
MASS_TABLE = [0, 0.75, 0, 0, 0, 0]
TOTNGROUPS = 3
TI_CURRENT_COMOVING = 3 << 26
TI_CURRENT_PLAIN = 1 << 28
TIMELINE_TICKS = 1 << 29
GAMMA_MINUS1 = 5.0 / 3 - 1
ELEMENTS = ["Hydrogen", "Helium", "Carbon", "Nitrogen", "Oxygen", "Neon", "Magnesium", "Silicon", "Iron"]


def val(g, j):
    return ((g * 131 + j * 17) % 997).astype(np.float64) / 97.0 + 0.5


def f32(x):
    return np.asarray(x, dtype=np.float64).astype(np.float32)


def known_type(g):
    return np.array(TYPE_OF_REMAINDER)[g % 10]


def known_id(g):
    return (np.uint64(1) << np.uint64(33)) + g.astype(np.uint64) * np.uint64(7919)


def known_positions(g, box):
    pos = np.empty((len(g), 3))
    for k in range(3):
        pos[:, k] = (((g * 7919 + k * 104729 + 13) % 1000003).astype(np.float64) / 1000003.0 * 1.5 - 0.25) * box
    edges = [[-0.25, 1.0, 2.5], [1.0, 2.5, -0.25], [2.5, -0.25, 1.0]]
    for row, gg in enumerate(g):
        if gg < 3:
            pos[row] = [e * box for e in edges[gg]]
    return pos


def wrap(x, box):
    x = x.copy()
    while np.any(x < 0):
        x[x < 0] += box
    while np.any(x >= box):
        x[x >= box] -= box
    return x


# ---------------------------------------------------------------- parameters


def read_parameters(path):
    pars = {}
    with open(path) as f:
        for line in f:
            words = line.split()
            if len(words) >= 2 and not words[0].startswith("%"):
                pars[words[0]] = words[1]
    return pars


INT_KEYS = """OutputListOn PeriodicBoundariesOn MaxMemSize DesNumNgb DesLinkNgb ComovingIntegrationOn ICFormat
SnapFormat FoFFormat NumFilesPerSnapshot NumFilesWrittenInParallel ResubmitOn CoolingOn StarformationOn
TypeOfTimestepCriterion TypeOfOpeningCriterion MetDepCoolingOn StellarEnergyFeedbackOn StellarMetalFeedbackOn
Generations SF_THRESH_MaxPhysDensOn AGB_MassTransferOn AGB_EnergyTransferOn StellarEvol_FeedbackOn
SNIa_MassTransferOn SNIa_EnergyTransferOn SNIa_EnergyTransferStochastic SNII_MassTransferOn
StellarEvolutionTimestepInterval StellarEvolutionTimestepInterval_2 SNII_EnergyTransferOn SNII_WindIsotropicOn
SmallOutputListOn SmallOutputTar FoFOutputListOn""".split()

STRING_KEYS = """InitCondFile OutputDir SnapshotFileBase EnergyFile CpuFile InfoFile TimingsFile TimebinFile
RestartFile ResubmitCommand OutputListFilename RunLabel CoolTablePath YieldTablePath IMF_Model IMF_LifetimeModel
SNIa_Model stellar_feedback_mode stellar_feedback_tvir stellar_feedback_DeltaT BH_feedback_mode
SmallSnapshotFileBase ExtraOutputListFilename""".split()


def min_egy_spec(pars):
    ul, um, uv = float(pars["UnitLength_in_cm"]), float(pars["UnitMass_in_g"]), float(pars["UnitVelocity_in_cm_per_s"])
    unit_time = ul / uv
    unit_energy = um * math.pow(ul, 2) / math.pow(unit_time, 2)
    meanweight = 4.0 / (1 + 3 * 0.76)
    u = 1 / meanweight * (1.0 / GAMMA_MINUS1) * (1.38066e-16 / 1.6726e-24) * float(pars["MinGasTemp"])
    return u * (um / unit_energy)


# ---------------------------------------------------------------- the block table
#
# (dataset name, types, in full outputs, in snip outputs); the rows in block
# order.

GAS, DM, NEAR, FAR, STARS, BH = 0, 1, 2, 3, 4, 5
ALL = {0, 1, 2, 3, 4, 5}
BLOCKS = [
    ("Coordinates", ALL, True, True),
    ("Velocity", ALL, True, True),
    ("ParticleIDs", ALL, True, True),
    ("Mass", "masstable", True, True),
    ("Entropy", {GAS}, True, True),
    ("InternalEnergy", {GAS}, True, True),
    ("Density", {GAS}, True, False),
    ("SmoothingLength", {GAS, STARS, BH}, True, False),
    ("BH_Mass", {BH}, True, True),
    ("BH_Mdot", {BH}, True, True),
    ("BH_AccretionLength", {BH}, True, False),
    ("GroupNumber", ALL, True, False),
    ("SubGroupNumber", ALL, True, False),
    ("StellarFormationTime", {STARS}, True, False),
    ("ElementAbundance", {GAS, STARS}, True, False),
    ("SmoothedElementAbundance", {GAS, STARS}, True, False),
    ("Metallicity", {GAS, STARS}, True, True),
    ("SmoothedMetallicity", {GAS, STARS}, True, False),
    ("Temperature", {GAS}, True, True),
    ("OnEquationOfState", {GAS}, True, False),
    ("InitialMass", {STARS}, True, False),
    ("BirthDensity", {STARS}, True, False),
    ("Feedback_EnergyFraction", {STARS}, True, False),
    ("StarFormationRate", {GAS}, True, False),
    ("IronMassFracFromSNIa", {GAS, STARS}, True, False),
    ("SmoothedIronMassFracFromSNIa", {GAS, STARS}, True, False),
    ("MaximumTemperature", {GAS, STARS}, True, False),
    ("AExpMaximumTemperature", {GAS, STARS}, True, False),
    ("MetalMassWeightedRedshift", {GAS, STARS}, True, False),
    ("HostHalo_TVir_Mass", {GAS, STARS, BH}, True, False),
    ("HostHalo_TVir", {STARS}, True, False),
    ("TotalMassFromSNIa", {GAS, STARS}, True, False),
    ("MetalMassFracFromSNIa", {GAS, STARS}, True, False),
    ("TotalMassFromSNII", {GAS, STARS}, True, False),
    ("MetalMassFracFromSNII", {GAS, STARS}, True, False),
    ("TotalMassFromAGB", {GAS, STARS}, True, False),
    ("MetalMassFracFromAGB", {GAS, STARS}, True, False),
    ("BH_EnergyReservoir", {BH}, True, False),
    ("BH_Density", {BH}, True, True),
    ("BH_WeightedDensity", {BH}, True, False),
    ("BH_SoundSpeed", {BH}, True, True),
    ("BH_Pressure", {BH}, True, True),
    ("BH_CumlAccrMass", {BH}, True, True),
    ("BH_CumlNumSeeds", {BH}, True, True),
    ("BH_FormationTime", {BH}, True, True),
    ("BH_SurroundingGasVel", {BH}, True, True),
    ("BH_MostMassiveProgenitorID", {BH}, True, True),
    ("BH_TimeLastMerger", {BH}, True, True),
    ("SmoothedMetalAbundance_O", {STARS}, False, True),
    ("SmoothedMetalAbundance_Fe", {STARS}, False, True),
    ("SmoothedMetallicity", {STARS}, False, True),  # the stars-only block of snip outputs
    ("Density", {GAS}, False, True),  # the snip density block
    ("ParticleBindingEnergy", ALL, "groupfiles", False),
    ("PreviousStellarEnrichment", {STARS}, True, False),
    ("StellarEnrichmentCounter", {STARS}, True, False),
]

ELEMENT_BLOCKS = {"ElementAbundance", "SmoothedElementAbundance"}

# (h exponent, a exponent) of some blocks, and their unit
UNITS = {
    "Coordinates": ("UnitLength_in_cm", -1, 1),
    "Velocity": ("UnitVelocity_in_cm_per_s", 0, 0.5),
    "Mass": ("UnitMass_in_g", -1, 0),
    "ParticleIDs": (None, 0, 0),
}


def expected_datasets(mode, ptype):
    reduced = mode in (1, 4)
    names = set()
    for name, types, full, snip in BLOCKS:
        present = snip if reduced else (mode == 2 if full == "groupfiles" else full)
        if not present:
            continue
        carries = (MASS_TABLE[ptype] == 0) if types == "masstable" else ptype in types
        if carries:
            names.add(name)
    return names


def expected_values(name, g, ptype, ctx):
    """The array a dataset must hold for the particles g (sorted by ID) of one type."""
    gas, star = ptype == GAS, ptype == STARS
    pick = lambda jgas, jstar: f32(val(g, jgas if gas else jstar))
    if name == "Coordinates":
        return wrap(known_positions(g, ctx["box"]), ctx["box"])
    if name == "Velocity":
        return expected_velocity(g, ptype, ctx)
    if name == "ParticleIDs":
        return known_id(g)
    if name == "Mass":
        return f32(val(g, 1))
    if name == "Entropy":
        return f32(entropy(g))
    if name == "InternalEnergy":
        a3inv = ctx["a3inv"]
        u = [e / GAMMA_MINUS1 * math.pow(wd * a3inv, GAMMA_MINUS1) for e, wd in zip(entropy(g), val(g, 21))]
        if min(u) >= ctx["minegyspec"]:
            fail("InternalEnergy: no particle below MinEgySpec, whose energy must be written as its own")
        return f32(u)
    if name == "Density":
        return f32(val(g, 22))
    if name in ("SmoothingLength", "BH_AccretionLength"):
        return f32(val(g, 11))
    if name == "GroupNumber":
        return (g % 5 + 1).astype(np.int32)
    if name == "SubGroupNumber":
        return (g % 3).astype(np.int32)
    if name == "ParticleBindingEnergy":
        return f32(-val(g, 12))
    if name == "ElementAbundance":
        mass = val(g, 1)
        return {e: f32(val(g, (30 if gas else 70) + k) * 1e-3 / mass) for k, e in enumerate(ELEMENTS)}
    if name == "SmoothedElementAbundance":
        norm = val(g, 1) if gas else val(g, 106)
        return {e: f32(val(g, (40 if gas else 80) + k) * 1e-3 / norm) for k, e in enumerate(ELEMENTS)}
    if name == "SmoothedMetalAbundance_O":
        return f32(val(g, 80 + 4) * 1e-3 / val(g, 106))
    if name == "SmoothedMetalAbundance_Fe":
        return f32(val(g, 80 + 8) * 1e-3 / val(g, 106))
    if name == "Temperature":
        return cooling_temperatures(g, ctx)
    if name == "Metallicity":
        return pick(50, 90)
    if name == "SmoothedMetallicity":
        return pick(51, 91)
    simple_gas_star = {"IronMassFracFromSNIa": (52, 92), "SmoothedIronMassFracFromSNIa": (53, 93),
                       "MaximumTemperature": (54, 94), "AExpMaximumTemperature": (55, 95),
                       "MetalMassWeightedRedshift": (56, 96), "TotalMassFromSNIa": (57, 97),
                       "MetalMassFracFromSNIa": (58, 98), "TotalMassFromSNII": (59, 99),
                       "MetalMassFracFromSNII": (60, 100), "TotalMassFromAGB": (61, 101),
                       "MetalMassFracFromAGB": (62, 102)}
    if name in simple_gas_star:
        return pick(*simple_gas_star[name])
    simple = {"StarFormationRate": 63, "OnEquationOfState": 64, "StellarFormationTime": 103, "BirthDensity": 104,
              "Feedback_EnergyFraction": 105, "InitialMass": 106, "HostHalo_TVir": 107,
              "PreviousStellarEnrichment": 109, "BH_Mass": 110, "BH_Mdot": 111, "BH_EnergyReservoir": 112,
              "BH_Density": 113, "BH_WeightedDensity": 114, "BH_SoundSpeed": 115, "BH_Pressure": 116,
              "BH_CumlAccrMass": 117, "BH_FormationTime": 118, "BH_TimeLastMerger": 122}
    if name in simple:
        return f32(val(g, simple[name]))
    if name == "HostHalo_TVir_Mass":
        return f32(val(g, {GAS: 65, STARS: 108, BH: 123}[ptype]))
    if name == "StellarEnrichmentCounter":
        return (g % 50).astype(np.uint32)
    if name == "BH_CumlNumSeeds":
        return (g % 9).astype(np.uint32)
    if name == "BH_SurroundingGasVel":
        return np.stack([f32(val(g, 119 + k)) for k in range(3)], axis=1)
    if name == "BH_MostMassiveProgenitorID":
        return known_id(g) + np.uint64(5)
    raise KeyError(name)


def cell_1d(axis, x):
    """Cell and fraction of x on a uniform float32 axis, clamped 1e-4 inside both ends."""
    x = np.float32(x)
    t0, tn = axis[0], axis[-1]
    inv = np.float32(len(axis) - 1) / (tn - t0)
    if float(t0) + 1e-4 >= float(x) or np.isnan(x):
        return 0, np.float32(0)
    if float(x) >= float(tn) - 1e-4:
        return len(axis) - 2, np.float32(1)
    i = int(math.floor(float(np.float32((x - t0) * inv))))
    return i, np.float32((x - axis[i]) * inv)


def cooling_temperatures(g, ctx):
    """Temperatures of gas particles g from the table files themselves: log10
    T interpolated in helium fraction, log10 n_H and log10 u in the tables of
    the bracket of the output's redshift, proportional to u below the first
    energy node."""
    pars = ctx["pars"]
    path = pars["CoolTablePath"]
    with open(path + "/redshifts.dat") as f:
        tokens = f.read().split()
    zs = np.array([float(t) for t in tokens[1:1 + int(tokens[0])]], dtype=np.float32)
    z = np.float32(ctx["z"])
    dz = np.float32(0)
    if float(z) > float(pars["REION_H_ZCenter"]):
        files = ["z_photodis.hdf5"]
    elif z > zs[-1]:
        files = ["z_8.989nocompton.hdf5"]
    elif z <= zs[0]:
        files = ["z_%1.3f.hdf5" % zs[0], "z_%1.3f.hdf5" % zs[1]]
    else:
        i = int(np.nonzero(z > zs)[0][-1])
        dz = np.float32((z - zs[i]) / (zs[i + 1] - zs[i]))
        files = ["z_%1.3f.hdf5" % zs[i], "z_%1.3f.hdf5" % zs[i + 1]]
    with h5py.File(path + "z_0.000.hdf5", "r") as f:
        therm = np.log10(f["Metal_free/Temperature/Energy_density_bins"][()].astype(np.float64)).astype(np.float32)
        nh_axis = np.log10(f["Solar/Hydrogen_density_bins"][()].astype(np.float64)).astype(np.float32)
        he_axis = f["Metal_free/Helium_mass_fraction_bins"][()].astype(np.float32)
    slots = []
    for name in files:
        with h5py.File(path + name, "r") as f:
            slots.append(np.log10(f["Metal_free/Temperature/Temperature"][()].astype(np.float64)).astype(np.float32))
    if len(slots) == 1:
        slots.append(slots[0])

    h2 = float(pars["HubbleParam"]) ** 2
    a = ctx["a"]
    dens_to_cgs = h2 * ctx["a3inv"] * float(pars["UnitMass_in_g"]) / float(pars["UnitLength_in_cm"]) ** 3
    thermal_to_cgs = float(pars["UnitVelocity_in_cm_per_s"]) ** 2 / (a * a)
    mass = val(g, 1)
    out = np.empty(len(g), dtype=np.float32)
    for row, (e, wd, rho, m, mh, mhe) in enumerate(zip(entropy(g), val(g, 21), val(g, 22), mass,
                                                        val(g, 30) * 1e-3, val(g, 31) * 1e-3)):
        u = e * thermal_to_cgs * wd ** (2.0 / 3) / (2.0 / 3)
        n_h = rho * dens_to_cgs * (mh / m) / 1.6726e-24
        h, fh = cell_1d(he_axis, mhe / m)
        n, fn = cell_1d(nh_axis, math.log10(n_h))
        k, fk = cell_1d(therm, math.log10(u))
        log_t = 0.0
        for s, ws in ((0, 1 - float(dz)), (1, float(dz))):
            for dh, wh in ((0, 1 - float(fh)), (1, float(fh))):
                for dn, wn in ((0, 1 - float(fn)), (1, float(fn))):
                    for dk, wk in ((0, 1 - float(fk)), (1, float(fk))):
                        log_t += ws * wh * wn * wk * float(slots[s][h + dh, k + dk, n + dn])
        temp = 10 ** log_t
        if k == 0 and fk == 0:
            temp *= u / 10 ** float(therm[0])
        out[row] = temp
    return out


def entropy(g):
    return val(g, 20) * np.where(g % 4 == 0, 1e-6, 1.0)


def expected_velocity(g, ptype, ctx):
    """Each particle kicked from the middle of its step to the current tick,
    summed in double precision and rounded once to the 32-bit value."""
    ti_cur, tbi = ctx["ti_current"], ctx["timebase_interval"]
    out = np.empty((len(g), 3), dtype=np.float32)
    pm_mid = ((ti_cur - 3000) + (ti_cur + 1000)) // 2
    dt_pm = (ti_cur - pm_mid) * tbi
    scale = math.sqrt(ctx["a3inv"])
    for row, gg in enumerate(g.tolist()):
        gv = np.array([gg])
        tbin = gg % 12
        dt = (1 << tbin) if tbin else 0
        begstep = ti_cur - (gg * 13) % (dt + 1)
        mid = begstep + dt // 2
        dt_kick = (ti_cur - mid) * tbi
        for k in range(3):
            v = val(gv, 2 + k)[0] - 1.0
            if not ctx["comoving"]:
                # no accelerations in comoving runs: their kick factors are integrals
                v += (val(gv, 5 + k)[0] - 1.0) * dt_kick
                if ptype == GAS:
                    v += (val(gv, 23 + k)[0] - 1.0) * dt_kick
                v += (val(gv, 8 + k)[0] - 1.0) * dt_pm
            out[row, k] = np.float32(v * scale)
    return out


# ---------------------------------------------------------------- reading


def output_files(outdir):
    files = sorted(glob.glob(os.path.join(outdir, "*_[0-9][0-9][0-9]_z*", "*.hdf5")),
                   key=lambda f: int(f.rsplit(".", 2)[-2]))
    return files


def read_output(files):
    """Per type: dict dataset name -> concatenated rows (element groups as
    dicts), in file order."""
    data = {}
    for path in files:
        with h5py.File(path, "r") as f:
            for t in range(6):
                gname = "PartType%d" % t
                if gname not in f:
                    continue
                d = data.setdefault(t, {})
                for name, obj in f[gname].items():
                    if isinstance(obj, h5py.Group):
                        sub = d.setdefault(name, {})
                        for e, ds in obj.items():
                            sub.setdefault(e, []).append(ds[()])
                    else:
                        d.setdefault(name, []).append(obj[()])
    for t, d in data.items():
        for name, parts in d.items():
            if isinstance(parts, dict):
                d[name] = {e: np.concatenate(p) for e, p in parts.items()}
            else:
                d[name] = np.concatenate(parts)
    return data


def sorted_by_id(data):
    out = {}
    for t, d in data.items():
        order = np.argsort(d["ParticleIDs"], kind="stable")
        out[t] = {n: ({e: a[order] for e, a in v.items()} if isinstance(v, dict) else v[order]) for n, v in d.items()}
    return out


# ---------------------------------------------------------------- checks


def check_dataset_layout(ds, name, comoving, element):
    n = ds.shape[0]
    expect(ds.chunks is not None and ds.chunks[0] == min(n, 8192), "%s: chunks %s" % (ds.name, ds.chunks))
    if len(ds.shape) == 2:
        expect(ds.chunks[1] == ds.shape[1], "%s: chunks %s" % (ds.name, ds.chunks))
    expect(ds.compression == "gzip" and ds.compression_opts == 8 and ds.shuffle,
           "%s: filters %s %s %s" % (ds.name, ds.compression, ds.compression_opts, ds.shuffle))
    attrs = set(ds.attrs.keys())
    unit_attrs = {"CGSConversionFactor", "h-scale-exponent", "aexp-scale-exponent", "VarDescription"}
    if comoving or element:
        expect(attrs == unit_attrs, "%s: attributes %s" % (ds.name, sorted(attrs)))
        if "h-scale-exponent" in attrs:
            expect(ds.attrs["h-scale-exponent"].dtype == np.float32, "%s: exponent type" % ds.name)
            expect(ds.attrs["CGSConversionFactor"].dtype == np.float64, "%s: factor type" % ds.name)
    else:
        expect(not attrs, "%s: unit attributes in a run without comoving integration" % ds.name)


def check_runtime_pars(f, pars, path):
    rp = f["RuntimePars"]
    expect(len(rp.attrs) == 210, "%s: %d attributes in /RuntimePars" % (path, len(rp.attrs)))
    for key, value in pars.items():
        if key not in rp.attrs:
            fail("%s: /RuntimePars lacks %s" % (path, key))
            continue
        a = rp.attrs.get_id(key)
        stored = rp.attrs[key]
        if key in INT_KEYS:
            expect(a.dtype == np.int32 and int(stored) == int(value), "%s: %s = %r" % (path, key, stored))
        elif key in STRING_KEYS:
            expect(a.dtype.kind == "S" and a.dtype.itemsize == 200, "%s: %s type %s" % (path, key, a.dtype))
            text = stored.decode() if isinstance(stored, (bytes, np.bytes_)) else str(stored)
            expect(text == value, "%s: %s = %r, not %r" % (path, key, text, value))
        else:
            # the double the run read from the text, not a rounded copy
            expect(a.dtype == np.float64 and float(stored) == float(value),
                   "%s: %s = %r (%s), not %r" % (path, key, stored, a.dtype, value))
    # a single-precision copy of the mass unit would overflow to inf
    expect(float(rp.attrs["UnitMass_in_g"]) == float(pars["UnitMass_in_g"]) and np.isfinite(rp.attrs["UnitMass_in_g"]),
           "%s: UnitMass_in_g = %r" % (path, rp.attrs["UnitMass_in_g"]))


def check(paramfile, outdir, mode, num, ntotal, dead_every, flag_ic_info):
    pars = read_parameters(paramfile)
    box = float(pars["BoxSize"])
    comoving = int(pars["ComovingIntegrationOn"]) != 0
    nfiles = int(pars["NumFilesPerSnapshot"])
    tbegin, tmax = float(pars["TimeBegin"]), float(pars["TimeMax"])

    files = output_files(outdir)
    expect(len(files) == nfiles, "%d files, not %d: %s" % (len(files), nfiles, files))
    if not files:
        return

    # names: directory and files carry one tag, which shows the redshift
    prefix = {0: "snapshot", 1: "snipshot", 2: "particledata", 4: "particledata_snip"}[mode]
    base = {0: pars["SnapshotFileBase"], 1: pars["SmallSnapshotFileBase"], 2: "velta_lumtrak_particles",
            4: "velta_lumtrak_snip_particles"}[mode]
    dirname = os.path.basename(os.path.dirname(files[0]))
    m = re.fullmatch(r"%s_%03d_z(-?\d{2,3})p(\d{3})" % (prefix, num), dirname)
    expect(m is not None, "directory name %s" % dirname)
    tag = dirname[dirname.index("_z") + 1:]
    for i, path in enumerate(files):
        expect(os.path.basename(path) == "%s_%03d_%s.%d.hdf5" % (base, num, tag, i), "file name %s" % path)

    with h5py.File(files[0], "r") as f:
        a = float(f["Header"].attrs["Time"])
    if comoving:
        ti_current = TI_CURRENT_COMOVING
        tbi = math.log(tmax / tbegin) / TIMELINE_TICKS
        expect(abs(a - tbegin * math.exp(ti_current * tbi)) <= 1e-15 * a, "Time %r" % a)
        a3inv = 1 / (a * a * a)
    else:
        ti_current = TI_CURRENT_PLAIN
        tbi = (tmax - tbegin) / TIMELINE_TICKS
        expect(a == tbegin + ti_current * tbi, "Time %r" % a)
        a3inv = 1.0
    # a run without comoving integration has no redshift: its tag is z = 0
    z = 1 / a - 1 if comoving else 0.0
    if m:
        ztag = int(m.group(1)) + int(m.group(2)) / 1000.0
        expect(abs(ztag - z) <= 0.0005 + 1e-12, "tag %s for z = %r" % (tag, z))
    ctx = dict(box=box, comoving=comoving, a3inv=a3inv, ti_current=ti_current, timebase_interval=tbi,
               minegyspec=min_egy_spec(pars), pars=pars, a=a if comoving else 1.0, z=z if comoving else 0.0)

    # which particles the output holds
    g_all = np.arange(ntotal, dtype=np.int64)
    alive = np.ones(ntotal, dtype=bool)
    if dead_every > 0:
        alive &= (g_all % dead_every) != 3
    if mode in (2, 4):
        alive &= (g_all % 5 + 1) <= TOTNGROUPS
    types_all = known_type(g_all)
    totals = [int(np.sum(alive & (types_all == t))) for t in range(6)]

    # headers and groups of every file
    thisfile_sum = np.zeros(6, dtype=np.int64)
    hash_tables = []
    for i, path in enumerate(files):
        with h5py.File(path, "r") as f:
            h = f["Header"].attrs
            npart = h["NumPart_ThisFile"]
            expect(npart.dtype == np.int32, "%s: NumPart_ThisFile type" % path)
            thisfile_sum += npart
            expect(list(h["NumPart_Total"]) == totals, "%s: NumPart_Total %s, not %s" % (path, h["NumPart_Total"], totals))
            expect(list(h["NumPart_Total_HighWord"]) == [0] * 6, "%s: high words" % path)
            expect(list(h["MassTable"]) == MASS_TABLE, "%s: MassTable %s" % (path, h["MassTable"]))
            expect(h["Time"] == a and h["ExpansionFactor"] == a, "%s: Time" % path)
            expect(h["Redshift"] == (1 / a - 1 if comoving else 0), "%s: Redshift %r" % (path, h["Redshift"]))
            expect(h["NumFilesPerSnapshot"] == nfiles, "%s: NumFilesPerSnapshot" % path)
            expect(h["BoxSize"] == box and h["Omega0"] == float(pars["Omega0"]), "%s: box or Omega0" % path)
            expect(h["HubbleParam"] == float(pars["HubbleParam"]), "%s: HubbleParam" % path)
            expect(h["Flag_IC_Info"] == flag_ic_info, "%s: Flag_IC_Info %r" % (path, h["Flag_IC_Info"]))
            for flag in ("Flag_Sfr", "Flag_Cooling", "Flag_StellarAge", "Flag_Metals", "Flag_Feedback",
                         "Flag_DoublePrecision"):
                expect(h[flag] == 0, "%s: %s" % (path, flag))

            top = {"Header", "Config", "Parameters", "Units", "Constants", "RuntimePars"}
            top |= {"PartType%d" % t for t in range(6) if npart[t] > 0}
            if mode in (0, 2):
                top.add("HashTable")
            expect(set(f.keys()) == top, "%s: groups %s, not %s" % (path, sorted(f.keys()), sorted(top)))
            expect("ChemicalElements" in f["Parameters"], "%s: /Parameters/ChemicalElements" % path)
            expect(len(f["Config"].attrs) == 68, "%s: %d config attributes" % (path, len(f["Config"].attrs)))
            check_runtime_pars(f, pars, path)

            for t in range(6):
                if npart[t] == 0:
                    continue
                grp = f["PartType%d" % t]
                want = expected_datasets(mode, t)
                expect(set(grp.keys()) == want, "%s: PartType%d holds %s, not %s" %
                       (path, t, sorted(grp.keys()), sorted(want)))
                for name, obj in grp.items():
                    if isinstance(obj, h5py.Group):
                        expect(set(obj.keys()) == set(ELEMENTS), "%s: %s" % (obj.name, sorted(obj.keys())))
                        for ds in obj.values():
                            expect(ds.shape == (npart[t],) and ds.dtype == np.float32, "%s: shape" % ds.name)
                            check_dataset_layout(ds, name, comoving, True)
                    else:
                        expect(obj.shape[0] == npart[t], "%s: %d rows" % (obj.name, obj.shape[0]))
                        check_dataset_layout(obj, name, comoving, False)
                        if comoving and name in UNITS:
                            unit, hexp, aexp = UNITS[name]
                            factor = float(pars[unit]) if unit else 1.0
                            expect(obj.attrs["CGSConversionFactor"] == factor and
                                   obj.attrs["h-scale-exponent"] == hexp and obj.attrs["aexp-scale-exponent"] == aexp,
                                   "%s: unit attributes" % obj.name)

            if mode in (0, 2):
                ht = f["HashTable"]
                expect(ht.attrs["HashBits"] == 6, "%s: HashBits" % path)
                want_types = {"PartType%d" % t for t in range(6) if totals[t] > 0}
                expect(set(ht.keys()) == want_types, "%s: hash groups %s" % (path, sorted(ht.keys())))
                tables = {}
                for t in range(6):
                    if "PartType%d" % t not in ht:
                        continue
                    grp = ht["PartType%d" % t]
                    first, last, nkeys = (grp[n] for n in ("FirstKeyInFile", "LastKeyInFile", "NumKeysInFile"))
                    for ds in (first, last, nkeys):
                        expect(ds.dtype == np.uint64 and ds.shape == (nfiles,) and ds.chunks is None,
                               "%s: %s %s %s" % (ds.name, ds.dtype, ds.shape, ds.chunks))
                    first, last, nkeys = first[()], last[()], nkeys[()]
                    tables[t] = (first, last, nkeys)
                    spans = np.where(nkeys > 0, last - first + np.uint64(1), 0)
                    expect(np.array_equal(nkeys, spans), "%s: NumKeysInFile %s" % (grp.name, nkeys))
                    if npart[t] > 0:
                        cells = grp["NumParticleInCell"]
                        expect(cells.dtype == np.uint32 and cells.shape == (nkeys[i],),
                               "%s: NumParticleInCell %s %s" % (grp.name, cells.dtype, cells.shape))
                        expect(cells.compression == "gzip" and cells.compression_opts == 6 and cells.shuffle
                               and cells.chunks == (min(int(nkeys[i]), 8192),), "%s: cell filters" % grp.name)
                        expect(int(np.sum(cells[()])) == npart[t],
                               "%s: %d particles in cells, %d in file" % (grp.name, np.sum(cells[()]), npart[t]))
                    else:
                        expect("NumParticleInCell" not in grp, "%s: cells of an absent type" % grp.name)
                        expect(nkeys[i] == 0 and first[i] == 0 and last[i] == 0, "%s: entries" % grp.name)
                hash_tables.append(tables)

    expect(list(thisfile_sum) == totals, "particles in the files %s, not %s" % (list(thisfile_sum), totals))
    for tables in hash_tables[1:]:
        for t in tables:
            expect(all(np.array_equal(x, y) for x, y in zip(tables[t], hash_tables[0][t])),
                   "per-file hash tables differ between files (type %d)" % t)

    # every particle exactly once, every value as recomputed
    data = sorted_by_id(read_output(files))
    for t in range(6):
        g = g_all[alive & (types_all == t)]
        if len(g) == 0:
            expect(t not in data, "particles of type %d written" % t)
            continue
        if t not in data:
            fail("no particles of type %d" % t)
            continue
        ids = known_id(g)
        order = np.argsort(ids, kind="stable")
        g = g[order]
        got_ids = data[t]["ParticleIDs"]
        if not np.array_equal(got_ids, ids[order]):
            fail("type %d: the IDs in the files are not the IDs of the output (%d read, %d expected)" %
                 (t, len(got_ids), len(g)))
            continue
        for name, got in data[t].items():
            want = expected_values(name, g, t, ctx)
            if isinstance(want, dict):
                for e in ELEMENTS:
                    if not np.array_equal(got[e], want[e]):
                        fail("type %d %s/%s differs at %d rows" % (t, name, e, int(np.sum(got[e] != want[e]))))
            else:
                if got.dtype != want.dtype or got.shape != want.shape:
                    fail("type %d %s: %s %s, expected %s %s" % (t, name, got.dtype, got.shape, want.dtype, want.shape))
                elif name == "Temperature":
                    # single-precision interpolation here and there
                    if not np.allclose(got, want, rtol=1e-4, atol=0):
                        bad = np.nonzero(~np.isclose(got, want, rtol=1e-4, atol=0))[0]
                        fail("type %d Temperature differs in %d rows, first g=%d: %r != %r" %
                             (t, len(bad), g[bad[0]], got[bad[0]], want[bad[0]]))
                elif not np.array_equal(got, want):
                    bad = np.nonzero(np.any((got != want).reshape(len(g), -1), axis=1))[0]
                    fail("type %d %s differs in %d rows, first g=%d: %r != %r" %
                         (t, name, len(bad), g[bad[0]], got[bad[0]], want[bad[0]]))


def same(dir_a, dir_b):
    """Every dataset of two outputs equal, particle by particle (sorted by ID)."""
    a, b = (sorted_by_id(read_output(output_files(d))) for d in (dir_a, dir_b))
    expect(set(a) == set(b), "types %s and %s" % (sorted(a), sorted(b)))
    for t in set(a) & set(b):
        expect(set(a[t]) == set(b[t]), "type %d datasets differ" % t)
        for name in set(a[t]) & set(b[t]):
            x, y = a[t][name], b[t][name]
            if isinstance(x, dict):
                for e in x:
                    expect(np.array_equal(x[e], y[e]) and x[e].dtype == y[e].dtype, "type %d %s/%s" % (t, name, e))
            else:
                expect(x.dtype == y.dtype and np.array_equal(x, y), "type %d %s differs" % (t, name))


def header_totals(path):
    with h5py.File(path, "r") as f:
        h = f["Header"].attrs
        print("NumPart_Total", " ".join(str(int(x)) for x in h["NumPart_Total"]))
        print("NumPart_Total_HighWord", " ".join(str(int(x)) for x in h["NumPart_Total_HighWord"]))
        print("NumPart_ThisFile", " ".join(str(int(x)) for x in h["NumPart_ThisFile"]))


def main(argv):
    if len(argv) >= 9 and argv[1] == "check":
        check(argv[2], argv[3], int(argv[4]), int(argv[5]), int(argv[6]), int(argv[7]), int(argv[8]))
    elif len(argv) == 4 and argv[1] == "same":
        same(argv[2], argv[3])
    elif len(argv) == 3 and argv[1] == "header-totals":
        header_totals(argv[2])
    else:
        print(__doc__)
        return 2
    for msg in FAILURES[:50]:
        print("FAIL:", msg)
    if FAILURES:
        print("%d failures" % len(FAILURES))
        return 1
    print("OK")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
