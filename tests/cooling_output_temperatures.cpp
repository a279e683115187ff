/* Gas temperatures written at an output come from the cooling tables of the
 * output's own redshift.  A run crosses the table redshift 3 with a snapshot
 * just below it, written on the way to the step's synchronisation point
 * (before that step's cooling): its Temperature block must match the
 * temperatures recomputed from InternalEnergy, Density and the abundances in
 * the tables of the bracket [2, 3], read independently with h5py, and not
 * those of the bracket [3, 4] that the previous step used.  The same run,
 * stopped after its first step and resumed from its restart files, writes
 * the same Temperature blocks.  The start lies above the hydrogen
 * reionisation redshift, so that the tables of the start (the collisional
 * table) differ from those of every later step. */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

using Lines = std::vector<std::pair<std::string, std::string>>;

const std::string PYTHON = "/usr/bin/python3";
const std::string READBACK = std::string(PCX_SOURCE_DIR) + "/tests/cooling_output_temperatures.py";

std::string number(double x)
{
  char buf[32];
  snprintf(buf, sizeof buf, "%.10g", x);
  return buf;
}

/* z = 3.005 to 2.999 with a snapshot at z = 2.9995; the largest step is
 * half the run, so that the first step ends between the reionisation
 * redshift and 3 and the second writes the snapshot. */
Lines run_parameters(const std::string &dir)
{
  Lines lines = fixture_parameters("output");
  set_parameter(lines, "ICFormat", "3");
  set_parameter(lines, "NumFilesPerSnapshot", "1");
  set_parameter(lines, "TimeBegin", number(1 / 4.005));
  set_parameter(lines, "TimeMax", number(1 / 3.999));
  set_parameter(lines, "MaxSizeTimestep", "0.001");
  set_parameter(lines, "REION_H_ZCenter", "3.003");
  set_parameter(lines, "OutputListOn", "1");
  set_parameter(lines, "OutputListFilename", dir + "/output_times.txt");
  set_parameter(lines, "CpuTimeBetRestartFile", "1e30");
  write_file(dir + "/output_times.txt", number(1 / 3.9995) + "\n");
  return lines;
}

std::string prepare(const std::string &name)
{
  std::string dir = make_scratch_dir(name);
  std::filesystem::create_directories(dir + "/output");
  Lines lines = run_parameters(dir);
  write_parameter_file(dir + "/param.txt", lines);
  write_fixture_ics(MAKE_ICS, dir, lines);
  return dir;
}

ProcessResult run_program(const std::string &dir, int ntask, int mode, bool stop_after_first_step)
{
  if(stop_after_first_step)
    write_file(dir + "/output/stop", "");
  ProcessResult r = run_mpi(ntask, {PCX_EXECUTABLE, "param.txt", std::to_string(mode)}, dir);
  EXPECT_EQ(r.status, 0) << r.output << r.errors;
  EXPECT_EQ(r.output.find("endrun called"), std::string::npos) << r.output;
  return r;
}

TEST(CoolingOutputs, TemperaturesComeFromTheTablesOfTheOutputsRedshift)
{
  const int ntask = 3;
  std::string whole = prepare("cooling_temp_whole"), resumed = prepare("cooling_temp_resumed");
  ProcessResult r = run_program(whole, ntask, 0, false);
  run_program(resumed, ntask, 0, true);
  ProcessResult second = run_program(resumed, ntask, 1, false);
  EXPECT_EQ(count_lines(second.output, "writing snapshot file... #0"), 1)
      << "the list's snapshot is written after the resume";

  ProcessResult check = run_process({PYTHON, READBACK, fixture_cooling_tables(), whole + "/output", resumed + "/output"});
  ASSERT_EQ(check.status, 0) << check.output << check.errors;

  std::istringstream in(check.output);
  int below_three = 0, same = 0;
  for(std::string line; std::getline(in, line);)
    {
      std::smatch m;
      if(std::regex_match(line, m, std::regex(R"(same (\d+) (\d))")))
        {
          same++;
          EXPECT_EQ(m[2], "1") << "resumed run writes other temperatures: " << line;
          continue;
        }
      ASSERT_TRUE(std::regex_match(
          line, m, std::regex(R"(snapshot (\d+) z (\S+) bracket (\S+) (\S+) ngas (\d+) own (\S+) stale (\S+))")))
          << line;
      EXPECT_GT(std::stoi(m[5]), 0) << line;
      EXPECT_LT(std::stod(m[6]), 1e-5) << "not the tables of the output's bracket: " << line;
      if(m[3] == "2" && std::stod(m[2]) > 2.999)
        {
          below_three++;
          /* the case can tell the brackets apart */
          EXPECT_GT(std::stod(m[7]), 1e-4) << line;
        }
    }
  EXPECT_EQ(below_three, 1) << check.output;
  EXPECT_EQ(same, 2) << check.output;
}

}  // namespace
