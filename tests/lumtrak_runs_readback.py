"""Reader of the subhalo catalogues of a run-mode-3 test, independent of the
program: numpy and h5py on the snapshot and the HDF5 catalogue files.

  lumtrak_runs_readback.py prepare SNAPDIR
      gives the gas, stars and black holes of the snapshot varied values of
      the galaxy-formation fields (star-forming and other gas, metals,
      stellar ages and initial masses, black-hole masses and rates)
  lumtrak_runs_readback.py check SNAPDIR CATDIR NTASK PARTICLEDIR
      recomputes from the snapshot's particles, with the membership lists
      of the catalogue, every subhalo and group quantity that the particles
      determine and compares it with the catalogue; the gas fields that the
      run computes anew come from its group-particle files PARTICLEDIR; the
      iron of the group catalogue ("group_tab" files in CATDIR) too
  lumtrak_runs_readback.py compare CATDIR1 NTASK1 CATDIR2 NTASK2
      the two catalogues of one snapshot hold the same values

Exit status 0 when everything agrees; every mismatch is printed.

What the particles do not determine: the binding energies come from the
finder's tree potential (they are checked against a direct sum within the
tree's accuracy, and the energy sums against them); the parents follow the
finder's saddle points (only their range is checked); the mass-weighted
potentials need the gravitational potential, which a snapshot does not
store and run mode 3 does not compute; the smoothed abundances, the
temperatures and the thermal energies come from the gas densities that run
mode 3 computes anew, so they are taken from its group-particle files."""
import glob
import sys

import h5py
import numpy as np

GRAVITY = 6.672e-8
HUBBLE = 3.2407789e-18
KPC_H_IN_CM = 3.085678e21
APERTURES = [1, 3, 5, 10, 20, 30, 40, 50, 70, 100]
APERTURE_NAMES = ["001kpc", "003kpc", "005kpc", "010kpc", "020kpc", "030kpc", "040kpc", "050kpc", "070kpc", "100kpc"]
ELEMENTS = ["Hydrogen", "Helium", "Carbon", "Nitrogen", "Oxygen", "Neon", "Magnesium", "Silicon", "Iron"]

DESLINKNGB = 20
GRNR_NONE = 1 << 30

failures = []

# A caller may read every catalogue dataset through convert(path, dataset)
# instead of taking the stored numbers (tests/catalogue_units_readback.py
# converts them with the file's own unit attributes).
convert = None


def stored(path, ds):
    return ds[...] if convert is None else convert(path, ds)


def fail(text):
    failures.append(text)
    print("MISMATCH:", text)


def close(name, got, want, rtol=1e-5, atol=0.0):
    got = np.asarray(got, dtype=np.float64)
    want = np.asarray(want, dtype=np.float64)
    if got.shape != want.shape:
        fail("%s: shape %s, expected %s" % (name, got.shape, want.shape))
        return
    bad = np.abs(got - want) > atol + rtol * np.abs(want)
    if np.any(bad):
        i = np.flatnonzero(bad.ravel())[0]
        fail("%s: %r, expected %r (%d values differ)" % (name, got.ravel()[i], want.ravel()[i], bad.sum()))


def snapshot_file(snapdir):
    files = sorted(glob.glob(snapdir + "/*.hdf5"))
    if len(files) != 1:
        raise SystemExit("expected one snapshot file in " + snapdir)
    return files[0]


# ---------------------------------------------------------------- prepare

def prepare(snapdir):
    rng = np.random.default_rng(20261215)
    with h5py.File(snapshot_file(snapdir), "r+") as f:
        a = f["Header"].attrs["Time"]

        def put(path, values):
            f[path][...] = values

        g = f["PartType0"]
        n = g["Mass"].shape[0]
        m = g["Mass"][:]
        sfr = np.where(np.arange(n) % 3 == 0, rng.uniform(0.5, 2.0, n), 0.0)
        put("PartType0/StarFormationRate", sfr)
        for name in ["Metallicity", "SmoothedMetallicity"]:
            put("PartType0/" + name, rng.uniform(1e-3, 3e-2, n))
        # hydrogen and helium stay: the gas temperatures depend on them
        for group in ["ElementAbundance", "SmoothedElementAbundance"]:
            for e in ELEMENTS[2:]:
                put("PartType0/%s/%s" % (group, e), rng.uniform(1e-4, 5e-3, n))
        for name in ["IronMassFracFromSNIa", "SmoothedIronMassFracFromSNIa", "MetalMassFracFromSNIa",
                     "MetalMassFracFromSNII", "MetalMassFracFromAGB"]:
            put("PartType0/" + name, rng.uniform(1e-4, 1e-2, n))
        for name in ["TotalMassFromSNIa", "TotalMassFromSNII", "TotalMassFromAGB"]:
            put("PartType0/" + name, m * rng.uniform(1e-3, 1e-2, n))
        put("PartType0/MaximumTemperature", rng.uniform(1e3, 1e6, n))
        put("PartType0/AExpMaximumTemperature", rng.uniform(1e-3, a, n))

        s = f["PartType4"]
        n = s["Mass"].shape[0]
        m = s["Mass"][:]
        put("PartType4/StellarFormationTime", rng.uniform(2e-3, 0.95 * a, n))
        put("PartType4/InitialMass", m * rng.uniform(1.0, 1.4, n))
        for name in ["Metallicity", "SmoothedMetallicity"]:
            put("PartType4/" + name, rng.uniform(1e-3, 3e-2, n))
        for group in ["ElementAbundance", "SmoothedElementAbundance"]:
            for e in ELEMENTS:
                put("PartType4/%s/%s" % (group, e), rng.uniform(1e-4, 0.5, n))
        for name in ["IronMassFracFromSNIa", "SmoothedIronMassFracFromSNIa", "MetalMassFracFromSNIa",
                     "MetalMassFracFromSNII", "MetalMassFracFromAGB"]:
            put("PartType4/" + name, rng.uniform(1e-4, 1e-2, n))
        for name in ["TotalMassFromSNIa", "TotalMassFromSNII", "TotalMassFromAGB"]:
            put("PartType4/" + name, m * rng.uniform(1e-3, 1e-2, n))
        put("PartType4/MaximumTemperature", rng.uniform(1e3, 1e6, n))
        put("PartType4/AExpMaximumTemperature", rng.uniform(1e-3, a, n))

        n = f["PartType5/Mass"].shape[0]
        put("PartType5/BH_Mass", rng.uniform(1e-4, 1e-3, n))
        put("PartType5/BH_Mdot", rng.uniform(1e-6, 1e-5, n))
    print("prepared", snapdir)


