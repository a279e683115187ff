/* Shared pieces of the tests of the isolated mesh and the long-range entry
 * points: a particle set spread over the tasks, and the analytic references
 * of the force split (G = 1 throughout). */
#ifndef PCX_PM_ISOLATED_SUPPORT_H
#define PCX_PM_ISOLATED_SUPPORT_H

#include <mpi.h>

#include <cmath>
#include <vector>

#include "allvars.h"
#include "proto.h"

namespace pm_isolated_test {

/* one periodic mesh cell per unit length */
constexpr double BOX = PMGRID;
constexpr int GRID = 2 * PMGRID;

struct Particle {
  double pos[3];
  double mass;
  int type;
  MyIDType id;
};

/* Both meshes of a box of side BOX, once per process. */
inline void init_meshes_once()
{
  static bool done = false;
  if(done)
    return;
  done = true;
  All.MaxMemSize = 256;
  All.BoxSize = BOX;
  All.G = 1.0;
  RestartFlag = 0;
  mymalloc_init();
  long_range_init();
}

/* Particle k of the set lives on task k mod NTask at local index k / NTask;
 * its ID is k unless the set gives one. */
inline void load(const std::vector<Particle> &set)
{
  NumPart = 0;
  P = (particle_data *) mymalloc("P", (set.size() / NTask + 1) * sizeof(particle_data));
  for(size_t k = ThisTask; k < set.size(); k += NTask)
    {
      P[NumPart] = particle_data{};
      for(int a = 0; a < 3; a++)
        P[NumPart].Pos[a] = set[k].pos[a];
      P[NumPart].Mass = set[k].mass;
      P[NumPart].Type = set[k].type;
      P[NumPart].ID = set[k].id ? set[k].id : k;
      NumPart++;
    }
}

/* local index of set member k on its task, or -1 on the other tasks */
inline int local_index(size_t k)
{
  return (int) (k % NTask) == ThisTask ? (int) (k / NTask) : -1;
}

/* The values of set member k (acceleration, then potential), the same on
 * every task. */
inline void fetch_member(size_t k, double acc[3], double *pot, bool potential_field = false)
{
  double local[4] = {0, 0, 0, 0}, all[4];
  int i = local_index(k);
  if(i >= 0)
    {
      for(int a = 0; a < 3; a++)
        local[a] = P[i].GravPM[a];
      local[3] = potential_field ? P[i].Potential : P[i].PM_Potential;
    }
  MPI_Allreduce(local, all, 4, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
  for(int a = 0; a < 3; a++)
    acc[a] = all[a];
  if(pot)
    *pot = all[3];
}

/* Fraction of the Newtonian force of a point mass at distance r that the
 * tree takes below split scale rs: erfc(u) + 2u/sqrt(pi) exp(-u^2), u = r/(2 rs). */
inline double short_range_fraction(double r, double rs)
{
  double u = r / (2 * rs);
  return std::erfc(u) + 2 * u / std::sqrt(M_PI) * std::exp(-u * u);
}

/* Acceleration at offset d from a unit mass of the force between the split
 * scales rs_small and rs_large (no periodic images): what the isolated mesh
 * adds for the particles of the region. */
inline void between_scales_acceleration(const double d[3], double rs_small, double rs_large, double acc[3])
{
  double r = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  double f = short_range_fraction(r, rs_large) - short_range_fraction(r, rs_small);
  for(int a = 0; a < 3; a++)
    acc[a] = -d[a] / (r * r * r) * f;
}

/* potential of the same force at distance r; at r = 0 its limit */
inline double between_scales_potential(double r, double rs_small, double rs_large)
{
  if(r == 0)
    return -(1 / rs_small - 1 / rs_large) / std::sqrt(M_PI);
  return -(std::erf(r / (2 * rs_small)) - std::erf(r / (2 * rs_large))) / r;
}

/* Full periodic acceleration at offset d from a unit mass in a box of side
 * L (with the uniform background that makes the sum converge), by Ewald
 * summation with splitting parameter alpha = 2/L: image sum of the
 * erfc-screened force plus the Fourier sum of the smooth rest. */
inline void ewald_periodic_acceleration(const double d[3], double L, double acc[3])
{
  const double alpha = 2.0 / L;
  acc[0] = acc[1] = acc[2] = 0;
  const int nimg = 2;
  for(int nx = -nimg; nx <= nimg; nx++)
    for(int ny = -nimg; ny <= nimg; ny++)
      for(int nz = -nimg; nz <= nimg; nz++)
        {
          double x[3] = {d[0] - nx * L, d[1] - ny * L, d[2] - nz * L};
          double r = std::sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]);
          double screen = std::erfc(alpha * r) + 2 * alpha * r / std::sqrt(M_PI) * std::exp(-alpha * alpha * r * r);
          for(int a = 0; a < 3; a++)
            acc[a] -= x[a] / (r * r * r) * screen;
        }
  const int kmax = 8;
  for(int mx = -kmax; mx <= kmax; mx++)
    for(int my = -kmax; my <= kmax; my++)
      for(int mz = -kmax; mz <= kmax; mz++)
        {
          int m2 = mx * mx + my * my + mz * mz;
          if(m2 == 0)
            continue;
          double k[3] = {2 * M_PI * mx / L, 2 * M_PI * my / L, 2 * M_PI * mz / L};
          double k2 = k[0] * k[0] + k[1] * k[1] + k[2] * k[2];
          double w = 4 * M_PI / (L * L * L) * std::exp(-k2 / (4 * alpha * alpha)) / k2 *
                     std::sin(k[0] * d[0] + k[1] * d[1] + k[2] * d[2]);
          for(int a = 0; a < 3; a++)
            acc[a] -= w * k[a];
        }
}

