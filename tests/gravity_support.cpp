/*
 * Sets up the shared gravity test state once per process and supplies references that do not use
 * the code under test: tabulated enclosed mass and potential of the spline kernel, a direct Ewald
 * sum for periodic forces, and the short-range erfc factors. gravity_test_environment must run
 * before softened_reference, because it builds the kernel tables that softened_reference
 * interpolates. The other helpers set globals and active lists that gravity_tree reads, or copy
 * particle results out of P.
 */
#include "gather_util.h"
#include "gravity_support.h"

#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>

#include "proto.h"

namespace {

// Backing storage for the global Sendcount_matrix pointer; it holds NTask*NTask entries and must
// outlive every use of that pointer.
std::vector<int> sendcount_matrix_store;

/* The spline density with support 1, normalised to unit mass. */
double spline_density(double u)
{
  if(u < 0.5)
    return 8.0 / M_PI * (1 - 6 * u * u + 6 * u * u * u);
  if(u < 1)
    return 8.0 / M_PI * 2 * (1 - u) * (1 - u) * (1 - u);
  return 0;
}

/* enclosed mass and potential of the unit kernel on a fine grid in u */
constexpr int KERNEL_STEPS = 8000;
std::vector<double> kernel_mass, kernel_pot;

void build_kernel_tables(void)
{
  // Both tables are filled together, so a non-empty mass table means the work is done.
  if(!kernel_mass.empty())
    return;
  kernel_mass.assign(KERNEL_STEPS + 1, 0.0);
  kernel_pot.assign(KERNEL_STEPS + 1, 0.0);
  const double du = 1.0 / KERNEL_STEPS;

  /* enclosed mass by Simpson's rule on each step */
  for(int n = 1; n <= KERNEL_STEPS; n++)
    {
      // One Simpson step on [a, b] with midpoint m, the integrand being the mass in a shell of
      // radius u.
      double a = (n - 1) * du, b = n * du, m = 0.5 * (a + b);
      auto g = [](double u) { return 4 * M_PI * u * u * spline_density(u); };
      // Cumulative sum, so kernel_mass[n] is the mass inside u = n/KERNEL_STEPS, and
      // kernel_mass[0] stays 0.
      kernel_mass[n] = kernel_mass[n - 1] + du / 6 * (g(a) + 4 * g(m) + g(b));
    }

  /* potential: -1 at u = 1 (the whole mass inside), then inwards by the
   * integral of the field M(u)/u^2 */
  kernel_pot[KERNEL_STEPS] = -1.0 / kernel_mass[KERNEL_STEPS];
  // Linear interpolation in the mass table. The index is clamped so n + 1 never passes the end: u
  // = 1 gives x = 8000, n = 7999 and w = 1, which reads kernel_mass[8000].
  auto field = [&](double u) {
    if(u <= 0)
      return 0.0;
    double x = u * KERNEL_STEPS;
    int n = std::min((int) x, KERNEL_STEPS - 1);
    double w = x - n;
    double m = kernel_mass[n] * (1 - w) + kernel_mass[n + 1] * w;
    return m / (u * u);
  };
  // Walks inwards from u = 1: each step subtracts the Simpson integral of the field over the step
  // from the potential at its outer end.
  for(int n = KERNEL_STEPS; n > 0; n--)
    {
      double a = (n - 1) * du, b = n * du, m = 0.5 * (a + b);
      kernel_pot[n - 1] = kernel_pot[n] - du / 6 * (field(a) + 4 * field(m) + field(b));
    }
}

}  // namespace

void gravity_test_environment(void)
{
  // The static flag makes every call after the first a no-op.
  static bool done = false;
  if(done)
    return;
  done = true;

  tree_test_environment();
  sendcount_matrix_store.assign((size_t) NTask * NTask, 0);
  Sendcount_matrix = sendcount_matrix_store.data();

  All.G = 1.0;
  All.ComovingIntegrationOn = 0;
  All.PeriodicBoundariesOn = 1;
  All.Omega0 = 0.3;
  All.OmegaLambda = 0;
  All.Hubble = 0.1;
  All.ErrTolTheta = 0.5;
  All.ErrTolForceAcc = 0.005;
  All.ErrTolThetaLumtrak = 0.7;
  All.TypeOfOpeningCriterion = 0;
  All.TreeDomainUpdateFrequency = 0.01;
  All.BufferSize = 64;
  All.Time = 1;
  All.TimeStep = 0;
  All.NumCurrentTiStep = 0;
  All.TotNumOfForces = 0;
  All.PM_Ti_endstep = -1;
  for(int t = 0; t < PARTTYPE_COUNT; t++)
    All.SofteningTable[t] = All.ForceSoftening[t] / 2.8;
  header.flag_ic_info = 0;
  RestartFlag = 0;
  FdTimings = nullptr;
  // The second split is half as wide as the first, and each cut-off is 4.5 times its split.
  set_split_scales(3.0, 4.5 * 3.0, 1.5, 4.5 * 1.5);
  build_kernel_tables();
}

