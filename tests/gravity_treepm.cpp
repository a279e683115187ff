/* The whole periodic force of a clustered set, tree plus periodic mesh,
 * against a direct Ewald summation of every pair with the same softening,
 * and that error taken apart; and the potential of every particle, tree and
 * meshes together, against the Ewald sum's, whatever the split scale, with
 * and without a high-resolution region.
 *
 * The tree's own error is measured against the same walk with every node
 * opened: at the defaults (relative criterion after a first computation
 * with the opening angle 0.5) its 99th percentile stays below 1 % of the
 * force, and below that of the geometric first computation.  With every
 * node opened the walk misses only pairs beyond the cut-off, each by at
 * most 1.8 % of its Newtonian force: against the untruncated erfc sum it
 * errs by less than 0.1 % (0.07 % measured).
 *
 * What remains is the mesh: against the exact long-range force (the Ewald
 * force minus the untruncated short-range sum) its 99th percentile is
 * 1.17 %, and the total with every node opened is the same 1.16 %.  The
 * mesh reproduces a serial double-precision evaluation of its scheme
 * (cloud-in-cell, the window divided out twice, four-point differences) to
 * single precision, so that floor is the scheme's: assignment and
 * interpolation by cloud-in-cell misrepresent the long-range pair force
 * of a split only 1.25 cells wide by a few percent within a few cells (an
 * exact Fourier-space gradient in place of the differences gives the same
 * 1.16 %).  A finer mesh does not lower it, since the split scale shrinks
 * with the cell (1.06 % with 64 cells, 1.15 % with 128), but a wider split
 * does: 0.83 % at 1.5 cells, 0.49 % at 2, 0.38 % at 2.5.  The particles
 * above the percentile are those that feel mostly long-range forces (17 of
 * the worst 20 draw more than half of their force from the mesh, against a
 * quarter of all particles); forces that nearly cancel play little part
 * (without the particles whose force is under a tenth of the sum of their
 * pair forces the percentile is still 1.14 %). */
#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "gravity_support.h"
#include "proto.h"

