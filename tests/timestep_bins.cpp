/* The choice of a new time bin under the synchronisation rules, the moves
 * between bin lists checked against a fresh rebuild, the next mesh step,
 * the lowest occupied bin and the decision about the limiter. */
#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "allvars.h"
#include "kicks_support.h"
#include "proto.h"

namespace {

// Fixture for the time-bin tests. Storage for 4000 particles is prepared once for the whole suite.
// Each test then starts with no particles, so it builds its own particle set and sees nothing left
// behind by another test.
class TimestepBins : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kicks_test_storage(4000); }

  void SetUp() override
  {
    kicks_test_settings(false);
    // Zeroing the counts here means every test must fill P, SphP and BHP itself before calling the
    // code under test.
    NumPart = N_gas = N_BHs = 0;
  }

  // Every flag is cleared first, so a bin left active by an earlier case does not leak into the
  // next one.
  static void set_active_bins(const std::vector<int> &active)
  {
    for(int b = 0; b < NTIMEBINS; b++)
      TimeBinActive[b] = 0;
    for(int b : active)
      TimeBinActive[b] = 1;
  }

  // Puts a single particle at index 0. SphP[0] is reset even for non-gas types, so MinTimeBin
  // holds a known value whatever the type is. N_gas is 1 only for gas.
  static void one_particle(int type, int bin, int min_time_bin)
  {
    NumPart = 1;
    N_gas = type == PARTTYPE_GAS ? 1 : 0;
    P[0] = particle_data{};
    P[0].Type = type;
    P[0].TimeBin = bin;
    SphP[0] = sph_particle_data{};
    SphP[0].MinTimeBin = min_time_bin;
  }
};

// One row of the table for find_new_timebin. ti_step is the proposed step in ticks, and old_bin is
// the bin the particle sits in before the choice.
struct BinCase {
  const char *name;
  int type, old_bin, min_time_bin;
  integertime ti_current, ti_step;
  std::vector<int> active; /* empty: all bins */
  int expected;
};

TEST_F(TimestepBins, ChoiceOfTheNewBin)
{
  std::vector<int> all_bins;
  for(int b = 0; b < NTIMEBINS; b++)
    all_bins.push_back(b);

  // The expected bins follow from the largest power of two not above ti_step: 1000 ticks gives 512
  // = 2^9, so bin 9, and 511 gives 256, so bin 8. Gas is capped at MinTimeBin + 2, so MinTimeBin 4
  // turns bin 9 into bin 6. A rise from bin 5 towards bin 8 at tick 64, with bins 0–6 active,
  // stops at bin 6. A step of 600 ticks with 512 ticks left in the timeline still gets bin 9.
  const BinCase cases[] = {
      {"1000 ticks give bin 9", PARTTYPE_DM, 0, 1000, 0, 1000, {}, 9},
      {"an exact power of two", PARTTYPE_DM, 0, 1000, 0, 512, {}, 9},
      {"one below a power of two", PARTTYPE_DM, 0, 1000, 0, 511, {}, 8},
      {"two ticks give bin 1", PARTTYPE_DM, 0, 1000, 0, 2, {}, 1},
      {"three ticks give bin 1", PARTTYPE_STAR, 0, 1000, 0, 3, {}, 1},
      {"the longest step", PARTTYPE_DM, 0, 1000, 0, TIMELINE_TICKS - 1, {}, 28},
      {"rise into inactive bins stops at the next active one", PARTTYPE_DM, 5, 1000, 64, 300, {0, 1, 2, 3, 4, 5, 6}, 6},
      {"no active bin above: the old bin stays", PARTTYPE_DM, 5, 1000, 32, 300, {0, 1, 2, 3, 4, 5}, 5},
      {"the old bin is kept without a test", PARTTYPE_BH, 5, 1000, 32, 300, {0, 1, 2, 3}, 5},
      {"falling needs no active bin", PARTTYPE_DM, 10, 1000, 1024, 40, {0}, 5},
      {"gas at most two bins above its neighbours", PARTTYPE_GAS, 0, 4, 0, 1000, {}, 6},
      {"gas far below the cap", PARTTYPE_GAS, 0, 4, 0, 40, {}, 5},
      {"gas without counted neighbours", PARTTYPE_GAS, 0, 1000, 0, 1000, {}, 9},
      {"gas falls to the cap", PARTTYPE_GAS, 10, 4, 1024, 5000, {0}, 6},
      {"a star ignores the neighbour cap", PARTTYPE_STAR, 0, 4, 0, 1000, {}, 9},
      {"gas cap, then the active rule", PARTTYPE_GAS, 3, 6, 16, 100000, {0, 1, 2, 3, 4}, 4},
      {"at the end of the timeline", PARTTYPE_DM, 4, 1000, TIMELINE_TICKS, 1000, {}, 0},
      {"a step that ends exactly at the end", PARTTYPE_DM, 3, 1000, TIMELINE_TICKS - 512, 600, {}, 9},
  };

  // Each case resets the particle, the active flags and Ti_Current, so the order of the cases does
  // not matter.
  for(const BinCase &c : cases)
    {
      SCOPED_TRACE(c.name);
      one_particle(c.type, c.old_bin, c.min_time_bin);
      set_active_bins(c.active.empty() ? all_bins : c.active);
      All.Ti_Current = c.ti_current;
      EXPECT_EQ(find_new_timebin(0, c.ti_step), c.expected);
      EXPECT_EQ(P[0].TimeBin, c.old_bin); /* choosing moves nothing */
    }
}

