/* Single kicks and drifts: the entropy bound and floors of a kick, the
 * prediction of the gas quantities in a drift with its clamps, mesh kicks
 * of inactive particles, zero-length steps, the split of a step into two
 * half kicks, and the wrapping of positions into the box. */
#include <gtest/gtest.h>
#include <mpi.h>

#include <cmath>
#include <cstring>

#include "allvars.h"
#include "kicks_support.h"
#include "proto.h"

namespace {

class KickCases : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kicks_test_storage(4000); }

  void SetUp() override
  {
    kicks_test_settings(false);
    NumPart = N_gas = N_BHs = 0;
    /* mesh kicks only where a case asks for them */
    All.Ti_Current = 0;
    All.PM_Ti_begstep = 1;
    All.PM_Ti_endstep = 2;
  }

  /* gas particle 0, the only active particle, in the given bin */
  static void one_active_gas(int bin)
  {
    NumPart = N_gas = 1;
    P[0] = particle_data{};
    P[0].Type = PARTTYPE_GAS;
    P[0].TimeBin = bin;
    P[0].Mass = 2;
    P[0].Hsml = 1;
    SphP[0] = sph_particle_data{};
    SphP[0].Entropy = SphP[0].EntropyPred = 2;
    SphP[0].Density = SphP[0].WeightedDensity = 8;
    FirstActiveParticle = 0;
    NextActiveParticle[0] = -1;
  }
};

TEST_F(KickCases, EntropyBoundAndFloors)
{
  double tick_time = 1024 * All.Timebase_interval; /* one half of a bin-11 step */

  /* a rate that would drive the entropy negative ends at exactly half */
  one_active_gas(11);
  SphP[0].DtEntropy = -3 / tick_time;
  do_first_halfstep_kick();
  EXPECT_EQ(SphP[0].Entropy, 1.0);
  EXPECT_EQ(SphP[0].DtEntropy, -3 / tick_time); /* the bound is no floor */

  /* a rate that the bound does not touch */
  one_active_gas(11);
  SphP[0].DtEntropy = -0.25 / tick_time;
  do_first_halfstep_kick();
  EXPECT_DOUBLE_EQ(SphP[0].Entropy, 1.75);

  /* the minimum energy: u = A rho^(2/3) / (gamma - 1) may not fall below
   * MinEgySpec; at rho = 8 that is A >= (2/3) MinEgySpec / 4 */
  All.MinEgySpec = 12;
  one_active_gas(11);
  SphP[0].DtEntropy = -0.25 / tick_time;
  do_first_halfstep_kick();
  EXPECT_DOUBLE_EQ(SphP[0].Entropy, 2.0);
  EXPECT_EQ(SphP[0].DtEntropy, 0);

  /* in an expanding run the floor is taken at the physical density */
  kicks_test_settings(true);
  All.PM_Ti_begstep = 1;
  All.PM_Ti_endstep = 2;
  All.MinEgySpec = 12;
  one_active_gas(11);
  SphP[0].Density = SphP[0].WeightedDensity = 8 / All.cf_a3inv;
  SphP[0].Entropy = 1;
  SphP[0].DtEntropy = 0;
  do_first_halfstep_kick();
  EXPECT_DOUBLE_EQ(SphP[0].Entropy, 2.0);
  EXPECT_EQ(SphP[0].DtEntropy, 0);

  /* a negative minimum energy never binds */
  kicks_test_settings(false);
  All.PM_Ti_begstep = 1;
  All.PM_Ti_endstep = 2;
  All.MinEgySpec = -12;
  one_active_gas(11);
  SphP[0].DtEntropy = -3 / tick_time;
  do_first_halfstep_kick();
  EXPECT_EQ(SphP[0].Entropy, 1.0);
  EXPECT_EQ(SphP[0].DtEntropy, -3 / tick_time);
}

