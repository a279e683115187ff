/* Kick-drift-kick steps of particles with constant accelerations over many
 * synchronisation points, against the analytic solutions: without
 * expansion the scheme is exact for constant forces; in an expanding
 * background every kick and drift is a piece of one integral over the
 * expansion factor, so the sums over all steps equal those integrals. */
#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "gather_util.h"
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
    {
      dt = std::min(dt, 0.25 * q.bh_mass / q.bh_mdot);
      /* the reservoir may not fill beyond what heats the wanted neighbours
       * (gas of the baryon share of a dark-matter particle, 1e8 K) at the
       * largest heating probability */
      double m_gas = All.DMParticleMass * All.OmegaBaryon / All.Omega0;
      double u_per_kelvin = 209253443.7402846, clight = 2.9979e10;
      double dt_heat = 1e8 * u_per_kelvin * (All.DesNumNgb * m_gas) / (0.1 * 0.15 * clight * clight * q.bh_mdot) * 0.3;
      dt = std::min(dt, dt_heat);
    }
  dt = std::min(dt, All.MaxSizeTimestep);
  double ticks = floor(dt / All.Timebase_interval);
  return (int) floor(log2(ticks));
}

/* The gas of all tasks as the limiter sees it, in ID order. */
struct GasState {
  MyIDType id;
  double pos[3];
  double hsml;
  int bin;
  int active; /* in this step's active chain */
};

std::vector<GasState> gather_gas(void)
{
  std::vector<int> in_chain(NumPart, 0);
  for(int i = FirstActiveParticle; i >= 0; i = NextActiveParticle[i])
    in_chain[i] = 1;
  std::vector<GasState> mine;
  for(int i = 0; i < N_gas; i++)
    mine.push_back({P[i].ID, {P[i].Pos[0], P[i].Pos[1], P[i].Pos[2]}, P[i].Hsml, P[i].TimeBin, in_chain[i]});
  std::vector<GasState> all = gather_sorted_by_id(mine);
  return all;
}

/* squared distance at the nearest periodic image */
double distance2(const GasState &a, const GasState &b)
{
  double r2 = 0;
  for(int k = 0; k < 3; k++)
    {
      double d = fabs(a.pos[k] - b.pos[k]);
      d = fmod(d, All.BoxSize);
      if(d > 0.5 * All.BoxSize)
        d = All.BoxSize - d;
      r2 += d * d;
    }
  return r2;
}

/* The number of gas pairs that lie within each other's spheres when every
 * gas particle has exactly one other gas particle within its sphere; -1
 * otherwise. */
int gas_neighbour_pairs(void)
{
  std::vector<GasState> gas = gather_gas();
  int pairs = 0;
  for(size_t a = 0; a < gas.size(); a++)
    {
      int inside = 0;
      for(size_t b = 0; b < gas.size(); b++)
        if(b != a && distance2(gas[a], gas[b]) < gas[a].hsml * gas[a].hsml)
          {
            inside++;
            if(b > a && distance2(gas[a], gas[b]) < gas[b].hsml * gas[b].hsml)
              pairs++;
          }
      if(inside != 1)
        return -1;
    }
  return pairs;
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

  /* Each gas particle has its pair partner within its smoothing length;
   * the two share their criteria, so the limiter, which finds the partner,
   * must leave both on the bins of their own criteria: no step restarted,
   * and the bins checked below unchanged by it. */
  const integertime ti_stop = 3 << 22;
  long long woken = -1;
  int steps = kicks_evolve_until(ti_stop, &woken);
  ASSERT_EQ(All.Ti_Current, ti_stop);
  EXPECT_GE(steps, 3 << 7); /* the shortest bin is 15, the mesh step 2^22 */
  EXPECT_EQ(woken, 0);
  EXPECT_EQ(gas_neighbour_pairs(), NGLOBAL / 12) << "every gas particle has exactly its partner within its sphere";
  std::vector<double> handed = kicks_handed_dp(NGLOBAL);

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
          double dp = P[i].dp[k] + handed[3 * g + k];
          EXPECT_NEAR(dp, q.mass * (P[i].Vel[k] - q.vel[k]), 1e-12 * q.mass * (1 + fabs(a * t)));
          dp_sum[k] += dp;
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

  /* The quiet partner of each gas pair asks for a far longer step than its
   * leader; the limiter cuts it and restarts it early, kicking it back or
   * on to the middle of its new step.  Those kicks are pieces of the same
   * integrals, so the velocities and entropies below must still be exact. */
  long long woken = 0;
  int steps = kicks_evolve_until(TIMELINE_TICKS, &woken);
  ASSERT_EQ(All.Ti_Current, TIMELINE_TICKS);
  EXPECT_GT(steps, 256);
  EXPECT_NEAR(All.Time, All.TimeMax, 1e-12);
  EXPECT_GT(woken, 0) << "the limiter restarted the steps of quiet partners";
  std::vector<double> handed = kicks_handed_dp(NGLOBAL);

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
              EXPECT_EQ(P[i].dp[k] + handed[3 * g + k], 0);
              EXPECT_NEAR(P[i].Pos[k], q.pos[k] + q.vel[k] * drift, 1e-7 * fabs(q.vel[k] * drift) + 1e-12);
            }
          else
            {
              EXPECT_NEAR(P[i].Vel[k], q.vel[k] + dv, 1e-7 * (fabs(dv) + 1e-3));
              EXPECT_NEAR(P[i].dp[k] + handed[3 * g + k], q.mass * (P[i].Vel[k] - q.vel[k]),
                          1e-11 * q.mass * (fabs(dv) + 1));
            }
        }
      if(q.type == PARTTYPE_GAS)
        {
          EXPECT_NEAR(SphP[i].Entropy, q.entropy + q.dtentropy * dln_a, 1e-11);
        }
    }
}

