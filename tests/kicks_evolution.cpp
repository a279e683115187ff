/* Kick-drift-kick steps of particles with constant accelerations over many
 * synchronisation points, against the analytic solutions: without
 * expansion the scheme is exact for constant forces; in an expanding
 * background every kick and drift is a piece of one integral over the
 * expansion factor, so the sums over all steps equal those integrals. */
#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <cmath>

#include "allvars.h"
#include "kicks_support.h"
#include "proto.h"

namespace {

constexpr int NGLOBAL = 600;

int global_index(const particle_data &p)
{
  return (int) ((p.ID - 1000) / 3);
}

/* Simpson's rule in ln a, independent of the code's tables. */
double integral_over_a(double a0, double a1, double power_of_a)
{
  auto hubble = [](double a) {
    return All.Hubble *
           sqrt(All.Omega0 / (a * a * a) + (1 - All.Omega0 - All.OmegaLambda) / (a * a) + All.OmegaLambda);
  };
  /* integrand in u = ln a: f(a) da = f(a) a du */
  auto f = [&](double u) {
    double a = exp(u);
    return a / (hubble(a) * pow(a, power_of_a));
  };
  const int n = 20000;
  double u0 = log(a0), u1 = log(a1), h = (u1 - u0) / n;
  double sum = f(u0) + f(u1);
  for(int k = 1; k < n; k++)
    sum += (k % 2 ? 4 : 2) * f(u0 + k * h);
  return sum * h / 3;
}

/* The bin that the criteria give without any synchronisation rule: the
 * largest power of two of ticks within the shortest criterion. */
int expected_first_bin(const initial_particle &q)
{
  double a2 = 0;
  for(int k = 0; k < 3; k++)
    {
      double a = q.grav[k] + q.pm[k] + q.hydro[k];
      a2 += a * a;
    }
  double ac = a2 > 0 ? sqrt(a2) : 1e-30;
  double dt = sqrt(2 * All.ErrTolIntAccuracy * All.SofteningTable[q.type] / ac);
  if(q.type == PARTTYPE_GAS)
    dt = std::min(dt, 2 * All.CourantFac * q.hsml / q.maxsignalvel);
  if(q.type == PARTTYPE_BH && q.bh_mdot > 0)
    dt = std::min(dt, 0.25 * q.bh_mass / q.bh_mdot);
  dt = std::min(dt, All.MaxSizeTimestep);
  double ticks = floor(dt / All.Timebase_interval);
  return (int) floor(log2(ticks));
}

class KickEvolution : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kicks_test_storage(4 * NGLOBAL); }
};