void set_split_scales(double asmth0, double rcut0, double asmth1, double rcut1)
{
  All.Asmth[0] = asmth0;
  All.Rcut[0] = rcut0;
  All.Asmth[1] = asmth1;
  All.Rcut[1] = rcut1;
}

void make_all_active(void)
{
  // Links the active particles in index order, ending with -1. For NumPart = 3 this gives 0, 1, 2,
  // -1. An empty task starts with -1.
  FirstActiveParticle = NumPart > 0 ? 0 : -1;
  for(int i = 0; i < NumPart; i++)
    NextActiveParticle[i] = i + 1 < NumPart ? i + 1 : -1;
  NumForceUpdate = NumPart;
  long long n = NumPart;
  // Global count of force updates, summed over all tasks.
  MPI_Allreduce(&n, &GlobNumForceUpdate, 1, MPI_LONG_LONG, MPI_SUM, MPI_COMM_WORLD);
}

void run_gravity_tree(void)
{
  TreeReconstructFlag = 1;
  // Calls gravity_tree again with a higher iter for as long as it returns a negative value.
  for(int iter = 0; gravity_tree(iter) < 0; iter++)
    ;
}

void open_every_node(void)
{
  All.TypeOfOpeningCriterion = 0;
  // Theta 0 together with zero OldAcc leaves every node opened, whichever criterion is chosen.
  All.ErrTolTheta = 0;
  for(int i = 0; i < NumPart; i++)
    P[i].OldAcc = 0;
}

std::vector<GravityResult> gather_gravity_results(int cost_slot)
{
  std::vector<GravityResult> local(NumPart);
  for(int i = 0; i < NumPart; i++)
    {
      GravityResult &g = local[i];
      g.id = P[i].ID;
      g.type = P[i].Type;
      g.mass = P[i].Mass;
      for(int k = 0; k < 3; k++)
        {
          g.pos[k] = P[i].Pos[k];
          g.acc[k] = P[i].GravAccel[k];
          g.pm[k] = P[i].GravPM[k];
        }
      g.pot = P[i].Potential;
      // A negative slot stores cost 0 and does not read GravCost.
      g.cost = cost_slot >= 0 ? P[i].GravCost[cost_slot] : 0;
    }
  std::vector<GravityResult> all = gather_sorted_by_id(local);
  return all;
}

void softened_reference(double r, double h, double *f, double *pot)
{
  // At or beyond the support, the force and potential are Newtonian.
  if(r >= h)
    {
      *f = 1.0 / (r * r * r);
      *pot = -1.0 / r;
      return;
    }
  double u = r / h;
  double x = u * KERNEL_STEPS;
  // Same clamp as the field lambda, so r just below h interpolates up to the last table entry.
  int n = std::min((int) x, KERNEL_STEPS - 1);
  double w = x - n;
  double m = kernel_mass[n] * (1 - w) + kernel_mass[n + 1] * w;
  double phi = kernel_pot[n] * (1 - w) + kernel_pot[n + 1] * w;
  /* near the centre M(u) / u^3 tends to the central density times 4 pi / 3 */
  *f = (u > 1e-3 ? m / (u * u * u) : 4 * M_PI / 3 * spline_density(0)) / (h * h * h);
  *pot = phi / h;
}

double shortrange_force_factor(double u)
{
  // Equals 1 at u = 0 and falls towards 0 for large u; the potential factor below behaves the same
  // way.
  return std::erfc(u) + 2 * u / std::sqrt(M_PI) * std::exp(-u * u);
}

double shortrange_potential_factor(double u)
{
  return std::erfc(u);
}

