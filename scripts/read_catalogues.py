#!/usr/bin/python3
"""Reads the HDF5 group and subhalo catalogues of one output, prints a
summary and checks that they agree with each other.

    read_catalogues.py OUTPUTDIR NUM [--quiet]

OUTPUTDIR is a run's output directory and NUM the number of a snapshot.
Read are the group catalogue "group_tab_*.<task>.hdf5" and the subhalo
catalogue "velta_lumtrak_tab_*.<task>.hdf5" of every task in
groups_NNN_z*/, and, where they exist, the particle files of the snapshot
(snapshot_NNN_z*/) and its group-particle files (particledata_NNN_z*/).
--quiet leaves out the summary of the groups.

The summary lists every group with its length, mass and centre, and under
it its subhaloes with their lengths by particle type, masses and positions
(the centre of the potential).  Masses are in 1e10 Msun/h, positions in
comoving Mpc/h, from the unit attributes of the datasets.

Checked, exiting with status 1 at the end when any check fails:
  - the counts of every file's header (and of the attributes of "/FOF",
    "/Subhalo" and "/IDs") against the lengths of its datasets, the totals
    against the sums over the files, the number of files against "NTask",
    and "SendOffSetTask" against the IDs of the files before;
  - the groups: offsets the running sums of their lengths, first subhaloes
    the running sums of their subhalo counts, the same lengths and masses
    as in the group catalogue, and the same IDs as the group catalogue's
    group (as a set);
  - the subhaloes: group numbers and numbers within the group as the groups
    count them, each subhalo's IDs a piece of its group's IDs, lengths and
    masses the sums of their values by type, IDs in the order of binding
    energy, the most bound ID first (or tied with the first);
  - for every group, the summed mass of its subhaloes does not exceed the
    group mass (to float rounding: a relative 1e-6);
  - every ID of the subhalo ID lists is in exactly one subhalo, and every
    one is an ID of its group in the group catalogue;
  - with the particle files: every subhalo mass is the sum of the masses of
    its particles there;
  - with the group-particle files: the particles marked with a group and a
    subhalo number there are exactly the particles of the ID lists, each
    in the subhalo of those numbers.
"""
import glob
import os
import sys

import h5py
import numpy as np

MASS_UNIT_G = 1.989e43      # 1e10 Msun in g
LENGTH_UNIT_CM = 3.085678e24  # 1 Mpc in cm
RELATIVE_TOLERANCE = 1e-6   # sums of float32 values that should agree

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
    return condition


def only_directory(outdir, prefix):
    found = sorted(glob.glob(os.path.join(outdir, prefix + "_z*")))
    found = [d for d in found if os.path.isdir(d)]
    return found[0] if len(found) == 1 else None


def task_files(directory, base):
    """The files base_*.<task>.hdf5 in task order, with their count."""
    files = {}
    for name in glob.glob(os.path.join(directory, base + "_*.hdf5")):
        task = name[:-len(".hdf5")].rsplit(".", 1)[-1]
        if task.isdigit():
            files[int(task)] = name
    ntask = len(files)
    check(ntask > 0, "no %s_*.<task>.hdf5 files in %s" % (base, directory))
    check(sorted(files) == list(range(ntask)), "%s files in %s are not tasks 0 to %d: %s" %
          (base, directory, ntask - 1, sorted(files)))
    return [files[t] for t in sorted(files)]


def in_units(ds, unit_cgs):
    """The values of a dataset in units of unit_cgs / h (comoving)."""
    return ds[...].astype(np.float64) * ds.attrs["CGSConversionFactor"] / unit_cgs


def dataset(f, path, count, width=1):
    """A dataset of count entries, which exists only when count > 0."""
    if count == 0:
        check(path not in f, "%s: %s exists in a file without entries for it" % (f.filename, path))
        return None
    if not check(path in f, "%s: no %s for %d entries" % (f.filename, path, count)):
        return None
    ds = f[path]
    shape = (count,) if width == 1 else (count, width)
    check(ds.shape == shape, "%s: %s has shape %s, not %s" % (f.filename, path, ds.shape, shape))
    return ds