TEST_F(KickCases, SecondKickResetsThePredictions)
{
  one_active_gas(4);
  P[0].Ti_begstep = 0;
  All.Ti_Current = 16;
  for(int k = 0; k < 3; k++)
    {
      P[0].Vel[k] = k + 1;
      P[0].GravAccel[k] = 1000 * (k - 1);
      SphP[0].HydroAccel[k] = 500;
      SphP[0].VelPred[k] = -7;
    }
  SphP[0].EntropyPred = 99;
  SphP[0].DtEntropy = 1;
  do_second_halfstep_kick();

  double dt = 8 * All.Timebase_interval;
  for(int k = 0; k < 3; k++)
    {
      EXPECT_DOUBLE_EQ(P[0].Vel[k], k + 1 + (1000 * (k - 1) + 500) * dt);
      EXPECT_EQ(SphP[0].VelPred[k], P[0].Vel[k]);
      EXPECT_DOUBLE_EQ(P[0].dp[k], 2 * (1000 * (k - 1) + 500) * dt);
    }
  EXPECT_DOUBLE_EQ(SphP[0].Entropy, 2 + dt);
  EXPECT_EQ(SphP[0].EntropyPred, SphP[0].Entropy);
  EXPECT_EQ(SphP[0].EntropyVarPred, pow(SphP[0].Entropy, 0.6));
  EXPECT_DOUBLE_EQ(SphP[0].Pressure, SphP[0].Entropy * pow(8.0, 5.0 / 3));
}

/* In an expanding background the two halves of a step add up to the
 * kick of the whole step, for every bin and start. */
TEST_F(KickCases, HalfKicksAddUpToTheFullStep)
{
  kicks_test_settings(true);
  All.PM_Ti_begstep = 1;
  All.PM_Ti_endstep = 2;
  const int bins[] = {0, 1, 2, 7, 13, 20, 26};
  for(int bin : bins)
    for(integertime start : {0, 1 << 26, 3 << 26, TIMELINE_TICKS - (1 << 27)})
      {
        integertime step = bin ? 1 << bin : 0;
        if(bin && start % step)
          continue;
        SCOPED_TRACE(testing::Message() << "bin " << bin << " start " << start);
        one_active_gas(bin);
        P[0].Ti_begstep = start;
        for(int k = 0; k < 3; k++)
          {
            P[0].GravAccel[k] = 3.0 - k;
            SphP[0].HydroAccel[k] = 1.0 + k;
          }
        do_first_halfstep_kick();
        do_second_halfstep_kick();

        double gravkick = get_gravkick_factor(start, start + step);
        double hydrokick = get_hydrokick_factor(start, start + step);
        double halves =
            get_gravkick_factor(start, start + step / 2) + get_gravkick_factor(start + step / 2, start + step);
        EXPECT_NEAR(halves, gravkick, 1e-14 * (fabs(gravkick) + 1e-300));
        for(int k = 0; k < 3; k++)
          {
            double dv = (3.0 - k) * gravkick + (1.0 + k) * hydrokick;
            EXPECT_NEAR(P[0].Vel[k], dv, 1e-13 * fabs(dv) + 1e-300);
            EXPECT_NEAR(P[0].dp[k], 2 * dv, 2e-13 * fabs(dv) + 1e-300);
          }
        if(bin == 0)
          {
            for(int k = 0; k < 3; k++)
              EXPECT_EQ(P[0].Vel[k], 0); /* a step of no length kicks nothing */
          }
      }
}