// The fixed seed makes the 2000 random steps the same on every run.
TEST_F(TimestepBins, BinOfAStepIsItsLargestPowerOfTwo)
{
  std::mt19937 rng(7);
  for(int trial = 0; trial < 2000; trial++)
    {
      // rng() % (TIMELINE_TICKS - 2) lies in 0..TIMELINE_TICKS-3, so ti_step covers
      // 2..TIMELINE_TICKS-1.
      integertime ti_step = 2 + (integertime) (rng() % (TIMELINE_TICKS - 2));
      int bin = get_timestep_bin(ti_step);
      ASSERT_LE((integertime) 1 << bin, ti_step);
      // The upper bound is shifted as long long so that 2^(bin+1) stays representable for the
      // largest bins.
      ASSERT_GT((long long) 1 << (bin + 1), ti_step);
    }
}

/* A snapshot of the bookkeeping with every list as the set of its members,
 * since moves append at the tail while a rebuild orders by index. */
struct Bookkeeping {
  // The sorted particle indices of each bin.
  std::vector<std::vector<int>> members;
  std::vector<int> count, count_sph;
  // Per-bin totals copied from the global bin arrays.
  std::vector<double> sfr, bh_mass, bh_dyn, bh_mdot, bh_medd;
};

// Walks each bin's list forward through NextInTimeBin and backward through PrevInTimeBin. Both
// walks must give the same order, and every member must carry that bin in its TimeBin. The size
// guard stops a cyclic list after NumPart + 1 entries instead of looping forever.
Bookkeeping take_bookkeeping(void)
{
  Bookkeeping k;
  for(int b = 0; b < NTIMEBINS; b++)
    {
      std::vector<int> forward, backward;
      for(int i = FirstInTimeBin[b]; i >= 0 && (int) forward.size() <= NumPart; i = NextInTimeBin[i])
        forward.push_back(i);
      for(int i = LastInTimeBin[b]; i >= 0 && (int) backward.size() <= NumPart; i = PrevInTimeBin[i])
        backward.push_back(i);
      std::reverse(backward.begin(), backward.end());
      EXPECT_EQ(forward, backward) << "bin " << b << ": the two directions of the list disagree";
      for(int i : forward)
        EXPECT_EQ(P[i].TimeBin, b);
      std::sort(forward.begin(), forward.end());
      k.members.push_back(forward);
      k.count.push_back(TimeBinCount[b]);
      k.count_sph.push_back(TimeBinCountSph[b]);
      k.sfr.push_back(TimeBinSfr[b]);
      k.bh_mass.push_back(TimeBin_BH_mass[b]);
      k.bh_dyn.push_back(TimeBin_BH_dynamicalmass[b]);
      k.bh_mdot.push_back(TimeBin_BH_Mdot[b]);
      k.bh_medd.push_back(TimeBin_BH_Medd[b]);
    }
  return k;
}

