/* Subhalo catalogues of run mode 3 against the particles of the snapshot.
 * A small box of dark matter in clumps with substructure, stars, two black
 * holes and low-resolution particles around one group, and one hot clump
 * that binds nothing (the start adds the gas), is written as a snapshot at the start of a run of a few tiny steps; a
 * script gives its gas, stars and black holes varied galaxy-formation
 * fields; run mode 3 then writes the HDF5 catalogues of that snapshot on 1
 * and on 3 tasks.  tests/lumtrak_runs_readback.py (numpy, h5py) recomputes
 * every property it can from the snapshot's particles and the catalogue's
 * membership lists and compares; the two catalogues must agree. */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "lumtrak_box.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::pair<std::string, std::string>>;

const std::string PYTHON = "/usr/bin/python3";
const std::string READBACK = std::string(PCX_SOURCE_DIR) + "/tests/lumtrak_runs_readback.py";

constexpr double A_SNAP = 0.0078125;

TEST(LumtrakRuns, SubhaloCataloguesAgainstTheSnapshotParticles)
{
  std::string dir = make_scratch_dir("lumtrak_runs");
  /* a run of a few tiny steps writes the snapshot at its start */
  Lines params;
  ProcessResult run = write_start_snapshot(MAKE_ICS, dir, clumpy_box_description(A_SNAP), A_SNAP, params,
                                           {{"massDMpart", CLUMPY_BOX_MASSDMPART}});
  ASSERT_EQ(run.status, 0) << output_tail(run.output) << run.errors;
  const std::string out = dir + "/out";
  const std::string snap = only_directory(out, "snapshot_000_z");

  ProcessResult prep = run_process({PYTHON, READBACK, "prepare", snap});
  ASSERT_EQ(prep.status, 0) << prep.output << prep.errors;

  /* run mode 3 on 1 task, then on 3 tasks */
  std::string catalogues[2];
  const int ntasks[2] = {1, 3};
  for(int c = 0; c < 2; c++)
    {
      SCOPED_TRACE("tasks " + std::to_string(ntasks[c]));
      /* the run that wrote the snapshot wrote catalogues too */
      ProcessResult mode3 = catalogues_of_snapshot(ntasks[c], dir, "param.txt", 0);
      ASSERT_EQ(mode3.status, 0) << output_tail(mode3.output) << mode3.errors;
      EXPECT_NE(mode3.output.find("Group catalogues number 0 saved."), std::string::npos) << output_tail(mode3.output);
      catalogues[c] = dir + "/catalogue_np" + std::to_string(ntasks[c]);
      fs::rename(only_directory(out, "groups_000_z"), catalogues[c]);
      const std::string particles = dir + "/particles_np" + std::to_string(ntasks[c]);
      fs::rename(only_directory(out, "particledata_000_z"), particles);

      ProcessResult r =
          run_process({PYTHON, READBACK, "check", snap, catalogues[c], std::to_string(ntasks[c]), particles});
      EXPECT_EQ(r.status, 0) << r.output << r.errors;
      std::cout << r.output;
    }

  ProcessResult same = run_process({PYTHON, READBACK, "compare", catalogues[0], "1", catalogues[1], "3"});
  EXPECT_EQ(same.status, 0) << same.output << same.errors;
}

}  // namespace
