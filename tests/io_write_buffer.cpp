/* The write buffer on hand-made particles (wrapping, kicks, energies,
 * abundances, the walk over chunks and marks), the redshift tag of the output
 * names, and the snipshot schedule. */
#include <gtest/gtest.h>
#include <mpi.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "allvars.h"
#include "io_write_particles.h"
#include "proto.h"
#include "test_util.h"

namespace {

using Lines = std::vector<std::pair<std::string, std::string>>;

class WriteBuffer : public ::testing::Test {
 protected:
  static void SetUpTestSuite()
  {
    std::string dir = "io_write_buffer_np" + std::to_string(NTask);
    if(ThisTask == 0)
      {
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir + "/out");
        write_parameter_file(dir + "/param.txt", fixture_parameters(dir + "/out"));
      }
    MPI_Barrier(MPI_COMM_WORLD);
    known_startup(dir + "/param.txt");
    set_known_timeline();
    make_known_particles(100, 0);
  }

  void SetUp() override
  {
    saved_ = All;
    CommBuffer = buffer_;
    memset(buffer_, 0, sizeof(buffer_));
  }
  void TearDown() override
  {
    All = saved_;
    CommBuffer = nullptr;
  }

  /* n particles of the given types, gas first; a clean slate for each test */
  void particles(const std::vector<int> &types)
  {
    NumPart = (int) types.size();
    N_gas = N_stars = N_BHs = 0;
    for(int i = 0; i < NumPart; i++)
      {
        memset(&P[i], 0, sizeof(P[i]));
        P[i].Type = types[i];
        P[i].ID = 100 + i;
        P[i].Mass = 1;
        if(types[i] == PARTTYPE_GAS)
          {
            memset(&SphP[i], 0, sizeof(SphP[i]));
            N_gas++;
          }
        if(types[i] == PARTTYPE_STAR)
          {
            P[i].MetID = N_stars;
            memset(&MetP[N_stars], 0, sizeof(MetP[N_stars]));
            MetP[N_stars++].PID = i;
          }
      }
  }

  float *floats() { return (float *) buffer_; }

  double buffer_[4096];
  global_data_all_processes saved_;
};

TEST_F(WriteBuffer, PositionsAreWrappedIntoTheBoxInACopy)
{
  particles({1});
  const double box = All.BoxSize;
  const double pos[3] = {-0.25 * box, box, 2.5 * box};
  memcpy(P[0].Pos, pos, sizeof(pos));

  int start = 0;
  fill_write_buffer(IO_DOUBLE_POS, &start, 1, 1);
  EXPECT_EQ(buffer_[0], 0.75 * box);
  EXPECT_EQ(buffer_[1], 0.0);
  EXPECT_EQ(buffer_[2], 0.5 * box);
  EXPECT_EQ(start, 1);
  EXPECT_EQ(memcmp(P[0].Pos, pos, sizeof(pos)), 0);
}

TEST_F(WriteBuffer, VelocitiesAreKickedFromTheMiddleOfTheStep)
{
  /* a plain timeline of 0.5 per tick; the mesh step's middle is tick 900 */
  All.ComovingIntegrationOn = 0;
  All.Timebase_interval = 0.5;
  All.Ti_Current = 1000;
  All.PM_Ti_begstep = 800;
  All.PM_Ti_endstep = 1000;
  /* a snapshot of the synchronisation-point search: the mesh step that
   * ends now has its second half kick still to come */
  SecondHalfKickDone = 0;

  particles({0, 1, 1});
  for(int i = 0; i < 3; i++)
    for(int k = 0; k < 3; k++)
      {
        P[i].Vel[k] = 1 + k;
        P[i].GravAccel[k] = 0.25;
        P[i].GravPM[k] = 0.5;
      }
  for(int k = 0; k < 3; k++)
    SphP[0].HydroAccel[k] = 2;
  P[0].TimeBin = 4; /* step 16, middle 608: kicks over 392 ticks */
  P[0].Ti_begstep = 600;
  P[1].TimeBin = 0; /* no step: kicks from Ti_begstep */
  P[1].Ti_begstep = 600;
  P[2].TimeBin = 10; /* step 1024, middle 1112, after the current tick: kicked back */
  P[2].Ti_begstep = 600;

  int start = 0;
  fill_write_buffer(IO_VEL, &start, 1, 0);
  float *v = floats();
  for(int k = 0; k < 3; k++)
    EXPECT_EQ(v[k], 1 + k + 0.25f * 196 + 2 * 196 + 0.5f * 50) << k;

  start = 0;
  fill_write_buffer(IO_VEL, &start, 2, 1);
  for(int k = 0; k < 3; k++)
    {
      EXPECT_EQ(v[k], 1 + k + 0.25f * 200 + 0.5f * 50) << k;
      EXPECT_EQ(v[3 + k], 1 + k - 0.25f * 56 + 0.5f * 50) << k;
    }
  EXPECT_EQ(start, 3);

  /* after the second half kicks (a snipshot, the last snapshot) the mesh
   * step that ends now and a particle step that ends now carry nothing */
  SecondHalfKickDone = 1;
  P[1].TimeBin = 8; /* step 256 from 744: ends now */
  P[1].Ti_begstep = 744;
  start = 0;
  fill_write_buffer(IO_VEL, &start, 2, 1);
  for(int k = 0; k < 3; k++)
    {
      EXPECT_EQ(v[k], 1 + k) << k;
      EXPECT_EQ(v[3 + k], 1 + k - 0.25f * 56) << k;
    }
}

