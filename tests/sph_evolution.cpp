/* Gas evolved by the drivers of the main loop (half kicks, drift,
 * decomposition, tree, density, switches, hydrodynamic force) with one
 * global step: a Sod shock tube in the periodic box against the exact
 * solution of its Riemann problem, computed here, with an error that falls
 * as the resolution rises; and a Sedov-Taylor blast from the energy
 * injected into one particle, whose shock radius follows the similarity
 * solution. */
#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "box_util.h"
#include "proto.h"
#include "sph_support.h"

namespace {

class SphEvolutionEnvironment : public testing::Environment {
  void SetUp() override
  {
    sph_test_environment();
    All.PM_Ti_begstep = All.PM_Ti_endstep = -1; /* no mesh steps */
  }
};
testing::Environment *const sph_evolution_env = testing::AddGlobalTestEnvironment(new SphEvolutionEnvironment);

const int STEP_BIN = 4;

/* The forces of the current positions, as a step of the main loop makes them. */
void forces(void)
{
  force_treefree();
  domain_Decomposition(1, 0);
  force_treebuild(NumPart, nullptr);
  sph_all_active();
  density();
  viscosity_and_diffusion();
  force_update_hmax();
  for(int iter = 0; hydro_force(iter) < 0; iter++)
    ;
}

/* The first forces use the step that follows. */
void start_evolution(double dt)
{
  All.Timebase_interval = dt / (1 << STEP_BIN);
  for(int i = 0; i < NumPart; i++)
    {
      P[i].TimeBin = STEP_BIN;
      P[i].Ti_begstep = P[i].Ti_current = All.Ti_Current;
      for(int k = 0; k < 3; k++)
        P[i].GravAccel[k] = 0;
    }
  forces();
}

/* One kick-drift-kick step of length dt for every particle. */
void step(double dt)
{
  All.Timebase_interval = dt / (1 << STEP_BIN);
  do_first_halfstep_kick();
  integertime next = All.Ti_Current + (1 << STEP_BIN);
  move_particles(next);
  All.Ti_Current = next;
  forces();
  do_second_halfstep_kick();
  for(int i = 0; i < NumPart; i++)
    P[i].Ti_begstep = All.Ti_Current;
}

/* Steps of length dt until time t_end, all particles in one bin. */
void evolve(double dt, double t_end)
{
  start_evolution(dt);
  int nsteps = (int) lround(t_end / dt);
  for(int n = 0; n < nsteps; n++)
    step(dt);
}

/* ---- the exact solution of the Riemann problem ---- */

struct RiemannState {
  double rho, u, p;
};

double G = 5.0 / 3.0; /* the solver's own check also takes 1.4 */

double wave_function(double p, const RiemannState &s, double *derivative)
{
  double c = sqrt(G * s.p / s.rho);
  if(p > s.p)
    {
      double a = 2 / ((G + 1) * s.rho), b = (G - 1) / (G + 1) * s.p;
      double q = sqrt(a / (p + b));
      *derivative = q * (1 - 0.5 * (p - s.p) / (p + b));
      return (p - s.p) * q;
    }
  double ratio = pow(p / s.p, (G - 1) / (2 * G));
  *derivative = 1 / (s.rho * c) * pow(p / s.p, -(G + 1) / (2 * G));
  return 2 * c / (G - 1) * (ratio - 1);
}

/* the state at x / t = xi of the problem with the discontinuity at 0 */
RiemannState riemann_sample(const RiemannState &L, const RiemannState &R, double xi)
{
  double p = 0.5 * (L.p + R.p), dl, dr;
  for(int it = 0; it < 100; it++)
    {
      double f = wave_function(p, L, &dl) + wave_function(p, R, &dr) + R.u - L.u;
      double next = std::max(p - f / (dl + dr), 1e-12);
      if(fabs(next - p) < 1e-14 * p)
        break;
      p = next;
    }
  double fl = wave_function(p, L, &dl), fr = wave_function(p, R, &dr);
  double u = 0.5 * (L.u + R.u) + 0.5 * (fr - fl);

  double cl = sqrt(G * L.p / L.rho), cr = sqrt(G * R.p / R.rho);
  if(xi < u)
    {
      if(p > L.p)
        {
          double shock = L.u - cl * sqrt((G + 1) / (2 * G) * p / L.p + (G - 1) / (2 * G));
          if(xi < shock)
            return L;
          double ratio = p / L.p, k = (G - 1) / (G + 1);
          return {L.rho * (ratio + k) / (k * ratio + 1), u, p};
        }
      double c_star = cl * pow(p / L.p, (G - 1) / (2 * G));
      if(xi < L.u - cl)
        return L;
      if(xi > u - c_star)
        return {L.rho * pow(p / L.p, 1 / G), u, p};
      double uf = 2 / (G + 1) * (cl + (G - 1) / 2 * L.u + xi);
      double cf = 2 / (G + 1) * (cl + (G - 1) / 2 * (L.u - xi));
      double rho = L.rho * pow(cf / cl, 2 / (G - 1));
      return {rho, uf, L.p * pow(cf / cl, 2 * G / (G - 1))};
    }
  if(p > R.p)
    {
      double shock = R.u + cr * sqrt((G + 1) / (2 * G) * p / R.p + (G - 1) / (2 * G));
      if(xi > shock)
        return R;
      double ratio = p / R.p, k = (G - 1) / (G + 1);
      return {R.rho * (ratio + k) / (k * ratio + 1), u, p};
    }
  double c_star = cr * pow(p / R.p, (G - 1) / (2 * G));
  if(xi > R.u + cr)
    return R;
  if(xi < u + c_star)
    return {R.rho * pow(p / R.p, 1 / G), u, p};
  double uf = 2 / (G + 1) * (-cr + (G - 1) / 2 * R.u + xi);
  double cf = 2 / (G + 1) * (cr - (G - 1) / 2 * (R.u - xi));
  double rho = R.rho * pow(cf / cr, 2 / (G - 1));
  return {rho, uf, R.p * pow(cf / cr, 2 * G / (G - 1))};
}

TEST(SodTube, ExactRiemannSolutionOfTheSolverItself)
{
  /* the classic tube: the star state and the shock of the literature */
  RiemannState L = {1, 0, 1}, R = {0.125, 0, 0.1};
  G = 1.4;
  RiemannState star = riemann_sample(L, R, 0.2);
  RiemannState shocked = riemann_sample(L, R, 1.7);
  G = 5.0 / 3.0;
  EXPECT_NEAR(star.p, 0.30313, 1e-5);
  EXPECT_NEAR(star.u, 0.92745, 1e-5);
  EXPECT_NEAR(shocked.rho, 0.26557, 1e-5);
  EXPECT_DOUBLE_EQ(riemann_sample(L, R, -5).rho, 1);
  EXPECT_DOUBLE_EQ(riemann_sample(L, R, 5).rho, 0.125);
}

const RiemannState TUBE_L = {1, 0, 1}, TUBE_R = {0.125, 0, 0.1};

/* Left half of the box at density 1 and pressure 1, right half at 1/8 and
 * 0.1, lattices of spacing s and 2 s with equal masses; n is the number of
 * cells across the box on the dense side. */
std::vector<Proto> tube_particles(int n)
{
  double s = All.BoxSize / n;
  std::vector<Proto> all;
  MyIDType id = 1;
  for(int side = 0; side < 2; side++)
    {
      double spacing = side == 0 ? s : 2 * s;
      int nx = side == 0 ? n / 2 : n / 4, nyz = side == 0 ? n : n / 2;
      for(int ix = 0; ix < nx; ix++)
        for(int iy = 0; iy < nyz; iy++)
          for(int iz = 0; iz < nyz; iz++)
            {
              Proto q;
              memset(&q, 0, sizeof q);
              q.id = id++;
              q.type = PARTTYPE_GAS;
              q.grnr = GRNR_NONE;
              q.timebin = STEP_BIN;
              q.ti_current = All.Ti_Current;
              q.pos[0] = 0.5 * All.BoxSize * side + (ix + 0.5) * spacing;
              q.pos[1] = (iy + 0.5) * spacing;
              q.pos[2] = (iz + 0.5) * spacing;
              q.mass = s * s * s * TUBE_L.rho;
              all.push_back(q);
            }
    }
  return all;
}

struct TubeErrors {
  double rho, u, p;
};

TubeErrors tube_run(int n, double t_end)
{
  All.Ti_Current = 0;
  double s = All.BoxSize / n;
  sph_load(tube_particles(n), [s](int i) {
    const RiemannState &st = P[i].Pos[0] < 0.5 * All.BoxSize ? TUBE_L : TUBE_R;
    SphP[i].Entropy = st.p / pow(st.rho, G);
    P[i].Hsml = 2.3 * s * (P[i].Pos[0] < 0.5 * All.BoxSize ? 1 : 2);
  });
  evolve(0.5, t_end);

  /* the energy of the box, P V / (gamma - 1) of the two halves at the start */
  double volume = 0.5 * pow(All.BoxSize, 3);
  double e_start = (TUBE_L.p + TUBE_R.p) * volume / (G - 1), e_end = 0;
  for(const GasState &g : gather_gas())
    e_end += g.mass * (0.5 * (g.vel[0] * g.vel[0] + g.vel[1] * g.vel[1] + g.vel[2] * g.vel[2]) +
                       g.entropy_pred * pow(g.weighted, G - 1) / (G - 1));
  EXPECT_NEAR(e_end, e_start, 0.01 * e_start) << "total energy";

  /* the waves of the interface at x = 50 alone cover [25, 75] at this time */
  TubeErrors err = {0, 0, 0};
  int count = 0;
  for(const GasState &g : gather_gas())
    {
      EXPECT_TRUE(std::isfinite(g.density) && std::isfinite(g.pressure) && std::isfinite(g.vel[0])) << g.id;
      if(g.pos[0] < 25 || g.pos[0] > 75)
        continue;
      RiemannState exact = riemann_sample(TUBE_L, TUBE_R, (g.pos[0] - 50) / t_end);
      err.rho += fabs(g.density - exact.rho);
      err.u += fabs(g.vel[0] - exact.u);
      /* the pressure of pressure-entropy SPH belongs to the weighted density */
      err.p += fabs(g.pressure - exact.p);
      count++;
    }
  EXPECT_GT(count, 0);
  err.rho /= count;
  err.u /= count;
  err.p /= count;
  if(ThisTask == 0)
    printf("tube n=%d: L1 density %g velocity %g pressure %g over %d particles\n", n, err.rho, err.u, err.p, count);
  return err;
}

TEST(SodTube, ProfilesApproachTheExactSolutionAsResolutionRises)
{
  const double t_end = 14;
  TubeErrors coarse = tube_run(12, t_end);
  TubeErrors fine = tube_run(16, t_end);

  EXPECT_LT(fine.rho, coarse.rho);
  EXPECT_LT(fine.u, coarse.u);
  EXPECT_LT(fine.p, coarse.p);
  /* and the fine tube is close: a fraction of the jumps across the waves */
  EXPECT_LT(fine.rho, 0.1 * (TUBE_L.rho - TUBE_R.rho));
  EXPECT_LT(fine.u, 0.15 * 0.93);
  EXPECT_LT(fine.p, 0.1 * (TUBE_L.p - TUBE_R.p));
}

/* ---- Sedov-Taylor blast ---- */

/* the global Courant step: the smallest h / v_signal over all gas */
double courant_step(double courant)
{
  double dt = 1e30, dtmin;
  for(int i = 0; i < N_gas; i++)
    dt = std::min(dt, courant * 2 * P[i].Hsml / SphP[i].MaxSignalVel);
  MPI_Allreduce(&dt, &dtmin, 1, MPI_DOUBLE, MPI_MIN, MPI_COMM_WORLD);
  return dtmin;
}

struct BlastState {
  double radius;       /* of the densest radial shell */
  double energy;       /* kinetic plus thermal, all gas */
};

BlastState blast_state(void)
{
  std::vector<GasState> gas = gather_gas();
  const double width = 4;
  std::vector<double> mass(13, 0);
  double energy = 0;
  for(const GasState &g : gas)
    {
      double r2 = 0, v2 = 0;
      for(int k = 0; k < 3; k++)
        {
          double d = nearest_image(g.pos[k] - 50, All.BoxSize);
          r2 += d * d;
          v2 += g.vel[k] * g.vel[k];
        }
      int bin = (int) (sqrt(r2) / width);
      if(bin < (int) mass.size())
        mass[bin] += g.mass;
      energy += g.mass * (0.5 * v2 + 1.5 * g.entropy_pred * pow(g.weighted, 2.0 / 3.0));
    }
  /* the shell density peaks behind the shock */
  int best = 1;
  double best_rho = 0;
  for(size_t b = 1; b < mass.size(); b++)
    {
      double volume = 4.0 / 3.0 * M_PI * (pow((b + 1) * width, 3) - pow(b * width, 3));
      if(mass[b] / volume > best_rho)
        {
          best_rho = mass[b] / volume;
          best = (int) b;
        }
    }
  return {(best + 0.5) * width, energy};
}

TEST(SedovBlast, ShockRadiusFollowsTheSimilaritySolution)
{
  const int n = 16;
  const double rho0 = 1, energy = 1e4;
  double m = rho0 * pow(All.BoxSize / n, 3);
  All.Ti_Current = 0;
  sph_load(sph_lattice(n, m, 0.0), [](int i) {
    P[i].Hsml = 15;
    SphP[i].Entropy = 1e-6; /* cold: the blast is a strong shock */
  });
  density();
  viscosity_and_diffusion();

  /* the energy goes to the particle at the centre */
  for(int i = 0; i < N_gas; i++)
    if(fabs(P[i].Pos[0] - 50) < 1e-9 && fabs(P[i].Pos[1] - 50) < 1e-9 && fabs(P[i].Pos[2] - 50) < 1e-9)
      {
        ferdano_energy_injection(i, energy / P[i].Mass);
      }

  start_evolution(0.01);
  double e0 = blast_state().energy;
  EXPECT_NEAR(e0, energy, 1e-3 * energy) << "the blast energy is in the box";

  const double xi0 = 1.15167; /* the similarity constant of gamma = 5/3 */
  double t = 0;
  const double checks[2] = {20, 45};
  for(double t_check : checks)
    {
      while(t < t_check)
        {
          double dt = std::min(courant_step(0.15), t_check - t);
          step(dt);
          t += dt;
        }
      BlastState s = blast_state();
      double expected = xi0 * pow(energy * t * t / rho0, 0.2);
      if(ThisTask == 0)
        printf("sedov t=%g: shock radius %g, similarity solution %g, energy %g\n", t, s.radius, expected, s.energy);
      /* the radius is found to a shell of 4, about a quarter of h */
      EXPECT_NEAR(s.radius, expected, 0.15 * expected) << "t = " << t;
    }
}

}  // namespace