def concat(parts, dtype, width=1):
    parts = [p for p in parts if p is not None]
    if not parts:
        return np.zeros((0,) if width == 1 else (0, width), dtype=dtype)
    return np.concatenate(parts).astype(dtype)


def read_group_catalogue(directory):
    files = task_files(directory, "group_tab")
    out = {"len": [], "mass": [], "ids": [], "ntask": len(files)}
    totals = set()
    for name in files:
        with h5py.File(name, "r") as f:
            h = f["Header"].attrs
            ngroups, nids = int(h["Ngroups"]), int(h["Nids"])
            totals.add((int(h["TotNgroups"]), int(h["ToTNids"])))
            ds = dataset(f, "FOF/GroupLength", ngroups)
            out["len"].append(None if ds is None else ds[...])
            ds = dataset(f, "FOF/Mass", ngroups)
            out["mass"].append(None if ds is None else in_units(ds, MASS_UNIT_G))
            ds = dataset(f, "FOF/ParticleIDs", nids)
            out["ids"].append(None if ds is None else ds[...])
    out["len"] = concat(out["len"], np.int64)
    out["mass"] = concat(out["mass"], np.float64)
    out["ids"] = concat(out["ids"], np.int64)
    check(len(totals) == 1, "group catalogue: files disagree on the totals: %s" % sorted(totals))
    if len(totals) == 1:
        tot_groups, tot_ids = totals.pop()
        check(tot_groups == len(out["len"]), "group catalogue: TotNgroups %d, but %d groups in the files" %
              (tot_groups, len(out["len"])))
        check(tot_ids == len(out["ids"]), "group catalogue: ToTNids %d, but %d IDs in the files" %
              (tot_ids, len(out["ids"])))
    check(out["len"].sum() == len(out["ids"]), "group catalogue: lengths sum to %d for %d IDs" %
          (out["len"].sum(), len(out["ids"])))
    return out


GROUP_FIELDS = [("GroupLength", 1), ("GroupOffset", 1), ("GroupMass", 1), ("GroupCentreOfPotential", 3),
                ("NumOfSubhalos", 1), ("FirstSubhaloID", 1)]
SUBHALO_FIELDS = [("SubLength", 1), ("SubOffset", 1), ("Mass", 1), ("MassType", 6), ("SubLengthType", 6),
                  ("CentreOfPotential", 3), ("GroupNumber", 1), ("SubGroupNumber", 1), ("IDMostBound", 1)]
ID_FIELDS = [("ParticleID", 1), ("Particle_Binding_Energy", 1)]


