/* The logs opened at start-up (overwritten by a new run, appended to by a
 * restart, with the balance legend and headers written every time) and the
 * lines of the information and time-bin logs at a synchronisation point. */
#include <gtest/gtest.h>
#include <mpi.h>

#include <cmath>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "allvars.h"
#include "proto.h"
#include "test_util.h"

namespace {

// Each test gets a scratch output directory named after the task count, and the five configurable
// log names; the remaining logs checked below are named by open_outputfiles itself.
class LogsTest : public ::testing::Test {
 protected:
  // Ends in '/', so a log name is appended directly, as in dir + "cpu.txt".
  std::string dir; /* OutputDir, with its final '/' */

  static void SetUpTestSuite()
  {
    All.MaxMemSize = 16;
    mymalloc_init();
  }

  void SetUp() override
  {
    std::string name = "logs_np" + std::to_string(NTask);
    // Only task 0 creates the directory; the barrier keeps every task from opening files in it
    // before it exists.
    if(ThisTask == 0)
      make_scratch_dir(name);
    MPI_Barrier(MPI_COMM_WORLD);
    dir = scratch_dir_path(name) + "/";
    // Bounded by the size of OutputDir, so a longer path is cut short rather than overflowing.
    snprintf(All.OutputDir, sizeof All.OutputDir, "%s", dir.c_str());
    strcpy(All.CpuFile, "cpu.txt");
    strcpy(All.InfoFile, "info.txt");
    strcpy(All.EnergyFile, "energy.txt");
    strcpy(All.TimingsFile, "timings.txt");
    strcpy(All.TimebinFile, "timebins.txt");
  }

  // Restores a new-run mode so that a test ending on a restart mode does not leave it to the next
  // test.
  void TearDown() override { RestartFlag = 0; }
};

TEST_F(LogsTest, NewRunOverwritesRestartAppendsAndRepeatsHeaders)
{
  const char *task0_logs[] = {"cpu.txt", "info.txt", "energy.txt", "timings.txt", "timebins.txt", "balance.txt",
                              "stellar_feedback.txt", "blackholes.txt", "velta_blackholes.txt", "sfr.txt",
                              "metals_tot.txt", "metals_gas.txt", "metals_stars.txt", "metals_sf.txt", "SNIa.txt"};

  // Each pass checks that every log exists after opening in that mode; the closing 0 is a new run,
  // so the content checked after the loop is that of the last pass alone.
  for(int restartflag : {0, 1, 2, 0})
    {
      RestartFlag = restartflag;
      open_outputfiles();
      if(ThisTask == 0)
        fprintf(FdInfo, "written with mode %d\n", restartflag);
      // Every task writes to its own black-hole details file, one per task index, checked below
      // for each t.
      fprintf(FdBlackHolesDetails, "task %d\n", ThisTask);
      close_outputfiles();
      // Task 0 inspects the files only once every task has closed them.
      MPI_Barrier(MPI_COMM_WORLD);

      if(ThisTask == 0)
        {
          for(const char *name : task0_logs)
            EXPECT_TRUE(std::filesystem::exists(dir + name)) << name;
          for(int t = 0; t < NTask; t++)
            {
              EXPECT_TRUE(std::filesystem::exists(dir + "blackhole_details/blackhole_timescales_" +
                                                  std::to_string(t) + ".txt"));
              EXPECT_TRUE(std::filesystem::exists(dir + "blackhole_details/blackhole_details_" +
                                                  std::to_string(t) + ".txt"));
            }
        }
    }

  // Only task 0 reads the logs; the other tasks end the test here.
  if(ThisTask != 0)
    return;

  /* the last opening was a new run: one set of headers, one line */
  EXPECT_EQ(read_file(dir + "info.txt"), "written with mode 0\n");
  std::string balance = read_file(dir + "balance.txt");
  EXPECT_EQ(count_occurrences(balance, "Treewalk1      = '*' / 't'\n"), 1);
  EXPECT_EQ(count_occurrences(read_file(dir + "velta_blackholes.txt"), " aexp N_BH(total)"), 1);

  /* the legend: 29 lines between two empty lines, in its fixed order */
  std::istringstream in(balance);
  std::vector<std::string> lines;
  for(std::string line; std::getline(in, line);)
    lines.push_back(line);
  // 31 lines: an empty line, the 29 legend lines and a closing empty line, so the legend was
  // written once.
  ASSERT_EQ(lines.size(), 31u) << balance;
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[30], "");
  EXPECT_EQ(lines[10], "Treemisc =       ':' / 'r'");
  EXPECT_EQ(lines[12], "Density compute= '\"' / 'o'");
  EXPECT_EQ(lines[21], "Blackhole      = '4' / 'B'");
  EXPECT_EQ(lines[29], "Miscellaneous  = '5' / 'C'");
}

