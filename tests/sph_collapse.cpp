/* The adiabatic collapse of a cold gas sphere with self-gravity (density
 * falling as 1/r, thermal energy a twentieth of the binding energy), in
 * units G = M = R = 1, evolved by the drivers of the main loop (half kicks,
 * drift, decomposition, periodic mesh, tree gravity, density, switches,
 * hydrodynamic force) with one global step, non-comoving.  The sphere sits
 * in the middle of a periodic box a hundred times its radius, so that the
 * images hardly matter; the potential energy is the code's own, half the
 * sum of mass times potential (tree plus mesh), so the budget is
 * self-consistent whatever the images contribute.  The thermal energy is
 * the scheme's own, the sum of m A rho_w^(gamma-1) / (gamma-1) with the
 * weighted density.
 *
 * Kinetic plus thermal plus potential energy is conserved to a few parts in
 * a thousand during the infall, before the shock forms.  Through the
 * maximum compression and the bounce the total falls by a few percent, and
 * the loss is a fixed small share of the heating by the artificial
 * viscosity: the entropy rate turns a heating du/dt into
 * dA/dt = (gamma-1) rho_w^(1-gamma) du/dt as if only the particle's own
 * energy changed, but each particle's entropy also weights the densities of
 * its neighbours, so where the entropy jumps across a kernel (in the shock,
 * which is where the heating happens) the thermal energy rises by about
 * 3.5 % less than the heating.  Brute-force derivatives of the thermal
 * energy with respect to every entropy account for the whole loss at every
 * resolution tried (1472, 3112 and 5616 particles lose 2.7, 3.0 and 3.6 %
 * of the total energy, independent of the time step and of the tolerance
 * of the neighbour number); entropy rates scaled by those derivatives leave
 * 0.4 %.  The test therefore checks the budget against the heating: the
 * energy lost is at most 5 % of the heat that the viscosity put in, and the
 * collapse did happen and bounced into a shock. */
#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "gravity_support.h"
#include "proto.h"
#include "sph_support.h"

