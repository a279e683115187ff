/* The load-balance bar and its symbols, the balance line of every step, the
 * per-bin step-time record, the cumulative CPU sums and the CPU log block of
 * every tenth step from the eleventh on. */
#include <gtest/gtest.h>
#include <mpi.h>

#include <sstream>
#include <string>
#include <vector>

#include "allvars.h"
#include "proto.h"
#include "test_util.h"

namespace {

std::string bar(void)
{
  return std::string(CPU_String);
}

std::string run_of(int n, char c)
{
  return std::string(n, c);
}

TEST(PutSymbol, PositionsRoundingClampsAndTheClosingZero)
{
  put_symbol(0, 1, '#');
  EXPECT_EQ(bar(), run_of(120, '#')) << "the full bar is 120 characters";

  put_symbol(0.25, 0.5, '*'); /* 30.5 -> 30 ... 60 */
  EXPECT_EQ(bar(), run_of(30, '#') + run_of(31, '*') + run_of(59, '#'));

  put_symbol(0, 1, '#');
  put_symbol(-1, 0.125, 'a'); /* start clamped to 0, end 15 */
  EXPECT_EQ(bar(), run_of(16, 'a') + run_of(104, '#'));

  put_symbol(0, 1, '#');
  put_symbol(0.9, 5, 'z'); /* 108.5 -> 108, end clamped to 120, then cut */
  EXPECT_EQ(bar(), run_of(108, '#') + run_of(12, 'z'));

  put_symbol(0, 1, '#');
  put_symbol(10.4 / 120, 11.5 / 120, 'r'); /* 10.9 truncates to 10 */
  put_symbol(20.6 / 120, 21.5 / 120, 'u'); /* 21.1 truncates to 21 */
  EXPECT_EQ(bar(), run_of(10, '#') + "rr" + run_of(9, '#') + "u" + run_of(98, '#'));

  put_symbol(0, 1, '#');
  put_symbol(0.5, 0.25, 'q'); /* empty stretch */
  put_symbol(1, 1, 'x');      /* only the 120th position, which always ends the bar */
  EXPECT_EQ(bar(), run_of(120, '#'));
}

class CpuLogTest : public ::testing::Test {
 protected:
  std::string dir;
  std::string balance_path, cpu_path;

  void SetUp() override
  {
    All.MaxMemSize = 16;
    dir = "cpulog_np" + std::to_string(NTask);
    if(ThisTask == 0)
      {
        std::string made = make_scratch_dir(dir);
        balance_path = made + "/balance.txt";
        cpu_path = made + "/cpu.txt";
        FdBalance = fopen(balance_path.c_str(), "w");
        FdCPU = fopen(cpu_path.c_str(), "w");
      }
  }

