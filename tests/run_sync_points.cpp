/* The synchronisation-point search against a brute-force walk along the
 * timeline: particles held in bins 3, 5 and 7 (no forces, so nothing moves
 * them between bins), spread over the tasks with the last of three tasks
 * empty; and the snapshots passed on the way, each made due once, in order,
 * with the number and flag of its list entry. */
#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <vector>

#include "allvars.h"
#include "proto.h"
#include "velta/velta_cooling.h"
#include "test_util.h"
#include "velta/velta_vars.h"

namespace {

const int BINS[] = {3, 5, 7, 5, 3, 7};
const int NGLOBAL = 6;

std::string OutDir; /* where the snapshots of the tests go */

class SyncPointTest : public ::testing::Test {
 protected:
  static constexpr int capacity = 16;

  /* The settings of a complete parameter file, so that the snapshots made
   * due on the way are written into a scratch directory. */
  static void SetUpTestSuite()
  {
    std::string dir = scratch_dir_path("run_sync_points_np" + std::to_string(NTask));
    if(ThisTask == 0)
      {
        make_scratch_dir("run_sync_points_np" + std::to_string(NTask));
        std::filesystem::create_directories(dir + "/out");
        auto lines = fixture_parameters(dir + "/out");
        set_parameter(lines, "MaxMemSize", "64");
        write_parameter_file(dir + "/param.txt", lines);
      }
    MPI_Barrier(MPI_COMM_WORLD);
    read_parameter_file((dir + "/param.txt").c_str());
    mymalloc_init();
    set_units();
    velta_init_chemistry();
    /* the clock loads the cooling tables of every time it moves to */
    velta_init_cool();
    OutDir = dir + "/out";
    All.MaxPart = capacity;
    All.MaxPartSph = All.MaxPartMet = All.MaxPartBH = 0;
    allocate_memory();
  }

  /* ticks are times: TimeBegin 0, one time unit per tick */
  void SetUp() override
  {
    All.ComovingIntegrationOn = 0;
    All.UnitLength_in_cm = All.UnitMass_in_g = All.UnitVelocity_in_cm_per_s = All.UnitTime_in_s = 1;
    All.HubbleParam = 1;
    All.TimeBegin = 0;
    All.TimeMax = TIMELINE_TICKS;
    All.Timebase_interval = 1;
    All.Ti_Current = 0;
    All.Time = 0;
    All.Ti_TimeMax = TIMELINE_TICKS;
    All.Ti_nextoutput = TIMELINE_NEVER;
    All.OutputListOn = 0;
    All.SnapshotFileCount = 0;
    All.NumCurrentTiStep = 0;
    All.Ti_lastoutput = -1;
    DueOutputs.clear();
  }

