/* Group catalogues of a whole run and of its stored outputs.  One small run
 * from dark matter in clumps (some of 32 primaries and more, one of 31, one
 * across a box corner), to which the start adds gas, on 2 tasks writes two
 * snapshots into 2 files each, each with its HDF5 group catalogue and its
 * group-particle files, and a snipshot.  Run mode 3 then writes the binary
 * catalogue and the group-particle files of a snapshot on 4 tasks, 2 files
 * at a time, and run mode 6 those of the snipshot on 3 tasks.  Every
 * catalogue is read back by tests/fof_runs_readback.py (numpy and h5py),
 * which finds the groups again by brute force in the particle files. */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::pair<std::string, std::string>>;

const std::string PYTHON = "/usr/bin/python3";
const std::string READBACK = std::string(PCX_SOURCE_DIR) + "/tests/fof_runs_readback.py";

constexpr double BOX = 12.5, OMEGA0 = 0.307, A_BEGIN = 0.0078125, A_END = 0.0079, A_SNIP = 0.00785;

/* Dark matter only: a uniform background, and clumps of the given sizes
 * whose members lie well within a linking length of each other. */
std::string clump_description(void)
{
  std::mt19937_64 rng(2026121503);
  const std::vector<DescriptionClump> clumps = {{{3.0, 4.0, 5.0}, 60},  {{9.0, 2.5, 7.5}, 44},
                                                {{6.0, 10.0, 2.0}, 38}, {{1.5, 8.0, 10.5}, 38},
                                                {{10.5, 6.5, 3.5}, 31}, {{0.02, 12.48, 0.03}, 36}};
  std::vector<std::array<double, 3>> pos = clumps_in_background(rng, BOX, 0.07, 200, clumps);

  /* IDs in no order of position, so that the smallest ID of a group is
   * anywhere in it */
  std::vector<unsigned long long> ids(pos.size());
  for(size_t i = 0; i < ids.size(); i++)
    ids[i] = 1000 + 7 * i;
  std::shuffle(ids.begin(), ids.end(), rng);

  /* at rest, at the mean matter density */
  return dark_matter_description(A_BEGIN, BOX, OMEGA0, box_particle_mass(BOX, OMEGA0, (double) pos.size()), pos,
                                 nullptr, ids);
}

ProcessResult readback(const std::string &particles, const std::string &catalogue, const std::string &format,
                       const std::string &linkl, int ntask, const std::string &group_particles = "")
{
  std::vector<std::string> argv = {PYTHON, READBACK, "check", particles, catalogue, format, linkl,
                                   std::to_string(ntask)};
  if(!group_particles.empty())
    argv.push_back(group_particles);
  return run_process(argv);
}

TEST(FofRuns, CataloguesOfARunAndOfItsStoredOutputs)
{
  std::string dir = make_scratch_dir("fof_runs");
  ProcessResult ics = make_ics_from_description(MAKE_ICS, dir, clump_description(), "3");
  ASSERT_EQ(ics.status, 0) << ics.errors;

  Lines params = listed_output_parameters(dir, "3", A_BEGIN, A_END, {A_BEGIN, A_END}, {A_SNIP});
  set_parameter(params, "NumFilesPerSnapshot", "2");
  set_parameter(params, "NumFilesWrittenInParallel", "2");
  write_parameter_file(dir + "/param.txt", params);

  ProcessResult run = run_mpi(2, {PCX_EXECUTABLE, "param.txt"}, dir);
  ASSERT_EQ(run.status, 0) << output_tail(run.output) << run.errors;

  std::smatch m;
  ASSERT_TRUE(std::regex_search(run.output, m, std::regex("Comoving linking length: ([-+.e0-9]+)")))
      << output_tail(run.output);
  const std::string linkl = m[1];

  /* each snapshot: its catalogue in 2 HDF5 files and its group-particle files */
  const std::string out = dir + "/out";
  for(const std::string num : {"000", "001"})
    {
      SCOPED_TRACE("snapshot " + num);
      std::string snap = only_directory(out, "snapshot_" + num + "_z");
      EXPECT_EQ(count_lines(run.output, "writing snapshot file... #" + std::to_string(std::stoi(num))), 1);
      ProcessResult r = readback(snap, only_directory(out, "groups_" + num + "_z"), "hdf5", linkl, 2,
                                 only_directory(out, "particledata_" + num + "_z"));
      EXPECT_EQ(r.status, 0) << r.output << r.errors;
      EXPECT_NE(r.output.find("binding energies: yes\n"), std::string::npos) << r.output;
    }
  EXPECT_EQ(count_lines(run.output, "computing group catalogue..."), 2) << output_tail(run.output);
  EXPECT_EQ(count_occurrences(run.output, "done with group catalogue."), 2);

  /* run mode 3 on the last snapshot, binary catalogue, 4 tasks writing 2
   * files at a time */
  Lines binary = params;
  set_parameter(binary, "FoFFormat", "1");
  /* the fixture's smoothing-length floor is 0: run mode 6 must still find
   * the gas densities of a snipshot, which stores no smoothing lengths */
  set_parameter(binary, "MinGasHsmlFractional", "0");
  write_parameter_file(dir + "/param_binary.txt", binary);
  ProcessResult mode3 = run_mpi(4, {PCX_EXECUTABLE, "param_binary.txt", "3", "1"}, dir);
  ASSERT_EQ(mode3.status, 0) << output_tail(mode3.output) << mode3.errors;
  EXPECT_NE(mode3.output.find("Group catalogues number 1 saved."), std::string::npos) << output_tail(mode3.output);
  ProcessResult r3 = readback(only_directory(out, "snapshot_001_z"), only_directory(out, "groups_001_z"), "binary",
                              linkl, 4, only_directory(out, "particledata_001_z"));
  EXPECT_EQ(r3.status, 0) << r3.output << r3.errors;
  /* a snapshot holds every quantity its catalogues state */
  ProcessResult gf3 = run_process({PYTHON, READBACK, "gfblocks", only_directory(out, "groups_001_z"), "4", "0"});
  EXPECT_EQ(gf3.status, 0) << gf3.output << gf3.errors;

  /* run mode 6 on the snipshot the run wrote, binary catalogue, 3 tasks */
  std::string snip = only_directory(out, "snipshot_000_z");
  ProcessResult mode6 = run_mpi(3, {PCX_EXECUTABLE, "param_binary.txt", "6", "0"}, dir);
  ASSERT_EQ(mode6.status, 0) << output_tail(mode6.output) << mode6.errors;
  ProcessResult r6 = readback(snip, only_directory(out, "groups_snip_000_z"), "binary", linkl, 3,
                              only_directory(out, "particledata_snip_000_z"));
  EXPECT_EQ(r6.status, 0) << r6.output << r6.errors;
  /* the snipshot variant takes the snipshot's blocks, without binding energies */
  EXPECT_NE(r6.output.find("binding energies: no\n"), std::string::npos) << r6.output;
  /* the fixed binary layout keeps the places of the fields that a snipshot
   * cannot determine, as NaN */
  ProcessResult gf6 = run_process({PYTHON, READBACK, "gfblocks", only_directory(out, "groups_snip_000_z"), "3", "1"});
  EXPECT_EQ(gf6.status, 0) << gf6.output << gf6.errors;
}

}  // namespace
