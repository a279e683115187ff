/* The two-point correlation function against independent counts.
 *
 * Below two million particles every particle is a sphere centre and every
 * sphere covers the innermost bin, so the pair count of that bin must be
 * exactly the number of ordered pairs at those distances that a direct sum
 * over all particles finds at their nearest periodic image, however the
 * spheres were split between tasks and passes.  The outer bins are covered
 * by a random subset of the centres: their mean count per sphere must lie
 * within the scatter of the direct per-particle counts.  A Poisson box must
 * give xi consistent with zero.  Masses are 1, so whole nodes count exactly. */
#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "box_util.h"
#include "proto.h"
#include "test_util.h"
#include "tree_support.h"

namespace {

const double SOFTENING = 0.5; /* the inner radius R0 */

class TwoPointEnvironment : public testing::Environment {
  void SetUp() override
  {
    tree_test_environment();
    boxSize = All.BoxSize;
    boxHalf = 0.5 * All.BoxSize;
    inverse_boxSize = 1.0 / All.BoxSize;
    All.SofteningTable[1] = SOFTENING;
    All.BufferSize = 16;
    All.Time = 0.5;
    random_generator = gsl_rng_alloc(gsl_rng_ranlxd1);
    gsl_rng_set(random_generator, 42);
  }
};
testing::Environment *const twopoint_env = testing::AddGlobalTestEnvironment(new TwoPointEnvironment);

std::vector<Proto> uniform_set(int n, unsigned seed)
{
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> uni(0.0, 1.0);
  std::vector<Proto> all(n);
  for(int i = 0; i < n; i++)
    {
      Proto &p = all[i];
      p = Proto{};
      p.id = 1000 + 3 * (MyIDType) i;
      p.type = PARTTYPE_DM;
      for(int k = 0; k < 3; k++)
        p.pos[k] = All.BoxSize * uni(rng);
    }
  return all;
}

/* Loads the set round-robin, decomposes the domain and builds the tree
 * over all particles, as run mode 5 does before the measurement. */
void load_and_build(std::vector<Proto> all, double mass = 1.0)
{
  for(Proto &q : all)
    {
      q.mass = mass;
      q.timebin = 10;
    }
  int room = (int) all.size() + (int) all.size() / 40 + 10;
  bind_capacities(room, room, room, room);
  load_particles(all, [](size_t index, const Proto &) { return (int) (index % NTask); });
  force_treefree();
  domain_Decomposition(1, 0);
  force_treebuild(NumPart, nullptr);
}

/* The bins as a reader of the file would rebuild them from R0 and R1. */
struct Bins {
  double r0, r1, dlog;
  Bins() : r0(All.SofteningTable[1]), r1(0.5 * All.BoxSize), dlog(log(r1 / r0) / TWOPOINT_BINS) {}
  double edge(int k) const { return r0 * exp(k * dlog); }
  double volume(int k) const { return 4.0 / 3.0 * M_PI * (pow(edge(k + 1), 3) - pow(edge(k), 3)); }
  int of(double r) const
  {
    if(r < r0 || r >= r1)
      return -1;
    for(int k = 0; k < TWOPOINT_BINS; k++)
      if(r < edge(k + 1))
        return k;
    return -1;
  }
};

/* Direct counts per particle and bin: c[i][k] = the particles j != i at a
 * nearest-image distance in bin k of particle i. */
std::vector<std::vector<long long>> direct_counts(const std::vector<GlobalParticle> &all)
{
  Bins bins;
  std::vector<std::vector<long long>> c(all.size(), std::vector<long long>(TWOPOINT_BINS, 0));
  for(size_t i = 0; i < all.size(); i++)
    for(size_t j = i + 1; j < all.size(); j++)
      {
        double r2 = periodic_distance2(all[i].pos, all[j].pos, All.BoxSize);
        int b = bins.of(std::sqrt(r2));
        if(b >= 0)
          {
            c[i][b]++;
            c[j][b]++;
          }
      }
  return c;
}

std::string outdir_for(const std::string &name)
{
  std::string dir = scratch_dir_path("twopoint_" + name + "_np" + std::to_string(NTask));
  if(ThisTask == 0)
    make_scratch_dir("twopoint_" + name + "_np" + std::to_string(NTask));
  MPI_Barrier(MPI_COMM_WORLD);
  return dir;
}

/* Every bin reached must agree with the direct counts: bin 0 exactly, the
 * others within 4 standard errors of the mean over a random subset. */
void expect_counts_match_direct_sums(const std::vector<GlobalParticle> &all)
{
  std::vector<std::vector<long long>> c = direct_counts(all);
  const double n = (double) all.size();

  long long pairs0 = 0;
  for(const auto &ci : c)
    pairs0 += ci[0];
  ASSERT_GT(pairs0, 100) << "the fixture must put pairs into the innermost bin";
  EXPECT_EQ(Count[0], pairs0);
  EXPECT_EQ(CountSpheres[0], (long long) all.size()) << "every particle is a centre, every sphere covers bin 0";

  for(int k = 1; k < TWOPOINT_BINS; k++)
    {
      EXPECT_LE(CountSpheres[k], CountSpheres[k - 1]) << "a sphere covers every bin inside its own";
      if(CountSpheres[k] == 0)
        {
          EXPECT_EQ(Count[k], 0) << "bin " << k;
          continue;
        }
      double mean = 0, sq = 0;
      for(const auto &ci : c)
        {
          mean += (double) ci[k];
          sq += (double) ci[k] * (double) ci[k];
        }
      mean /= n;
      double sd = std::sqrt(std::max(sq / n - mean * mean, 0.0));
      double m = (double) CountSpheres[k];
      double measured = (double) Count[k] / m;
      EXPECT_NEAR(measured, mean, 4 * sd / std::sqrt(m) + 1e-12)
          << "bin " << k << ": " << CountSpheres[k] << " spheres, " << Count[k] << " pairs";
    }
}

TEST(TwoPoint, ClusteredSetAgainstDirectPairCounts)
{
  std::vector<Proto> set = tree_particle_set(TreeSet::Clustered, 3000, 77);
  load_and_build(set);
  std::vector<GlobalParticle> all = gather_particles();

  snprintf(All.OutputDir, sizeof(All.OutputDir), "%s", outdir_for("clustered").c_str());
  RestartSnapNum = 7;
  twopoint();

  expect_counts_match_direct_sums(all);

  /* the estimate follows from the counts by the shell volumes */
  Bins bins;
  const double density = (double) all.size() / pow(All.BoxSize, 3);
  for(int k = 0; k < TWOPOINT_BINS; k++)
    {
      EXPECT_NEAR(Rbin[k], sqrt(bins.edge(k) * bins.edge(k + 1)), 1e-9 * Rbin[k]);
      if(CountSpheres[k] == 0)
        EXPECT_EQ(Xi[k], 0.0);
      else
        EXPECT_NEAR(Xi[k], (double) Count[k] / (double) CountSpheres[k] / density / bins.volume(k) - 1,
                    1e-9 * (1 + fabs(Xi[k])));
    }
  EXPECT_GT(Xi[0], 10.0) << "the clustered set is strongly correlated at small separations";

  /* the file, read back as text */
  if(ThisTask == 0)
    {
      std::ifstream in(std::string(All.OutputDir) + "/correl_007.txt");
      ASSERT_TRUE(in.good());
      double time;
      int nbins;
      in >> time >> nbins;
      EXPECT_EQ(time, 0.5);
      ASSERT_EQ(nbins, TWOPOINT_BINS);
      for(int k = 0; k < TWOPOINT_BINS; k++)
        {
          double r, xi, count, spheres;
          in >> r >> xi >> count >> spheres;
          ASSERT_FALSE(in.fail()) << "line of bin " << k;
          EXPECT_NEAR(r, Rbin[k], 1e-5 * Rbin[k]);
          EXPECT_NEAR(xi, Xi[k], 1e-5 * (1 + fabs(Xi[k])));
          EXPECT_NEAR(count, (double) Count[k], 1e-5 * (double) Count[k]);
          EXPECT_NEAR(spheres, (double) CountSpheres[k], 1e-5 * (double) CountSpheres[k]);
        }
      std::string rest;
      in >> rest;
      EXPECT_TRUE(in.eof()) << "nothing follows the 40 bins";
    }
}

/* The spheres of this task as the measurement draws them: the generator
 * seeded with the first local ID plus the task number, one draw per
 * particle for the choice, a second for the radius, which goes up to the
 * outer edge of its bin.  Entry i is the radius around local particle i, 0
 * for a particle that is no centre. */
std::vector<double> drawn_sphere_radii(void)
{
  const double r0 = All.SofteningTable[1], r1 = 0.5 * All.BoxSize;
  const double logr0 = log(r0), binfac = TWOPOINT_BINS / (log(r1) - log(r0));
  const double p_centre = 2.0e6 / (double) All.TotNumPart;

  std::vector<double> rs(NumPart, 0.0);
  if(NumPart == 0)
    return rs;
  gsl_rng *g = gsl_rng_alloc(gsl_rng_ranlxd1);
  gsl_rng_set(g, (unsigned long) (P[0].ID + (MyIDType) ThisTask));
  for(int i = 0; i < NumPart; i++)
    {
      if(gsl_rng_uniform(g) >= p_centre)
        continue;
      double u = gsl_rng_uniform(g);
      double r = 1 / (1 / r0 + u * (1 / r1 - 1 / r0));
      int b = std::min((int) ((log(r) - logr0) * binfac), TWOPOINT_BINS - 1);
      rs[i] = exp((b + 1) / binfac + logr0);
    }
  gsl_rng_free(g);
  return rs;
}

/* Pairs per bin over the spheres of every task, by a direct sum over all
 * particles at their nearest periodic image, and the spheres that cover
 * each bin. */
void direct_sphere_counts(const std::vector<GlobalParticle> &all, const std::vector<double> &rs, long long *pairs,
                          long long *spheres)
{
  const double r0 = All.SofteningTable[1], r1 = 0.5 * All.BoxSize;
  const double logr0 = log(r0), binfac = TWOPOINT_BINS / (log(r1) - log(r0));
  long long local_pairs[TWOPOINT_BINS] = {0}, local_spheres[TWOPOINT_BINS] = {0};
  for(int i = 0; i < NumPart; i++)
    {
      if(rs[i] <= 0)
        continue;
      int outer = (int) ((log(rs[i]) - logr0) * binfac + 0.5) - 1; /* rs[i] is the outer edge of this bin */
      for(int k = 0; k <= outer; k++)
        local_spheres[k]++;
      for(const GlobalParticle &q : all)
        {
          double r2 = periodic_distance2(P[i].Pos, q.pos, All.BoxSize);
          if(r2 < r0 * r0 || r2 >= r1 * r1 || r2 >= rs[i] * rs[i])
            continue;
          int bin = (int) ((log(std::sqrt(r2)) - logr0) * binfac);
          if(bin < TWOPOINT_BINS)
            local_pairs[bin]++;
        }
    }
  MPI_Allreduce(local_pairs, pairs, TWOPOINT_BINS, MPI_LONG_LONG, MPI_SUM, MPI_COMM_WORLD);
  MPI_Allreduce(local_spheres, spheres, TWOPOINT_BINS, MPI_LONG_LONG, MPI_SUM, MPI_COMM_WORLD);
}

/* Masses that no binary fraction holds: the mean particle mass, a sum over
 * all particles divided by their number, and the mass of a node, a sum over
 * its particles, round differently, so a node of n particles weighs a hair
 * more or less than n mean particles.  Counted whole it must still add n
 * pairs: every bin, not only the innermost, equals the direct count over
 * the very spheres the measurement drew. */
TEST(TwoPoint, EveryBinEqualsTheDirectCountOverTheSameSpheres)
{
  for(double mass : {0.1, 1.0 / 3.0, 0.0123456789})
    {
      load_and_build(tree_particle_set(TreeSet::Clustered, 3000, 77), mass);
      std::vector<GlobalParticle> all = gather_particles();
      std::vector<double> rs = drawn_sphere_radii();

      snprintf(All.OutputDir, sizeof(All.OutputDir), "%s", outdir_for("same_spheres").c_str());
      RestartSnapNum = 12;
      twopoint();

      long long pairs[TWOPOINT_BINS], spheres[TWOPOINT_BINS];
      direct_sphere_counts(all, rs, pairs, spheres);
      ASSERT_EQ(spheres[0], (long long) all.size()) << "every particle is a centre";
      int filled = 0;
      for(int k = 0; k < TWOPOINT_BINS; k++)
        {
          EXPECT_EQ(CountSpheres[k], spheres[k]) << "mass " << mass << ", bin " << k;
          EXPECT_EQ(Count[k], pairs[k]) << "mass " << mass << ", bin " << k << " of " << spheres[k] << " spheres";
          filled += pairs[k] > 1000;
        }
      EXPECT_GE(filled, 20) << "most bins hold pairs enough for nodes to be counted whole";
    }
}

/* An export table of a few records: centres are abandoned and visited again
 * in many passes, and none may be counted twice or lost.  A uniform set has
 * few top leaves, so that the table can be small; the inner radius is
 * larger, so that the innermost bin holds many pairs. */
TEST(TwoPoint, SmallExportTableGivesTheSameExactCounts)
{
  load_and_build(uniform_set(4096, 91));
  std::vector<GlobalParticle> all = gather_particles();

  snprintf(All.OutputDir, sizeof(All.OutputDir), "%s", outdir_for("small_table").c_str());
  RestartSnapNum = 8;
  const double buffer_size = All.BufferSize;
  All.BufferSize = 400 * 172 / 1048576.0; /* 400 export records */
  All.SofteningTable[1] = 5.0;
  twopoint();
  expect_counts_match_direct_sums(all);
  All.BufferSize = buffer_size;
  All.SofteningTable[1] = SOFTENING;
}

/* Poisson points: xi within three standard deviations of zero in every
 * bin that holds pairs; a pair of a Poisson sample is counted from both
 * ends, so the variance of a count is about twice its mean. */
TEST(TwoPoint, PoissonBoxIsUncorrelated)
{
  load_and_build(uniform_set(4096, 5));
  snprintf(All.OutputDir, sizeof(All.OutputDir), "%s", outdir_for("poisson").c_str());
  RestartSnapNum = 9;
  twopoint();

  Bins bins;
  const double density = 4096 / pow(All.BoxSize, 3);
  int populated = 0;
  for(int k = 0; k < TWOPOINT_BINS; k++)
    {
      double expected = (double) CountSpheres[k] * density * bins.volume(k);
      if(CountSpheres[k] == 0 || expected < 1)
        continue;
      populated++;
      double sigma = sqrt(2 * expected) / expected;
      EXPECT_LT(fabs(Xi[k]), 3 * sigma) << "bin " << k << ": " << Count[k] << " pairs, " << expected << " expected";
    }
  EXPECT_GE(populated, 30);
}

/* The run's generator draws after the measurement what it would have drawn
 * without it, on every task. */
TEST(TwoPoint, RunGeneratorContinuesAsIfNotCalled)
{
  load_and_build(uniform_set(600, 6));
  snprintf(All.OutputDir, sizeof(All.OutputDir), "%s", outdir_for("generator").c_str());
  RestartSnapNum = 10;

  gsl_rng *reference = gsl_rng_clone(random_generator);
  twopoint();
  for(int i = 0; i < 100; i++)
    ASSERT_EQ(gsl_rng_uniform(random_generator), gsl_rng_uniform(reference)) << "draw " << i;
  gsl_rng_free(reference);
}

/* Two particles on three tasks: at least one task holds none, draws no
 * centre and still takes part in every pass; the pair inside the innermost
 * bin is counted from both ends.  Bins that no sphere reaches hold 0. */
TEST(TwoPoint, TasksWithoutParticles)
{
  std::vector<Proto> set = uniform_set(2, 8);
  set[1].pos[0] = set[0].pos[0];
  set[1].pos[1] = set[0].pos[1];
  set[1].pos[2] = set[0].pos[2] + 1.02 * SOFTENING;
  load_and_build(set);
  snprintf(All.OutputDir, sizeof(All.OutputDir), "%s", outdir_for("empty").c_str());
  RestartSnapNum = 11;
  twopoint();

  EXPECT_EQ(Count[0], 2);
  EXPECT_EQ(CountSpheres[0], 2);
  for(int k = 1; k < TWOPOINT_BINS; k++)
    {
      EXPECT_EQ(Count[k], 0);
      if(CountSpheres[k] == 0)
        EXPECT_EQ(Xi[k], 0.0);
      else
        EXPECT_EQ(Xi[k], -1.0);
    }
}

}  // namespace