// Membership and counts must match exactly. The floating-point totals are compared within 1e-9,
// which allows for rounding differences between updating them move by move and summing them
// afresh.
void expect_same_bookkeeping(const Bookkeeping &a, const Bookkeeping &b)
{
  for(int bin = 0; bin < NTIMEBINS; bin++)
    {
      SCOPED_TRACE(testing::Message() << "bin " << bin);
      EXPECT_EQ(a.members[bin], b.members[bin]);
      EXPECT_EQ(a.count[bin], b.count[bin]);
      EXPECT_EQ(a.count_sph[bin], b.count_sph[bin]);
      EXPECT_NEAR(a.sfr[bin], b.sfr[bin], 1e-9);
      EXPECT_NEAR(a.bh_mass[bin], b.bh_mass[bin], 1e-9);
      EXPECT_NEAR(a.bh_dyn[bin], b.bh_dyn[bin], 1e-9);
      EXPECT_NEAR(a.bh_mdot[bin], b.bh_mdot[bin], 1e-9);
      EXPECT_NEAR(a.bh_medd[bin], b.bh_medd[bin], 1e-9);
    }
}

TEST_F(TimestepBins, IncrementalMovesMatchAFreshRebuild)
{
  // The seed differs per task, so ranks exercise different sequences while each run stays
  // reproducible.
  std::mt19937 rng(100 + ThisTask);
  std::uniform_real_distribution<double> uniform(0, 1);
  const int types[] = {PARTTYPE_GAS, PARTTYPE_DM, PARTTYPE_LOWRES_FAR, PARTTYPE_STAR, PARTTYPE_BH};

  NumPart = 1500 + 100 * ThisTask;
  N_gas = 600;
  N_BHs = 0;
  for(int i = 0; i < NumPart; i++)
    {
      P[i] = particle_data{};
      // The first N_gas slots form the gas block, with about one in ten of them stars. The
      // remaining slots pick from types[1..4], which never includes gas.
      P[i].Type = i < N_gas ? (uniform(rng) < 0.9 ? PARTTYPE_GAS : PARTTYPE_STAR) : types[1 + rng() % 4];
      P[i].TimeBin = rng() % NTIMEBINS;
      P[i].Mass = 1 + uniform(rng);
      if(i < N_gas)
        {
          SphP[i] = sph_particle_data{};
          SphP[i].Sfr = uniform(rng) < 0.5 ? 0 : uniform(rng);
        }
      if(P[i].Type == PARTTYPE_BH)
        {
          // Each black hole gets a BHP entry linked both ways, through PID and BHID.
          BHP[N_BHs] = bh_particle_data{};
          BHP[N_BHs].PID = i;
          BHP[N_BHs].BH_Mass = uniform(rng) < 0.3 ? 0 : uniform(rng);
          BHP[N_BHs].BH_Mdot = uniform(rng);
          P[i].BHID = N_BHs++;
        }
    }
  // With every bin active, reconstruct_timebins builds the reference lists that the moves then
  // change.
  for(int b = 0; b < NTIMEBINS; b++)
    TimeBinActive[b] = 1;
  reconstruct_timebins();

  /* single moves, including moves into empty bins, out of bins that become
   * empty and of list heads and tails */
  for(int move = 0; move < 20000; move++)
    {
      int i = rng() % NumPart;
      // A quarter of the targets are the extreme bins 0 and NTIMEBINS - 1.
      int bin_new = rng() % 4 == 0 ? (rng() % 2 ? 0 : NTIMEBINS - 1) : rng() % NTIMEBINS;
      // A third of the moves take the head or the tail of the particle's current list, so the
      // pointer updates at both ends get exercised.
      if(rng() % 3 == 0)
        i = rng() % 2 ? FirstInTimeBin[P[i].TimeBin] : LastInTimeBin[P[i].TimeBin];
      // A move to the same bin is skipped.
      if(bin_new != P[i].TimeBin)
        timebin_move_particle(i, P[i].TimeBin, bin_new);
    }
  Bookkeeping incremental = take_bookkeeping();
  reconstruct_timebins();
  expect_same_bookkeeping(incremental, take_bookkeeping());

  /* whole reassignments through the step assignment with random criteria */
  All.Ti_Current = 0;
  for(int b = 0; b < NTIMEBINS; b++)
    TimeBinActive[b] = 1;
  for(int round = 0; round < 5; round++)
    {
      for(int i = 0; i < NumPart; i++)
        {
          // pow(1e5, u) lies in [1, 1e5], so the magnitudes spread evenly in logarithm between 5
          // and 5e5.
          double mag = 5 * pow(1e5, uniform(rng));
          P[i].GravAccel[0] = mag;
          P[i].GravAccel[1] = P[i].GravAccel[2] = 0;
          P[i].Ti_begstep = 0;
          P[i].TimeBin = rng() % 23;
          if(P[i].Type == PARTTYPE_GAS)
            {
              SphP[i].MaxSignalVel = pow(100, uniform(rng));
              // MinTimeBin 1000, as in the bin-choice cases, puts the neighbour cap out of reach.
              // Values 10–19 let it bind.
              SphP[i].MinTimeBin = rng() % 2 ? 1000 : 10 + rng() % 10;
            }
          P[i].Hsml = 0.05;
        }
      // The lists are rebuilt to match the freshly drawn bins before the step assignment moves
      // particles.
      reconstruct_timebins();
      int bins_before[NTIMEBINS];
      std::copy(TimeBinCount, TimeBinCount + NTIMEBINS, bins_before);

      find_timesteps();
      Bookkeeping stepped = take_bookkeeping();
      // Guards against a trivial pass: if find_timesteps moved nothing, the comparison below would
      // prove nothing.
      EXPECT_FALSE(std::equal(bins_before, bins_before + NTIMEBINS, TimeBinCount)) << "nothing moved";
      reconstruct_timebins();
      expect_same_bookkeeping(stepped, take_bookkeeping());
    }
}