TEST_F(LogsTest, RestartAppendsAfterTheLinesOfEarlierRuns)
{
  // A new run followed by two restarts: the information lines accumulate in order, while the
  // headers are repeated on every opening, giving three of each.
  for(int restartflag : {0, 1, 1})
    {
      RestartFlag = restartflag;
      open_outputfiles();
      if(ThisTask == 0)
        fprintf(FdInfo, "written with mode %d\n", restartflag);
      close_outputfiles();
      MPI_Barrier(MPI_COMM_WORLD);
    }
  if(ThisTask != 0)
    return;
  EXPECT_EQ(read_file(dir + "info.txt"), "written with mode 0\nwritten with mode 1\nwritten with mode 1\n");
  EXPECT_EQ(count_occurrences(read_file(dir + "balance.txt"), "Miscellaneous  = '5' / 'C'\n"), 3);
  EXPECT_EQ(count_occurrences(read_file(dir + "velta_blackholes.txt"), " aexp N_BH(total)"), 3);
  EXPECT_EQ(count_occurrences(read_file(dir + "blackhole_details/blackhole_details_0.txt"), "# P.ID Time BH_Mass"),
            3);
  EXPECT_EQ(count_occurrences(read_file(dir + "blackhole_details/blackhole_timescales_0.txt"),
                              "# P.ID Time  Vorticity"),
            3);
}

/* Bins 6, 5, 4 and 2 occupied, bins 0 to 4 active at this point.  Per
 * task: bin 6 two non-gas, bin 5 one of each, bin 4 three gas; the last task
 * also has one non-gas particle in bin 2. */
void set_bins(void)
{
  for(int b = 0; b < NTIMEBINS; b++)
    {
      TimeBinCount[b] = TimeBinCountSph[b] = 0;
      // Active means bins 0 to 4, which agrees with HighestActiveTimeBin below.
      TimeBinActive[b] = b <= 4;
      All.CPU_TimeBinCountMeasurements[b] = 0;
    }
  TimeBinCount[6] = 2;
  TimeBinCount[5] = 2;
  TimeBinCountSph[5] = 1;
  TimeBinCount[4] = 3;
  TimeBinCountSph[4] = 3;
  if(ThisTask == NTask - 1)
    TimeBinCount[2] = 1;

  All.HighestActiveTimeBin = 4;
  All.HighestOccupiedTimeBin = 6;
  // Per task 2 + 2 + 3 particles in bins 6, 5 and 4, plus the one particle in bin 2 on the last
  // task.
  All.TotNumPart = 7LL * NTask + 1;
  All.TreeDomainUpdateFrequency = 0.5;
  // The table's dt column is 2^bin times this: bin 6 gives 0.064, bin 4 gives 0.016, bin 2 gives
  // 0.004.
  All.Timebase_interval = 0.001;
  // The active particles: three gas per task in bin 4, plus the bin-2 particle.
  GlobNumForceUpdate = 3LL * NTask + 1;

  /* step times: bin 6 {10}, bin 5 {4, 8}, bin 4 {2, 2, 2}; bin 2 none */
  All.CPU_TimeBinMeasurements[6][0] = 10;
  All.CPU_TimeBinCountMeasurements[6] = 1;
  All.CPU_TimeBinMeasurements[5][0] = 4;
  All.CPU_TimeBinMeasurements[5][1] = 8;
  All.CPU_TimeBinCountMeasurements[5] = 2;
  for(int k = 0; k < 3; k++)
    All.CPU_TimeBinMeasurements[4][k] = 2;
  All.CPU_TimeBinCountMeasurements[4] = 3;
}

