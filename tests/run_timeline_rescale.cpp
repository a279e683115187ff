/* Stretching the timeline for a later TimeMax: every tick keeps its time and
 * every particle its step length in time, the gas records' ticks and
 * neighbour bins follow, and the new end lies at the tick of TimeMax. */
#include <gtest/gtest.h>
#include <mpi.h>

#include <cmath>

#include "allvars.h"
#include "proto.h"

namespace {

// Maps a tick to a time. With comoving integration the ticks are steps in the logarithm of the
// time, so the time grows by a factor; otherwise each tick adds a fixed interval. For example,
// with TimeBegin 0 and interval 1, tick 5 << 22 gives the time 20971520.
double time_of(integertime ti)
{
  if(All.ComovingIntegrationOn)
    return All.TimeBegin * exp(ti * All.Timebase_interval);
  return All.TimeBegin + ti * All.Timebase_interval;
}

// A snapshot of each particle's ticks and bins, taken before the rescale and compared with the
// values after it. For particles that are not gas, the gas fields are 0.
struct Before {
  integertime begstep, current, sph_begstep;
  int bin, minbin;
};

class RescaleTest : public ::testing::Test {
 protected:
  static constexpr int capacity = 16;
  std::vector<Before> before;

  static void SetUpTestSuite()
  {
    All.MaxMemSize = 16;
    mymalloc_init();
    P = (particle_data *) mymalloc("P", capacity * sizeof(particle_data));
    SphP = (sph_particle_data *) mymalloc("SphP", capacity * sizeof(sph_particle_data));
  }

  /* Gas first, then dark matter; ticks aligned to 2^(bin) and to 2^12, so
   * that halving never truncates; one particle in bin 0. */
  void make_particles(void)
  {
    const int bins[] = {12, 20, 0, 15, 28, 13};
    NumPart = 6;
    N_gas = 2;
    before.clear();
    for(int i = 0; i < NumPart; i++)
      {
        P[i] = particle_data{};
        P[i].Type = i < N_gas ? PARTTYPE_GAS : PARTTYPE_DM;
        P[i].TimeBin = bins[i];
        // The start ticks are multiples of 2^20, and the current ticks add multiples of 2^12. Up
        // to twelve right shifts therefore drop no bits, so the exact equalities in
        // check_invariants hold.
        P[i].Ti_begstep = (3 + i + ThisTask) << 20;
        P[i].Ti_current = P[i].Ti_begstep + (1 << 12) * (i + 1);
        if(i < N_gas)
          {
            SphP[i] = sph_particle_data{};
            SphP[i].Ti_begstep = P[i].Ti_begstep - (1 << 16);
            // Particle 0 gets a real minimum bin, which must fall by one per pass. Particle 1 gets
            // 1000, which check_invariants expects to come back unchanged.
            SphP[i].MinTimeBin = i == 0 ? 14 : 1000;
          }
        before.push_back({P[i].Ti_begstep, P[i].Ti_current, i < N_gas ? SphP[i].Ti_begstep : 0, P[i].TimeBin,
                          i < N_gas ? SphP[i].MinTimeBin : 0});
      }
  }

  void set_run_state(void)
  {
    All.Ti_Current = 5 << 22;
    All.PM_Ti_begstep = 4 << 22;
    All.PM_Ti_endstep = 6 << 22;
    All.Ti_lastoutput = 3 << 22;
    All.Ti_nextlineofsight = 7 << 22;
  }