TEST_F(WriteBuffer, ComovingVelocitiesAndEnergiesCarryTheExpansionFactor)
{
  All.Time = 0.25; /* a^-3 = 64 */
  particles({0});
  for(int k = 0; k < 3; k++)
    P[0].Vel[k] = 1.5;
  SphP[0].Entropy = 3;
  SphP[0].WeightedDensity = 0.125; /* physical density 8 */
  All.MinEgySpec = 0;

  int start = 0;
  fill_write_buffer(IO_VEL, &start, 1, 0);
  EXPECT_EQ(floats()[0], 12.0f);
  start = 0;
  fill_write_buffer(IO_U, &start, 1, 0);
  EXPECT_FLOAT_EQ(floats()[0], 3 / (2.0 / 3) * 4);
}

/* The energy floor belongs to the kicks: gas below it at an output is
 * written with the energy its entropy and weighted density give, the state
 * its other blocks describe. */
TEST_F(WriteBuffer, InternalEnergyBelowTheFloorIsTheParticlesOwn)
{
  All.ComovingIntegrationOn = 0;
  particles({0, 0});
  SphP[0].Entropy = 1e-9;
  SphP[1].Entropy = 2;
  SphP[0].WeightedDensity = SphP[1].WeightedDensity = 1;
  All.MinEgySpec = 0.75;

  int start = 0;
  fill_write_buffer(IO_U, &start, 2, 0);
  EXPECT_FLOAT_EQ(floats()[0], 1.5e-9f);
  EXPECT_FLOAT_EQ(floats()[1], 3.0f);
  start = 0;
  fill_write_buffer(IO_ENTROPY, &start, 2, 0);
  EXPECT_EQ(floats()[0], 1e-9f);
}

TEST_F(WriteBuffer, StarAbundancesUseCurrentAndInitialMass)
{
  particles({4});
  P[0].Mass = 2;
  MetP[0].InitialMass = 4;
  for(int k = 0; k < BG_NELEMENTS; k++)
    MetP[0].Metals[k] = MetP[0].MetalsSmoothed[k] = k + 1;

  int start = 0;
  fill_write_buffer(IO_VELTA_METALS, &start, 1, 4);
  for(int k = 0; k < BG_NELEMENTS; k++)
    EXPECT_EQ(floats()[k], (k + 1) / 2.0f) << k;
  start = 0;
  fill_write_buffer(IO_VELTA_METALS_SMOOTHED, &start, 1, 4);
  for(int k = 0; k < BG_NELEMENTS; k++)
    EXPECT_EQ(floats()[k], (k + 1) / 4.0f) << k;
  start = 0;
  fill_write_buffer(IO_VELTA_METALS_SMOOTHED_OXYGEN, &start, 1, 4);
  EXPECT_EQ(floats()[0], 5 / 4.0f);
  start = 0;
  fill_write_buffer(IO_VELTA_METALS_SMOOTHED_IRON, &start, 1, 4);
  EXPECT_EQ(floats()[0], 9 / 4.0f);
}

TEST_F(WriteBuffer, ChunksContinueWhereThePreviousStoppedAndSkipMarks)
{
  particles({1, 4, 1, 1, 4, 1, 1});
  P[3].Type += 1000; /* outside the groups of a group-particle file */

  MyIDType *ids = (MyIDType *) buffer_;
  int start = 0;
  fill_write_buffer(IO_ID, &start, 2, 1);
  EXPECT_EQ(ids[0], 100u);
  EXPECT_EQ(ids[1], 102u);
  EXPECT_EQ(start, 3);
  fill_write_buffer(IO_ID, &start, 2, 1);
  EXPECT_EQ(ids[0], 105u);
  EXPECT_EQ(ids[1], 106u);
  EXPECT_EQ(start, 7);

  /* nothing asked, and a block without an output element: nothing moves */
  start = 1;
  ids[0] = 42;
  fill_write_buffer(IO_ID, &start, 0, 1);
  fill_write_buffer(IO_SECONDORDERMASS, &start, 2, 1);
  EXPECT_EQ(start, 1);
  EXPECT_EQ(ids[0], 42u);
}

struct TagCase {
  double z;
  int zint, zdec;
};