// The attribute lets the compiler check the arguments against the format string.
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...)
{
  // vsnprintf truncates anything beyond 399 characters.
  char buf[400];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

TEST_F(LogsTest, SyncPointAndTimeBinLines)
{
  RestartFlag = 0;
  open_outputfiles();
  set_bins();
  const int n = NTask;

  /* comoving: redshift, force count and Dloga in the information log,
   * then the date; the time-bin log without the force count */
  All.ComovingIntegrationOn = 1;
  All.NumCurrentTiStep = 7;
  // Redshift 1/0.5 - 1 = 1; Dloga is expected as log(0.5) - log(0.4), the logarithm of Time less
  // that of Time - TimeStep.
  All.Time = 0.5;
  All.TimeStep = 0.1;
  // The mesh step ends at 32000, after this point, so the first time-bin block ends with "Total
  // active".
  All.Ti_Current = 16 * 1000;
  All.PM_Ti_endstep = 32 * 1000;
  output_log_messages();

  /* not comoving, at the end of a mesh step */
  All.ComovingIntegrationOn = 0;
  All.NumCurrentTiStep = 8;
  All.Time = 2.5;
  All.TimeStep = 0.25;
  // With the mesh step ending now, the second block ends with "PM-Step. Total" instead.
  All.PM_Ti_endstep = All.Ti_Current;
  output_log_messages();
  close_outputfiles();

  if(ThisTask != 0)
    return;

  std::string info = read_file(dir + "info.txt");
  // Nf is printed zero-padded to ten digits; with one task 3n + 1 gives 0000000004.
  std::string head = format("\nSync-Point 7, Time: 0.5, Redshift: 1, Nf = 0%09d, Systemstep: 0.1, Dloga: %g\n",
                            3 * n + 1, log(0.5) - log(0.4));
  // The first sync-point header must open the information log.
  EXPECT_EQ(info.find(head), 0u) << info;
  std::regex date(R"(Date = \[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\]\n)");
  std::smatch m;
  std::string rest = info.substr(head.size());
  ASSERT_TRUE(std::regex_search(rest, m, date)) << info;
  // The date line must follow that header immediately.
  EXPECT_EQ(m.position(0), 0);
  // Nothing follows the second header, so the non-comoving call writes no Redshift, no Dloga and
  // no date line.
  EXPECT_EQ(rest.substr(m.length(0)), format("\nSync-Point 8, Time: 2.5, Nf = 0%09d, Systemstep: 0.25\n", 3 * n + 1));

  // The cumulative column adds the counts from bin 2 upward: 1, then 3n + 1, 5n + 1 and 7n + 1.
  std::string bins = read_file(dir + "timebins.txt");
  /* walking down from bin 6: weights 1, 1, 2 on the averages 10, 6, 2 give
   * 10 : 6 : 4 of 20; bin 2 lies below the empty bin 3 */
  std::string table =
      "Occupied timebins: non-gas       gas         dt                 cumulative A D    avg-time  cpu-frac\n" +
      format("    bin=%2d      %10d  %10d   %16.12f       %10d   *  %10.2f    %5.1f%%\n", 6, 2 * n, 0, 0.064,
             7 * n + 1, 10.0, 50.0) +
      format("    bin=%2d      %10d  %10d   %16.12f       %10d   *  %10.2f    %5.1f%%\n", 5, n, n, 0.032, 5 * n + 1,
             6.0, 30.0) +
      format(" X  bin=%2d      %10d  %10d   %16.12f       %10d <    %10.2f    %5.1f%%\n", 4, 0, 3 * n, 0.016,
             3 * n + 1, 2.0, 20.0) +
      format(" X  bin=%2d      %10d  %10d   %16.12f       %10d      %10.2f    %5.1f%%\n", 2, 1, 0, 0.004, 1, 0.0, 0.0) +
      "               ------------------------\n";
  // The time-bin log repeats the headers without Nf, and each table is followed by the active
  // totals: 1 non-gas and 3n gas, summing to 3n + 1.
  std::string expected = format("\nSync-Point 7, Time: 0.5, Redshift: 1, Systemstep: 0.1, Dloga: %g\n",
                                log(0.5) - log(0.4)) +
                          table + format("Total active:   %10d  %10d    Sum: %10d\n", 1, 3 * n, 3 * n + 1) + "\n" +
                          "\nSync-Point 8, Time: 2.5, Systemstep: 0.25\n" + table +
                          format("PM-Step. Total: %10d  %10d    Sum: %10d\n", 1, 3 * n, 3 * n + 1) + "\n";
  // The whole log is compared, so any extra or reordered line fails the test.
  EXPECT_EQ(bins, expected);
}

}  // namespace