  /* times and step lengths before and after must agree */
  void check_invariants(int passes, double old_interval)
  {
    // Each pass halves every tick and doubles the interval. With three passes, Ti_Current goes
    // from 20971520 to 2621440 and the interval from 1 to 8, so the product stays the same.
    double factor = 1 << passes;
    EXPECT_DOUBLE_EQ(All.Timebase_interval, old_interval * factor);
    EXPECT_EQ(All.Ti_Current, (5 << 22) >> passes);
    EXPECT_EQ(All.PM_Ti_begstep, (4 << 22) >> passes);
    EXPECT_EQ(All.PM_Ti_endstep, (6 << 22) >> passes);
    EXPECT_EQ(All.Ti_lastoutput, (3 << 22) >> passes);
    EXPECT_EQ(All.Ti_nextlineofsight, (7 << 22) >> passes);

    for(int i = 0; i < NumPart; i++)
      {
        SCOPED_TRACE(i);
        const Before &b = before[i];
        EXPECT_EQ(P[i].Ti_begstep, b.begstep >> passes);
        EXPECT_EQ(P[i].Ti_current, b.current >> passes);
        EXPECT_DOUBLE_EQ(P[i].Ti_begstep * All.Timebase_interval, b.begstep * old_interval);
        // A particle in bin 0 stays in bin 0. Any other particle drops one bin per pass, so 2^bin
        // times the interval keeps its step length. For example, bin 20 becomes bin 17 after three
        // passes, and 2^17 times 8 equals 2^20 times 1.
        if(b.bin == 0)
          EXPECT_EQ(P[i].TimeBin, 0);
        else
          {
            EXPECT_EQ(P[i].TimeBin, b.bin - passes);
            EXPECT_DOUBLE_EQ((1 << P[i].TimeBin) * All.Timebase_interval, (1 << b.bin) * old_interval);
          }
        if(i < N_gas)
          {
            EXPECT_EQ(SphP[i].Ti_begstep, b.sph_begstep >> passes);
            EXPECT_EQ(SphP[i].MinTimeBin, b.minbin == 1000 ? 1000 : b.minbin - passes);
          }
      }
  }
};

TEST_F(RescaleTest, ThreePassesWithoutComovingIntegration)
{
  All.ComovingIntegrationOn = 0;
  All.TimeBegin = 0;
  All.TimeMax = TIMELINE_TICKS;
  All.Timebase_interval = 1;
  make_particles();
  set_run_state();
  double time_now = time_of(All.Ti_Current);

  /* 5 * 2^29 ticks need three halvings to fit: 0.625 * 2^29 */
  readjust_timebase(All.TimeMax, 5.0 * TIMELINE_TICKS);

  check_invariants(3, 1);
  EXPECT_DOUBLE_EQ(time_of(All.Ti_Current), time_now);
  // This is 5 * 2^29 / 8. Multiplied by the new interval 8, it gives back TimeMax exactly.
  EXPECT_EQ(All.Ti_TimeMax, 335544320);
  EXPECT_DOUBLE_EQ(All.TimeMax, 5.0 * TIMELINE_TICKS);
  EXPECT_DOUBLE_EQ(time_of(All.Ti_TimeMax), All.TimeMax) << "the end falls exactly on a tick here";
}

TEST_F(RescaleTest, OnePassWithComovingIntegration)
{
  All.ComovingIntegrationOn = 1;
  All.TimeBegin = 0.01;
  All.TimeMax = 0.5;
  // The old interval spreads ln(TimeMax / TimeBegin) over the whole timeline. A later TimeMax then
  // needs more ticks at that spacing.
  const double old_interval = log(All.TimeMax / All.TimeBegin) / TIMELINE_TICKS;
  All.Timebase_interval = old_interval;
  make_particles();
  set_run_state();
  double time_now = time_of(All.Ti_Current);

  /* ln 100 / ln 50 = 1.18 times the old length: one pass */
  readjust_timebase(All.TimeMax, 1.0);

  check_invariants(1, old_interval);
  EXPECT_NEAR(time_of(All.Ti_Current), time_now, 1e-15 * time_now);
  // The end tick is truncated toward zero. The checks that follow therefore put TimeMax at or
  // after that tick's time, and before the time of the next tick.
  EXPECT_EQ(All.Ti_TimeMax, (integertime) (log(1.0 / All.TimeBegin) / All.Timebase_interval));
  EXPECT_LT(All.Ti_TimeMax, TIMELINE_TICKS);
  EXPECT_LE(time_of(All.Ti_TimeMax), 1.0);
  EXPECT_GT(time_of(All.Ti_TimeMax + 1), 1.0);
  EXPECT_DOUBLE_EQ(All.TimeMax, 1.0);
}

}  // namespace