namespace {

using Vec = std::array<double, 3>;

class TreePMEnvironment : public testing::Environment {
  void SetUp() override
  {
    gravity_test_environment();
    long_range_init();
    /* every type takes the periodic split, so the periodic mesh supplies
     * the whole long-range force, except where a test places a
     * high-resolution region */
    set_split_scales(All.Asmth[0], All.Rcut[0], All.Asmth[0], All.Rcut[0]);
  }
};
testing::Environment *const treepm_env = testing::AddGlobalTestEnvironment(new TreePMEnvironment);

/* the separation of q from g, nearest periodic image */
double separation(const GravityResult &g, const GravityResult &q, double d[3])
{
  for(int k = 0; k < 3; k++)
    d[k] = q.pos[k] - g.pos[k] - All.BoxSize * std::round((q.pos[k] - g.pos[k]) / All.BoxSize);
  return std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
}

/* Reference accelerations and potentials of all particles (in ID order),
 * divided among the tasks: the Ewald sum of point masses (a particle's own
 * images and the uniform background included, the particle itself left
 * out) plus the softening of the pairs closer than their softening. */
struct Reference {
  std::vector<Vec> acc;
  std::vector<double> pot;
};
Reference ewald_references(const std::vector<GravityResult> &all)
{
  std::vector<PointMass> sources(all.size());
  for(size_t n = 0; n < all.size(); n++)
    {
      for(int k = 0; k < 3; k++)
        sources[n].pos[k] = all[n].pos[k];
      sources[n].mass = all[n].mass;
    }

  std::vector<size_t> mine;
  std::vector<Vec> targets;
  for(size_t n = ThisTask; n < all.size(); n += NTask)
    {
      mine.push_back(n);
      targets.push_back({all[n].pos[0], all[n].pos[1], all[n].pos[2]});
    }

  std::vector<Vec> acc;
  std::vector<double> pot;
  ewald_reference(sources, targets, All.BoxSize, 4.0, 7, &acc, &pot);

  for(size_t t = 0; t < mine.size(); t++)
    {
      const GravityResult &g = all[mine[t]];
      for(const GravityResult &q : all)
        {
          double d[3];
          double r = separation(g, q, d);
          double h = std::max(All.ForceSoftening[g.type], All.ForceSoftening[q.type]);
          if(r >= h || r == 0)
            continue;
          double f, phi;
          softened_reference(r, h, &f, &phi);
          for(int k = 0; k < 3; k++)
            acc[t][k] += q.mass * (f - 1 / (r * r * r)) * d[k];
          pot[t] += q.mass * (phi + 1 / r);
        }
    }

  Reference everyone = {std::vector<Vec>(all.size(), {0, 0, 0}), std::vector<double>(all.size(), 0)};
  for(size_t t = 0; t < mine.size(); t++)
    {
      everyone.acc[mine[t]] = acc[t];
      everyone.pot[mine[t]] = pot[t];
    }
  MPI_Allreduce(MPI_IN_PLACE, everyone.acc.data(), 3 * (int) all.size(), MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
  MPI_Allreduce(MPI_IN_PLACE, everyone.pot.data(), (int) all.size(), MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
  return everyone;
}

/* The short-range force of every pair, however far apart: the softened
 * force times the erfc factor of split scale asmth.  The Ewald force minus
 * this is the exact long-range force that the mesh approximates. */
std::vector<Vec> untruncated_shortrange(const std::vector<GravityResult> &all, double asmth)
{
  std::vector<Vec> acc(all.size(), {0, 0, 0});
  for(size_t t = 0; t < all.size(); t++)
    for(const GravityResult &q : all)
      {
        double d[3];
        double r = separation(all[t], q, d);
        if(r == 0)
          continue;
        double h = std::max(All.ForceSoftening[all[t].type], All.ForceSoftening[q.type]);
        double f, phi;
        softened_reference(r, h, &f, &phi);
        double fac = q.mass * f * shortrange_force_factor(r / (2 * asmth));
        for(int k = 0; k < 3; k++)
          acc[t][k] += fac * d[k];
      }
  return acc;
}

/* one axis of a plain discrete Fourier transform of an n^3 complex mesh */
void dft_along(std::vector<std::complex<double>> &mesh, int n, int axis, int sign)
{
  std::vector<std::complex<double>> twiddle(n), line(n);
  for(int j = 0; j < n; j++)
    twiddle[j] = std::polar(1.0, sign * 2 * M_PI * j / n);
  const size_t stride = axis == 0 ? (size_t) n * n : axis == 1 ? (size_t) n : 1;
  for(int a = 0; a < n; a++)
    for(int b = 0; b < n; b++)
      {
        size_t base = axis == 0 ? (size_t) a * n + b : axis == 1 ? (size_t) a * n * n + b : ((size_t) a * n + b) * n;
        for(int j = 0; j < n; j++)
          line[j] = mesh[base + j * stride];
        for(int k = 0; k < n; k++)
          {
            std::complex<double> sum = 0;
            for(int j = 0, phase = 0; j < n; j++, phase = (phase + k) % n)
              sum += line[j] * twiddle[phase];
            mesh[base + k * stride] = sum;
          }
      }
}

/* The periodic mesh scheme evaluated on its own, serially and in double
 * precision with plain discrete transforms: cloud-in-cell deposit, Green's
 * function -4 pi G exp(-k^2 r_s^2)/k^2 with the window sinc^2 per axis
 * divided out twice, the gradient by four-point differences, cloud-in-cell
 * interpolation. */
std::vector<Vec> serial_mesh_scheme(const std::vector<GravityResult> &all, double asmth)
{
  const int n = PMGRID;
  const double box = All.BoxSize, cell = box / n;
  auto wrap = [n](int c) { return (size_t) ((c + n) % n); };
  auto index = [&](int x, int y, int z) { return (wrap(x) * n + wrap(y)) * n + wrap(z); };
  auto corners = [&](const GravityResult &g, int c[3], double w[3]) {
    for(int a = 0; a < 3; a++)
      {
        double u = g.pos[a] / cell;
        c[a] = (int) std::floor(u);
        w[a] = u - c[a];
      }
  };
  auto weight = [](const double w[3], int a, int b, int d) {
    return (a ? w[0] : 1 - w[0]) * (b ? w[1] : 1 - w[1]) * (d ? w[2] : 1 - w[2]);
  };

  std::vector<std::complex<double>> phi((size_t) n * n * n, 0.0);
  for(const GravityResult &g : all)
    {
      int c[3];
      double w[3];
      corners(g, c, w);
      for(int a = 0; a < 2; a++)
        for(int b = 0; b < 2; b++)
          for(int d = 0; d < 2; d++)
            phi[index(c[0] + a, c[1] + b, c[2] + d)] += g.mass * weight(w, a, b, d);
    }

  for(int axis = 0; axis < 3; axis++)
    dft_along(phi, n, axis, -1);
  for(int x = 0; x < n; x++)
    for(int y = 0; y < n; y++)
      for(int z = 0; z < n; z++)
        {
          int k[3] = {x <= n / 2 ? x : x - n, y <= n / 2 ? y : y - n, z <= n / 2 ? z : z - n};
          double green = 0;
          if(k[0] != 0 || k[1] != 0 || k[2] != 0)
            {
              double kvec2 = 0, window = 1;
              for(int a = 0; a < 3; a++)
                {
                  double kphys = 2 * M_PI * k[a] / box;
                  kvec2 += kphys * kphys;
                  if(k[a] != 0)
                    window *= std::sin(M_PI * k[a] / n) / (M_PI * k[a] / n);
                }
              green = -4 * M_PI * All.G * std::exp(-kvec2 * asmth * asmth) / kvec2 / std::pow(window, 4);
            }
          /* the forward transform of the cell masses over the box volume
           * is the density's Fourier series; the inverse one sums it */
          phi[index(x, y, z)] *= green / (box * box * box);
        }
  for(int axis = 0; axis < 3; axis++)
    dft_along(phi, n, axis, +1);

  auto force = [&](int x, int y, int z, int dim) {
    int e[3] = {dim == 0, dim == 1, dim == 2};
    auto at = [&](int s) { return phi[index(x + s * e[0], y + s * e[1], z + s * e[2])].real(); };
    return ((4.0 / 3) * (at(-1) - at(1)) - (1.0 / 6) * (at(-2) - at(2))) / (2 * cell);
  };
  std::vector<Vec> acc(all.size(), {0, 0, 0});
  for(size_t t = 0; t < all.size(); t++)
    {
      int c[3];
      double w[3];
      corners(all[t], c, w);
      for(int a = 0; a < 2; a++)
        for(int b = 0; b < 2; b++)
          for(int d = 0; d < 2; d++)
            for(int dim = 0; dim < 3; dim++)
              acc[t][dim] += weight(w, a, b, d) * force(c[0] + a, c[1] + b, c[2] + d, dim);
    }
  return acc;
}

enum class Part { Tree, Mesh, Total };

/* the tree (GravAccel), mesh (GravPM) or whole force of every particle */
std::vector<Vec> force_of(const std::vector<GravityResult> &all, Part part)
{
  std::vector<Vec> f(all.size());
  for(size_t n = 0; n < all.size(); n++)
    for(int k = 0; k < 3; k++)
      f[n][k] = (part == Part::Mesh ? 0 : all[n].acc[k]) + (part == Part::Tree ? 0 : all[n].pm[k]);
  return f;
}

std::vector<Vec> difference(const std::vector<Vec> &a, const std::vector<Vec> &b)
{
  std::vector<Vec> d(a.size());
  for(size_t n = 0; n < a.size(); n++)
    for(int k = 0; k < 3; k++)
      d[n][k] = a[n][k] - b[n][k];
  return d;
}

/* 99th percentile over the particles of |a - b| relative to the reference force */
double error_percentile(const std::vector<Vec> &a, const std::vector<Vec> &b, const std::vector<Vec> &reference)
{
  std::vector<double> err(a.size());
  for(size_t n = 0; n < a.size(); n++)
    {
      double d2 = 0, r2 = 0;
      for(int k = 0; k < 3; k++)
        {
          d2 += (a[n][k] - b[n][k]) * (a[n][k] - b[n][k]);
          r2 += reference[n][k] * reference[n][k];
        }
      err[n] = std::sqrt(d2 / r2);
    }
  return percentile(err, 0.99);
}

void mesh_force(void)
{
  for(int i = 0; i < NumPart; i++)
    {
      P[i].GravPM[0] = P[i].GravPM[1] = P[i].GravPM[2] = 0;
      P[i].PM_Potential = 0;
    }
  pmforce_periodic(0, nullptr);
}

/* The mesh force of the gathered set against the exact long-range force
 * and against the serial evaluation of the scheme, both as 99th
 * percentiles relative to the whole force. */
struct MeshErrors {
  double exact;
  double scheme;
};
MeshErrors mesh_errors(const std::vector<GravityResult> &all, const std::vector<Vec> &reference, double asmth)
{
  std::vector<Vec> mesh = force_of(all, Part::Mesh);
  std::vector<Vec> long_range = difference(reference, untruncated_shortrange(all, asmth));
  return {error_percentile(mesh, long_range, reference),
          error_percentile(mesh, serial_mesh_scheme(all, asmth), reference)};
}

TEST(GravityTreePM, TotalForceAgainstEwaldDirectSummation)
{
  std::vector<Proto> set = tree_particle_set(TreeSet::Clustered, 2000, 101);
  tree_load_and_decompose(set);
  make_all_active();
  mesh_force();

  /* the defaults: opening angle 0.5, relative criterion after the first
   * computation with an accuracy of 0.005 */
  All.ErrTolTheta = 0.5;
  All.ErrTolForceAcc = 0.005;
  All.TypeOfOpeningCriterion = 1;
  for(int i = 0; i < NumPart; i++)
    P[i].OldAcc = 0;

  run_gravity_tree();
  EXPECT_EQ(All.ErrTolTheta, 0) << "the first computation switches to the relative criterion";
  std::vector<GravityResult> geometric = gather_gravity_results(-1);

  run_gravity_tree();
  std::vector<GravityResult> relative = gather_gravity_results(-1);

  /* every node opened: the tree part without approximation */
  All.TypeOfOpeningCriterion = 0;
  for(int i = 0; i < NumPart; i++)
    P[i].OldAcc = 0;
  run_gravity_tree();
  std::vector<GravityResult> exact = gather_gravity_results(-1);

  std::vector<Vec> reference = ewald_references(exact).acc;
  std::vector<Vec> tree_exact = force_of(exact, Part::Tree);

  double tree_geometric = error_percentile(force_of(geometric, Part::Tree), tree_exact, reference);
  double tree_relative = error_percentile(force_of(relative, Part::Tree), tree_exact, reference);
  double shortrange = error_percentile(tree_exact, untruncated_shortrange(exact, All.Asmth[0]), reference);
  MeshErrors mesh = mesh_errors(exact, reference, All.Asmth[0]);
  double total_geometric = error_percentile(force_of(geometric, Part::Total), reference, reference);
  double total_relative = error_percentile(force_of(relative, Part::Total), reference, reference);
  double total_exact = error_percentile(force_of(exact, Part::Total), reference, reference);
  if(ThisTask == 0)
    printf("99th percentiles of the relative force error: tree %g (geometric) %g (relative); every node opened: "
           "short range %g, mesh %g (%g from its scheme); total %g (geometric) %g (relative) %g (every node "
           "opened)\n",
           tree_geometric, tree_relative, shortrange, mesh.exact, mesh.scheme, total_geometric, total_relative,
           total_exact);

  EXPECT_LT(tree_relative, 0.01);
  EXPECT_LT(tree_relative, tree_geometric);
  EXPECT_LT(shortrange, 0.001);
  /* the mesh is its scheme to single precision, and the scheme's floor at
   * a split of 1.25 cells (1.06 % to 1.17 % on meshes of 32 to 128 cells)
   * is what the total is left with */
  EXPECT_LT(mesh.scheme, 1e-4);
  EXPECT_LT(mesh.exact, 0.0125);
  EXPECT_LT(total_exact, 0.0125);
  /* the tree's error falls mostly on other particles than the mesh's, so
   * the two add much as in quadrature: 1.32 % here, 1.38 % and 1.45 % on
   * meshes of 64 and 128 cells */
  EXPECT_LT(total_relative, 0.015);
  EXPECT_LT(total_relative, total_geometric);

  All.TypeOfOpeningCriterion = 0;
  All.ErrTolTheta = 0.5;
}

/* The mesh's floor is set by the width of the split in cells: widened from
 * 1.25 to 2.5 cells, the mesh error of the clustered set falls by a factor
 * of three (to 0.38 %), and the mesh still follows its scheme. */
TEST(GravityTreePM, MeshFloorFallsAsTheSplitWidens)
{
  const double cells[2] = {1.25, 2.5};
  double floor_99th[2];

  const double asmth_default = All.Asmth[0];
  std::vector<Proto> set = tree_particle_set(TreeSet::Clustered, 2000, 101);
  tree_load_and_decompose(set);
  std::vector<Vec> reference = ewald_references(gather_gravity_results(-1)).acc;
  for(int c = 0; c < 2; c++)
    {
      All.Asmth[0] = cells[c] * All.BoxSize / PMGRID;
      mesh_force();
      MeshErrors mesh = mesh_errors(gather_gravity_results(-1), reference, All.Asmth[0]);
      if(ThisTask == 0)
        printf("split of %g cells: mesh error %g (%g from its scheme)\n", cells[c], mesh.exact, mesh.scheme);
      EXPECT_LT(mesh.scheme, 1e-4) << cells[c] << " cells";
      floor_99th[c] = mesh.exact;
    }
  All.Asmth[0] = asmth_default;

  EXPECT_LT(floor_99th[1], 0.005);
  EXPECT_LT(floor_99th[1], floor_99th[0] / 2.5);
}

/* A lattice displaced by one plane wave along x: by Poisson's equation for
 * the wave's density contrast -d psi/dx the force is 4 pi G rho_mean psi,
 * along x.  Projected onto the wave, the tree and mesh parts must give
 * that amplitude, each in its share exp(-k^2 r_s^2) for the mesh. */
TEST(GravityTreePM, PlaneWaveForceFollowsPoissonsEquation)
{
  const int n = 16;
  const double box = All.BoxSize, spacing = box / n, amplitude = 0.02 * spacing;
  std::vector<Proto> set;
  for(int i = 0; i < n; i++)
    for(int j = 0; j < n; j++)
      for(int k = 0; k < n; k++)
        {
          Proto p;
          memset(&p, 0, sizeof p);
          p.id = 1 + (MyIDType) ((i * n + j) * n + k);
          p.type = (i + j + k) % 2 ? 1 : 2;
          p.mass = 1.0;
          p.timebin = 10;
          p.grnr = GRNR_NONE;
          double q[3] = {(i + 0.5) * spacing, (j + 0.5) * spacing, (k + 0.5) * spacing};
          p.pos[0] = q[0] + amplitude * sin(2 * M_PI * q[0] / box);
          p.pos[1] = q[1];
          p.pos[2] = q[2];
          set.push_back(p);
        }
  tree_load_and_decompose(set);
  make_all_active();
  mesh_force();
  All.ErrTolTheta = 0.5;
  All.TypeOfOpeningCriterion = 1;
  for(int i = 0; i < NumPart; i++)
    P[i].OldAcc = 0;
  run_gravity_tree();
  run_gravity_tree();
  std::vector<GravityResult> all = gather_gravity_results(-1);

  const double rho_mean = n * n * n / (box * box * box);
  const double k = 2 * M_PI / box, mesh_share = exp(-k * k * All.Asmth[0] * All.Asmth[0]);
  double tree[3] = {0, 0, 0}, mesh[3] = {0, 0, 0}, norm = 0;
  for(const GravityResult &g : all)
    {
      MyIDType c = g.id - 1;
      double qx = ((double) (c / (n * n)) + 0.5) * spacing;
      double expected = 4 * M_PI * rho_mean * amplitude * sin(k * qx);
      for(int a = 0; a < 3; a++)
        {
          tree[a] += g.acc[a] * expected;
          mesh[a] += g.pm[a] * expected;
        }
      norm += expected * expected;
    }
  if(ThisTask == 0)
    printf("plane wave: tree %g (continuum %g), mesh %g (%g) of the force\n", tree[0] / norm, 1 - mesh_share,
           mesh[0] / norm, mesh_share);

  EXPECT_NEAR((tree[0] + mesh[0]) / norm, 1.0, 0.02);
  EXPECT_NEAR(mesh[0] / norm, mesh_share, 0.02);
  for(int a = 1; a < 3; a++)
    EXPECT_LT(std::fabs(tree[a] + mesh[a]) / norm, 1e-3);
  All.TypeOfOpeningCriterion = 0;
  All.ErrTolTheta = 0.5;
}

/* The potential error of the chosen particles against the reference: its
 * 99th percentile and its mean, both relative to the rms of the reference
 * potentials, printed with `what`. */
struct PotentialErrors {
  double p99, mean;
};
PotentialErrors potential_errors(const std::vector<GravityResult> &all, const std::vector<double> &ref,
                                 const std::function<bool(const GravityResult &)> &chosen, const std::string &what)
{
  std::vector<double> err;
  double rms = 0, mean = 0;
  for(size_t n = 0; n < all.size(); n++)
    if(chosen(all[n]))
      {
        rms += ref[n] * ref[n];
        err.push_back(all[n].pot - ref[n]);
        mean += err.back();
      }
  rms = std::sqrt(rms / (double) err.size());
  mean /= (double) err.size() * rms;
  for(double &e : err)
    e = std::fabs(e) / rms;
  PotentialErrors e = {percentile(err, 0.99), mean};
  if(ThisTask == 0)
    printf("%s (%zu particles): potential error %g (99th percentile) %g (mean) of the rms %g\n", what.c_str(),
           err.size(), e.p99, e.mean, rms);
  return e;
}

/* The potentials that the energy log, the snapshots and the catalogues
 * read: tree and mesh together give the periodic potential of the box,
 * whatever the split scale and so whatever the mesh size.  Each set is
 * computed at the split of 1.25 cells and at 2.5 cells, the split of a mesh
 * with half as many cells, with every node opened so that the tree adds no
 * error of its own. */
struct SplitPotentials {
  std::vector<GravityResult> all[2];
  Reference reference;
  double asmth[2];
};
SplitPotentials potentials_at_two_splits(const std::vector<Proto> &set)
{
  const double cells[2] = {1.25, 2.5};
  SplitPotentials s;
  tree_load_and_decompose(set);
  make_all_active();
  for(int c = 0; c < 2; c++)
    {
      s.asmth[c] = cells[c] * All.BoxSize / PMGRID;
      set_split_scales(s.asmth[c], 4.5 * s.asmth[c], s.asmth[c], 4.5 * s.asmth[c]);
      mesh_force();
      open_every_node();
      run_gravity_tree();
      s.all[c] = gather_gravity_results(-1);
    }
  s.reference = ewald_references(s.all[0]);
  set_split_scales(s.asmth[0], 4.5 * s.asmth[0], s.asmth[0], 4.5 * s.asmth[0]);
  All.ErrTolTheta = 0.5;
  return s;
}

/* A lone particle holds the potential of its own periodic images in the
 * mean density.  What the mesh makes of a particle's own long-range
 * potential, -m/(sqrt(pi) r_s), depends on the particle's place in its cell
 * through the cloud-in-cell assignment and interpolation: 5.8 % too deep on
 * a mesh node, 2.7 % too shallow at a cell centre at a split of 1.25 cells
 * (1.3 % and 0.7 % at 2.5 cells). */
TEST(GravityTreePM, LoneParticleHoldsThePotentialOfItsImages)
{
  const double cell = All.BoxSize / PMGRID;
  struct Place {
    const char *name;
    int type;
    double pos[3];
  };
  const Place places[] = {
      {"on a mesh node", 1, {10 * cell, 11 * cell, 12 * cell}},
      {"at a cell centre", 2, {10.5 * cell, 11.5 * cell, 12.5 * cell}},
      {"inside a cell", 4, {20.3 * cell, 3.8 * cell, 29.1 * cell}},
      {"near a face of the box", 5, {0.05 * cell, 15.6 * cell, 31.9 * cell}},
  };
  for(const Place &place : places)
    {
      std::vector<Proto> set = tree_particle_set(TreeSet::Random, 1, 17);
      set[0].type = place.type;
      for(int k = 0; k < 3; k++)
        set[0].pos[k] = place.pos[k];
      SplitPotentials s = potentials_at_two_splits(set);
      for(int c = 0; c < 2; c++)
        {
          const GravityResult &g = s.all[c][0];
          double own_long_range = g.mass / (std::sqrt(M_PI) * s.asmth[c]);
          if(ThisTask == 0)
            printf("lone particle %s, split %g: potential %g, periodic images %g, own long-range potential %g\n",
                   place.name, s.asmth[c], g.pot, s.reference.pot[0], own_long_range);
          EXPECT_NEAR(g.pot, s.reference.pot[0], 0.07 * own_long_range) << place.name << ", split " << s.asmth[c];
        }
    }
}

/* Sets of unequal masses and softenings, uniform and clustered: every
 * potential against the Ewald sum, as a 99th percentile and as a mean over
 * the set, relative to the rms of the potentials.  Left in the sums, the
 * constants of the split (and the remainder of the walk's own
 * contribution) shift the potentials by 41 % (uniform) and 0.6 %
 * (clustered) of the rms at 1.25 cells, by 98 % and 1.4 % at 2.5 cells. */
TEST(GravityTreePM, PotentialOfASetIsTheEwaldSum)
{
  struct SetCase {
    const char *name;
    TreeSet kind;
    unsigned seed;
    double p99; /* allowed 99th percentile of |error| / rms */
  };
  const SetCase cases[] = {
      {"uniform", TreeSet::Random, 55, 0.025},
      {"clustered", TreeSet::Clustered, 101, 0.01},
  };
  for(const SetCase &sc : cases)
    {
      SplitPotentials s = potentials_at_two_splits(tree_particle_set(sc.kind, 600, sc.seed));
      for(int c = 0; c < 2; c++)
        {
          std::string what = std::string(sc.name) + " set, split " + std::to_string(s.asmth[c]);
          PotentialErrors e = potential_errors(
              s.all[c], s.reference.pot, [](const GravityResult &) { return true; }, what);
          EXPECT_LT(e.p99, sc.p99) << what;
          EXPECT_LT(std::fabs(e.mean), 1e-3) << what;
        }
    }
}

/* Tree and meshes with a high-resolution region placed around the cube
 * from lo to hi on every axis (by two particles at its corners, loaded for
 * the placement only): the particles of the region's types take the finer
 * split of the isolated mesh, which brings its own share of their
 * potential, the other types the periodic split. */
struct ZoomPotentials {
  std::vector<GravityResult> all;
  std::vector<double> reference;
  double asmth_region;
};
ZoomPotentials zoom_potentials(const std::vector<Proto> &set, double lo, double hi)
{
  std::vector<Proto> corners = tree_particle_set(TreeSet::Random, 2, 5);
  for(int k = 0; k < 3; k++)
    {
      corners[0].pos[k] = lo;
      corners[1].pos[k] = hi;
    }
  corners[0].type = corners[1].type = PARTTYPE_DM;
  tree_load_and_decompose(corners);
  const double asmth0 = All.Asmth[0], rcut0 = All.Rcut[0];
  pm_init_regionsize();
  pm_setup_nonperiodic_kernel();
  EXPECT_LT(All.Asmth[1], 0.5 * All.Asmth[0]) << "the region has a split of its own";

  tree_load_and_decompose(set);
  make_all_active();
  long_range_force();
  open_every_node();
  run_gravity_tree();
  ZoomPotentials z;
  z.all = gather_gravity_results(-1);
  z.reference = ewald_references(z.all).pot;
  z.asmth_region = All.Asmth[1];

  set_split_scales(asmth0, rcut0, asmth0, rcut0);
  All.ErrTolTheta = 0.5;
  return z;
}

bool in_region(const GravityResult &g)
{
  return g.type == PARTTYPE_GAS || g.type == PARTTYPE_DM || g.type == PARTTYPE_STAR;
}

/* A lone particle of each of the region's types inside the region: its own
 * long-range potential comes from both meshes, -m/(sqrt(pi) Asmth[1]). */
TEST(GravityTreePM, LoneParticleInAZoomRegion)
{
  const int types[3] = {PARTTYPE_GAS, PARTTYPE_DM, PARTTYPE_STAR};
  const double places[3][3] = {{50.3, 49.1, 51.7}, {46.6, 53.2, 50.0}, {52.2, 47.7, 46.9}};
  for(int c = 0; c < 3; c++)
    {
      std::vector<Proto> set = tree_particle_set(TreeSet::Random, 1, 23);
      set[0].type = types[c];
      for(int k = 0; k < 3; k++)
        set[0].pos[k] = places[c][k];
      ZoomPotentials z = zoom_potentials(set, 46, 54);
      const GravityResult &g = z.all[0];
      double own_long_range = g.mass / (std::sqrt(M_PI) * z.asmth_region);
      if(ThisTask == 0)
        printf("lone particle of type %d in a region of split %g: potential %g, periodic images %g, own long-range "
               "potential %g\n",
               g.type, z.asmth_region, g.pot, z.reference[0], own_long_range);
      EXPECT_NEAR(g.pot, z.reference[0], 0.07 * own_long_range) << "type " << g.type;
    }
}

/* A zoom set of uniform mass density: a cube of particles of the region's
 * types, many times lighter than the others and as many times more per
 * volume, in a box of the others.  Every potential against the Ewald sum
 * as above.  Left in the sums, the constants of the split shift the
 * potentials by 20 % of the rms for the region's particles and by 46 % for
 * the others. */
TEST(GravityTreePM, ZoomRegionPotentialIsTheEwaldSum)
{
  std::mt19937_64 rng(808);
  std::uniform_real_distribution<double> uni(0.0, 1.0);
  const double lo = 46, hi = 54;
  const int highres_types[3] = {PARTTYPE_GAS, PARTTYPE_DM, PARTTYPE_STAR};
  const int lowres_types[3] = {PARTTYPE_LOWRES_NEAR, PARTTYPE_LOWRES_FAR, PARTTYPE_BH};
  std::vector<Proto> zoom;
  double lowres_mass = 0;
  for(const Proto &q : tree_particle_set(TreeSet::Random, 1000, 303))
    {
      bool inside = true;
      for(int k = 0; k < 3; k++)
        inside = inside && q.pos[k] >= lo && q.pos[k] < hi;
      if(inside)
        continue;
      zoom.push_back(q);
      zoom.back().type = lowres_types[zoom.size() % 3];
      lowres_mass += q.mass;
    }
  const int highres_count = 300;
  const double box3 = All.BoxSize * All.BoxSize * All.BoxSize, cube3 = (hi - lo) * (hi - lo) * (hi - lo);
  for(int n = 0; n < highres_count; n++)
    {
      Proto r = zoom[0];
      r.id = 7000000 + 3 * (MyIDType) n;
      r.type = highres_types[n % 3];
      r.mass = lowres_mass / (box3 - cube3) * cube3 / highres_count;
      for(int k = 0; k < 3; k++)
        r.pos[k] = lo + (hi - lo) * uni(rng);
      zoom.push_back(r);
    }
  ZoomPotentials z = zoom_potentials(zoom, lo, hi);

  for(int highres = 1; highres >= 0; highres--)
    {
      std::string what = highres ? "region, split " + std::to_string(z.asmth_region)
                                 : "others, split " + std::to_string(All.Asmth[0]);
      PotentialErrors e = potential_errors(
          z.all, z.reference, [highres](const GravityResult &g) { return in_region(g) == (highres == 1); }, what);
      EXPECT_LT(e.p99, 0.025) << what;
      EXPECT_LT(std::fabs(e.mean), 2e-3) << what;
    }
}

}  // namespace