TEST_F(WriteBuffer, RedshiftTagShowsThreeDecimalsRoundedUp)
{
  const TagCase cases[] = {{2.0127, 2, 13}, {0.9996, 1, 0},   {9.9999, 10, 0}, {0, 0, 0},
                           {1.9994, 1, 999}, {-0.5, -1, 500},
                           /* the plain formula gives the digits -1 here: last-bit rounding */
                           {2.9995, 3, 0},  {3.9995, 4, 0}};
  for(const TagCase &c : cases)
    {
      int zint, zdec;
      get_redshift_tag(c.z, &zint, &zdec);
      char tag[32];
      snprintf(tag, sizeof(tag), "z%03dp%03d", zint, zdec);
      char want[32];
      snprintf(want, sizeof(want), "z%03dp%03d", c.zint, c.zdec);
      EXPECT_STREQ(tag, want) << "z = " << c.z;
    }
  int zint, zdec;
  get_redshift_tag(-0.5, &zint, &zdec);
  char tag[32];
  snprintf(tag, sizeof(tag), "z%03dp%03d", zint, zdec);
  EXPECT_STREQ(tag, "z-01p500");
}

/* The tag of an output from its time: a comoving run's expansion factor
 * gives its redshift, down to a = 0 (an infinite redshift, shown as the
 * largest the tag holds); a run without comoving integration has no
 * redshift and tags every output as z = 0, also at time 0. */
TEST_F(WriteBuffer, OutputRedshiftTagIsDefinedForEveryTime)
{
  const struct {
    int comoving;
    double time;
    const char *tag;
    double z;
  } cases[] = {
      {1, 1.0, "z000p000", 0},
      {1, 0.5, "z001p000", 1},
      {1, 0.0078125, "z127p000", 127},
      {1, 2.0, "z-01p500", -0.5},
      {1, 1e-5, "z99999p000", 99999},
      {1, 1e-9, "z999999p999", 999999999},
      {1, 0.0, "z999999p999", INFINITY},
      {0, 0.0, "z000p000", 0},
      {0, 2.0, "z000p000", 0},
      {0, 1e-9, "z000p000", 0},
  };
  int saved = All.ComovingIntegrationOn;
  for(const auto &c : cases)
    {
      All.ComovingIntegrationOn = c.comoving;
      set_output_redshift(c.time);
      char tag[32];
      snprintf(tag, sizeof(tag), "z%03dp%03d", redshift_int, redshift_dec);
      EXPECT_STREQ(tag, c.tag) << "comoving " << c.comoving << " time " << c.time;
      if(std::isinf(c.z))
        EXPECT_EQ(redshift, c.z);
      else
        EXPECT_NEAR(redshift, c.z, 1e-9 * fabs(c.z)) << "comoving " << c.comoving << " time " << c.time;
    }
  All.ComovingIntegrationOn = saved;

  /* what no time gives but the tag must still hold */
  const struct {
    double z;
    int zint, zdec;
  } beyond[] = {{NAN, 999999, 999},      {INFINITY, 999999, 999}, {1e300, 999999, 999},
                {-INFINITY, -999999, 0}, {-1e300, -999999, 0}};
  for(const auto &c : beyond)
    {
      int zint = 0, zdec = 0;
      get_redshift_tag(c.z, &zint, &zdec);
      EXPECT_EQ(zint, c.zint) << c.z;
      EXPECT_EQ(zdec, c.zdec) << c.z;
    }
}

/* ticks of a comoving run from 1/128 to 1: k/7 of the timeline for a = 2^k / 128 */
TEST_F(WriteBuffer, SnipshotTimesFromTheList)
{
  ASSERT_EQ(All.TimeBegin, 0.0078125);
  ASSERT_EQ(All.TimeMax, 1.0);
  All.SmallOutputListOn = 1;
  const double list[] = {0.5, 0.0078125, 2.0, 0.25, 0.001, 0.25};
  All.SmallOutputListLength = 6;
  memcpy(All.SmallOutputListTimes, list, sizeof(list));
  All.SmallSnapshotFileCount = 0;

  EXPECT_EQ(find_next_smalloutputtime(0), 0);
  EXPECT_EQ(All.SmallSnapshotFileCount, 1);
  EXPECT_EQ(find_next_smalloutputtime(1), 383479222); /* 5/7 of 2^29 */
  EXPECT_EQ(All.SmallSnapshotFileCount, 3);           /* the earlier of two equal times */
  EXPECT_EQ(find_next_smalloutputtime(383479223), 460175067);
  EXPECT_EQ(find_next_smalloutputtime(460175068), TIMELINE_NEVER);
  EXPECT_EQ(All.SmallSnapshotFileCount, 3);
}

TEST_F(WriteBuffer, SnipshotTimesFromTheSpacing)
{
  All.SmallOutputListOn = 0;
  All.TimeOfFirstSmallSnapshot = 0.015625;
  All.TimeBetSmallSnapshot = 2;
  All.SmallSnapshotFileCount = 5;

  EXPECT_EQ(find_next_smalloutputtime(0), 76695844); /* 1/7 of 2^29 */
  EXPECT_EQ(find_next_smalloutputtime(76695845), 153391689);
  EXPECT_EQ(All.SmallSnapshotFileCount, 5);

  All.TimeOfFirstSmallSnapshot = 1.5;
  EXPECT_EQ(find_next_smalloutputtime(0), TIMELINE_NEVER);
}

}  // namespace