# ---------------------------------------------------------------- reading

class Snapshot:
    pass


def read_snapshot(snapdir):
    s = Snapshot()
    with h5py.File(snapshot_file(snapdir), "r") as f:
        h = f["Header"].attrs
        s.a = float(h["Time"])
        s.box = float(h["BoxSize"])
        s.h = float(h["HubbleParam"])
        s.omega0 = float(h["Omega0"])
        s.omegalambda = float(h["OmegaLambda"])
        u = f["Units"].attrs
        s.ul = float(u["UnitLength_in_cm"])
        s.um = float(u["UnitMass_in_g"])
        s.uv = float(u["UnitVelocity_in_cm_per_s"])
        ut = s.ul / s.uv
        s.G = GRAVITY / s.ul ** 3 * s.um * ut ** 2
        s.H0 = HUBBLE * ut
        pos, vel, ids, mass, typ = [], [], [], [], []
        for t in range(6):
            g = "PartType%d" % t
            if g not in f:
                continue
            pos.append(f[g + "/Coordinates"][:].astype(np.float64))
            # the file holds the velocity variable divided by a^1.5
            vel.append(f[g + "/Velocity"][:].astype(np.float64) * s.a ** 1.5)
            ids.append(f[g + "/ParticleIDs"][:].astype(np.uint64))
            mass.append(f[g + "/Mass"][:].astype(np.float64))
            typ.append(np.full(len(ids[-1]), t))
        s.pos = np.concatenate(pos)
        s.vel = np.concatenate(vel)
        s.ids = np.concatenate(ids)
        s.mass = np.concatenate(mass)
        s.type = np.concatenate(typ)
        s.index = {int(i): k for k, i in enumerate(s.ids)}
        n = len(s.ids)

        def field(t, name, values=1):
            out = np.zeros((n, values)) if values > 1 else np.zeros(n)
            sel = s.type == t
            out[sel] = f["PartType%d/%s" % (t, name)][:].astype(np.float64)
            return out

        def elements(t, name):
            out = np.zeros((n, 9))
            sel = s.type == t
            for k, e in enumerate(ELEMENTS):
                out[sel, k] = f["PartType%d/%s/%s" % (t, name, e)][:]
            return out

        s.sfr = field(0, "StarFormationRate")
        s.entropy = field(0, "Entropy")
        s.u = field(0, "InternalEnergy")
        s.temp = field(0, "Temperature")
        s.birth = field(4, "StellarFormationTime")
        s.initmass = field(4, "InitialMass")
        s.bhmass = field(5, "BH_Mass")
        s.bhmdot = field(5, "BH_Mdot")
        s.gs = {}
        for name in ["Metallicity", "SmoothedMetallicity", "IronMassFracFromSNIa", "SmoothedIronMassFracFromSNIa",
                     "TotalMassFromSNIa", "MetalMassFracFromSNIa", "TotalMassFromSNII", "MetalMassFracFromSNII",
                     "TotalMassFromAGB", "MetalMassFracFromAGB", "MaximumTemperature", "AExpMaximumTemperature"]:
            s.gs[name] = field(0, name) + field(4, name)
        # element masses: gas and stars by their mass, smoothed ones of stars
        # by their initial mass
        s.metals = elements(0, "ElementAbundance") * s.mass[:, None] + elements(4, "ElementAbundance") * s.mass[:, None]
        s.metals_smoothed = (elements(0, "SmoothedElementAbundance") * s.mass[:, None] +
                             elements(4, "SmoothedElementAbundance") * s.initmass[:, None])
    return s


