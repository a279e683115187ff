/* Whole runs with gas: the same initial conditions on 1 and 3 tasks give
 * the same smoothing lengths, densities and entropies in every snapshot,
 * read back with h5py, all of them positive and finite. */
#include <gtest/gtest.h>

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

}  // namespace
