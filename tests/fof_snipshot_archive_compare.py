"""Compares the catalogue archive of a snipshot with the directory of an
unpacked run of the same snipshot: the archive holds exactly the files of
the directory, every one under the catalogue directory's name, among them
the group and the subhalo catalogue of every task; every file read out of
the archive holds the same groups, datasets, values and attributes.

usage: fof_snipshot_archive_compare.py ARCHIVE DIRNAME UNPACKEDDIR NTASK
"""
import io
import os
import sys
import tarfile

import h5py
import numpy as np

failures = []


def fail(text):
    failures.append(text)
    print("MISMATCH " + text)


def same_value(a, b):
    a = np.asarray(a)
    b = np.asarray(b)
    return a.shape == b.shape and a.dtype == b.dtype and np.array_equal(a, b)


def compare_attributes(where, a, b):
    if sorted(a.attrs.keys()) != sorted(b.attrs.keys()):
        fail("%s: attributes %s against %s" % (where, sorted(a.attrs.keys()), sorted(b.attrs.keys())))
        return
    for k in a.attrs.keys():
        if not same_value(a.attrs[k], b.attrs[k]):
            fail("%s: attribute %s %s against %s" % (where, k, a.attrs[k], b.attrs[k]))


def compare_files(name, packed, unpacked):
    seen = []

    def visit(path, obj):
        seen.append(path)
        other = unpacked.get(path)
        if other is None:
            fail("%s: %s only in the archive" % (name, path))
            return
        compare_attributes(name + ":" + path, obj, other)
        if isinstance(obj, h5py.Dataset) and not same_value(obj[()], other[()]):
            fail("%s: %s differs" % (name, path))

    compare_attributes(name + ":/", packed, unpacked)
    packed.visititems(visit)
    unpacked.visit(lambda path: None if path in seen else fail("%s: %s missing in the archive" % (name, path)))
    return len(seen)


def main(archive, dirname, unpacked_dir, ntask):
    with tarfile.open(archive, "r") as tar:
        members = [m for m in tar.getmembers() if m.isfile()]
        names = sorted(os.path.basename(m.name) for m in members)
        for m in members:
            if os.path.basename(os.path.dirname(m.name)) != dirname:
                fail("member %s is not under %s" % (m.name, dirname))
        expected = sorted(os.listdir(unpacked_dir))
        if names != expected:
            fail("archive holds %s, the unpacked directory %s" % (names, expected))
        for kind in ["group_snip_tab", "velta_lumtrak_snip_tab"]:
            count = sum(1 for n in names if n.startswith(kind + "_") and n.endswith(".hdf5"))
            if count != ntask:
                fail("%d files %s in the archive, expected %d" % (count, kind, ntask))
        objects = 0
        subhaloes = 0
        for m in members:
            base = os.path.basename(m.name)
            if base not in expected:
                continue
            data = tar.extractfile(m).read()
            with h5py.File(io.BytesIO(data), "r") as packed, \
                    h5py.File(os.path.join(unpacked_dir, base), "r") as unpacked:
                objects += compare_files(base, packed, unpacked)
                if "Subhalo/SubLength" in packed:
                    subhaloes += len(packed["Subhalo/SubLength"])
        if subhaloes == 0:
            fail("no subhalo in the packed catalogues")
    print("archive: %d files, %d groups and datasets, %d subhaloes" % (len(names), objects, subhaloes))
    return 0 if not failures else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])))