def take_gas_fields_of_run(s, pdir):
    """Run mode 3 computes the gas densities anew, and with them the
    smoothed abundances, temperatures and thermal energies: those of the
    particles in groups come from the group-particle files the same run
    wrote."""
    found = 0
    for name in sorted(glob.glob(pdir + "/*.hdf5")):
        with h5py.File(name, "r") as f:
            if "PartType0" not in f:
                continue
            g = f["PartType0"]
            rows = np.array([s.index[int(i)] for i in g["ParticleIDs"][:]])
            if len(rows) == 0:
                continue
            found += len(rows)
            mass = s.mass[rows]
            s.u[rows] = g["InternalEnergy"][:]
            s.temp[rows] = g["Temperature"][:]
            s.gs["SmoothedMetallicity"][rows] = g["SmoothedMetallicity"][:]
            s.gs["SmoothedIronMassFracFromSNIa"][rows] = g["SmoothedIronMassFracFromSNIa"][:]
            for k, e in enumerate(ELEMENTS):
                s.metals_smoothed[rows, k] = g["SmoothedElementAbundance/" + e][:] * mass
    if found == 0:
        fail("no gas in the group-particle files of " + pdir)


def read_catalogue(catdir, ntask):
    files = [glob.glob(catdir + "/velta_lumtrak_tab_*.%d.hdf5" % i) for i in range(ntask)]
    if any(len(x) != 1 for x in files):
        raise SystemExit("expected %d catalogue files in %s" % (ntask, catdir))
    cat = {}
    for name in [x[0] for x in files]:
        with h5py.File(name, "r") as f:
            def visit(path, obj):
                if isinstance(obj, h5py.Dataset):
                    cat.setdefault(path, []).append(stored(path, obj))
            f.visititems(visit)
    return {k: np.concatenate(v) for k, v in cat.items()}


# ---------------------------------------------------------------- geometry

def nearest(d, box):
    return d - box * np.round(d / box)


def hubble_of_a(s):
    a = s.a
    return s.H0 * np.sqrt(s.omega0 / a ** 3 + (1 - s.omega0 - s.omegalambda) / a ** 2 + s.omegalambda)


def softened_potential(r, h):
    """potential of a unit mass at distance r, spline-softened with radius h"""
    u = r / h
    out = np.where(u >= 1, -1.0 / np.maximum(r, 1e-300), 0.0)
    inner = u < 0.5
    mid = (u >= 0.5) & (u < 1)
    ui = u[inner]
    out[inner] = (-2.8 + ui * ui * (5.333333333333 + ui * ui * (6.4 * ui - 9.6))) / h
    um = u[mid]
    out[mid] = (-3.2 + 0.066666666667 / um + um * um * (10.666666666667 + um * (-16.0 + um * (9.6 - 2.133333333333 * um)))) / h
    return out


def half_mass_radius(dist, m):
    """the distance at which the running mass sorted by distance first
    reaches half the total (within 2^-23 of it)"""
    if m.sum() == 0:
        return 0.0
    order = np.argsort(dist, kind="stable")
    c = np.cumsum(m[order])
    half = 0.5 * m.sum()
    k = np.flatnonzero((c > half) | (np.abs(c - half) <= 2.0 ** -23 * half))[0]
    return dist[order][k]


def elapsed_gyr(s, a0, a1):
    """cosmic time between expansion factors a0 and a1, by quadrature"""
    out = np.zeros_like(a0)
    for i, x in enumerate(a0):
        grid = np.linspace(np.log(x), np.log(a1), 4001)
        aa = np.exp(grid)
        e = np.sqrt(s.omega0 / aa ** 3 + (1 - s.omega0 - s.omegalambda) / aa ** 2 + s.omegalambda)
        out[i] = np.trapz(1.0 / e, grid) / (HUBBLE * s.h) / 3.155e16
    return out


# ---------------------------------------------------------------- checks