TEST_F(KickCases, MeshKicksReachEveryParticle)
{
  NumPart = 5;
  for(int i = 0; i < NumPart; i++)
    {
      P[i] = particle_data{};
      P[i].Type = PARTTYPE_DM;
      P[i].Mass = 1 + i;
      P[i].TimeBin = 20;
      for(int k = 0; k < 3; k++)
        P[i].GravPM[k] = 10.0 * (i + 1) * (k + 1);
    }
  FirstActiveParticle = -1; /* nobody active */

  All.PM_Ti_begstep = All.Ti_Current = 4096;
  All.PM_Ti_endstep = 4096 + 2048;
  do_first_halfstep_kick();
  All.Ti_Current = All.PM_Ti_endstep;
  do_second_halfstep_kick();
  double dt = 2048 * All.Timebase_interval;
  for(int i = 0; i < NumPart; i++)
    for(int k = 0; k < 3; k++)
      {
        EXPECT_DOUBLE_EQ(P[i].Vel[k], P[i].GravPM[k] * dt);
        EXPECT_DOUBLE_EQ(P[i].dp[k], P[i].Mass * P[i].GravPM[k] * dt);
      }

  /* a mesh step of one tick splits into two halves of length 0 */
  All.PM_Ti_begstep = All.Ti_Current = 8192;
  All.PM_Ti_endstep = 8193;
  do_first_halfstep_kick();
  All.Ti_Current = 8193;
  do_second_halfstep_kick();
  for(int i = 0; i < NumPart; i++)
    for(int k = 0; k < 3; k++)
      EXPECT_DOUBLE_EQ(P[i].Vel[k], P[i].GravPM[k] * dt);

  /* outside the ends of the mesh step there is no mesh kick */
  All.PM_Ti_begstep = 0;
  All.PM_Ti_endstep = 1 << 20;
  All.Ti_Current = 1 << 19;
  do_first_halfstep_kick();
  do_second_halfstep_kick();
  for(int i = 0; i < NumPart; i++)
    for(int k = 0; k < 3; k++)
      EXPECT_DOUBLE_EQ(P[i].Vel[k], P[i].GravPM[k] * dt);
}

TEST_F(KickCases, DriftPredictsTheGas)
{
  All.MinGasHsml = 0.5;
  const double dt_ticks = 1 << 20;
  double dt = dt_ticks * All.Timebase_interval;

  struct Case {
    const char *name;
    double divvel, dtentropy, min_egy;
    double hsml_factor, expected_entropy_pred; /* < 0: A + dA dt */
  };
  const Case cases[] = {
      {"at rest", 0, 0.5, 0, 1, -1},
      {"mild expansion", 0.1 / dt, 0.5, 0, exp(0.333333333333 * 0.1), -1},
      {"mild compression", -0.2 / dt, 0.5, 0, exp(-0.333333333333 * 0.2), -1},
      {"strong expansion grows h by 1.3 at most", 30 / dt, 0.5, 0, 1.3, -1},
      {"strong compression shrinks h by 0.8 at most", -30 / dt, 0.5, 0, 0.8, -1},
      {"entropy cannot be predicted below zero", 0, -10 / dt, 0, 1, 0},
      {"a negative minimum energy is no floor", 0, -10 / dt, -5, 1, 0},
      {"the minimum energy at the density before the drift", -0.3 / dt, -10 / dt, 12, exp(-0.333333333333 * 0.3), 2},
  };

  for(const Case &c : cases)
    {
      SCOPED_TRACE(c.name);
      All.MinEgySpec = c.min_egy;
      NumPart = N_gas = 1;
      P[0] = particle_data{};
      P[0].Type = PARTTYPE_GAS;
      P[0].Hsml = 1;
      P[0].Ti_current = 1 << 21;
      SphP[0] = sph_particle_data{};
      SphP[0].Entropy = SphP[0].EntropyPred = 2;
      SphP[0].Density = 6;
      SphP[0].WeightedDensity = 8;
      SphP[0].DivVel = c.divvel;
      SphP[0].DtEntropy = c.dtentropy;
      for(int k = 0; k < 3; k++)
        {
          P[0].Pos[k] = 100;
          P[0].Vel[k] = 1 + k;
          P[0].GravAccel[k] = 10;
          P[0].GravPM[k] = 20;
          SphP[0].HydroAccel[k] = 40 * k;
          SphP[0].VelPred[k] = 1 + k;
        }

      drift_particle(0, (1 << 21) + (1 << 20));

      EXPECT_EQ(P[0].Ti_current, (1 << 21) + (1 << 20));
      double pred = c.expected_entropy_pred < 0 ? 2 + c.dtentropy * dt : c.expected_entropy_pred;
      EXPECT_DOUBLE_EQ(SphP[0].EntropyPred, pred);
      EXPECT_EQ(SphP[0].Entropy, 2); /* the integrated entropy is left alone */
      double f = exp(-dt * c.divvel);
      EXPECT_DOUBLE_EQ(SphP[0].Density, 6 * f);
      EXPECT_DOUBLE_EQ(SphP[0].WeightedDensity, 8 * f);
      EXPECT_DOUBLE_EQ(SphP[0].EntropyVarPred, pow(pred, 0.6));
      EXPECT_DOUBLE_EQ(SphP[0].Pressure, pred * pow(8 * f, 5.0 / 3));
      EXPECT_NEAR(P[0].Hsml, c.hsml_factor, 1e-13);
      for(int k = 0; k < 3; k++)
        {
          EXPECT_DOUBLE_EQ(P[0].Pos[k], 100 + (1 + k) * dt);
          EXPECT_EQ(P[0].Vel[k], 1 + k);
          EXPECT_EQ(P[0].dp[k], 0);
          EXPECT_DOUBLE_EQ(SphP[0].VelPred[k], 1 + k + 30 * dt + 40 * k * dt);
        }
    }

  /* the smoothing length never ends below its minimum */
  All.MinGasHsml = 0.9;
  P[0].Hsml = 1;
  SphP[0].DivVel = -30 / dt;
  drift_particle(0, P[0].Ti_current + (1 << 20));
  EXPECT_EQ(P[0].Hsml, 0.9);

  /* a drift to the particle's own tick changes nothing at all */
  particle_data p_before = P[0];
  sph_particle_data sph_before = SphP[0];
  drift_particle(0, P[0].Ti_current);
  EXPECT_EQ(memcmp(&p_before, &P[0], sizeof(particle_data)), 0);
  EXPECT_EQ(memcmp(&sph_before, &SphP[0], sizeof(sph_particle_data)), 0);
}