/* Long-range acceleration of a particle of the region's types at offset d
 * from a unit mass: the full periodic force minus the tree's part below
 * Asmth[1], which reaches only the nearest image. */
inline void highres_long_range_acceleration(const double d[3], double L, double rs_small, double acc[3])
{
  ewald_periodic_acceleration(d, L, acc);
  double x[3];
  for(int a = 0; a < 3; a++)
    x[a] = d[a] - L * std::round(d[a] / L);
  double r = std::sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]);
  double f = short_range_fraction(r, rs_small);
  for(int a = 0; a < 3; a++)
    acc[a] += x[a] / (r * r * r) * f;
}

/* Long-range potential of the periodic mesh at offset d from a unit mass
 * in a box of side L, from its Fourier series without the zero mode:
 * -(4 pi / L^3) sum over k != 0 of exp(-k^2 rs^2) cos(k d) / k^2. */
inline double periodic_long_range_potential(const double d[3], double L, double rs)
{
  const int kmax = (int) std::ceil(L / (2 * M_PI * rs) * 5.5); /* exp(-k^2 rs^2) < 1e-13 beyond */
  double phi = 0;
  for(int mx = -kmax; mx <= kmax; mx++)
    for(int my = -kmax; my <= kmax; my++)
      for(int mz = -kmax; mz <= kmax; mz++)
        {
          if(mx == 0 && my == 0 && mz == 0)
            continue;
          double k[3] = {2 * M_PI * mx / L, 2 * M_PI * my / L, 2 * M_PI * mz / L};
          double k2 = k[0] * k[0] + k[1] * k[1] + k[2] * k[2];
          phi -= 4 * M_PI / (L * L * L) * std::exp(-k2 * rs * rs) / k2 *
                 std::cos(k[0] * d[0] + k[1] * d[1] + k[2] * d[2]);
        }
  return phi;
}

inline double norm(const double v[3])
{
  return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

inline double distance(const double a[3], const double b[3])
{
  double d[3] = {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
  return norm(d);
}

}  // namespace pm_isolated_test

#endif