def check(snapdir, catdir, ntask, pdir):
    s = read_snapshot(snapdir)
    take_gas_fields_of_run(s, pdir)
    cat = read_catalogue(catdir, ntask)
    a, box = s.a, s.box
    Ha = hubble_of_a(s)
    ids = cat["IDs/ParticleID"].astype(np.uint64)
    benergy = cat["IDs/Particle_Binding_Energy"].astype(np.float64)
    members = np.array([s.index[int(i)] for i in ids])

    ngroups = len(cat["FOF/GroupLength"])
    nsubs = len(cat["Subhalo/SubLength"])
    print("groups %d, subhaloes %d, ids %d" % (ngroups, nsubs, len(ids)))
    if ngroups < 3 or nsubs < 5:
        fail("too few groups (%d) or subhaloes (%d) for the test" % (ngroups, nsubs))
    if len(np.unique(ids)) != len(ids):
        fail("a particle is listed twice")

    # groups: lengths, offsets, masses, subhalo ranges
    glen = cat["FOF/GroupLength"].astype(np.int64)
    goff = cat["FOF/GroupOffset"].astype(np.int64)
    close("GroupOffset", goff, np.concatenate([[0], np.cumsum(glen)[:-1]]), 0)
    if glen.sum() != len(ids):
        fail("group lengths %d, listed particles %d" % (glen.sum(), len(ids)))
    gmass_exact = np.array([s.mass[members[o:o + n]].sum() for o, n in zip(goff, glen)])
    close("GroupMass", cat["FOF/GroupMass"], gmass_exact)
    nsub_of = cat["FOF/NumOfSubhalos"].astype(np.int64)
    first = cat["FOF/FirstSubhaloID"].astype(np.int64)
    close("FirstSubhaloID", first, np.concatenate([[0], np.cumsum(nsub_of)[:-1]]), 0)
    subgr = cat["Subhalo/GroupNumber"].astype(np.int64)
    close("Subhalo/GroupNumber", subgr, np.repeat(np.arange(ngroups), nsub_of), 0)
    close("Subhalo/SubGroupNumber", cat["Subhalo/SubGroupNumber"],
          np.concatenate([np.arange(n) for n in nsub_of]) if nsubs else [], 0)

    slen = cat["Subhalo/SubLength"].astype(np.int64)
    soff = cat["Subhalo/SubOffset"].astype(np.int64)
    parent = cat["Subhalo/Parent"].astype(np.int64)
    for g in range(ngroups):
        sl = slen[first[g]:first[g] + nsub_of[g]]
        if np.any(np.diff(sl) > 0):
            fail("group %d: its subhaloes are not numbered by decreasing length: %s" % (g, sl))
        if np.any(parent[first[g]:first[g] + nsub_of[g]] >= nsub_of[g]):
            fail("group %d: a parent beyond the group's subhaloes" % g)
        if nsub_of[g] > 0 and soff[first[g]] != goff[g]:
            fail("group %d: its main subhalo does not start its particle list" % g)
    if np.any(slen < DESLINKNGB):
        fail("a subhalo of fewer than %d particles" % DESLINKNGB)
    if np.all(nsub_of > 0):
        fail("every group has subhaloes: the case of a group without any is not covered")
    counts = {}

    for i in range(nsubs):
        name = "subhalo %d" % i
        g = subgr[i]
        if soff[i] < goff[g] or soff[i] + slen[i] > goff[g] + glen[g]:
            fail(name + ": its particles lie outside its group's")
        mem = members[soff[i]:soff[i] + slen[i]]
        be = benergy[soff[i]:soff[i] + slen[i]]
        t = s.type[mem]
        m = s.mass[mem]
        x = s.pos[mem]
        v = s.vel[mem]
        M = m.sum()
        lentype = np.array([(t == k).sum() for k in range(6)])
        masstype = np.array([m[t == k].sum() for k in range(6)])
        close(name + " SubLengthType", cat["Subhalo/SubLengthType"][i], lentype, 0)
        close(name + " MassType", cat["Subhalo/MassType"][i], masstype)
        close(name + " Mass", cat["Subhalo/Mass"][i], M)
        for k in range(6):
            counts[k] = counts.get(k, 0) + lentype[k]

        # most bound: the least binding energy of the list
        close(name + " IDMostBound", cat["Subhalo/IDMostBound"][i], s.ids[mem[np.argmin(be)]], 0)

        # centre: a member's position, the least potential within the tree's accuracy
        cop = cat["Subhalo/CentreOfPotential"][i].astype(np.float64)
        dc = np.sqrt((nearest(x - cop, box) ** 2).sum(axis=1))
        c = np.argmin(dc)
        if dc[c] > 1e-6 * box:
            fail(name + ": the centre is no member's position")
        centre = x[c]

        # centre of mass and bulk velocity
        d = nearest(x - centre, box)
        cm = np.mod(centre + (m[:, None] * d).sum(axis=0) / M, box)
        close(name + " CentreOfMass", nearest(cat["Subhalo/CentreOfMass"][i] - cm, box), np.zeros(3), 0, 2e-5)
        vbulk = (m[:, None] * v).sum(axis=0) / M
        close(name + " Velocity", cat["Subhalo/Velocity"][i], vbulk / a, 1e-5, 1e-5 * np.abs(vbulk / a).max())

        # velocities relative to the subhalo, with the Hubble flow about the centre of mass
        dcm = nearest(x - cm, box)
        dv = (v - vbulk) / a + Ha * a * dcm
        p = a * dcm
        ke = 0.5 * (dv ** 2).sum(axis=1)
        ang = m[:, None] * np.cross(p, dv)
        stars, gas = t == 4, t == 0
        sf = gas & (s.sfr[mem] > 0)
        nsf = gas & ~(s.sfr[mem] > 0)

        def spin(sel, mass, label, path):
            want = ang[sel].sum(axis=0) / mass if mass > 0 else np.zeros(3)
            close(name + " " + label, cat[path][i], want, 1e-4, 1e-5 * np.abs(ang).sum() / M)

        spin(gas, masstype[0], "GasSpin", "Subhalo/GasSpin")
        spin(stars, masstype[4], "Stars/Spin", "Subhalo/Stars/Spin")
        spin(sf, m[sf].sum(), "SF/Spin", "Subhalo/SF/Spin")
        spin(nsf, m[nsf].sum(), "NSF/Spin", "Subhalo/NSF/Spin")
        sv = np.sqrt((m[stars] * (dv[stars] ** 2).sum(axis=1)).sum() / (3 * masstype[4])) if masstype[4] > 0 else 0
        close(name + " StellarVelDisp", cat["Subhalo/StellarVelDisp"][i], sv)
        close(name + " StellarVelDisp_HalfMassProjRad", cat["Subhalo/StellarVelDisp_HalfMassProjRad"][i], 0, 0)

        # inertia about the centre, physical offsets
        dx = a * d
        close(name + " InertiaTensor", cat["Subhalo/InertiaTensor"][i],
              np.einsum("i,ij,ik->jk", m, dx, dx).ravel(), 1e-5, 1e-6 * (m * (dx ** 2).sum(axis=1)).sum())

        # half-mass radii, 3-D and projected, and the mass within twice the 3-D one
        r = np.sqrt((dx ** 2).sum(axis=1))
        hmr = np.array([half_mass_radius(r[t == k], m[t == k]) for k in range(6)])
        proj = [np.sqrt((dx[:, [1, 2]] ** 2).sum(axis=1)), np.sqrt((dx[:, [2, 0]] ** 2).sum(axis=1)),
                np.sqrt((dx[:, [0, 1]] ** 2).sum(axis=1))]
        hproj = np.array([np.mean([half_mass_radius(q[t == k], m[t == k]) for q in proj]) for k in range(6)])
        close(name + " HalfMassRad", cat["Subhalo/HalfMassRad"][i], hmr)
        close(name + " HalfMassProjRad", cat["Subhalo/HalfMassProjRad"][i], hproj)
        twice = np.array([m[(t == k) & (r < 2 * hmr[k])].sum() for k in range(6)])
        close(name + " MassTwiceHalfMassRad", cat["Subhalo/MassTwiceHalfMassRad"][i], twice)

        # maximum circular velocity outside the six innermost particles, ties to the larger radius
        order = np.argsort(r, kind="stable")
        cum = np.cumsum(m[order])
        rs = r[order]
        best, brad = 0.0, 0.0
        for k in range(len(rs) - 1, 5, -1):
            if rs[k] > 0 and cum[k] / rs[k] > best:
                best, brad = cum[k] / rs[k], rs[k]
        close(name + " Vmax", cat["Subhalo/Vmax"][i], np.sqrt(s.G * best))
        close(name + " VmaxRadius", cat["Subhalo/VmaxRadius"][i], brad)

        # apertures in physical kpc about the centre
        R1 = 0.001 * s.h * 3.085678e24 / s.ul
        for k, ap in enumerate(APERTURES):
            inside = r < ap * R1
            close(name + " aperture mass " + APERTURE_NAMES[k],
                  cat["Subhalo/ApertureMeasurements/Mass/" + APERTURE_NAMES[k]][i],
                  [m[inside & (t == q)].sum() for q in range(6)])
            close(name + " aperture sfr " + APERTURE_NAMES[k],
                  cat["Subhalo/ApertureMeasurements/SFR/" + APERTURE_NAMES[k]][i], s.sfr[mem][inside & gas].sum())
            st = inside & stars
            vd = np.sqrt((m[st] * (dv[st] ** 2).sum(axis=1)).sum() / (3 * m[st].sum())) if m[st].sum() > 0 else 0
            close(name + " aperture veldisp " + APERTURE_NAMES[k],
                  cat["Subhalo/ApertureMeasurements/VelDisp/" + APERTURE_NAMES[k]][i], vd)

        # energies: the kinetic ones from the velocities, the potentials from
        # the listed binding energies, checked against a direct sum
        u = np.where(gas, s.u[mem], 0.0)
        pot = be - ke - u
        # the fixture's softening: 0.0267 co-moving, at most 0.007 physical
        soft = 2.8 * min(0.0267, 0.007 / a)
        direct = np.array([(m * softened_potential(np.sqrt((nearest(x - x[j], box) ** 2).sum(axis=1)), soft)).sum()
                           - m[j] * softened_potential(np.zeros(1), soft)[0] for j in range(len(m))]) * s.G / a
        err = np.abs(pot - direct) / np.abs(direct).max()
        counts["poterr"] = max(counts.get("poterr", 0), err.max())
        if err.max() > 0.02:
            fail(name + ": potentials from the binding energies differ from a direct sum by %g" % err.max())
        if direct[c] > direct.min() + 0.02 * np.abs(direct).max():
            fail(name + ": the centre's potential %g is not near the least %g" % (direct[c], direct.min()))
        close(name + " KineticEnergy", cat["Subhalo/KineticEnergy"][i], (m * ke).sum())
        close(name + " TotalEnergy", cat["Subhalo/TotalEnergy"][i], (m * ke + 0.5 * m * pot).sum(), 1e-4)
        # the finder recomputes the gas densities: its thermal energies
        # follow the snapshot's within the density iteration's tolerance
        close(name + " ThermalEnergy", cat["Subhalo/ThermalEnergy"][i], (m * u).sum())

        sfr_total = s.sfr[mem][gas].sum()
        close(name + " StarFormationRate", cat["Subhalo/StarFormationRate"][i], sfr_total)
        close(name + " BlackHoleMass", cat["Subhalo/BlackHoleMass"][i], s.bhmass[mem].sum())
        close(name + " BlackHoleMassAccretionRate", cat["Subhalo/BlackHoleMassAccretionRate"][i], s.bhmdot[mem].sum())

        # galaxy-formation sums of the phases
        def phase(sel, grp, has_temperature):
            pm = m[sel]
            Mp = pm.sum()
            w = 1.0 / Mp if Mp > 0 else 0.0
            gsf = {k: v[mem][sel] for k, v in s.gs.items()}
            pre = name + " " + grp + "/"
            close(pre + "Mass", cat["Subhalo/%s/Mass" % grp][i], Mp)
            close(pre + "KineticEnergy", cat["Subhalo/%s/KineticEnergy" % grp][i], (pm * ke[sel]).sum())
            close(pre + "TotalEnergy", cat["Subhalo/%s/TotalEnergy" % grp][i], (pm * be[sel]).sum(), 1e-4)
            close(pre + "Metallicity", cat["Subhalo/%s/Metallicity" % grp][i], (pm * gsf["Metallicity"]).sum() * w)
            close(pre + "SmoothedMetallicity", cat["Subhalo/%s/SmoothedMetallicity" % grp][i],
                  (pm * gsf["SmoothedMetallicity"]).sum() * w)
            # iron from SNIa and the metals from each channel are fractions of
            # the particle's mass: the phase's mean fraction, and metal masses
            for label, field in [("IronFromSNIa", "IronMassFracFromSNIa"),
                                 ("IronFromSNIaSmoothed", "SmoothedIronMassFracFromSNIa")]:
                got = float(cat["Subhalo/%s/%s" % (grp, label)][i])
                close(pre + label, got, (pm * gsf[field]).sum() * w)
                if Mp > 0 and not (0.999 * gsf[field].min() <= got <= 1.001 * gsf[field].max()):
                    fail("%s%s %g is no mean of the members' fractions %g .. %g"
                         % (pre, label, got, gsf[field].min(), gsf[field].max()))
            for ch in ["SNIa", "SNII", "AGB"]:
                close(pre + "MassFrom" + ch, cat["Subhalo/%s/MassFrom%s" % (grp, ch)][i],
                      gsf["TotalMassFrom" + ch].sum())
                close(pre + "MetalsFrom" + ch, cat["Subhalo/%s/MetalsFrom%s" % (grp, ch)][i],
                      (pm * gsf["MetalMassFracFrom" + ch]).sum())
            wsm = w
            if grp == "Stars":
                wsm = 1.0 / s.initmass[mem][sel].sum() if Mp > 0 else 0.0
            for k, e in enumerate(ELEMENTS):
                close(pre + "ElementAbundance/" + e, cat["Subhalo/%s/ElementAbundance/%s" % (grp, e)][i],
                      s.metals[mem][sel, k].sum() * w)
                close(pre + "SmoothedElementAbundance/" + e,
                      cat["Subhalo/%s/SmoothedElementAbundance/%s" % (grp, e)][i],
                      s.metals_smoothed[mem][sel, k].sum() * wsm)
            if has_temperature:
                close(pre + "ThermalEnergy", cat["Subhalo/%s/ThermalEnergy" % grp][i], (pm * u[sel]).sum())
                close(pre + "MassWeightedEntropy", cat["Subhalo/%s/MassWeightedEntropy" % grp][i],
                      (pm * s.entropy[mem][sel]).sum() * w)
                close(pre + "MassWeightedTemperature", cat["Subhalo/%s/MassWeightedTemperature" % grp][i],
                      (pm * s.temp[mem][sel]).sum() * w)
            return Mp

        msf = phase(sf, "SF", True)
        phase(nsf, "NSF", True)
        if msf > 0 and sfr_total > 0:
            sfz = s.sfr[mem][sf]
            close(name + " SF/SFWeightedMetallicity", cat["Subhalo/SF/SFWeightedMetallicity"][i],
                  (sfz * s.gs["Metallicity"][mem][sf]).sum() / sfr_total)
            close(name + " SF/SmoothedSFWeightedMetallicity", cat["Subhalo/SF/SmoothedSFWeightedMetallicity"][i],
                  (sfz * s.gs["SmoothedMetallicity"][mem][sf]).sum() / sfr_total)
        phase(stars, "Stars", False)
        im = s.initmass[mem][stars]
        close(name + " StellarInitialMass", cat["Subhalo/StellarInitialMass"][i], im.sum())
        if im.sum() > 0:
            b = s.birth[mem][stars]
            close(name + " InitialMassWeightedStellarAge", cat["Subhalo/InitialMassWeightedStellarAge"][i],
                  (im * elapsed_gyr(s, b, a)).sum() / im.sum())
            close(name + " InitialMassWeightedBirthZ", cat["Subhalo/InitialMassWeightedBirthZ"][i],
                  (im * (1 / b - 1)).sum() / im.sum())

    print("subhalo particles by type:", [counts.get(k, 0) for k in range(6)])
    print("largest potential difference to the direct sum: %.3g" % counts.get("poterr", 0))
    for k in [0, 1, 4]:
        if counts.get(k, 0) == 0:
            fail("no subhalo holds particles of type %d" % k)

    # groups: centre, overdensity masses and radii, contamination
    rhobar = 3 * s.omega0 * s.H0 ** 2 / (8 * np.pi * s.G)
    zp1 = 1 / a
    om = s.omega0 * zp1 ** 3 / (s.omega0 * zp1 ** 3 + (1 - s.omega0 - s.omegalambda) * zp1 ** 2 + s.omegalambda)
    x = om - 1
    definitions = [("Mean200", 200), ("Mean500", 500), ("Mean2500", 2500),
                   ("TopHat200", (18 * np.pi ** 2 + 82 * x - 39 * x * x) / om),
                   ("Crit200", 200 / om), ("Crit500", 500 / om), ("Crit2500", 2500 / om)]
    contaminated = 0
    centres = {}
    for gi in range(ngroups):
        name = "group %d" % gi
        if nsub_of[gi] == 0:
            for label, _ in definitions:
                close(name + " M_" + label, cat["FOF/Group_M_" + label][gi], 0, 0)
                close(name + " R_" + label, cat["FOF/Group_R_" + label][gi], 0, 0)
            continue
        main = first[gi]
        close(name + " GroupCentreOfPotential", cat["FOF/GroupCentreOfPotential"][gi],
              cat["Subhalo/CentreOfPotential"][main], 0)
        mem = members[soff[main]:soff[main] + slen[main]]
        cop = cat["Subhalo/CentreOfPotential"][main].astype(np.float64)
        centre = s.pos[mem][np.argmin((nearest(s.pos[mem] - cop, box) ** 2).sum(axis=1))]
        centres[gi] = centre
        r = np.sqrt((nearest(s.pos - centre, box) ** 2).sum(axis=1))
        order = np.argsort(r)
        rs, cum = r[order], np.cumsum(s.mass[order])

        def enclosed(R):
            return cum[np.searchsorted(rs, R, side="right") - 1] if R >= rs[0] else 0.0

        gm = gmass_exact[gi]
        for label, delta in definitions:
            left, right = 0.0, 3 * (s.G * gm / (100 * s.H0 ** 2)) ** (1.0 / 3)
            for it in range(150):
                R = 0.5 * (left + right)
                M = enclosed(R)
                rho = M / (4.0 * np.pi / 3 * R ** 3)
                if right - left <= 1e-4 * left:
                    break
                if rho / rhobar > delta:
                    left = R
                else:
                    right = R
            if rho / rhobar - delta > 0.1 * delta or M < 5 * gm / glen[gi]:
                M, R = 0.0, 0.0
            Rc = float(cat["FOF/Group_R_" + label][gi])
            Mc = float(cat["FOF/Group_M_" + label][gi])
            close(name + " R_" + label, Rc, R, 1e-5)
            close(name + " M_" + label, Mc, M, 1e-5)
            if Rc > 0:
                # the mass is the mass within the radius itself
                lo, hi = enclosed(Rc * (1 - 1e-6)), enclosed(Rc * (1 + 1e-6))
                if not (lo * (1 - 1e-6) <= Mc <= hi * (1 + 1e-6)):
                    fail("%s M_%s %g is not the mass within R_%s (%g .. %g)" % (name, label, Mc, label, lo, hi))
                dens = Mc / (4.0 * np.pi / 3 * Rc ** 3) / rhobar
                if abs(dens / delta - 1) > 0.1:
                    fail("%s: mean density within R_%s is %g times the target" % (name, label, dens / delta))

        # contamination: types 2 and 3 within R_Mean200 of the centre
        R = float(cat["FOF/Group_R_Mean200"][gi])
        low = (s.type == 2) | (s.type == 3)
        inner, outer = low & (r <= R * (1 - 1e-6)), low & (r <= R * (1 + 1e-6))
        ncon = int(cat["FOF/ContaminationCount"][gi])
        mcon = float(cat["FOF/ContaminationMass"][gi])
        if not (inner.sum() <= ncon <= outer.sum()):
            fail("%s ContaminationCount %d, expected %d .. %d" % (name, ncon, inner.sum(), outer.sum()))
        if inner.sum() == outer.sum():
            close(name + " ContaminationMass", mcon, s.mass[inner].sum())
        contaminated += ncon > 0
        if ncon > 0 and low.sum() == ncon:
            fail(name + ": every low-resolution particle counts, none lies outside")
    if contaminated == 0:
        fail("no group is contaminated")

    check_particle_tags(s, cat, members, goff, glen, soff, slen, first, nsub_of, centres, pdir)
    check_group_iron(s, catdir, ntask)

    print("%d mismatches" % len(failures))
    return 0 if not failures else 1


