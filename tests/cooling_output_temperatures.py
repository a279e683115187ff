"""Recomputes the gas temperatures of every snapshot of a run from its
InternalEnergy, Density and element abundances with the cooling tables read
here from the table files, and compares them with the run's Temperature
block.  For each snapshot it prints

  snapshot NUM z Z bracket LO HI ngas N own REL stale REL

where LO and HI are the table redshifts around the snapshot's redshift,
"own" is the largest relative difference from temperatures interpolated in
the tables of that bracket, and "stale" the same for the tables of the next
higher bracket (what a run that kept the previous tables would have used at
the same fraction).  With a second output directory it also prints

  same NUM 1|0

whether the Temperature blocks of both runs are identical by particle ID.

The interpolation is written here from its description: a clamped cell
search on uniform axes and multilinear weights, in single precision as the
run forms them.

usage: cooling_output_temperatures.py TABLE_DIR OUTPUT_DIR [OUTPUT_DIR_B]"""
import glob
import sys

import h5py
import numpy as np

PROTONMASS = 1.6726e-24
f32 = np.float32


def read_tables(table_dir):
    with open(table_dir + "/redshifts.dat") as f:
        tokens = f.read().split()
    redshifts = [f32(t) for t in tokens[1:1 + int(tokens[0])]]
    with h5py.File(table_dir + "/z_0.000.hdf5", "r") as f:
        axes = {
            "nH": np.log10(f["Solar/Hydrogen_density_bins"][:].astype(np.float64)).astype(f32),
            "therm": np.log10(f["Metal_free/Temperature/Energy_density_bins"][:].astype(np.float64)).astype(f32),
            "he": f["Metal_free/Helium_mass_fraction_bins"][:].astype(f32),
        }
    return redshifts, axes


def log_temperature_table(table_dir, z):
    """[He][nH][energy] log10 temperatures of the table of redshift z."""
    with h5py.File(table_dir + "/z_%1.3f.hdf5" % z, "r") as f:
        t = f["Metal_free/Temperature/Temperature"][:].astype(np.float64)  # [He][energy][nH]
    return np.log10(t).astype(f32).transpose(0, 2, 1)


def cell(axis, x):
    """Cell and fraction of x on a uniform axis, clamped at both ends."""
    xf = f32(x)
    t0, tn = axis[0], axis[-1]
    inv = f32(f32(len(axis) - 1) / f32(tn - t0))
    if float(t0) + 1e-4 >= float(xf):
        return 0, f32(0)
    if float(xf) >= float(tn) - 1e-4:
        return len(axis) - 2, f32(1)
    i = int(np.floor(float(f32(f32(xf - t0) * inv))))
    return i, f32(f32(xf - axis[i]) * inv)


def temperature(slot0, slot1, dz, axes, u, n_h, y):
    h, fh = cell(axes["he"], y)
    n, fn = cell(axes["nH"], np.log10(n_h))
    e, fe = cell(axes["therm"], np.log10(u))
    one = f32(1)
    log_t = f32(0)
    for s, ws in ((slot0, one - dz), (slot1, dz)):
        for dh, wh in ((0, one - fh), (1, fh)):
            for dn, wn in ((0, one - fn), (1, fn)):
                for de, we in ((0, one - fe), (1, fe)):
                    log_t = f32(log_t + f32(f32(f32(ws * wh) * wn) * we) * s[h + dh, n + dn, e + de])
    t = float(f32(10.0 ** float(log_t)))
    if e == 0 and fe == 0:
        t = float(f32(t * u / 10.0 ** float(axes["therm"][0])))
    return t


def cgs(dataset, a, h):
    attrs = dataset.attrs
    return (dataset[:].astype(np.float64) * attrs["CGSConversionFactor"] * h ** attrs["h-scale-exponent"] *
            a ** attrs["aexp-scale-exponent"])


def snapshots(outdir):
    found = {}
    for path in sorted(glob.glob(outdir + "/snapshot_*/*.hdf5")):
        found[int(path.split("/snapshot_")[1][:3])] = path
    return found


def bracket(redshifts, z):
    for i in range(len(redshifts) - 1):
        if redshifts[i] < z <= redshifts[i + 1]:
            return i
    raise SystemExit("redshift %g outside the table brackets" % z)


def compare_with_tables(table_dir, outdir):
    redshifts, axes = read_tables(table_dir)
    for num, path in snapshots(outdir).items():
        with h5py.File(path, "r") as f:
            a = f["Header"].attrs["ExpansionFactor"]
            h = f["Header"].attrs["HubbleParam"]
            g = f["PartType0"]
            u = cgs(g["InternalEnergy"], a, h)
            rho = cgs(g["Density"], a, h)
            x_h = g["ElementAbundance/Hydrogen"][:].astype(np.float64)
            y = g["ElementAbundance/Helium"][:].astype(np.float64)
            written = g["Temperature"][:].astype(np.float64)
        z = f32(1 / a - 1)
        i = bracket(redshifts, z)
        worst = {}
        for name, lo in (("own", i), ("stale", min(i + 1, len(redshifts) - 2))):
            dz = f32(f32(z - redshifts[i]) / f32(redshifts[i + 1] - redshifts[i]))
            slot0 = log_temperature_table(table_dir, redshifts[lo])
            slot1 = log_temperature_table(table_dir, redshifts[lo + 1])
            expected = np.array([temperature(slot0, slot1, dz, axes, u[k], rho[k] * x_h[k] / PROTONMASS, y[k])
                                 for k in range(len(u))])
            worst[name] = float(np.max(np.abs(written - expected) / expected))
        print("snapshot %d z %.6f bracket %g %g ngas %d own %.3e stale %.3e" %
              (num, z, redshifts[i], redshifts[i + 1], len(u), worst["own"], worst["stale"]))


def temperatures_by_id(path):
    with h5py.File(path, "r") as f:
        ids = f["PartType0/ParticleIDs"][:]
        t = f["PartType0/Temperature"][:]
    return t[np.argsort(ids)], np.sort(ids)


def main():
    compare_with_tables(sys.argv[1], sys.argv[2])
    if len(sys.argv) > 3:
        other = snapshots(sys.argv[3])
        for num, path in snapshots(sys.argv[2]).items():
            if num not in other:
                print("same %d 0" % num)
                continue
            (ta, ia), (tb, ib) = temperatures_by_id(path), temperatures_by_id(other[num])
            print("same %d %d" % (num, int(np.array_equal(ia, ib) and np.array_equal(ta, tb))))


if __name__ == "__main__":
    main()