  void TearDown() override
  {
    if(ThisTask == 0)
      {
        fclose(FdBalance);
        fclose(FdCPU);
        FdBalance = FdCPU = nullptr;
      }
  }
};

/* Slot 1 differs between tasks (imbalance), slot 21 grows with the step,
 * slot 29 is the same everywhere. */
double slot1_of_task(void)
{
  if(NTask == 1)
    return 4;
  return ThisTask == NTask - 1 ? 8 : 2;
}

double avg_slot1(void)
{
  return NTask == 1 ? 4 : (2.0 * (NTask - 1) + 8) / NTask;
}

double max_step_seconds(int k)
{
  return (NTask == 1 ? 4 : 8) + k + 3;
}

TEST_F(CpuLogTest, BalanceLinesCpuBlocksAndStepTimeRecords)
{
  for(int i = 0; i < CPU_PARTS; i++)
    CPU_Step[i] = All.CPU_Sum[i] = 0;
  for(int b = 0; b < NTIMEBINS; b++)
    All.CPU_TimeBinCountMeasurements[b] = 0;
  All.Time = 0.5;
  GlobNumForceUpdate = 1234567890123LL;
  CPUThisRun = 0;

  double own_total = 0;
  const int ncalls = 25;
  for(int k = 1; k <= ncalls; k++)
    {
      All.NumCurrentTiStep = k;
      All.HighestActiveTimeBin = k <= 3 ? 7 : 5;
      CPU_Step[1] = slot1_of_task();
      CPU_Step[21] = k;
      CPU_Step[29] = 3;
      own_total += CPU_Step[1] + k + 3;
      write_cpu_log();
      for(int i = 0; i < CPU_PARTS; i++)
        EXPECT_EQ(CPU_Step[i], 0) << "the step's slots start afresh";
    }
  EXPECT_DOUBLE_EQ(CPUThisRun, own_total) << "every task counts its own time";

  if(ThisTask != 0)
    return;

  /* the step-time records: three in bin 7, the six newest of 22 in bin 5 */
  EXPECT_EQ(All.CPU_TimeBinCountMeasurements[7], 3);
  for(int k = 1; k <= 3; k++)
    EXPECT_DOUBLE_EQ(All.CPU_TimeBinMeasurements[7][k - 1], max_step_seconds(k));
  EXPECT_EQ(All.CPU_TimeBinCountMeasurements[5], 6);
  for(int j = 0; j < 6; j++)
    EXPECT_DOUBLE_EQ(All.CPU_TimeBinMeasurements[5][j], max_step_seconds(20 + j));

  EXPECT_DOUBLE_EQ(All.CPU_Sum[1], ncalls * avg_slot1());
  EXPECT_DOUBLE_EQ(All.CPU_Sum[21], ncalls * (ncalls + 1) / 2);
  EXPECT_DOUBLE_EQ(All.CPU_Sum[29], 3 * ncalls);

  fflush(FdBalance);
  fflush(FdCPU);
  std::istringstream balance(read_file(balance_path));
  std::vector<std::string> lines;
  for(std::string line; std::getline(balance, line);)
    lines.push_back(line);
  ASSERT_EQ(lines.size(), (size_t) ncalls);

  /* step 1: average 8 of 12 seconds on the slowest task (3 tasks), or 8 of
   * 8 (1 task); slot 1 shows its average share and its imbalance share */
  std::string expected_bar;
  if(NTask == 1)
    expected_bar = run_of(60, '*') + run_of(15, ']') + run_of(45, '5');
  else if(NTask == 3)
    expected_bar = run_of(30, '*') + run_of(30, 't') + run_of(15, ']') + run_of(5, '5') + run_of(40, '-');
  char head[100];
  snprintf(head, sizeof head, "Step=      1  sec=%10.3f  Nf=1234567890123  ", max_step_seconds(1));
  if(!expected_bar.empty())
    {
      EXPECT_EQ(lines[0], head + expected_bar);
    }
  EXPECT_NE(lines[24].find("Step=     25  sec="), std::string::npos);

  /* the CPU log: blocks at the 11th and 21st calls only */
  std::string cpu = read_file(cpu_path);
  EXPECT_EQ(count_occurrences(cpu, "Step "), 2) << cpu;
  char header[100];
  snprintf(header, sizeof header, "Step 11, Time: 0.5, z: 1 CPUs: %d\n", NTask);
  EXPECT_EQ(cpu.find(header), 0u) << cpu;
  snprintf(header, sizeof header, "Step 21, Time: 0.5, z: 1 CPUs: %d\n", NTask);
  size_t second = cpu.find(header);
  ASSERT_NE(second, std::string::npos) << cpu;

  /* the second block: rows of 28-column labels with value and share */
  std::istringstream block(cpu.substr(second));
  std::vector<std::string> rows;
  for(std::string line; std::getline(block, line);)
    rows.push_back(line);
  ASSERT_EQ(rows.size(), 1u + 29 + 10 + 1) << cpu;
  EXPECT_EQ(rows.back(), "");

  double total = 21 * avg_slot1() + 21 * 22 / 2 + 3 * 21;
  auto row = [](const char *label, double value, double percent) {
    char buf[100];
    snprintf(buf, sizeof buf, "%-28s%10.2f  %5.1f%%", label, value, percent);
    return std::string(buf);
  };
  EXPECT_EQ(rows[1], row("total", total, 100));
  EXPECT_EQ(rows[2], row("treegrav", 21 * avg_slot1(), 100 * 21 * avg_slot1() / total));
  EXPECT_EQ(rows[5], row("   treewalk", 21 * avg_slot1(), 100 * 21 * avg_slot1() / total));
  EXPECT_EQ(rows[9], row("sph", 0, 0));
  EXPECT_EQ(rows[22], row("kicks", 231, 100 * 231 / total));
  EXPECT_EQ(rows[29], row("misc", 63, 100 * 63 / total));
  EXPECT_EQ(rows[30], row("velta_total", 0, 0));
  EXPECT_EQ(rows[39], row("    vel_disp", 0, 0));
}

}  // namespace
