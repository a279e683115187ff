/* Restart files of a particle store with gas, stars, black holes, a domain
 * decomposition and a built tree (laid down by a driver): the state read
 * back equals the state written on 1 to 4 tasks and with writing in turns;
 * a changed PartAllocFactor; the re-take of settings; the fall-back to the
 * ".bak" files; a resume on another number of tasks; and failures while
 * writing, which must leave the previous generation in place. */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_util.h"

namespace fs = std::filesystem;

namespace {

using Lines = std::vector<std::pair<std::string, std::string>>;

std::string endrun_line(int code)
{
  return "endrun called with an error level of " + std::to_string(code) + "\n";
}

struct Store {
  std::string dir;
  std::string restart(int task, const std::string &suffix = "") const
  {
    return dir + "/output/restartfiles/restart." + std::to_string(task) + suffix;
  }
  std::string state(int task) const { return read_file(dir + "/state." + std::to_string(task)); }
};

Lines store_parameters(int files_in_parallel)
{
  Lines lines = fixture_parameters("output");
  set_parameter(lines, "NumFilesWrittenInParallel", std::to_string(files_in_parallel));
  /* the store's dark-matter particles differ in mass and it holds black
   * holes: a resume needs the mass of one dark-matter particle given */
  set_parameter(lines, "massDMpart", "0.1");
  return lines;
}

ProcessResult run_driver(const Store &s, int ntask, const std::string &scenario, const Lines &lines)
{
  write_parameter_file(s.dir + "/param.txt", lines);
  return run_mpi(ntask, {DRIVER, "param.txt", scenario}, s.dir);
}

Store make_store(const std::string &name)
{
  Store s{make_scratch_dir(name)};
  fs::create_directories(s.dir + "/output");
  return s;
}

/* Writes restart files of the store on ntask tasks and keeps what the
 * driver dumped of the written state. */
std::vector<std::string> write_store(const Store &s, int ntask, const Lines &lines,
                                     const std::string &scenario = "write")
{
  ProcessResult r = run_driver(s, ntask, scenario, lines);
  EXPECT_EQ(r.status, 0) << r.output << r.errors;
  EXPECT_NE(r.output.find("driver done"), std::string::npos) << r.output;
  std::vector<std::string> states;
  for(int t = 0; t < ntask; t++)
    states.push_back(s.state(t));
  return states;
}

TEST(RestartFiles, StateReadBackEqualsStateWrittenInTurnsOnOneToFourTasks)
{
  for(int ntask : {1, 2, 3, 4})
    for(int parallel : {1, 2, 4})
      {
        if(parallel > ntask)
          continue;
        SCOPED_TRACE("ntask " + std::to_string(ntask) + " parallel " + std::to_string(parallel));
        Store s = make_store("roundtrip_" + std::to_string(ntask) + "_" + std::to_string(parallel));
        std::vector<std::string> written = write_store(s, ntask, store_parameters(parallel));

        int tasks_without_stars = 0;
        for(int t = 0; t < ntask; t++)
          {
            EXPECT_TRUE(fs::exists(s.restart(t)));
            EXPECT_FALSE(fs::exists(s.restart(t, ".bak"))) << "the first writing has nothing to keep";
            EXPECT_FALSE(fs::exists(s.restart(t, ".tmp")));
            ASSERT_GE(written[t].size(), 9 * sizeof(int));
            const int *counts = reinterpret_cast<const int *>(written[t].data());
            EXPECT_GT(counts[8], 0) << "the tree is built";
            tasks_without_stars += counts[2] == 0;
          }
        if(ntask >= 3)
          {
            EXPECT_GT(tasks_without_stars, 0) << "a task without star records is part of the case";
          }

        ProcessResult r = run_driver(s, ntask, "read", store_parameters(parallel));
        ASSERT_EQ(r.status, 0) << r.output << r.errors;
        EXPECT_EQ(r.output.find("adapting bounds"), std::string::npos);
        for(int t = 0; t < ntask; t++)
          EXPECT_TRUE(s.state(t) == written[t]) << "task " << t << " state differs after the resume";
      }
}

/* Files written before the first domain decomposition hold no tree; the
 * resume makes the decomposition, which keeps every particle. */
TEST(RestartFiles, FilesWithoutDomainAreResumedWithANewDecomposition)
{
  const int ntask = 3;
  Store s = make_store("nodomain");
  std::vector<std::string> written = write_store(s, ntask, store_parameters(1), "write_nodomain");
  ProcessResult r = run_driver(s, ntask, "read", store_parameters(1));
  ASSERT_EQ(r.status, 0) << r.output << r.errors;
  EXPECT_NE(r.output.find("The restart files hold no domain decomposition; a new one is made.\n"), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("Doing extra domain decomposition"), std::string::npos) << r.output;
  long long before = 0, after = 0;
  int top_leaves = 0;
  for(int t = 0; t < ntask; t++)
    {
      before += reinterpret_cast<const int *>(written[t].data())[0];
      std::string state = s.state(t);
      after += reinterpret_cast<const int *>(state.data())[0];
      top_leaves = reinterpret_cast<const int *>(state.data())[6];
    }
  EXPECT_EQ(before, 900);
  EXPECT_EQ(after, 900);
  EXPECT_GT(top_leaves, 0);
}

/* A second writing keeps the first generation as ".bak"; a latest file cut
 * short (a torn write, a damaged disk) is not read: every task goes back to
 * the previous generation. */
TEST(RestartFiles, TruncatedLatestFileFallsBackToTheBackupOnEveryTask)
{
  const int ntask = 3;
  Store s = make_store("fallback");
  std::vector<std::string> written = write_store(s, ntask, store_parameters(1), "write_twice");
  for(int t = 0; t < ntask; t++)
    ASSERT_TRUE(fs::exists(s.restart(t, ".bak")));

  fs::resize_file(s.restart(1), fs::file_size(s.restart(1)) - 100);
  ProcessResult r = run_driver(s, ntask, "read", store_parameters(1));
  ASSERT_EQ(r.status, 0) << r.output << r.errors;
  EXPECT_NE(r.output.find("Task=1: restart file '"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("is not usable: it ends inside its blocks."), std::string::npos) << r.output;
  for(int t = 0; t < ntask; t++)
    {
      EXPECT_NE(r.output.find("Task=" + std::to_string(t) + ": resuming from the previous restart file"),
                std::string::npos)
          << r.output;
      EXPECT_TRUE(s.state(t) == written[t]) << "task " << t;
    }

  /* too long is as unusable as too short */
  fs::resize_file(s.restart(1), fs::file_size(s.restart(1, ".bak")) + 8);
  r = run_driver(s, ntask, "read", store_parameters(1));
  ASSERT_EQ(r.status, 0) << r.output << r.errors;
  EXPECT_NE(r.output.find("is not usable: it is longer than its blocks."), std::string::npos) << r.output;

  /* without a usable file at all the task stops */
  fs::resize_file(s.restart(1, ".bak"), 1000);
  r = run_driver(s, ntask, "read", store_parameters(1));
  EXPECT_NE(r.status, 0);
  /* the names as the run forms them from OutputDir, which ends in "/" */
  EXPECT_NE(r.output.find("Restart file 'output//restartfiles/restart.1' nor 'output//restartfiles/restart.1.bak' "
                          "found.\n"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find(endrun_line(7870)), std::string::npos) << r.output;
}

TEST(RestartFiles, ResumeOnAnotherNumberOfTasksStopsWithItsMessage)
{
  Store s = make_store("ntask");
  write_store(s, 3, store_parameters(1));
  for(int ntask : {2, 4})
    {
      SCOPED_TRACE(ntask);
      ProcessResult r = run_driver(s, ntask, "read", store_parameters(1));
      EXPECT_NE(r.status, 0);
      EXPECT_NE(r.output.find("The restart files were written by 3 tasks, but this run has " + std::to_string(ntask) +
                              " tasks."),
                std::string::npos)
          << r.output;
      EXPECT_NE(r.output.find(endrun_line(7871)), std::string::npos) << r.output;
    }
}

/* Capacities of a resume with a larger factor, computed here from the
 * totals of the store (900 particles, 300 of them gas). */
TEST(RestartFiles, LargerPartAllocFactorRaisesTheCapacitiesAndSmallerOneThatNoLongerFitsStops)
{
  const int ntask = 3;
  Store s = make_store("partalloc");
  std::vector<std::string> written = write_store(s, ntask, store_parameters(1));

  Lines lines = store_parameters(1);
  set_parameter(lines, "PartAllocFactor", "3.5");
  ProcessResult r = run_driver(s, ntask, "read", lines);
  ASSERT_EQ(r.status, 0) << r.output << r.errors;
  EXPECT_NE(r.output.find("PartAllocFactor changed: 2.000000/3.500000 , adapting bounds ...\n"), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("All.TotN_gas=300, All.TotN_stars=30 \n"), std::string::npos) << r.output;
  int maxpart_old = (int) (2.0 * (900 / ntask)), maxpart_new = (int) (3.5 * (900 / ntask));
  /* the stored tree counts from the old capacity until the next decomposition */
  EXPECT_NE(r.output.find("resumed: MaxPart=" + std::to_string(maxpart_old) +
                          " MaxPartSph=" + std::to_string((int) (3.5 * (300 / ntask)))),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("old_MaxPart=" + std::to_string(maxpart_old) + " new_MaxPart=" + std::to_string(maxpart_new)),
            std::string::npos)
      << r.output;
  for(int t = 0; t < ntask; t++)
    EXPECT_TRUE(s.state(t) == written[t]) << "task " << t;

  set_parameter(lines, "PartAllocFactor", "0.5");
  r = run_driver(s, ntask, "read", lines);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.output.find("it seems you have reduced(!) 'PartAllocFactor' below the value of "), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("fatal error\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find(endrun_line(22)), std::string::npos) << r.output;
}

/* One key that a resume keeps from the restart files and one it takes
 * anew from the parameter file. */
TEST(RestartFiles, ResumeTakesReTakenKeysFromTheParameterFileAndKeepsTheOthers)
{
  Store s = make_store("retake");
  Lines lines = store_parameters(1);
  set_parameter(lines, "ErrTolIntAccuracy", "0.025");
  set_parameter(lines, "SofteningHalo", "0.0125");
  write_store(s, 2, lines);

  set_parameter(lines, "ErrTolIntAccuracy", "0.05");
  set_parameter(lines, "SofteningHalo", "0.5");
  ProcessResult r = run_driver(s, 2, "read", lines);
  ASSERT_EQ(r.status, 0) << r.output << r.errors;
  EXPECT_NE(r.output.find("ErrTolIntAccuracy=0.05 SofteningHalo=0.0125\n"), std::string::npos) << r.output;
}

/* A store that fails its checks is written under the temporary name only:
 * the previous generation stays the latest. */
TEST(RestartFiles, FailedWritingKeepsThePreviousGeneration)
{
  const int ntask = 2;
  Store s = make_store("failures");
  write_store(s, ntask, store_parameters(1));
  std::vector<std::string> latest = {read_file(s.restart(0)), read_file(s.restart(1))};

  ProcessResult r = run_driver(s, ntask, "write_badstar", store_parameters(1));
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.output.find("error in cross-indexes for star-particle"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find(endrun_line(112412)), std::string::npos) << r.output;
  for(int t = 0; t < ntask; t++)
    {
      EXPECT_TRUE(read_file(s.restart(t)) == latest[t]) << "task " << t;
      EXPECT_FALSE(fs::exists(s.restart(t, ".bak")));
    }

  /* a file that cannot be created (the stopped writing left its temporary files) */
  fs::remove(s.restart(1, ".tmp"));
  fs::create_directories(s.restart(1, ".tmp"));
  r = run_driver(s, ntask, "write", store_parameters(1));
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.output.find("Restart file 'output//restartfiles/restart.1.tmp' cannot be opened.\n"), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find(endrun_line(7878)), std::string::npos) << r.output;
  fs::remove(s.restart(1, ".tmp"));

  /* a full disk */
  fs::remove(s.restart(0, ".tmp"));
  ASSERT_EQ(symlink("/dev/full", s.restart(0, ".tmp").c_str()), 0);
  r = run_driver(s, ntask, "write", store_parameters(1));
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.output.find("I/O error (fwrite) on task=0 has occured: No space left on device\n"), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find(endrun_line(777)), std::string::npos) << r.output;

  for(int t = 0; t < ntask; t++)
    {
      EXPECT_TRUE(read_file(s.restart(t)) == latest[t]) << "task " << t;
      EXPECT_FALSE(fs::exists(s.restart(t, ".bak")));
    }
  r = run_driver(s, ntask, "read", store_parameters(1));
  EXPECT_EQ(r.status, 0) << r.output;
}

}  // namespace
