/* Unit attributes of the catalogue and diagnostic files at a = 0.5, where
 * every expansion-factor exponent changes the converted value.  The
 * clumpy box of the subhalo-finder tests (its start adds the gas), all of
 * it moving with one bulk velocity so that every sightline row has a
 * velocity well above what a step's kick changes, runs a
 * few tiny steps up to a = 0.5 on 2 tasks; its last step writes a grid and
 * a sightline file and the final snapshot.  tests/catalogue_units_readback.py
 * converts every dataset of both files with its own attributes and compares
 * it with the physical quantity recomputed from that snapshot.  The
 * snapshot then gets varied galaxy-formation fields, run mode 3 writes its
 * group and subhalo catalogues on 3 tasks, and every catalogue dataset is
 * checked the same way. */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "lumtrak_box.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;

const std::string PYTHON = "/usr/bin/python3";
const std::string READBACK = std::string(PCX_SOURCE_DIR) + "/tests/catalogue_units_readback.py";
const std::string PREPARE = std::string(PCX_SOURCE_DIR) + "/tests/lumtrak_runs_readback.py";

constexpr double A_OUTPUT = 0.5;

std::vector<std::string> entries(const std::string &dir, const std::string &prefix)
{
  std::vector<std::string> names;
  if(!fs::exists(dir))
    return names;
  for(const auto &entry : fs::directory_iterator(dir))
    if(entry.path().filename().string().rfind(prefix, 0) == 0)
      names.push_back(entry.path().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string tail(const ProcessResult &r)
{
  return r.output.substr(r.output.size() > 4000 ? r.output.size() - 4000 : 0) + r.errors;
}

TEST(CatalogueUnits, EveryDatasetConvertsToThePhysicalQuantityWithItsOwnAttributes)
{
  std::string dir = make_scratch_dir("catalogue_units");
  ProcessResult ics =
      make_ics_from_description(MAKE_ICS, dir, clumpy_box_description(A_OUTPUT / (1 + 1e-6), 1.0), "3");
  ASSERT_EQ(ics.status, 0) << ics.errors;

  /* run mode 3 names the snapshot after its entry in the output list */
  auto params = listed_output_parameters(dir, "3", A_OUTPUT / (1 + 1e-6), A_OUTPUT, {A_OUTPUT});
  set_parameter(params, "MaxSizeTimestep", "2.5e-7");
  set_parameter(params, "massDMpart", CLUMPY_BOX_MASSDMPART);
  /* the grid and the sightlines at the last step only */
  const double just_before_end = A_OUTPUT * (1 - 1e-12);
  set_parameter(params, "TimeOfFirstGridOutput", exact_number(just_before_end));
  set_parameter(params, "TimeOfFirstLineOfSight", exact_number(just_before_end));
  write_parameter_file(dir + "/param.txt", params);

  ProcessResult run = run_mpi(2, {PCX_EXECUTABLE, "param.txt"}, dir);
  ASSERT_EQ(run.status, 0) << tail(run);
  const std::string out = dir + "/out";
  std::vector<std::string> grids = entries(out + "/grid", "massdist_");
  std::vector<std::string> sightlines = entries(out + "/los", "part_los_");
  std::vector<std::string> snapdirs = entries(out, "snapshot_");
  ASSERT_EQ(grids.size(), 1u);
  ASSERT_EQ(sightlines.size(), 1u);
  /* the output of the list at a = 0.5 and the final one of the same step */
  ASSERT_FALSE(snapdirs.empty());
  std::vector<std::string> snapshot = entries(snapdirs.back(), "");
  ASSERT_EQ(snapshot.size(), 1u);

  std::vector<std::string> args = {PYTHON, READBACK, "diagnostics", grids[0], sightlines[0], snapshot[0]};
  ProcessResult diag = run_process(args);
  EXPECT_EQ(diag.status, 0) << diag.output << diag.errors;
  std::cout << diag.output;

  /* the catalogues of run mode 3 on the listed snapshot with varied fields */
  const std::string snapdir = snapdirs.front();
  ProcessResult prep = run_process({PYTHON, PREPARE, "prepare", snapdir});
  ASSERT_EQ(prep.status, 0) << prep.output << prep.errors;
  for(const std::string prefix : {"groups_", "particledata_"})
    for(const std::string &old : entries(out, prefix))
      fs::remove_all(old);
  std::string num = fs::path(snapdir).filename().string().substr(std::string("snapshot_").size(), 3);
  ProcessResult mode3 = run_mpi(3, {PCX_EXECUTABLE, "param.txt", "3", std::to_string(std::stoi(num))}, dir);
  ASSERT_EQ(mode3.status, 0) << tail(mode3);
  std::vector<std::string> catdirs = entries(out, "groups_");
  std::vector<std::string> particles = entries(out, "particledata_");
  ASSERT_EQ(catdirs.size(), 1u);
  ASSERT_EQ(particles.size(), 1u);

  ProcessResult cat = run_process({PYTHON, READBACK, "catalogues", snapdir, catdirs[0], "3", particles[0]});
  EXPECT_EQ(cat.status, 0) << cat.output << cat.errors;
  std::cout << cat.output;
}

}  // namespace