void ewald_reference(const std::vector<PointMass> &sources, const std::vector<std::array<double, 3>> &targets,
                     double box, double alpha_box, int kmax, std::vector<std::array<double, 3>> *acc,
                     std::vector<double> *pot)
{
  // alpha_box is in units of 1/box: the 4.0 passed by the treepm tests gives alpha = 4/box.
  const double alpha = alpha_box / box, volume = box * box * box;
  acc->assign(targets.size(), {0, 0, 0});
  pot->assign(targets.size(), 0);

  /* real-space part over the nearest image and its 26 neighbours */
  for(size_t t = 0; t < targets.size(); t++)
    for(const PointMass &s : sources)
      {
        double d0[3];
        for(int k = 0; k < 3; k++)
          {
            d0[k] = targets[t][k] - s.pos[k];
            // Reduces the separation to the nearest image, and then the loops below add that
            // image's 26 neighbours.
            d0[k] -= box * std::round(d0[k] / box);
          }
        for(int nx = -1; nx <= 1; nx++)
          for(int ny = -1; ny <= 1; ny++)
            for(int nz = -1; nz <= 1; nz++)
              {
                double d[3] = {d0[0] + nx * box, d0[1] + ny * box, d0[2] + nz * box};
                double r = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
                // A zero separation is the target's own point, so only the finite limit of its
                // potential is added.
                if(r < 1e-12 * box)
                  {
                    /* the point itself: only the smooth remainder erf(alpha r)/r -> 2 alpha / sqrt(pi) */
                    (*pot)[t] += s.mass * 2 * alpha / std::sqrt(M_PI);
                    continue;
                  }
                double screen = std::erfc(alpha * r);
                double fac = (screen + 2 * alpha * r / std::sqrt(M_PI) * std::exp(-alpha * alpha * r * r)) / (r * r * r);
                for(int k = 0; k < 3; k++)
                  (*acc)[t][k] -= s.mass * d[k] * fac;
                (*pot)[t] -= s.mass * screen / r;
              }
        (*pot)[t] += s.mass * M_PI / (alpha * alpha * volume);
      }

  /* Fourier part through the structure factor of the sources */
  for(int hx = -kmax; hx <= kmax; hx++)
    for(int hy = -kmax; hy <= kmax; hy++)
      for(int hz = -kmax; hz <= kmax; hz++)
        {
          // The k = 0 term is skipped, which is how the uniform background is subtracted in
          // Fourier space.
          if(hx == 0 && hy == 0 && hz == 0)
            continue;
          double kv[3] = {2 * M_PI * hx / box, 2 * M_PI * hy / box, 2 * M_PI * hz / box};
          double k2 = kv[0] * kv[0] + kv[1] * kv[1] + kv[2] * kv[2];
          // Gaussian-damped weight 4 pi/V exp(-k^2/4 alpha^2)/k^2, shared by every target for this
          // k.
          double weight = 4 * M_PI / volume * std::exp(-k2 / (4 * alpha * alpha)) / k2;
          double c = 0, s = 0;
          for(const PointMass &p : sources)
            {
              // The mass-weighted cosine and sine sums over the sources form the structure factor.
              // Each target then reuses them, so the cost is sources plus targets per k instead of
              // their product.
              double ph = kv[0] * p.pos[0] + kv[1] * p.pos[1] + kv[2] * p.pos[2];
              c += p.mass * std::cos(ph);
              s += p.mass * std::sin(ph);
            }
          for(size_t t = 0; t < targets.size(); t++)
            {
              double ph = kv[0] * targets[t][0] + kv[1] * targets[t][1] + kv[2] * targets[t][2];
              double sinsum = std::sin(ph) * c - std::cos(ph) * s; /* sum of m sin(k (x - x_j)) */
              // Sum of m cos(k (x - x_j)), which drives the potential.
              double cossum = std::cos(ph) * c + std::sin(ph) * s;
              for(int k = 0; k < 3; k++)
                (*acc)[t][k] -= weight * kv[k] * sinsum;
              (*pot)[t] -= weight * cossum;
            }
        }
}

double percentile(std::vector<double> v, double q)
{
  // An empty set gives 0.
  if(v.empty())
    return 0;
  std::sort(v.begin(), v.end());
  // Takes the element at floor(q*size), clamped to the last one: 200 values with q = 0.99 give
  // index 198, and q = 1 gives 199.
  size_t n = std::min(v.size() - 1, (size_t) (q * (double) v.size()));
  return v[n];
}