TEST_F(KickCases, DriftOfAllParticles)
{
  NumPart = 20;
  for(int i = 0; i < NumPart; i++)
    {
      P[i] = particle_data{};
      P[i].Type = PARTTYPE_STAR;
      P[i].Ti_current = 64 * i;
      P[i].Vel[0] = 1;
    }
  move_particles(4096);
  for(int i = 0; i < NumPart; i++)
    {
      EXPECT_EQ(P[i].Ti_current, 4096);
      EXPECT_DOUBLE_EQ(P[i].Pos[0], (4096 - 64 * i) * All.Timebase_interval);
      EXPECT_EQ(P[i].Pos[1], 0);
    }
}

TEST_F(KickCases, BoxWrapping)
{
  All.BoxSize = 100;
  const double cases[][2] = {
      {-50, 50},           {100, 0},    {0, 0},       {99.5, 99.5}, {-100, 0},   {250, 50},
      {-325, 75},          {1e300, -1}, {-1e300, -1}, {1e17, -1},   {-7e16, -1}, {-1e-300, -1},
      {100 - 1e-13, 100 - 1e-13},
  };
  NumPart = sizeof(cases) / sizeof(cases[0]);
  for(int i = 0; i < NumPart; i++)
    {
      P[i] = particle_data{};
      P[i].Type = PARTTYPE_DM;
      for(int k = 0; k < 3; k++)
        P[i].Pos[k] = cases[i][0];
    }
  do_box_wrapping();
  for(int i = 0; i < NumPart; i++)
    for(int k = 0; k < 3; k++)
      {
        SCOPED_TRACE(testing::Message() << "coordinate " << cases[i][0]);
        EXPECT_GE(P[i].Pos[k], 0);
        EXPECT_LT(P[i].Pos[k], 100);
        if(cases[i][1] >= 0)
          {
            EXPECT_EQ(P[i].Pos[k], cases[i][1]);
          }
      }
}

}  // namespace