/* Particles that start together but have different steps still share the
 * timeline: every bin list holds exactly the particles of its bin, and every
 * particle's step started on a multiple of its length, at most at the
 * current tick, and ends after it.  The limiter's rule holds after every
 * call: a gas particle of the active chain in a bin more than two below the
 * highest occupied one leaves no gas within its sphere on a step longer
 * than four times its own; its quiet partner is cut, or woken and
 * restarted. */
TEST_F(KickEvolution, StepsStartOnMultiplesOfTheirLength)
{
  kicks_test_settings(true);
  kicks_make_particles(NGLOBAL);
  kicks_start_timeline();

  long long woken = 0, limited_pairs = 0;
  for(int step = 0; step < 400 && All.Ti_Current < TIMELINE_TICKS; step++)
    {
      int highest_occupied = All.HighestOccupiedTimeBin;
      woken += kicks_find_timesteps();
      for(int i = 0; i < NumPart; i++)
        {
          integertime len = P[i].TimeBin ? (1 << P[i].TimeBin) : 0;
          ASSERT_GT(len, 0);
          ASSERT_EQ(P[i].Ti_begstep % len, 0) << "particle " << i << " bin " << P[i].TimeBin;
          ASSERT_LE(P[i].Ti_begstep + len, TIMELINE_TICKS);
          ASSERT_LE(P[i].Ti_begstep, All.Ti_Current) << "particle " << i;
          ASSERT_GT(P[i].Ti_begstep + len, All.Ti_Current) << "particle " << i;
        }

      int listed = 0;
      for(int bin = 0; bin < NTIMEBINS; bin++)
        {
          int n = 0;
          for(int i = FirstInTimeBin[bin]; i >= 0; i = NextInTimeBin[i], n++)
            ASSERT_EQ(P[i].TimeBin, bin) << "particle " << i;
          ASSERT_EQ(n, TimeBinCount[bin]) << "bin " << bin;
          listed += n;
        }
      ASSERT_EQ(listed, NumPart);

      if(highest_occupied - All.LowestOccupiedTimeBin > 2)
        {
          std::vector<GasState> gas = gather_gas();
          for(const GasState &target : gas)
            if(target.active && target.bin < highest_occupied - 2)
              for(const GasState &other : gas)
                if(other.id != target.id && distance2(target, other) < target.hsml * target.hsml)
                  {
                    ASSERT_LE(other.bin, target.bin + 2) << "gas " << other.id << " near " << target.id;
                    limited_pairs++;
                  }
        }

      do_first_halfstep_kick();
      kicks_next_sync_point();
      do_second_halfstep_kick();
      kicks_clear_limiter_marks();
    }

  /* the rule was really put to work, and not only by cutting active steps */
  EXPECT_GT(limited_pairs, 0);
  EXPECT_GT(woken, 0);
}

}  // namespace
