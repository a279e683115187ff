/* Cosmological drift and kick factors from the tables: against the analytic
 * integrals of an Einstein-de Sitter background, against an independent
 * Simpson integration for other backgrounds, additivity over adjacent
 * intervals, and the look-up's behaviour at its ends and with its cache. */
#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "allvars.h"
#include "proto.h"

namespace {

// A named background: omega0 and omega_lambda. The curvature term is not stored; hubble_rate takes
// it as 1 - omega0 - omega_lambda.
struct Cosmology {
  const char *name;
  double omega0, omega_lambda;
};

/* internal units of Mpc/h, km/s: H0 = 100 */
constexpr double H0 = 100;

// Sets the globals that init_drift_table reads and then builds the tables, so it must run before
// any get_*_factor call. It also runs again whenever the background changes.
void set_timeline(const Cosmology &c, double a_begin, double a_max)
{
  All.ComovingIntegrationOn = 1;
  All.Hubble = H0;
  All.Omega0 = c.omega0;
  All.OmegaLambda = c.omega_lambda;
  All.TimeBegin = a_begin;
  All.TimeMax = a_max;
  // Ticks are evenly spaced in ln a, so tick TIMELINE_TICKS falls on a_max. For a_begin 1/128 and
  // a_max 1, the whole timeline spans ln 128 ≈ 4.85. When a_begin equals a_max, the interval is
  // zero.
  All.Timebase_interval = (log(a_max) - log(a_begin)) / TIMELINE_TICKS;
  init_drift_table();
}

double time_of_tick(integertime ti)
{
  // Inverts the tick spacing: tick 0 gives TimeBegin and tick TIMELINE_TICKS gives TimeMax, up to
  // rounding.
  return All.TimeBegin * exp(ti * All.Timebase_interval);
}

double hubble_rate(double a, const Cosmology &c)
{
  // H0 E(a) with matter, curvature and vacuum terms. For the closed case (0.5, 0.7), the curvature
  // term is -0.2 / a^2.
  return H0 * sqrt(c.omega0 / (a * a * a) + (1 - c.omega0 - c.omega_lambda) / (a * a) + c.omega_lambda);
}

/* composite Simpson rule over ln a, where the integrands are smooth */
template <typename F>
double simpson_in_log_a(F integrand, double a0, double a1)
{
  // n must be even for the Simpson weights 1, 4, 2, ..., 4, 1 to close on a weight of 1.
  const int n = 4000;
  double x0 = log(a0), x1 = log(a1), h = (x1 - x0) / n;
  double sum = 0;
  for(int k = 0; k <= n; k++)
    {
      double a = exp(x0 + k * h);
      double w = (k == 0 || k == n) ? 1 : (k % 2 ? 4 : 2);
      // The integrands are per da, so each term carries a, since da = a d ln a.
      sum += w * integrand(a) * a;
    }
  return sum * h / 3;
}

/* tick pairs past table position 2, where the tables interpolate */
std::vector<std::pair<integertime, integertime>> tick_pairs(int n)
{
  // A fixed seed, so a failing pair recurs on every run.
  std::mt19937 rng(12345);
  // The 1000-entry tables span TIMELINE_TICKS, so 2 * (TIMELINE_TICKS / 1000) is table position 2.
  // The extra 1000 ticks keep every pair clear of it.
  const integertime lowest = 2 * (TIMELINE_TICKS / 1000) + 1000;
  std::uniform_int_distribution<integertime> tick(lowest, TIMELINE_TICKS);
  std::vector<std::pair<integertime, integertime>> pairs;
  for(int k = 0; k < n; k++)
    {
      integertime t0 = tick(rng), t1 = tick(rng);
      // Ordered so that a0 <= a1, the direction the references integrate.
      pairs.push_back({std::min(t0, t1), std::max(t0, t1)});
    }
  // Adds the widest interval and a one-tick interval to the random ones.
  pairs.push_back({lowest, TIMELINE_TICKS});
  pairs.push_back({lowest, lowest + 1});
  return pairs;
}

TEST(DriftFactors, EinsteinDeSitterMatchesTheAnalyticIntegrals)
{
  const Cosmology eds = {"EdS", 1.0, 0.0};
  set_timeline(eds, 1.0 / 128, 1.0);

  /* H = H0 a^(-3/2) */
  auto drift_exact = [](double a0, double a1) { return 2 / H0 * (1 / sqrt(a0) - 1 / sqrt(a1)); };
  // With H = H0 a^(-3/2), the gravity kick integrand 1/(H a^2) is a^(-1/2)/H0, which integrates to
  // 2/H0 (sqrt a1 - sqrt a0).
  auto gravkick_exact = [](double a0, double a1) { return 2 / H0 * (sqrt(a1) - sqrt(a0)); };
  // Tolerances are taken from the whole timeline, so short intervals get an absolute bound. Here
  // drift_scale = 0.02 (sqrt 128 - 1) ≈ 0.206.
  double drift_scale = drift_exact(All.TimeBegin, All.TimeMax);
  double kick_scale = gravkick_exact(All.TimeBegin, All.TimeMax);

  for(auto &p : tick_pairs(200))
    {
      double a0 = time_of_tick(p.first), a1 = time_of_tick(p.second);
      SCOPED_TRACE(testing::Message() << "ticks " << p.first << " " << p.second);
      EXPECT_NEAR(get_drift_factor(p.first, p.second), drift_exact(a0, a1), 1e-6 * drift_scale);
      // The hydro kick is held to the drift integral 1/(H a^3).
      EXPECT_NEAR(get_hydrokick_factor(p.first, p.second), drift_exact(a0, a1), 1e-6 * drift_scale);
      EXPECT_NEAR(get_gravkick_factor(p.first, p.second), gravkick_exact(a0, a1), 1e-6 * kick_scale);
    }
}

TEST(DriftFactors, OtherBackgroundsMatchAnIndependentIntegral)
{
  // The curvature terms are 0 for LCDM, 0.7 for the open case and -0.2 for the closed one.
  const Cosmology cases[] = {{"LCDM", 0.307, 0.693}, {"open", 0.3, 0.0}, {"closed with Lambda", 0.5, 0.7}};
  for(const Cosmology &c : cases)
    {
      SCOPED_TRACE(c.name);
      // Starts at a = 0.02 rather than 1/128.
      set_timeline(c, 0.02, 1.0);
      auto drift = [&](double a) { return 1 / (hubble_rate(a, c) * a * a * a); };
      auto gravkick = [&](double a) { return 1 / (hubble_rate(a, c) * a * a); };
      // Scales for the tolerances, as in the Einstein-de Sitter test.
      double drift_scale = simpson_in_log_a(drift, All.TimeBegin, All.TimeMax);
      double kick_scale = simpson_in_log_a(gravkick, All.TimeBegin, All.TimeMax);
      for(auto &p : tick_pairs(40))
        {
          double a0 = time_of_tick(p.first), a1 = time_of_tick(p.second);
          double drift_ref = simpson_in_log_a(drift, a0, a1);
          double kick_ref = simpson_in_log_a(gravkick, a0, a1);
          EXPECT_NEAR(get_drift_factor(p.first, p.second), drift_ref, 1e-6 * drift_scale);
          EXPECT_NEAR(get_hydrokick_factor(p.first, p.second), drift_ref, 1e-6 * drift_scale);
          EXPECT_NEAR(get_gravkick_factor(p.first, p.second), kick_ref, 1e-6 * kick_scale);
        }
    }
}

TEST(DriftFactors, AdjacentIntervalsAddUp)
{
  set_timeline({"LCDM", 0.307, 0.693}, 1.0 / 128, 1.0);
  std::mt19937 rng(7);
  // The ticks run from 0, so intervals below table position 2 and at both ends are also covered.
  std::uniform_int_distribution<integertime> tick(0, TIMELINE_TICKS);
  // Each factor goes through the same additivity and sign checks.
  double (*factors[])(integertime, integertime) = {get_drift_factor, get_gravkick_factor, get_hydrokick_factor};
  for(int k = 0; k < 300; k++)
    {
      integertime t[3] = {tick(rng), tick(rng), tick(rng)};
      std::sort(t, t + 3);
      for(auto f : factors)
        {
          double whole = f(t[0], t[2]);
          double parts = f(t[0], t[1]) + f(t[1], t[2]);
          // The bound is 1e-13 of the factor over the whole timeline.
          EXPECT_NEAR(whole, parts, 1e-13 * fabs(f(0, TIMELINE_TICKS)));
          /* a reversed interval is the negative */
          EXPECT_NEAR(f(t[2], t[0]), -whole, 1e-13 * fabs(f(0, TIMELINE_TICKS)));
        }
    }
}

TEST(DriftFactors, EndsOfTheTable)
{
  set_timeline({"LCDM", 0.307, 0.693}, 1.0 / 128, 1.0);

  /* an empty interval is exactly zero, wherever it lies */
  for(integertime t : {0, 12345, TIMELINE_TICKS / 3, TIMELINE_TICKS})
    {
      // Exact equality: a zero-length interval must give exactly 0, with no residue from
      // interpolation.
      EXPECT_EQ(get_drift_factor(t, t), 0.0);
      EXPECT_EQ(get_gravkick_factor(t, t), 0.0);
      EXPECT_EQ(get_hydrokick_factor(t, t), 0.0);
    }

  /* the end of the timeline is the last entry */
  EXPECT_NEAR(get_drift_factor(0, TIMELINE_TICKS), DriftTable[999], 1e-12 * DriftTable[999]);
  // DriftTable, GravKickTable and HydroKickTable have 1000 entries each. Entry 999 holds the
  // integral up to the last tick.
  EXPECT_NEAR(get_gravkick_factor(0, TIMELINE_TICKS), GravKickTable[999], 1e-12 * GravKickTable[999]);
  EXPECT_NEAR(get_hydrokick_factor(0, TIMELINE_TICKS), HydroKickTable[999], 1e-12 * HydroKickTable[999]);

  /* below position 2 the integral is the straight line u * T[0] */
  for(integertime t : {TIMELINE_TICKS / 4000, TIMELINE_TICKS / 1000, 805306, 2 * (TIMELINE_TICKS / 1000) - 1})
    {
      // u is the tick's position in table entries. For t = TIMELINE_TICKS / 1000, u is 1 and the
      // factor is T[0].
      double u = (double) t / TIMELINE_TICKS * 1000;
      EXPECT_NEAR(get_drift_factor(0, t), u * DriftTable[0], 1e-12 * DriftTable[0]);
      EXPECT_NEAR(get_gravkick_factor(0, t), u * GravKickTable[0], 1e-12 * GravKickTable[0]);
    }
}

TEST(DriftFactors, NoTimelineGivesZeroFactors)
{
  // A begin equal to the end makes Timebase_interval zero. Every interval then gives 0, however
  // many ticks it spans.
  set_timeline({"LCDM", 0.307, 0.693}, 0.5, 0.5);
  EXPECT_EQ(get_drift_factor(0, TIMELINE_TICKS), 0.0);
  EXPECT_EQ(get_gravkick_factor(100, 1 << 20), 0.0);
  EXPECT_EQ(get_hydrokick_factor(0, 1 << 28), 0.0);
}

/* The one-entry caches return the value of the pair asked, also when pairs
 * alternate, and never a value of tables computed before. */
TEST(DriftFactors, CachesFollowThePairAndTheTables)
{
  set_timeline({"EdS", 1.0, 0.0}, 1.0 / 128, 1.0);
  // Two disjoint intervals whose factors differ, so a stale cache entry would show.
  integertime a0 = 3 << 20, a1 = 5 << 20, b0 = 7 << 20, b1 = 200 << 20;
  // Alternating between a and b replaces the cached pair on every call.
  double fa = get_drift_factor(a0, a1), fb = get_drift_factor(b0, b1);
  EXPECT_NE(fa, fb);
  for(int k = 0; k < 3; k++)
    {
      EXPECT_EQ(get_drift_factor(a0, a1), fa);
      EXPECT_EQ(get_drift_factor(b0, b1), fb);
    }
  double ka = get_gravkick_factor(a0, a1);

  const Cosmology lcdm = {"LCDM", 0.307, 0.693};
  // Rebuilding the tables for another background must invalidate the cached EdS values for the
  // same ticks.
  set_timeline(lcdm, 1.0 / 128, 1.0);
  auto drift = [&](double a) { return 1 / (hubble_rate(a, lcdm) * a * a * a); };
  auto gravkick = [&](double a) { return 1 / (hubble_rate(a, lcdm) * a * a); };
  double scale = simpson_in_log_a(drift, All.TimeBegin, All.TimeMax);
  double lcdm_drift = get_drift_factor(b0, b1);
  EXPECT_NEAR(lcdm_drift, simpson_in_log_a(drift, time_of_tick(b0), time_of_tick(b1)), 1e-6 * scale);
  EXPECT_NE(lcdm_drift, fb);
  double lcdm_kick = get_gravkick_factor(a0, a1);
  EXPECT_NE(lcdm_kick, ka);
  EXPECT_NEAR(lcdm_kick, simpson_in_log_a(gravkick, time_of_tick(a0), time_of_tick(a1)),
              1e-6 * simpson_in_log_a(gravkick, All.TimeBegin, All.TimeMax));
}

/* every task builds the same tables */
TEST(DriftFactors, TablesAreIdenticalOnAllTasks)
{
  set_timeline({"LCDM", 0.307, 0.693}, 1.0 / 128, 1.0);
  // root starts as this task's copy and is overwritten by task 0's broadcast. Each task then
  // compares its own table with task 0's.
  std::vector<double> mine(DriftTable, DriftTable + 1000), root = mine;
  MPI_Bcast(root.data(), 1000, MPI_DOUBLE, 0, MPI_COMM_WORLD);
  EXPECT_EQ(mine, root);
}

}  // namespace