def read_subhalo_catalogue(directory, base):
    files = task_files(directory, base)
    ntask = len(files)
    parts = {name: [] for name, _ in GROUP_FIELDS + SUBHALO_FIELDS + ID_FIELDS}
    totals = set()
    ids_before = 0
    for task, name in enumerate(files):
        with h5py.File(name, "r") as f:
            h = f["Header"].attrs
            n = {"FOF": int(h["Ngroups"]), "Subhalo": int(h["Nsubgroups"]), "IDs": int(h["Nids"])}
            tot = (int(h["TotNgroups"]), int(h["TotNsubgroups"]), int(h["TotNids"]))
            totals.add(tot)
            check(int(h["NTask"]) == ntask, "%s: NTask %d for %d files" % (name, int(h["NTask"]), ntask))
            check(int(h["NumFilesPerSnapshot"]) == ntask, "%s: NumFilesPerSnapshot %d for %d files" %
                  (name, int(h["NumFilesPerSnapshot"]), ntask))
            check(int(h["SendOffSetTask"]) == ids_before, "%s: SendOffSetTask %d, but %d IDs in the files before" %
                  (name, int(h["SendOffSetTask"]), ids_before))
            ids_before += n["IDs"]
            this_file = list(h["NumPart_ThisFile"][:3])
            total = [int(t) + (int(hi) << 32) for t, hi in zip(h["NumPart_Total"][:3], h["NumPart_Total_HighWord"][:3])]
            check(this_file == [n["FOF"], n["Subhalo"], n["IDs"]], "%s: NumPart_ThisFile %s, counts %s" %
                  (name, this_file, [n["FOF"], n["Subhalo"], n["IDs"]]))
            check(total == list(tot), "%s: NumPart_Total %s, totals %s" % (name, total, list(tot)))
            # the counts again as attributes of the groups of datasets
            for group, keys in (("FOF", ("Ngroups", "TotNgroups")), ("Subhalo", ("Ngroups", "TotNgroups")),
                                ("IDs", ("Nids", "TotNids"))):
                a = f[group].attrs
                want = (n[group], tot[("FOF", "Subhalo", "IDs").index(group)])
                got = (int(a[keys[0]]), int(a[keys[1]]))
                check(got == want, "%s: /%s attributes %s = %s, header %s" % (name, group, keys, got, want))
            for group, fields in (("FOF", GROUP_FIELDS), ("Subhalo", SUBHALO_FIELDS), ("IDs", ID_FIELDS)):
                for field, width in fields:
                    ds = dataset(f, group + "/" + field, n[group], width)
                    if ds is None:
                        parts[field].append(None)
                    elif field in ("GroupMass", "Mass", "MassType"):
                        parts[field].append(in_units(ds, MASS_UNIT_G))
                    elif field in ("GroupCentreOfPotential", "CentreOfPotential"):
                        parts[field].append(in_units(ds, LENGTH_UNIT_CM))
                    else:
                        parts[field].append(ds[...])
    cat = {}
    for name, width in GROUP_FIELDS + SUBHALO_FIELDS + ID_FIELDS:
        floats = name in ("GroupMass", "Mass", "MassType", "GroupCentreOfPotential", "CentreOfPotential",
                          "Particle_Binding_Energy")
        cat[name] = concat(parts[name], np.float64 if floats else np.int64, width)
    cat["ntask"] = ntask
    check(len(totals) == 1, "subhalo catalogue: files disagree on the totals: %s" % sorted(totals))
    if len(totals) == 1:
        tot = totals.pop()
        got = (len(cat["GroupLength"]), len(cat["SubLength"]), len(cat["ParticleID"]))
        check(tot == got, "subhalo catalogue: totals %s, but %s in the files" % (tot, got))
    return cat


def read_particle_masses(directory):
    """ID -> mass of every particle in the files of an output."""
    ids, masses = [], []
    for name in sorted(glob.glob(os.path.join(directory, "*.hdf5"))):
        with h5py.File(name, "r") as f:
            table = f["Header"].attrs["MassTable"]
            for t in range(6):
                g = "PartType%d" % t
                if g not in f:
                    continue
                pid = f[g + "/ParticleIDs"][...].astype(np.int64)
                ids.append(pid)
                if g + "/Mass" in f:
                    masses.append(in_units(f[g + "/Mass"], MASS_UNIT_G))
                else:
                    unit = float(f["Units"].attrs["UnitMass_in_g"])
                    masses.append(np.full(len(pid), float(table[t]) * unit / MASS_UNIT_G))
    return dict(zip(concat(ids, np.int64).tolist(), concat(masses, np.float64).tolist()))


def read_marked_particles(directory):
    """ID -> (group number, subhalo number) of the group-particle files."""
    marks = {}
    for name in sorted(glob.glob(os.path.join(directory, "*.hdf5"))):
        with h5py.File(name, "r") as f:
            for t in range(6):
                g = "PartType%d" % t
                if g not in f or g + "/SubGroupNumber" not in f:
                    continue
                for pid, grnr, subnr in zip(f[g + "/ParticleIDs"][...].tolist(), f[g + "/GroupNumber"][...].tolist(),
                                            f[g + "/SubGroupNumber"][...].tolist()):
                    marks[int(pid)] = (int(grnr), int(subnr))
    return marks