def check_group_iron(s, catdir, ntask):
    """The group catalogue's iron from SNIa (smoothed or not) of each phase
    is the mass-weighted mean of its members' fractions: the particles carry
    it as a fraction of their mass."""
    lens, offs, ids, cat = [], [], [], {}
    for task in range(ntask):
        names = glob.glob(catdir + "/group_tab_*.%d.hdf5" % task)
        if len(names) != 1:
            fail("group catalogue file of task %d in %s: %s" % (task, catdir, names))
            return
        with h5py.File(names[0], "r") as f:
            if int(f["Header"].attrs["Ngroups"]) > 0:
                lens.append(f["FOF/GroupLength"][:].astype(np.int64))
                offs.append(f["FOF/GroupOffset"][:].astype(np.int64))
                for grp in ["SF", "NSF", "Stars"]:
                    for name in ["Mass", "IronMassFracFromSNIa", "SmoothedIronMassFracFromSNIa"]:
                        path = "FOF/%s/%s" % (grp, name)
                        cat.setdefault(grp + "/" + name, []).append(stored(path, f[path]))
            if int(f["Header"].attrs["Nids"]) > 0:
                ids.append(f["FOF/ParticleIDs"][:].astype(np.uint64))
    if not lens:
        fail("the group catalogue holds no group")
        return
    lens, offs, ids = np.concatenate(lens), np.concatenate(offs), np.concatenate(ids)
    cat = {k: np.concatenate(v).astype(np.float64) for k, v in cat.items()}
    seen = {"SF": 0, "NSF": 0, "Stars": 0}
    for gi in range(len(lens)):
        mem = np.array([s.index[int(i)] for i in ids[offs[gi]:offs[gi] + lens[gi]]], dtype=np.int64)
        t, m = s.type[mem], s.mass[mem]
        sf = (t == 0) & (s.sfr[mem] > 0)
        selections = {"SF": sf, "NSF": (t == 0) & ~sf, "Stars": t == 4}
        for grp, sel in selections.items():
            pm = m[sel]
            Mp = pm.sum()
            pre = "group %d %s/" % (gi, grp)
            close(pre + "Mass", cat[grp + "/Mass"][gi], Mp)
            if Mp <= 0:
                continue
            seen[grp] += 1
            for field in ["IronMassFracFromSNIa", "SmoothedIronMassFracFromSNIa"]:
                frac = s.gs[field][mem][sel]
                close(pre + field, cat[grp + "/" + field][gi], (pm * frac).sum() / Mp)
    for grp, n in seen.items():
        if n == 0:
            fail("no group holds %s particles: its iron is not checked" % grp)
    print("group iron checked: %s" % seen)