// Returns bins 0 through highest, inclusive.
std::vector<int> bins_up_to(int highest)
{
  std::vector<int> bins;
  for(int b = 0; b <= highest; b++)
    bins.push_back(b);
  return bins;
}

struct MeshStepCase {
  const char *name;
  double max_ticks; /* MaxSizeTimestep in ticks */
  integertime pm_begstep, pm_endstep, ti_current;
  std::vector<int> active;
  integertime expected_end;
};

/* With no active particle the step assignment only sets the next mesh
 * step; without expansion the displacement limit is MaxSizeTimestep. */
TEST_F(TimestepBins, NextMeshStep)
{
  // The mesh step is the largest power of two within the limit: 5000 ticks gives 4096. With a
  // 70000-tick limit, the step after a 4096-tick step is 8192, not 65536, and only when bin 13
  // (2^13 = 8192) is active. A 1000-tick limit cuts the step to 512 at once.
  const MeshStepCase cases[] = {
      {"first step", 5000, 0, 0, 0, {}, 4096},
      {"a limit of exactly a power of two", 4096, 0, 0, 0, {}, 4096},
      {"the same step again", 5000, 4096, 8192, 8192, {}, 8192 + 4096},
      {"a longer step only into active bins", 70000, 4096, 8192, 8192, bins_up_to(13), 8192 + 8192},
      {"a longer step needs an active bin", 70000, 4096, 8192, 8192, bins_up_to(12), 8192 + 4096},
      {"a shorter limit is taken at once", 1000, 4096, 8192, 8192, {0}, 8192 + 512},
      {"a limit below one tick stops the mesh step", 0.5, 4096, 8192, 8192, {}, 8192},
      {"nothing beyond the end of the timeline", 5000, TIMELINE_TICKS - 4096, TIMELINE_TICKS, TIMELINE_TICKS, {},
       TIMELINE_TICKS},
  };

  FirstActiveParticle = -1;
  for(const MeshStepCase &c : cases)
    {
      SCOPED_TRACE(c.name);
      std::vector<int> all_bins;
      for(int b = 0; b < NTIMEBINS; b++)
        all_bins.push_back(b);
      set_active_bins(c.active.empty() ? all_bins : c.active);
      // The limit in ticks is turned into a time through Timebase_interval.
      All.MaxSizeTimestep = c.max_ticks * All.Timebase_interval;
      All.HighestActiveTimeBin = All.HighestOccupiedTimeBin = 0; /* a full step: the limit is recomputed */
      All.PM_Ti_begstep = c.pm_begstep;
      All.PM_Ti_endstep = c.pm_endstep;
      All.Ti_Current = c.ti_current;
      find_timesteps();
      // A new mesh step begins where the previous one ended.
      EXPECT_EQ(All.PM_Ti_begstep, c.pm_endstep);
      EXPECT_EQ(All.PM_Ti_endstep, c.expected_end);
    }

  /* between mesh steps nothing changes */
  All.PM_Ti_begstep = 0;
  // Ti_Current 2048 lies inside the mesh step 0..4096, so this call must leave both ends
  // unchanged.
  All.PM_Ti_endstep = 4096;
  All.Ti_Current = 2048;
  find_timesteps();
  EXPECT_EQ(All.PM_Ti_begstep, 0);
  EXPECT_EQ(All.PM_Ti_endstep, 4096);
}