def main(argv):
    args = [a for a in argv[1:] if not a.startswith("--")]
    quiet = "--quiet" in argv
    if len(args) != 2:
        print(__doc__)
        return 2
    outdir, num = args[0], int(args[1])
    catdir = only_directory(outdir, "groups_%03d" % num)
    if catdir is None:
        print("FAILED: no single directory groups_%03d_z* in %s" % (num, outdir))
        return 1

    groups = read_group_catalogue(catdir)
    cat = read_subhalo_catalogue(catdir, "velta_lumtrak_tab")
    check(groups["ntask"] == cat["ntask"], "%d group catalogue files, %d subhalo catalogue files" %
          (groups["ntask"], cat["ntask"]))
    ngroups, nsubs, nids = len(cat["GroupLength"]), len(cat["SubLength"]), len(cat["ParticleID"])
    ids, energy = cat["ParticleID"], cat["Particle_Binding_Energy"]

    # the groups: the ID ranges, the subhalo ranges, and the group catalogue's groups
    glen, goff = cat["GroupLength"], cat["GroupOffset"]
    check(np.array_equal(goff, np.concatenate(([0], np.cumsum(glen)[:-1])) if ngroups else goff),
          "group offsets are not the running sums of the lengths")
    check(glen.sum() == nids, "group lengths sum to %d for %d IDs" % (glen.sum(), nids))
    nsub_of, first = cat["NumOfSubhalos"], cat["FirstSubhaloID"]
    check(np.array_equal(first, np.concatenate(([0], np.cumsum(nsub_of)[:-1])) if ngroups else first),
          "first subhaloes are not the running sums of the subhalo counts")
    check(nsub_of.sum() == nsubs, "groups count %d subhaloes, the catalogue holds %d" % (nsub_of.sum(), nsubs))
    same = check(len(groups["len"]) == ngroups, "group catalogue: %d groups, subhalo catalogue: %d" %
                 (len(groups["len"]), ngroups))
    if same:
        check(np.array_equal(groups["len"], glen), "group lengths differ between the two catalogues")
        check(np.allclose(groups["mass"], cat["GroupMass"], rtol=RELATIVE_TOLERANCE, atol=0),
              "group masses differ between the two catalogues")
    group_ids = []
    start = 0
    for g in range(ngroups):
        own = set(ids[goff[g]:goff[g] + glen[g]].tolist())
        check(len(own) == glen[g], "group %d: the subhalo catalogue repeats IDs" % g)
        if same:
            listed = set(groups["ids"][start:start + groups["len"][g]].tolist())
            start += groups["len"][g]
            check(own == listed, "group %d: %d IDs differ from the group catalogue's" % (g, len(own ^ listed)))
            group_ids.append(listed)
        else:
            group_ids.append(own)

    # the subhaloes: numbers, ID pieces, sums by type, order of binding energy
    slen, soff, smass = cat["SubLength"], cat["SubOffset"], cat["Mass"]
    owner = {}
    for g in range(ngroups):
        for k in range(nsub_of[g]):
            s = first[g] + k
            if not check(s < nsubs, "group %d: its subhalo %d is not in the catalogue" % (g, s)):
                break
            check(cat["GroupNumber"][s] == g and cat["SubGroupNumber"][s] == k,
                  "subhalo %d: numbers (%d, %d), but it is subhalo %d of group %d" %
                  (s, cat["GroupNumber"][s], cat["SubGroupNumber"][s], k, g))
            check(goff[g] <= soff[s] and soff[s] + slen[s] <= goff[g] + glen[g],
                  "subhalo %d: IDs %d to %d outside its group's %d to %d" %
                  (s, soff[s], soff[s] + slen[s], goff[g], goff[g] + glen[g]))
            check(slen[s] > 0, "subhalo %d is empty" % s)
            check(cat["SubLengthType"][s].sum() == slen[s], "subhalo %d: lengths by type sum to %d, not %d" %
                  (s, cat["SubLengthType"][s].sum(), slen[s]))
            check(abs(cat["MassType"][s].sum() - smass[s]) <= RELATIVE_TOLERANCE * smass[s],
                  "subhalo %d: masses by type sum to %.7g, not %.7g" % (s, cat["MassType"][s].sum(), smass[s]))
            mine = ids[soff[s]:soff[s] + slen[s]]
            e = energy[soff[s]:soff[s] + slen[s]]
            check(np.all(np.diff(e) >= 0), "subhalo %d: IDs not in the order of binding energy" % s)
            # the most bound ID comes first, or shares the first one's
            # (float) binding energy
            check(len(mine) > 0 and np.any(e[mine == cat["IDMostBound"][s]] == e[0]),
                  "subhalo %d: most bound ID %d, first ID %s" % (s, cat["IDMostBound"][s], mine[:1]))
            for pid in mine.tolist():
                if pid in owner:
                    check(False, "ID %d is in subhalo %d and in subhalo %d" % (pid, owner[pid], s))
                else:
                    owner[pid] = s
                check(pid in group_ids[g], "subhalo %d: ID %d is not a particle of group %d" % (s, pid, g))
        check(smass[first[g]:first[g] + nsub_of[g]].sum() <= cat["GroupMass"][g] * (1 + RELATIVE_TOLERANCE),
              "group %d: subhaloes hold %.7g, more than the group mass %.7g" %
              (g, smass[first[g]:first[g] + nsub_of[g]].sum(), cat["GroupMass"][g]))
    check(len(owner) == slen.sum(), "the subhaloes list %d IDs, %d of them distinct" % (slen.sum(), len(owner)))

    # the particle files: subhalo masses from the particles' own masses
    partdir = only_directory(outdir, "snapshot_%03d" % num)
    checked_masses = False
    if partdir is not None:
        mass_of = read_particle_masses(partdir)
        if mass_of:
            checked_masses = True
            for s in range(nsubs):
                mine = ids[soff[s]:soff[s] + slen[s]].tolist()
                if not check(all(pid in mass_of for pid in mine), "subhalo %d: IDs not in %s" % (s, partdir)):
                    continue
                m = sum(mass_of[pid] for pid in mine)
                check(abs(m - smass[s]) <= RELATIVE_TOLERANCE * m, "subhalo %d: mass %.7g, its particles %.7g" %
                      (s, smass[s], m))

    # the group-particle files: every particle marked with a subhalo is listed in it
    markdir = only_directory(outdir, "particledata_%03d" % num)
    checked_marks = False
    if markdir is not None:
        marks = read_marked_particles(markdir)
        if marks:
            checked_marks = True
            bound = {pid: (grnr - 1, subnr) for pid, (grnr, subnr) in marks.items()
                     if 1 <= grnr <= ngroups and 0 <= subnr < nsub_of[grnr - 1]}
            listed = {pid: (int(cat["GroupNumber"][s]), int(cat["SubGroupNumber"][s])) for pid, s in owner.items()}
            check(bound == listed, "the group-particle files mark %d particles with a subhalo, the ID lists hold %d, "
                  "%d differ" % (len(bound), len(listed), len(set(bound.items()) ^ set(listed.items()))))

    if not quiet:
        print("Catalogues in %s: %d files, %d groups, %d subhaloes, %d particle IDs" %
              (catdir, cat["ntask"], ngroups, nsubs, nids))
        print("masses in 1e10 Msun/h, positions (centre of the potential) in comoving Mpc/h;")
        print("subhalo lengths by type: gas, dark matter, stars, black holes")
        for g in range(ngroups):
            s0, s1 = first[g], first[g] + nsub_of[g]
            print("group %d: %d particles, mass %.5g, at (%.3f, %.3f, %.3f); %d subhalo(es) hold %.5g (%.1f %%)" %
                  ((g, glen[g], cat["GroupMass"][g]) + tuple(cat["GroupCentreOfPotential"][g]) +
                   (nsub_of[g], smass[s0:s1].sum(), 100 * smass[s0:s1].sum() / cat["GroupMass"][g])))
            for s in range(s0, s1):
                t = cat["SubLengthType"][s]
                print("    subhalo %d (%d of the group): %4d particles (%d, %d, %d, %d), mass %.5g, at (%.3f, %.3f, %.3f)"
                      % ((s, cat["SubGroupNumber"][s], slen[s], t[0], t[1], t[4], t[5], smass[s]) +
                         tuple(cat["CentreOfPotential"][s])))
    print("checked: headers and counts, group offsets and first subhaloes, the group catalogue's groups, "
          "subhalo masses <= group masses, each subhalo ID in one subhalo of its own group")
    print("checked subhalo masses against the particle files: %s" % ("yes" if checked_masses else "no files"))
    print("checked the subhaloes of the group-particle files: %s" % ("yes" if checked_marks else "no files"))
    if failures:
        for message in failures[:50]:
            print("FAILED: " + message)
        if len(failures) > 50:
            print("FAILED: ... and %d more" % (len(failures) - 50))
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