TEST_F(KickEvolution, ConstantAccelerationWithoutExpansionIsExact)
{
  kicks_test_settings(false);
  kicks_make_particles(NGLOBAL);
  kicks_start_timeline();

  const integertime ti_stop = 3 << 22;
  int steps = kicks_evolve_until(ti_stop);
  ASSERT_EQ(All.Ti_Current, ti_stop);
  EXPECT_GE(steps, 3 << 7); /* the shortest bin is 15, the mesh step 2^22 */

  double t = All.Ti_Current * All.Timebase_interval;
  double dp_sum[3] = {0, 0, 0}, mdv_sum[3] = {0, 0, 0};
  int bins_seen[NTIMEBINS] = {0};

  for(int i = 0; i < NumPart; i++)
    {
      int g = global_index(P[i]);
      initial_particle q = kicks_initial_particle(g, g % 4 == 3);
      SCOPED_TRACE(testing::Message() << "particle " << g << " type " << q.type);

      EXPECT_EQ(P[i].Ti_current, All.Ti_Current);
      EXPECT_EQ(P[i].Ti_begstep + (1 << P[i].TimeBin), All.Ti_Current);
      EXPECT_EQ(P[i].TimeBin, expected_first_bin(q));
      bins_seen[P[i].TimeBin]++;

      for(int k = 0; k < 3; k++)
        {
          double a = q.grav[k] + q.pm[k] + q.hydro[k];
          EXPECT_NEAR(P[i].Pos[k], q.pos[k] + q.vel[k] * t + 0.5 * a * t * t, 1e-13 * All.BoxSize);
          EXPECT_NEAR(P[i].Vel[k], q.vel[k] + a * t, 1e-12 * (1 + fabs(a * t)));
          EXPECT_NEAR(P[i].dp[k], q.mass * (P[i].Vel[k] - q.vel[k]), 1e-12 * q.mass * (1 + fabs(a * t)));
          dp_sum[k] += P[i].dp[k];
          mdv_sum[k] += q.mass * a * t;
        }

      if(q.type == PARTTYPE_GAS)
        {
          EXPECT_NEAR(SphP[i].Entropy, q.entropy + q.dtentropy * t, 1e-12);
          EXPECT_EQ(SphP[i].EntropyPred, SphP[i].Entropy);
          EXPECT_EQ(SphP[i].EntropyVarPred, pow(SphP[i].Entropy, 0.6));
          EXPECT_EQ(SphP[i].Pressure, get_pressure(i));
          for(int k = 0; k < 3; k++)
            EXPECT_EQ(SphP[i].VelPred[k], P[i].Vel[k]);
        }
    }

  double dp_all[3], mdv_all[3];
  MPI_Allreduce(dp_sum, dp_all, 3, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
  MPI_Allreduce(mdv_sum, mdv_all, 3, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
  for(int k = 0; k < 3; k++)
    EXPECT_NEAR(dp_all[k], mdv_all[k], 1e-9 * (1 + fabs(mdv_all[k])));

  /* the set really spreads over several bins */
  int bins_all[NTIMEBINS];
  MPI_Allreduce(bins_seen, bins_all, NTIMEBINS, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
  int occupied = 0;
  for(int b = 0; b < NTIMEBINS; b++)
    occupied += bins_all[b] > 0;
  EXPECT_GE(occupied, 5);
}

TEST_F(KickEvolution, ExpandingBackgroundFollowsTheKickAndDriftIntegrals)
{
  kicks_test_settings(true);
  kicks_make_particles(NGLOBAL);
  kicks_start_timeline();

  int steps = kicks_evolve_until(TIMELINE_TICKS);
  ASSERT_EQ(All.Ti_Current, TIMELINE_TICKS);
  EXPECT_GT(steps, 256);
  EXPECT_NEAR(All.Time, All.TimeMax, 1e-12);

  double gravkick = integral_over_a(All.TimeBegin, All.TimeMax, 2);
  double hydrokick = integral_over_a(All.TimeBegin, All.TimeMax, 3);
  double drift = integral_over_a(All.TimeBegin, All.TimeMax, 3);
  double dln_a = log(All.TimeMax / All.TimeBegin);

  for(int i = 0; i < NumPart; i++)
    {
      int g = global_index(P[i]);
      bool zero_force = g % 4 == 3;
      initial_particle q = kicks_initial_particle(g, zero_force);
      SCOPED_TRACE(testing::Message() << "particle " << g << " type " << q.type);
      EXPECT_EQ(P[i].Ti_current, TIMELINE_TICKS);

      for(int k = 0; k < 3; k++)
        {
          double dv = (q.grav[k] + q.pm[k]) * gravkick + q.hydro[k] * hydrokick;
          if(zero_force)
            {
              /* no peculiar force: the comoving momentum stays, the
               * comoving position moves by v times the drift integral */
              EXPECT_EQ(P[i].Vel[k], q.vel[k]);
              EXPECT_EQ(P[i].dp[k], 0);
              EXPECT_NEAR(P[i].Pos[k], q.pos[k] + q.vel[k] * drift, 1e-7 * fabs(q.vel[k] * drift) + 1e-12);
            }
          else
            {
              EXPECT_NEAR(P[i].Vel[k], q.vel[k] + dv, 1e-7 * (fabs(dv) + 1e-3));
              EXPECT_NEAR(P[i].dp[k], q.mass * (P[i].Vel[k] - q.vel[k]), 1e-11 * q.mass * (fabs(dv) + 1));
            }
        }
      if(q.type == PARTTYPE_GAS)
        {
          EXPECT_NEAR(SphP[i].Entropy, q.entropy + q.dtentropy * dln_a, 1e-11);
        }
    }
}

/* Particles that start together but have different steps still share the
 * timeline: every bin list holds exactly the particles of its bin, and the
 * particles of active bins started their steps on multiples of their step. */
TEST_F(KickEvolution, StepsStartOnMultiplesOfTheirLength)
{
  kicks_test_settings(true);
  kicks_make_particles(NGLOBAL);
  kicks_start_timeline();

  for(int step = 0; step < 400 && All.Ti_Current < TIMELINE_TICKS; step++)
    {
      find_timesteps();
      for(int i = 0; i < NumPart; i++)
        {
          integertime len = P[i].TimeBin ? (1 << P[i].TimeBin) : 0;
          ASSERT_GT(len, 0);
          ASSERT_EQ(P[i].Ti_begstep % len, 0) << "particle " << i << " bin " << P[i].TimeBin;
          ASSERT_LE(P[i].Ti_begstep + len, TIMELINE_TICKS);
        }
      do_first_halfstep_kick();
      kicks_next_sync_point();
      do_second_halfstep_kick();
    }
}

}  // namespace