/* Task t holds particles from bin t + 3 up, the last task none at all; the
 * limiter is skipped with a message when the occupied bins span at most
 * two. */
TEST_F(TimestepBins, LowestOccupiedBinAndTheLimiterDecision)
{
  All.Ti_Current = 8;
  All.PM_Ti_begstep = 0;
  // The mesh step ends far beyond tick 8, so this call does not start a new mesh step.
  All.PM_Ti_endstep = 1 << 20;
  // Every task expects 3, task 0's lowest bin. The value is therefore combined across tasks, and
  // the empty last task must not pull it down.
  NumPart = ThisTask == NTask - 1 && NTask > 1 ? 0 : 10;
  for(int i = 0; i < NumPart; i++)
    {
      P[i] = particle_data{};
      P[i].Type = PARTTYPE_DM;
      // Task t occupies only bins t + 3 and t + 4.
      P[i].TimeBin = ThisTask + 3 + i % 2;
    }
  reconstruct_timebins();
  FirstActiveParticle = -1; /* nobody gets a new step */

  // With the lowest bin at 3, highest 5 gives a span of 2 and the skip message, while 6 gives a
  // span of 3 and none.
  for(int highest : {5, 6})
    {
      All.HighestOccupiedTimeBin = highest;
      All.HighestActiveTimeBin = 1;
      testing::internal::CaptureStdout();
      find_timesteps();
      // Flushing makes buffered output reach the capture before it is read.
      fflush(stdout);
      std::string out = testing::internal::GetCapturedStdout();
      EXPECT_EQ(All.LowestOccupiedTimeBin, 3);
      std::string skip = "Skip time-step limiter: HighestOccupiedTimeBin=" + std::to_string(highest) +
                         ", LowestOccupiedTimeBin=3\n";
      bool printed = out.find(skip) != std::string::npos;
      // Only task 0 prints the message.
      EXPECT_EQ(printed, ThisTask == 0 && highest - 3 <= 2) << out;
    }
}

}  // namespace