namespace {

class SphCollapseEnvironment : public testing::Environment {
  void SetUp() override
  {
    gravity_test_environment();
    pm_init_periodic();
    /* every type takes the periodic split, so the periodic mesh supplies
     * the whole long-range force */
    set_split_scales(All.Asmth[0], All.Rcut[0], All.Asmth[0], All.Rcut[0]);

    /* the SPH settings of the other SPH tests (the tree environment is
     * already made) */
    boxSize = All.BoxSize;
    boxHalf = 0.5 * All.BoxSize;
    inverse_boxSize = 1.0 / All.BoxSize;
    All.DesNumNgb = 48;
    All.MaxNumNgbDeviation = 1;
    All.MinGasHsml = 0.001;
    All.ArtBulkViscConst = 2.0;
    All.ArtBulkViscConstMin = 0.05;
    All.ArtDiffConst = 1.0;
    All.ArtDiffConstMin = 0.0;
    All.MinEgySpec = 0;
    set_cosmo_factors_for_current_time();
    for(int b = 0; b < NTIMEBINS; b++)
      TimeBinActive[b] = 1;
  }
};
testing::Environment *const sph_collapse_env = testing::AddGlobalTestEnvironment(new SphCollapseEnvironment);

const int STEP_BIN = 4;
const double ETA = 0.025, COURANT = 0.15;

/* The forces of the current positions in the order of a step of the main
 * loop: mesh, tree, density, switches, hydrodynamic force. */
void forces(void)
{
  force_treefree();
  domain_Decomposition(1, 0);
  sph_all_active();
  for(int i = 0; i < NumPart; i++)
    {
      P[i].GravPM[0] = P[i].GravPM[1] = P[i].GravPM[2] = 0;
      P[i].PM_Potential = 0;
    }
  pmforce_periodic(0, nullptr);
  for(int iter = 0; gravity_tree(iter) < 0; iter++)
    ;
  density();
  viscosity_and_diffusion();
  force_update_hmax();
  for(int iter = 0; hydro_force(iter) < 0; iter++)
    ;
}

const double GAMMA = 5.0 / 3.0, CENTRE = 50;

/* the thermal energy that the entropy changes of the steps so far were
 * meant to add: m dA rho_w^(gamma-1) / (gamma-1), summed */
double heat_added = 0;

/* one kick-drift-kick step of length dt for every particle, the mesh
 * kicked over the same step */
void step(double dt)
{
  std::vector<double> entropy_before(N_gas + 1);
  for(int i = 0; i < N_gas; i++)
    entropy_before[P[i].ID] = SphP[i].Entropy;
  All.Timebase_interval = dt / (1 << STEP_BIN);
  integertime next = All.Ti_Current + (1 << STEP_BIN);
  All.PM_Ti_begstep = All.Ti_Current;
  All.PM_Ti_endstep = next;
  do_first_halfstep_kick();
  move_particles(next);
  All.Ti_Current = next;
  forces();
  do_second_halfstep_kick();
  for(int i = 0; i < NumPart; i++)
    P[i].Ti_begstep = All.Ti_Current;

  double heat = 0, sum;
  for(int i = 0; i < N_gas; i++)
    heat += P[i].Mass * (SphP[i].Entropy - entropy_before[P[i].ID]) * pow(SphP[i].WeightedDensity, GAMMA - 1) /
            (GAMMA - 1);
  MPI_Allreduce(&heat, &sum, 1, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
  heat_added += sum;
}

/* the global step: Courant condition of the gas and the gravitational
 * condition sqrt(2 eta eps / |a|) */
double global_step(void)
{
  double dt = 0.02;
  for(int i = 0; i < N_gas; i++)
    {
      double a2 = 0;
      for(int k = 0; k < 3; k++)
        {
          double a = P[i].GravAccel[k] + P[i].GravPM[k] + SphP[i].HydroAccel[k];
          a2 += a * a;
        }
      if(a2 > 0)
        dt = std::min(dt, sqrt(2 * ETA * All.SofteningTable[PARTTYPE_GAS] / sqrt(a2)));
      if(SphP[i].MaxSignalVel > 0)
        dt = std::min(dt, COURANT * 2 * P[i].Hsml / SphP[i].MaxSignalVel);
    }
  double dtmin;
  MPI_Allreduce(&dt, &dtmin, 1, MPI_DOUBLE, MPI_MIN, MPI_COMM_WORLD);
  return dtmin;
}

struct Budget {
  double kinetic, thermal, potential, central_density;
  double total() const { return kinetic + thermal + potential; }
};

Budget budget(void)
{
  double local[3] = {0, 0, 0}, sum[3];
  double rho_max = 0, rho;
  for(int i = 0; i < NumPart; i++)
    {
      double v2 = 0;
      for(int k = 0; k < 3; k++)
        v2 += P[i].Vel[k] * P[i].Vel[k];
      local[0] += 0.5 * P[i].Mass * v2;
      local[2] += 0.5 * P[i].Mass * P[i].Potential;
      if(P[i].Type == PARTTYPE_GAS)
        {
          local[1] += P[i].Mass * SphP[i].EntropyPred * pow(SphP[i].WeightedDensity, GAMMA - 1) / (GAMMA - 1);
          rho_max = std::max(rho_max, (double) SphP[i].Density);
        }
    }
  MPI_Allreduce(local, sum, 3, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
  MPI_Allreduce(&rho_max, &rho, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
  return {sum[0], sum[1], sum[2], rho};
}

/* Equal masses on a lattice inside the unit sphere, stretched radially
 * (r -> r^(3/2)) so that the enclosed mass grows as r^2: density 1/(2 pi r). */
std::vector<Proto> sphere_particles(int n_across)
{
  std::vector<std::array<double, 3>> pos;
  double s = 2.0 / n_across;
  for(int ix = 0; ix < n_across; ix++)
    for(int iy = 0; iy < n_across; iy++)
      for(int iz = 0; iz < n_across; iz++)
        {
          double x = -1 + (ix + 0.5) * s, y = -1 + (iy + 0.5) * s, z = -1 + (iz + 0.5) * s;
          double r = sqrt(x * x + y * y + z * z);
          if(r < 1)
            {
              double f = sqrt(r);
              pos.push_back({CENTRE + f * x, CENTRE + f * y, CENTRE + f * z});
            }
        }
  std::vector<Proto> all;
  MyIDType id = 1;
  for(const auto &p : pos)
    {
      Proto q;
      memset(&q, 0, sizeof q);
      q.id = id++;
      q.type = PARTTYPE_GAS;
      q.grnr = GRNR_NONE;
      q.timebin = STEP_BIN;
      q.ti_current = All.Ti_Current;
      for(int k = 0; k < 3; k++)
        q.pos[k] = p[k];
      q.mass = 1.0 / pos.size();
      all.push_back(q);
    }
  return all;
}

TEST(EvrardCollapse, EnergyBudgetThroughMaximumCompression)
{
  const double u0 = 0.05;
  All.Ti_Current = 0;
  std::vector<Proto> all = sphere_particles(14);
  const double m = 1.0 / all.size();
  sph_load(all, [m, u0](int i) {
    double r2 = 0;
    for(int k = 0; k < 3; k++)
      r2 += (P[i].Pos[k] - CENTRE) * (P[i].Pos[k] - CENTRE);
    double rho = 1 / (2 * M_PI * std::max(sqrt(r2), 0.02));
    SphP[i].Entropy = (GAMMA - 1) * u0 / pow(rho, GAMMA - 1);
    P[i].Hsml = cbrt(3 * All.DesNumNgb * m / (4 * M_PI * rho));
  });

  All.Timebase_interval = 1e-3;
  for(int i = 0; i < NumPart; i++)
    {
      P[i].TimeBin = STEP_BIN;
      P[i].Ti_begstep = P[i].Ti_current = All.Ti_Current;
    }
  forces();

  Budget b0 = budget();
  if(ThisTask == 0)
    printf("evrard N=%d: E0 = %g (kinetic %g thermal %g potential %g), central density %g\n", (int) all.size(),
           b0.total(), b0.kinetic, b0.thermal, b0.potential, b0.central_density);
  /* the sphere as set up: about -2/3 of binding and 0.05 of heat */
  EXPECT_NEAR(b0.thermal, u0, 0.2 * u0);
  EXPECT_LT(b0.potential, 0);

  double t = 0, worst = 0, rho_peak = b0.central_density, t_peak = 0, kinetic_peak = 0;
  int nsteps = 0;
  while(t < 1.4)
    {
      double dt = std::min(global_step(), 1.4 - t);
      step(dt);
      t += dt;
      nsteps++;
      Budget b = budget();
      double err = fabs(b.total() - b0.total()) / fabs(b0.total());
      worst = std::max(worst, err);
      /* a few parts in a thousand from the gravity and the time steps,
       * plus a small share of the viscous heating */
      double allowed = 0.005 * fabs(b0.total()) + 0.05 * heat_added;
      EXPECT_LE(fabs(b.total() - b0.total()), allowed)
          << "t = " << t << ": E = " << b.total() << " (kinetic " << b.kinetic << " thermal " << b.thermal
          << " potential " << b.potential << "), viscous heating so far " << heat_added;
      EXPECT_LE(err, 0.04) << "t = " << t;
      if(b.central_density > rho_peak)
        {
          rho_peak = b.central_density;
          t_peak = t;
        }
      kinetic_peak = std::max(kinetic_peak, b.kinetic);
      if(ThisTask == 0 && nsteps % 20 == 0)
        printf("t=%.3f E=%.5f kin=%.4f th=%.4f pot=%.4f rho_c=%.4g err=%.2e heat %.4f\n", t, b.total(), b.kinetic,
               b.thermal, b.potential, b.central_density, err, heat_added);
      if(HasFailure())
        break;
    }
  if(ThisTask == 0)
    printf("evrard: %d steps, worst energy error %.3g, central density %g -> peak %g at t = %g, peak kinetic %g, "
           "viscous heating %g\n",
           nsteps, worst, b0.central_density, rho_peak, t_peak, kinetic_peak, heat_added);

  /* the collapse happened: a large rise of the central density, peaking
   * near the maximum compression, well before the end, and a large share
   * of the binding energy turned into bulk motion on the way */
  EXPECT_GT(rho_peak, 20 * b0.central_density);
  EXPECT_GT(t_peak, 0.7);
  EXPECT_LT(t_peak, 1.3);
  EXPECT_GT(kinetic_peak, 0.2);
  /* and the shock turned a large share of it into heat */
  EXPECT_GT(heat_added, 0.25);
}

}  // namespace
