/* The whole periodic force of a clustered set, tree plus periodic mesh,
 * against a direct Ewald summation of every pair with the same softening.
 * The tree's own error is measured against the same computation with every
 * node opened: at the defaults (relative criterion after a first
 * computation with the opening angle 0.5) its 99th percentile stays below
 * 1 % of the force, and below that of the geometric first computation.
 * The mesh adds an error of its own near the split scale (about 1.2 % at
 * the 99th percentile of this set with every node opened), so the total
 * is held to 1.5 %. */
#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "gravity_support.h"
#include "proto.h"

namespace {

class TreePMEnvironment : public testing::Environment {
  void SetUp() override
  {
    gravity_test_environment();
    pm_init_periodic();
    /* every type takes the periodic split, so the periodic mesh supplies
     * the whole long-range force */
    set_split_scales(All.Asmth[0], All.Rcut[0], All.Asmth[0], All.Rcut[0]);
  }
};
testing::Environment *const treepm_env = testing::AddGlobalTestEnvironment(new TreePMEnvironment);

/* Reference accelerations of all particles (in ID order), divided among
 * the tasks: the Ewald sum of point masses plus the softening of the pairs
 * closer than their softening. */
std::vector<std::array<double, 3>> reference_accelerations(const std::vector<GravityResult> &all)
{
  std::vector<PointMass> sources(all.size());
  for(size_t n = 0; n < all.size(); n++)
    {
      for(int k = 0; k < 3; k++)
        sources[n].pos[k] = all[n].pos[k];
      sources[n].mass = all[n].mass;
    }

  std::vector<size_t> mine;
  std::vector<std::array<double, 3>> targets;
  for(size_t n = ThisTask; n < all.size(); n += NTask)
    {
      mine.push_back(n);
      targets.push_back({all[n].pos[0], all[n].pos[1], all[n].pos[2]});
    }

  std::vector<std::array<double, 3>> acc;
  std::vector<double> pot;
  ewald_reference(sources, targets, All.BoxSize, 4.0, 7, &acc, &pot);

  for(size_t t = 0; t < mine.size(); t++)
    {
      const GravityResult &g = all[mine[t]];
      for(const GravityResult &q : all)
        {
          double d[3];
          for(int k = 0; k < 3; k++)
            d[k] = q.pos[k] - g.pos[k] - All.BoxSize * std::round((q.pos[k] - g.pos[k]) / All.BoxSize);
          double r = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
          double h = std::max(All.ForceSoftening[g.type], All.ForceSoftening[q.type]);
          if(r >= h || r == 0)
            continue;
          double f, phi;
          softened_reference(r, h, &f, &phi);
          for(int k = 0; k < 3; k++)
            acc[t][k] += q.mass * (f - 1 / (r * r * r)) * d[k];
        }
    }

  std::vector<std::array<double, 3>> everyone(all.size(), {0, 0, 0});
  for(size_t t = 0; t < mine.size(); t++)
    everyone[mine[t]] = acc[t];
  MPI_Allreduce(MPI_IN_PLACE, everyone.data(), 3 * (int) everyone.size(), MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
  return everyone;
}

/* the error of tree plus mesh force relative to the reference force */
std::vector<double> relative_errors(const std::vector<GravityResult> &all,
                                    const std::vector<std::array<double, 3>> &reference)
{
  std::vector<double> err(all.size());
  for(size_t n = 0; n < all.size(); n++)
    {
      double d2 = 0, r2 = 0;
      for(int k = 0; k < 3; k++)
        {
          double total = all[n].acc[k] + all[n].pm[k];
          d2 += (total - reference[n][k]) * (total - reference[n][k]);
          r2 += reference[n][k] * reference[n][k];
        }
      err[n] = std::sqrt(d2 / r2);
    }
  return err;
}

/* the difference of two tree forces relative to the reference force */
std::vector<double> tree_errors(const std::vector<GravityResult> &approx, const std::vector<GravityResult> &exact,
                                const std::vector<std::array<double, 3>> &reference)
{
  std::vector<double> err(approx.size());
  for(size_t n = 0; n < approx.size(); n++)
    {
      double d2 = 0, r2 = 0;
      for(int k = 0; k < 3; k++)
        {
          d2 += (approx[n].acc[k] - exact[n].acc[k]) * (approx[n].acc[k] - exact[n].acc[k]);
          r2 += reference[n][k] * reference[n][k];
        }
      err[n] = std::sqrt(d2 / r2);
    }
  return err;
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

  std::vector<std::array<double, 3>> reference = reference_accelerations(exact);

  double tree_geometric = percentile(tree_errors(geometric, exact, reference), 0.99);
  double tree_relative = percentile(tree_errors(relative, exact, reference), 0.99);
  double total_geometric = percentile(relative_errors(geometric, reference), 0.99);
  double total_relative = percentile(relative_errors(relative, reference), 0.99);
  double total_exact = percentile(relative_errors(exact, reference), 0.99);
  if(ThisTask == 0)
    printf("99th percentiles of the relative force error: tree %g (geometric) %g (relative); "
           "total %g (geometric) %g (relative) %g (every node opened)\n",
           tree_geometric, tree_relative, total_geometric, total_relative, total_exact);

  EXPECT_LT(tree_relative, 0.01);
  EXPECT_LT(tree_relative, tree_geometric);
  EXPECT_LT(total_relative, 0.015);
  EXPECT_LT(total_relative, total_geometric);
  EXPECT_LT(total_exact, 0.015);

  All.TypeOfOpeningCriterion = 0;
  All.ErrTolTheta = 0.5;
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

}  // namespace
