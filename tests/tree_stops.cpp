/* The ways the tree and the export/import loop stop a run: the particle
 * dump when node space cannot be found, created in the output directory and
 * never through an existing name; an export table without room for one
 * target; a memory check that fails on every retry. */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

// Builds the exact line endrun prints for a code. The trailing newline keeps a search for code 1
// from matching a line that ends in 12.
std::string endrun_line(int code)
{
  return "endrun called with an error level of " + std::to_string(code) + "\n";
}

TEST(TreeStops, ParticleDumpWhenNodeSpaceRunsOut)
{
  std::string dir = make_scratch_dir("tree_dump");
  // The driver runs in "dump" mode on two MPI tasks and is given the scratch directory.
  ProcessResult r = run_mpi(2, {DRIVER, "dump", dir}, dir);

  EXPECT_NE(r.status, 0) << "a failed build must not look like a finished run";
  EXPECT_NE(r.output.find(endrun_line(1)), std::string::npos) << r.output;
  // The new factor is the old one raised by 15 percent: 0.7 × 1.15 = 0.805.
  EXPECT_NE(r.output.find("Increasing TreeAllocFactor=0.7new value=0.805\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("looks like a serious problem for particle "), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("maximum number "), std::string::npos);

  /* the task holding the coincident particles wrote its particles: count,
   * positions, velocities, low ID words */
  bool found = false;
  for(int task = 0; task < 2; task++)
    {
      std::string path = dir + "/particles" + std::to_string(task) + ".dat";
      if(!std::filesystem::exists(path))
        continue;
      found = true;
      std::string bytes = read_file(path);
      ASSERT_GE(bytes.size(), 4u);
      int n;
      // The first four bytes hold the particle count n. memcpy reads it without needing aligned
      // storage.
      memcpy(&n, bytes.data(), 4);
      ASSERT_GT(n, 0);
      // The file holds the count, then one block of n positions (24 bytes each), one block of n
      // velocities (24 bytes each) and one block of n 4-byte ID words. Because the positions come
      // first, position i starts at byte 4 + 24·i. For n = 10 the file is 4 + 520 = 524 bytes.
      ASSERT_EQ(bytes.size(), 4u + (size_t) n * (24 + 24 + 4));
      int coincident = 0;
      for(int i = 0; i < n; i++)
        {
          double pos[3];
          memcpy(pos, bytes.data() + 4 + 24 * i, 24);
          // The exact comparison counts the particles the driver placed together at (50, 50, 50).
          coincident += pos[0] == 50.0 && pos[1] == 50.0 && pos[2] == 50.0;
        }
      EXPECT_GT(coincident, 0);
    }
  EXPECT_TRUE(found) << "no particle dump in the output directory";
  // These relative names resolve against the test's own working directory.
  EXPECT_FALSE(std::filesystem::exists("particles0.dat") || std::filesystem::exists("particles1.dat"))
      << "the dump belongs in the output directory";
}

TEST(TreeStops, ParticleDumpNeverWritesThroughAnExistingName)
{
  std::string dir = make_scratch_dir("tree_dump_link");
  std::string victim = dir + "/victim.txt";
  write_file(victim, "keep me\n");
  // Each dump name is made a symlink to the victim file before the run, so a dump that opened an
  // existing name would overwrite it.
  for(int task = 0; task < 2; task++)
    ASSERT_EQ(symlink(victim.c_str(), (dir + "/particles" + std::to_string(task) + ".dat").c_str()), 0);

  ProcessResult r = run_mpi(2, {DRIVER, "dump", dir}, dir);

  EXPECT_NE(r.output.find(endrun_line(1)), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("cannot create particle dump"), std::string::npos) << r.output;
  // Unchanged content shows that nothing was written through either link.
  EXPECT_EQ(read_file(victim), "keep me\n");
}

TEST(TreeStops, ExportTableWithoutRoomForOneTarget)
{
  struct Case {
    const char *mode;
    int code;
  };
  // Each mode must stop with its own endrun code.
  for(Case c : {Case{"compacting", 12998}, Case{"rollback", 13004}})
    {
      SCOPED_TRACE(c.mode);
      std::string dir = make_scratch_dir(std::string("tree_bunch_") + c.mode);
      ProcessResult two = run_mpi(2, {DRIVER, c.mode, dir}, dir);
      EXPECT_NE(two.output.find(endrun_line(c.code)), std::string::npos) << two.output;
      EXPECT_EQ(two.output.find("driver finished"), std::string::npos);

      /* with nothing to export the same table suffices */
      ProcessResult one = run_mpi(1, {DRIVER, c.mode, dir}, dir);
      EXPECT_EQ(one.status, 0) << one.output << one.errors;
      EXPECT_NE(one.output.find("driver finished mode"), std::string::npos) << one.output;
    }
}

TEST(TreeStops, MemoryCheckGivesUpAfterFifteenRetries)
{
  std::string dir = make_scratch_dir("tree_memory");
  ProcessResult r = run_mpi(2, {DRIVER, "memory", dir}, dir);
  // Each retry prints an "iter= N BunchSize= " line. Lines for N = 0 through 16 must all appear.
  EXPECT_NE(r.output.find(endrun_line(281020130)), std::string::npos) << r.output;
  EXPECT_NE(r.output.find(" Something major is wrong in gravtree, I'll better stop\n"), std::string::npos);
  for(int retry = 0; retry <= 16; retry++)
    EXPECT_NE(r.output.find("iter= " + std::to_string(retry) + " BunchSize= "), std::string::npos) << retry;
  // The trailing space keeps this check from matching iter values such as 170.
  EXPECT_EQ(r.output.find("iter= 17 "), std::string::npos);
}

}  // namespace
