/* The search for the next snapshot tick: from an unsorted output list with
 * flags, equal ticks and times outside the run, and from the regular
 * sequence of snapshot times with and without comoving integration. */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>

#include "allvars.h"
#include "proto.h"
#include "test_util.h"

namespace {

class OutputTimeTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    All.SnapshotFileCount = 0;
    All.OutputListOn = 0;
    DumpFlag = 1;
  }

  static void set_list(const std::vector<double> &times, const std::vector<char> &flags)
  {
    All.OutputListOn = 1;
    All.OutputListLength = (int) times.size();
    for(size_t i = 0; i < times.size(); i++)
      {
        All.OutputListTimes[i] = times[i];
        All.OutputListFlag[i] = flags[i];
      }
  }
};

struct ListCase {
  integertime ti_curr;
  integertime tick;
  int dumpflag;
  int count; /* SnapshotFileCount after the search */
};

TEST_F(OutputTimeTest, ListSearchTable)
{
  /* times equal to ticks */
  All.ComovingIntegrationOn = 0;
  All.TimeBegin = 0;
  All.TimeMax = TIMELINE_TICKS;
  All.Timebase_interval = 1;
  set_list({900, 100, 300, 300, -5, TIMELINE_TICKS + 1.0, TIMELINE_TICKS, 50.9}, {1, 0, 2, 1, 1, 1, 2, 0});

  const ListCase cases[] = {
      {0, 50, 0, 7},                            /* 50.9 truncates; its place numbers the snapshot */
      {51, 100, 0, 7},                          /* the number never goes down */
      {101, 300, 2, 7},                         /* equal ticks keep the earlier entry */
      {301, 900, 1, 7},                         /* unsorted list */
      {901, TIMELINE_TICKS, 2, 7},              /* TimeMax itself is inside the run */
      {TIMELINE_TICKS + 1, TIMELINE_NEVER, 1, 7}, /* none left; the flag returns to 1 */
  };
  for(const ListCase &c : cases)
    {
      SCOPED_TRACE(c.ti_curr);
      DumpFlag = 7;
      EXPECT_EQ(find_next_outputtime(c.ti_curr), c.tick);
      EXPECT_EQ(DumpFlag, c.dumpflag);
      EXPECT_EQ(All.SnapshotFileCount, c.count);
    }

  /* a later entry raises the number to its place */
  All.SnapshotFileCount = 3;
  set_list({400, 500, 600, 700, 800, 250}, {1, 1, 1, 1, 1, 1});
  EXPECT_EQ(find_next_outputtime(0), 250);
  EXPECT_EQ(All.SnapshotFileCount, 5);
  EXPECT_EQ(find_next_outputtime(251), 400);
  EXPECT_EQ(All.SnapshotFileCount, 5);

  /* every entry outside the run */
  set_list({-1, TIMELINE_TICKS * 2.0}, {1, 1});
  EXPECT_EQ(find_next_outputtime(0), TIMELINE_NEVER);
}

TEST_F(OutputTimeTest, RegularSequenceWithoutComovingIntegration)
{
  All.ComovingIntegrationOn = 0;
  All.TimeBegin = 0.2;
  All.TimeMax = 1.0;
  All.Timebase_interval = (All.TimeMax - All.TimeBegin) / TIMELINE_TICKS;
  All.TimeOfFirstSnapshot = 0.1;
  All.TimeBetSnapshot = 0.25;
  All.SnapshotFileCount = 5;

  /* 0.1 lies before the start: the sequence goes on from 0.35 */
  auto tick = [](double t) { return (integertime) ((t - All.TimeBegin) / All.Timebase_interval); };
  double t1 = 0.1 + 0.25, t2 = t1 + 0.25, t3 = t2 + 0.25;
  EXPECT_EQ(find_next_outputtime(0), tick(t1));
  EXPECT_EQ(find_next_outputtime(tick(t1)), tick(t1)) << "at or after the given tick";
  EXPECT_EQ(find_next_outputtime(tick(t1) + 1), tick(t2));
  EXPECT_EQ(find_next_outputtime(tick(t2) + 1), tick(t3));
  EXPECT_EQ(find_next_outputtime(tick(t3) + 1), TIMELINE_NEVER) << "1.1 lies beyond TimeMax";
  EXPECT_EQ(All.SnapshotFileCount, 5) << "the regular sequence does not number snapshots";
  EXPECT_EQ(DumpFlag, 1);
}

TEST_F(OutputTimeTest, RegularSequenceWithComovingIntegration)
{
  All.ComovingIntegrationOn = 1;
  All.TimeBegin = 0.1;
  All.TimeMax = 1.0;
  All.Timebase_interval = log(All.TimeMax / All.TimeBegin) / TIMELINE_TICKS;
  All.TimeOfFirstSnapshot = 0.05;
  All.TimeBetSnapshot = 2;

  auto tick = [](double a) { return (integertime) (log(a / All.TimeBegin) / All.Timebase_interval); };
  EXPECT_EQ(find_next_outputtime(0), 0) << "0.05 * 2 is TimeBegin itself";
  EXPECT_EQ(find_next_outputtime(1), tick(0.2));
  EXPECT_EQ(find_next_outputtime(tick(0.2) + 1), tick(0.4));
  EXPECT_EQ(find_next_outputtime(tick(0.4) + 1), tick(0.8));
  EXPECT_EQ(find_next_outputtime(tick(0.8) + 1), TIMELINE_NEVER);
}

/* A time alone gets flag 1, a flag is kept in 8 bits, a line that does not
 * start with a number is skipped, and a line longer than 499 characters is
 * read as several lines. */
TEST_F(OutputTimeTest, ListFileLinesAndFlags)
{
  std::string dir = make_scratch_dir("outputlist");
  std::string text = "# header\n0.1 0\n\n  0.2\n0.3 2 trailing words\n0.4 abc\nabc 0.5\n0.6 258\n0.7\t1\n";
  text += "0.8" + std::string(600, ' ') + "0.9 2\n";
  write_file(dir + "/times.txt", text);

  ASSERT_EQ(read_outputlist((dir + "/times.txt").c_str()), 0);
  const double times[] = {0.1, 0.2, 0.3, 0.4, 0.6, 0.7, 0.8, 0.9};
  const int flags[] = {0, 1, 2, 1, 2, 1, 1, 2};
  ASSERT_EQ(All.OutputListLength, 8);
  for(int i = 0; i < 8; i++)
    {
      EXPECT_DOUBLE_EQ(All.OutputListTimes[i], times[i]) << i;
      EXPECT_EQ(All.OutputListFlag[i], flags[i]) << i;
    }

  EXPECT_EQ(read_outputlist((dir + "/missing.txt").c_str()), 1);

  std::string full;
  for(int i = 0; i < MAXLEN_OUTPUTLIST; i++)
    full += std::to_string(0.001 * (i + 1)) + "\n";
  write_file(dir + "/full.txt", full);
  ASSERT_EQ(read_outputlist((dir + "/full.txt").c_str()), 0);
  EXPECT_EQ(All.OutputListLength, MAXLEN_OUTPUTLIST);
  EXPECT_DOUBLE_EQ(All.OutputListTimes[MAXLEN_OUTPUTLIST - 1], 3.001);
}

}  // namespace
