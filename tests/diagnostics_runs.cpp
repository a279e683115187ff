/* Whole runs with diagnostics: a short run from initial conditions with gas
 * writes a grid at its first step and a grid and a sightline file at its
 * last step, each once; the files of the last step are checked by h5py
 * against the final snapshot of the same step (tests/diagnostics_readback.py
 * run). */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

const std::string PYTHON = "/usr/bin/python3";
const std::string READBACK = std::string(PCX_SOURCE_DIR) + "/tests/diagnostics_readback.py";

std::vector<std::string> files_in(const std::string &dir, const std::string &prefix)
{
  std::vector<std::string> names;
  if(!std::filesystem::exists(dir))
    return names;
  for(const auto &entry : std::filesystem::directory_iterator(dir))
    {
      std::string name = entry.path().filename().string();
      if(name.rfind(prefix, 0) == 0)
        names.push_back(entry.path().string());
    }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(DiagnosticsRuns, GridAndSightlinesOfTheLastStepAgainstItsSnapshot)
{
  std::string dir = make_scratch_dir("diag_run");
  auto params = short_run_parameters(dir + "/out");
  const double time_begin = std::stod(parameter_value(params, "TimeBegin"));
  const double time_max = std::stod(parameter_value(params, "TimeMax"));

  /* A grid at the start, served at the first step, and one just before
   * the end, which only the last step reaches; the sightlines at the last
   * step alone.  A step is at least one tick, far more than 1e-12. */
  const double just_before_end = time_max * (1 - 1e-12);
  set_parameter(params, "TimeOfFirstGridOutput", exact_number(time_begin));
  set_parameter(params, "TimeBetGridOutput", exact_number(just_before_end / time_begin));
  set_parameter(params, "TimeOfFirstLineOfSight", exact_number(just_before_end));
  set_parameter(params, "TimeBetLineOfSight", "2.0");
  write_fixture_ics(MAKE_ICS, dir, params, 6);
  std::filesystem::create_directories(dir + "/out");
  write_parameter_file(dir + "/param.txt", params);

  ProcessResult run = run_mpi(3, {PCX_EXECUTABLE, "param.txt"}, dir);
  ASSERT_EQ(run.status, 0) << run.output.substr(run.output.size() > 4000 ? run.output.size() - 4000 : 0)
                           << run.errors;

  std::vector<std::string> grids = files_in(dir + "/out/grid", "massdist_z");
  ASSERT_EQ(grids.size(), 2u) << "one grid at the first and one at the last step";
  std::vector<std::string> sightlines = files_in(dir + "/out/los", "part_los_z");
  ASSERT_EQ(sightlines.size(), 1u);
  EXPECT_EQ(count_occurrences(run.output, "Setting next time for grid output file to Time_next="), 2);
  EXPECT_EQ(count_occurrences(run.output, "There is no valid time for a further grid file."), 1);
  EXPECT_EQ(count_occurrences(run.output, "There is no valid time for a further line of sight file."), 1);

  /* the grid of the last step has the smaller redshift in its name */
  std::vector<std::string> snapdirs = files_in(dir + "/out", "snapshot_");
  ASSERT_FALSE(snapdirs.empty());
  std::vector<std::string> snapshot = files_in(snapdirs.back(), "");
  ASSERT_FALSE(snapshot.empty());

  std::vector<std::string> args = {PYTHON,         READBACK, "run", parameter_value(params, "OmegaBaryon"),
                                   grids.front(), sightlines.front()};
  args.insert(args.end(), snapshot.begin(), snapshot.end());
  ProcessResult check = run_process(args);
  ASSERT_EQ(check.status, 0) << check.errors;
  EXPECT_EQ(check.output.find("FAIL"), std::string::npos) << check.output;
  EXPECT_GE(count_occurrences(check.output, " ok\n"), 10) << check.output;
}

}  // namespace