  /* Particles only on the first two tasks, so that a third task has none. */
  static void place_particles(const int *bins, int n)
  {
    int holders = std::min(NTask, 2);
    NumPart = N_gas = 0;
    for(int g = 0; g < n; g++)
      if(g % holders == ThisTask)
        {
          int i = NumPart++;
          P[i] = particle_data{};
          P[i].Type = PARTTYPE_DM;
          P[i].ID = g;
          P[i].Mass = 1;
          P[i].TimeBin = bins[g];
          P[i].Vel[0] = 1;
        }
    All.TotNumPart = n;
    for(int b = 0; b < NTIMEBINS; b++)
      TimeBinActive[b] = 1;
    reconstruct_timebins();
  }
};

/* The next tick at which an occupied bin ends a step, found by walking the
 * ticks one by one. */
integertime brute_next_sync(integertime now, const std::set<int> &bins)
{
  for(integertime t = now + 1;; t++)
    for(int b : bins)
      if(t % (1 << b) == 0)
        return t;
}

TEST_F(SyncPointTest, SequenceOfTicksAndActiveBinsMatchesAWalkAlongTheTimeline)
{
  place_particles(BINS, NGLOBAL);
  std::set<int> occupied(BINS, BINS + NGLOBAL);

  integertime now = 0;
  for(int step = 1; step <= 200; step++)
    {
      integertime expected = brute_next_sync(now, occupied);
      find_next_sync_point_and_drift();
      ASSERT_EQ(All.Ti_Current, expected) << "step " << step;
      EXPECT_EQ(All.NumCurrentTiStep, step);
      EXPECT_DOUBLE_EQ(All.Time, expected);
      EXPECT_DOUBLE_EQ(All.TimeStep, expected - now);

      long long nactive = 0;
      int highest_active = 0;
      for(int g = 0; g < NGLOBAL; g++)
        if(expected % (1 << BINS[g]) == 0)
          {
            nactive++;
            highest_active = std::max(highest_active, BINS[g]);
          }
      EXPECT_EQ(GlobNumForceUpdate, nactive);
      EXPECT_EQ(All.HighestActiveTimeBin, highest_active);
      EXPECT_EQ(All.HighestOccupiedTimeBin, 7);
      EXPECT_EQ(All.LowestOccupiedTimeBin, 3) << "a task without particles does not lower it";
      EXPECT_TRUE(TimeBinActive[0]);
      for(int b = 1; b < NTIMEBINS; b++)
        EXPECT_EQ(TimeBinActive[b] != 0, expected % (1 << b) == 0) << "bin " << b;

      /* only the particles whose step ends here are drifted */
      for(int i = 0; i < NumPart; i++)
        if(expected % (1 << P[i].TimeBin) == 0)
          {
            EXPECT_EQ(P[i].Ti_current, expected);
            EXPECT_DOUBLE_EQ(P[i].Pos[0], expected);
          }
        else
          EXPECT_LT(P[i].Ti_current, expected);
      now = expected;
    }
}

TEST_F(SyncPointTest, ParticleInBinZeroMakesAStepOfZeroLength)
{
  const int bins[] = {0, 5, 7};
  place_particles(bins, 3);
  All.Ti_Current = 96;
  All.Time = 96;
  find_next_sync_point_and_drift();
  EXPECT_EQ(All.Ti_Current, 96);
  EXPECT_EQ(All.TimeStep, 0);
  for(int b = 0; b < NTIMEBINS; b++)
    EXPECT_EQ(TimeBinActive[b] != 0, b == 0 || 96 % (1 << b) == 0) << b;
  EXPECT_EQ(GlobNumForceUpdate, 2) << "bin 0 and bin 5 (96 = 3 * 32)";
  EXPECT_EQ(All.LowestOccupiedTimeBin, 0);
}

/* The list holds times equal to ticks: unsorted, with equal ticks, times
 * outside the run, an entry on a synchronisation tick (16, 40) and three
 * entries passed in a single step from 40 to 48. */
TEST_F(SyncPointTest, SnapshotsPassedOnTheWayAreEachDueOnceInOrder)
{
  const double times[] = {3, 5, 5, 17, 16, 42, 40, 41, 1000, TIMELINE_TICKS + 5.0, -1};
  const char flags[] = {1, 0, 2, 1, 2, 1, 1, 1, 1, 1, 1};
  const int n = sizeof(times) / sizeof(times[0]);
  All.OutputListOn = 1;
  All.OutputListLength = n;
  for(int i = 0; i < n; i++)
    {
      All.OutputListTimes[i] = times[i];
      All.OutputListFlag[i] = flags[i];
    }

  /* Expected: each distinct tick inside the run once, with its first entry;
   * the number is the entry's place unless a larger number was used, and
   * then the next number. */
  std::map<integertime, int> first_entry;
  for(int i = 0; i < n; i++)
    if(times[i] >= All.TimeBegin && times[i] <= All.TimeMax && !first_entry.count((integertime) times[i]))
      first_entry[(integertime) times[i]] = i;
  std::vector<due_output_record> expected;
  int count = 0;
  for(const auto &[tick, entry] : first_entry)
    {
      count = std::max(count, entry);
      expected.push_back({count++, 0, tick, flags[entry]});
    }

  /* the snapshots are written as the conversion mode writes them, without
   * the group-finding pass that a run's snapshots start: these particles
   * are a timeline fixture, not a box with groups */
  const int restart_flag = RestartFlag;
  RestartFlag = 4;

  place_particles(BINS, NGLOBAL);
  All.Ti_nextoutput = find_next_outputtime(All.Ti_Current);
  std::vector<integertime> sync_ticks;
  while(All.Ti_Current < 1024)
    {
      size_t before = DueOutputs.size();
      integertime from = All.Ti_Current;
      find_next_sync_point_and_drift();
      sync_ticks.push_back(All.Ti_Current);
      for(size_t k = before; k < DueOutputs.size(); k++)
        {
          EXPECT_GT(DueOutputs[k].ti, from);
          EXPECT_LE(DueOutputs[k].ti, All.Ti_Current) << "made due before the step's own drift";
        }
    }

  ASSERT_EQ(DueOutputs.size(), expected.size());
  for(size_t k = 0; k < expected.size(); k++)
    {
      SCOPED_TRACE(k);
      EXPECT_EQ(DueOutputs[k].num, expected[k].num);
      EXPECT_EQ(DueOutputs[k].mode, 0);
      EXPECT_EQ(DueOutputs[k].ti, expected[k].ti);
      EXPECT_EQ(DueOutputs[k].dumpflag, expected[k].dumpflag);
    }
  EXPECT_EQ(All.Ti_nextoutput, TIMELINE_NEVER);
  EXPECT_EQ(All.Ti_lastoutput, 1000) << "the last output with particle files";

  /* an output with flag 0 writes no particle file; the others do */
  MPI_Barrier(MPI_COMM_WORLD);
  if(ThisTask == 0)
    for(const due_output_record &rec : expected)
      {
        char name[64];
        snprintf(name, sizeof(name), "snap_%03d", rec.num);
        bool found = false;
        for(const auto &d : std::filesystem::recursive_directory_iterator(OutDir))
          if(d.path().filename().string().rfind(name, 0) == 0 && d.path().extension() == ".hdf5")
            found = true;
        EXPECT_EQ(found, rec.dumpflag != 0) << name;
      }

  /* the outputs do not move the synchronisation points */
  std::set<int> occupied(BINS, BINS + NGLOBAL);
  integertime now = 0;
  for(integertime t : sync_ticks)
    {
      EXPECT_EQ(t, brute_next_sync(now, occupied));
      now = t;
    }

  /* every particle was drifted to the tick of the last output it passed */
  for(int i = 0; i < NumPart; i++)
    EXPECT_GE(P[i].Ti_current, 1000);
  RestartFlag = restart_flag;
}

/* A timeline whose end was moved before its last tick stops there, even
 * between two steps of every occupied bin. */
TEST_F(SyncPointTest, SearchStopsAtTheTickOfTimeMax)
{
  place_particles(BINS, NGLOBAL);
  All.Ti_TimeMax = 1001;
  std::vector<integertime> ticks;
  while(All.Ti_Current < All.Ti_TimeMax)
    {
      find_next_sync_point_and_drift();
      ticks.push_back(All.Ti_Current);
    }
  ASSERT_GE(ticks.size(), 2u);
  EXPECT_EQ(ticks[ticks.size() - 2], 1000);
  EXPECT_EQ(ticks.back(), 1001);
  EXPECT_DOUBLE_EQ(All.Time, 1001);
  EXPECT_EQ(GlobNumForceUpdate, 0) << "no step ends at the odd tick 1001";
}

}  // namespace
