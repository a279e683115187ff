/* Whole runs with gas: the same initial conditions on 1 and 3 tasks give
 * the same smoothing lengths, densities and entropies in every snapshot,
 * read back with h5py, all of them positive and finite; uniform gas at
 * rest without radiative cooling stays at rest with the entropy of its
 * density and energy. */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>

#include "test_util.h"

namespace {

using Lines = std::vector<std::pair<std::string, std::string>>;

const std::string PYTHON = "/usr/bin/python3";
const std::string READBACK = std::string(PCX_SOURCE_DIR) + "/tests/sph_runs_readback.py";

std::string run_on(int ntask, const std::string &name)
{
  std::string dir = make_scratch_dir(name);
  std::filesystem::create_directories(dir + "/output");
  Lines lines = short_run_parameters("output");
  set_parameter(lines, "ICFormat", "3");
  set_parameter(lines, "NumFilesPerSnapshot", "1");
  write_parameter_file(dir + "/param.txt", lines);
  write_fixture_ics(MAKE_ICS, dir, lines, 6);
  ProcessResult r = run_mpi(ntask, {PCX_EXECUTABLE, "param.txt"}, dir);
  EXPECT_EQ(r.status, 0) << r.output << r.errors;
  EXPECT_NE(r.output.find("Converting u -> entropy !"), std::string::npos);
  EXPECT_NE(r.output.find("hydro force computation done."), std::string::npos);
  return dir + "/output";
}

TEST(SphRuns, FreshStartOnOneAndThreeTasksWritesTheSameGas)
{
  std::string one = run_on(1, "sph_run1"), three = run_on(3, "sph_run3");
  ProcessResult r = run_process({PYTHON, READBACK, one, three});
  ASSERT_EQ(r.status, 0) << r.errors;

  std::istringstream in(r.output);
  int snapshots = 0;
  for(std::string line; std::getline(in, line);)
    {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m,
                                   std::regex(R"(snapshot (\d+) ids (\d) physical (\d) worst (\S+) corr (\S+))")))
          << line;
      snapshots++;
      EXPECT_EQ(m[2], "1") << line;
      EXPECT_EQ(m[3], "1") << "positive and finite: " << line;
      /* single-precision datasets, sums in another order */
      EXPECT_LT(std::stod(m[4]), 1e-5) << line;
    }
  EXPECT_GE(snapshots, 1) << r.output;
}

/* Per snapshot of OUTPUT_DIR: the time, the largest relative change of a
 * gas particle's entropy since the first snapshot (by ID), the largest
 * relative deviation from the entropy (gamma - 1) U / RHO^(gamma - 1) of
 * uniform gas of density RHO and specific energy U, the largest relative
 * rise of an entropy since then (negative: every particle lost entropy)
 * and the largest speed. */
const char *ENTROPY_READBACK = R"PY(
import glob, sys
import h5py
import numpy as np
outdir, rho, u = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
first = None
for path in sorted(glob.glob(outdir + "/snapshot_*/*.hdf5")):
    with h5py.File(path, "r") as f:
        g = f["PartType0"]
        order = np.argsort(g["ParticleIDs"][:])
        a = g["Entropy"][:][order].astype(np.float64)
        v = g["Velocity"][:][order].astype(np.float64)
        t = f["Header"].attrs["Time"]
    if first is None:
        first = a
    change = (a - first) / first
    exact = (2.0 / 3) * u / rho ** (2.0 / 3)
    print("time %g change %.3e exact %.3e rise %.3e speed %.3e" % (
        t, np.max(np.abs(change)), np.max(np.abs(a / exact - 1)), np.max(change), np.max(np.linalg.norm(v, axis=1))))
)PY";

/* Gas at rest on a lattice, alone in a box without expansion, with and
 * without radiative cooling: without it every particle keeps its entropy
 * (no shock acts, nothing moves), with it the same gas cools. */
TEST(SphRuns, GasAtRestWithoutRadiativeCoolingKeepsItsEntropy)
{
  const int n = 5;
  const double mass = 0.5, u = 3000, box = 1;
  const double rho = n * n * n * mass / (box * box * box);
  const double sound_speed = sqrt(10.0 / 9 * u);
  for(const char *cooling : {"0", "1"})
    {
      SCOPED_TRACE(std::string("CoolingOn ") + cooling);
      std::string dir = make_scratch_dir(std::string("sph_at_rest_cooling") + cooling);
      std::filesystem::create_directories(dir + "/output");
      Lines lines = gas_test_problem_parameters("output");
      set_parameter(lines, "InitCondFile", "ics");
      set_parameter(lines, "CoolingOn", cooling);
      write_parameter_file(dir + "/param.txt", lines);
      ProcessResult made =
          make_ics_from_description(MAKE_ICS, dir, lattice_description(0, n, box, 0, 0, mass, true, u), "3");
      ASSERT_EQ(made.status, 0) << made.errors;
      ProcessResult r = run_mpi(2, {PCX_EXECUTABLE, "param.txt"}, dir);
      ASSERT_EQ(r.status, 0) << output_tail(r.output);
      EXPECT_GE(count_occurrences(r.output, "Sync-Point"), 4);

      ProcessResult back = run_process({PYTHON, "-c", ENTROPY_READBACK, dir + "/output", std::to_string(rho),
                                        std::to_string(u)});
      ASSERT_EQ(back.status, 0) << back.errors;
      std::istringstream in(back.output);
      int snapshots = 0;
      double last_time = 0, change = 0, exact = 0, rise = 0, speed = 0;
      for(std::string line; std::getline(in, line); snapshots++)
        {
          std::smatch m;
          ASSERT_TRUE(std::regex_match(
              line, m, std::regex(R"(time (\S+) change (\S+) exact (\S+) rise (\S+) speed (\S+))")))
              << line;
          last_time = std::stod(m[1]);
          change = std::stod(m[2]);
          exact = std::stod(m[3]);
          rise = std::stod(m[4]);
          speed = std::stod(m[5]);
          /* the kernel sums of a lattice give its density to a few per cent */
          if(snapshots == 0)
            {
              EXPECT_LT(exact, 0.03) << line;
            }
          /* uniform pressure accelerates nothing */
          EXPECT_LT(speed, 1e-3 * sound_speed) << line;
        }
      EXPECT_EQ(snapshots, 3) << back.output;
      EXPECT_DOUBLE_EQ(last_time, 0.002);
      if(cooling[0] == '0')
        {
          /* single-precision values of the snapshot */
          EXPECT_LT(change, 1e-6) << back.output;
          EXPECT_LT(exact, 0.03) << back.output;
        }
      else
        {
          EXPECT_LT(rise, -0.01) << back.output;
        }
    }
}

}  // namespace