def check_particle_tags(s, cat, members, goff, glen, soff, slen, first, nsub_of, centres, pdir):
    """The group-particle files hold every group member with its group and
    subhalo numbers, and every other particle inside the largest of three
    overdensity spheres of a group, tagged with the negative number of the
    first such group."""
    box = s.box
    n = len(s.ids)
    grnr = np.full(n, GRNR_NONE, dtype=np.int64)
    subnr = np.full(n, GRNR_NONE, dtype=np.int64)
    for g in range(len(glen)):
        grnr[members[goff[g]:goff[g] + glen[g]]] = g + 1
        for k in range(nsub_of[g]):
            j = first[g] + k
            subnr[members[soff[j]:soff[j] + slen[j]]] = k
    want = grnr.copy()
    ambiguous = np.zeros(n, dtype=bool)
    outside = grnr == GRNR_NONE
    for g in range(len(glen)):
        R = max(float(cat["FOF/Group_R_" + d][g]) for d in ["Mean200", "Crit200", "TopHat200"])
        if R <= 0:
            continue
        r = np.sqrt((nearest(s.pos - centres[g], box) ** 2).sum(axis=1))
        free = outside & (want == GRNR_NONE) & ~ambiguous
        ambiguous |= free & (np.abs(r - R) <= 1e-6 * R)
        want[free & (r < R * (1 - 1e-6))] = -(g + 1)

    got = np.full(n, GRNR_NONE, dtype=np.int64)
    gotsub = np.full(n, GRNR_NONE, dtype=np.int64)
    for name in sorted(glob.glob(pdir + "/*.hdf5")):
        with h5py.File(name, "r") as f:
            for t in range(6):
                g = "PartType%d" % t
                if g not in f:
                    continue
                rows = np.array([s.index[int(i)] for i in f[g + "/ParticleIDs"][:]], dtype=np.int64)
                got[rows] = f[g + "/GroupNumber"][:]
                gotsub[rows] = f[g + "/SubGroupNumber"][:]
    check_rows = ~ambiguous
    bad = check_rows & (got != want)
    if np.any(bad):
        i = np.flatnonzero(bad)[0]
        fail("particle %d (type %d): group number %d in the group-particle files, expected %d (%d differ)"
             % (s.ids[i], s.type[i], got[i], want[i], bad.sum()))
    close("SubGroupNumber of the group members", gotsub[grnr != GRNR_NONE], subnr[grnr != GRNR_NONE], 0)
    print("tagged particles outside groups: %d" % (want < 0).sum())
    if (want < 0).sum() == 0:
        fail("no particle outside a group lies inside an overdensity sphere")


def compare(cat1, n1, cat2, n2):
    a = read_catalogue(cat1, n1)
    b = read_catalogue(cat2, n2)
    if sorted(a) != sorted(b):
        fail("datasets differ: %s" % sorted(set(a) ^ set(b)))
    for k in sorted(set(a) & set(b)):
        x, y = a[k], b[k]
        if x.dtype.kind in "ui":
            close(k, x, y, 0)
        else:
            scale = np.abs(y).max() if y.size else 0
            close(k, x, y, 1e-5, 1e-6 * scale)
    print("%d datasets compared, %d mismatches" % (len(a), len(failures)))
    return 0 if not failures else 1


if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "prepare":
        prepare(sys.argv[2])
        sys.exit(0)
    if cmd == "check":
        sys.exit(check(sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]))
    if cmd == "compare":
        sys.exit(compare(sys.argv[2], int(sys.argv[3]), sys.argv[4], int(sys.argv[5])))
    raise SystemExit("unknown command " + cmd)
