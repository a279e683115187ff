/* Whole runs of the periodic mesh: the power-spectrum file does not depend
 * on the number of tasks, and the size checks and the file check stop the
 * run with their messages. */
#include <gtest/gtest.h>

#include <string>

#include "test_util.h"

namespace {

std::string powerspec_run(int ntask)
{
  std::string dir = make_scratch_dir("pm_runs_np" + std::to_string(ntask));
  ProcessResult r = run_mpi(ntask, {DRIVER, "powerspec", dir});
  EXPECT_EQ(r.status, 0) << r.output << r.errors;
  EXPECT_NE(r.output.find("no stop"), std::string::npos) << r.output;
  return read_file(dir + "/powerspec_005.txt");
}

TEST(PmRuns, PowerSpectrumFileIsTheSameOnAnyTaskCount)
{
  std::string one = powerspec_run(1);
  ASSERT_GT(one.size(), 2 * 2000 * 20u);
  EXPECT_EQ(one.substr(0, one.find('\n') + 1), "0.25\n");
  for(int ntask : {2, 3, 4})
    EXPECT_TRUE(powerspec_run(ntask) == one) << "file on " << ntask << " tasks differs from the one on 1 task";
}

TEST(PmRuns, UnwritableFileStopsAllTasks)
{
  ProcessResult r = run_mpi(2, {DRIVER, "powerspec", "/nonexistent-directory"});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.output.find("no stop"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("code termination on task=0, function 'powerspec_save()', file '"), std::string::npos)
      << r.output;
  EXPECT_TRUE(has_lines(r.output, "'can't open file `/nonexistent-directory/powerspec_005.txt`\n'")) << r.output;
}

TEST(PmRuns, ZeroSofteningStopsThePowerSpectrum)
{
  ProcessResult r = run_mpi(2, {DRIVER, "softening"});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.output.find("no stop"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("The power spectrum needs a positive softening length of type 1 (found 0)"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("endrun called with an error level of 7304\n"), std::string::npos) << r.output;
}

/* Transform storage of ceil(N / NTask) N (N + 2) floats must fit the int
 * sizes of the transform library: 1024^3 does on one task, 2048^3 does not
 * on four (2149580800 floats). */
TEST(PmRuns, MeshTooLargeForTheTaskCountStopsBeforeThePlans)
{
  ProcessResult fits = run_mpi(1, {DRIVER, "storage", "1024"});
  EXPECT_EQ(fits.status, 0) << fits.output;
  EXPECT_NE(fits.output.find("no stop"), std::string::npos) << fits.output;

  ProcessResult r = run_mpi(4, {DRIVER, "storage", "2048"});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.output.find("no stop"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("The mesh of 2048^3 cells needs 2149580800 floats of transform storage per task on 4 "
                          "tasks, more than the transform library can index (2147483647); run on more tasks."),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("endrun called with an error level of 7301\n"), std::string::npos) << r.output;
}

/* One transpose message carries nslab^2 N floats: 4 GiB for 1024^3 on one
 * task, 1 GiB on two. */
TEST(PmRuns, TransposeBeyondAnMpiCountStopsAtSetUp)
{
  ProcessResult fits = run_mpi(2, {DRIVER, "transpose", "1024"});
  EXPECT_EQ(fits.status, 0) << fits.output;
  EXPECT_NE(fits.output.find("no stop"), std::string::npos) << fits.output;

  ProcessResult r = run_mpi(1, {DRIVER, "transpose", "1024"});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.output.find("no stop"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("A transpose of the mesh of 1024^3 cells would send 4294967296 bytes in one message on 1 "
                          "tasks, more than an MPI count can hold (2147483647); run on more tasks."),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("endrun called with an error level of 7302\n"), std::string::npos) << r.output;
}

}  // namespace
