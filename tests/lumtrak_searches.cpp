/* The subhalo finder's searches against brute force over the gathered
 * particles at their nearest periodic image: finder densities, smoothing
 * lengths and velocity dispersions of one species in its own tree; the
 * density one species spreads at another's places (pair rule r < h_j, with
 * sparse dark matter of large radii around dense gas, so that pairs outside
 * the target's own radius matter); the link radius holding DesLinkNgb
 * neighbours; the two nearest denser neighbours.  Any number of tasks must
 * agree with the brute force. */
#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <vector>

#include "box_util.h"
#include "gather_util.h"
#include "lumtrak.h"
#include "proto.h"
#include "tree_support.h"

namespace {

class LumtrakSearchEnvironment : public testing::Environment {
  void SetUp() override
  {
    tree_test_environment();
    boxSize = All.BoxSize;
    boxHalf = 0.5 * All.BoxSize;
    inverse_boxSize = 1.0 / All.BoxSize;
    All.BufferSize = 4;
    All.ComovingIntegrationOn = 0;
    All.Time = 1;
  }
};
testing::Environment *const search_env = testing::AddGlobalTestEnvironment(new LumtrakSearchEnvironment);

constexpr int DENSITY_SPECIES[4] = {0, 1, 4, 5};

bool in_species_set(int type)
{
  return type == 0 || type == 1 || type == 4 || type == 5;
}

struct Row {
  MyIDType id;
  int type;
  int task;
  int index;
  double pos[3], vel[3], mass;
  double hsml, density, veldisp;
  int numngb;
};

std::vector<Row> gather_rows(void)
{
  std::vector<Row> local(NumPart);
  for(int i = 0; i < NumPart; i++)
    {
      Row &r = local[i];
      r.id = P[i].ID;
      r.type = P[i].Type;
      r.task = ThisTask;
      r.index = i;
      for(int k = 0; k < 3; k++)
        {
          r.pos[k] = P[i].Pos[k];
          r.vel[k] = P[i].Vel[k];
        }
      r.mass = P[i].Mass;
      r.hsml = P[i].DM_Hsml;
      r.density = P[i].DM_Density;
      r.veldisp = P[i].DM_VelDisp;
      r.numngb = P[i].DM_NumNgb;
    }
  return gather_sorted_by_id(local);
}

/* A clustered set with every type, loaded and decomposed; the tree arrays
 * are freed, as the finder allocates its own trees. */
void load_set(int n, unsigned seed)
{
  std::vector<Proto> all = tree_particle_set(TreeSet::Clustered, n, seed);
  for(Proto &q : all)
    for(int k = 0; k < 3; k++)
      q.vel[k] = 3.0 * sin(0.37 * (double) q.id + k) + (q.id % 5);
  tree_load_and_decompose(all);
  force_treefree();
  for(int i = 0; i < NumPart; i++)
    {
      P[i].DM_Hsml = 0;
      P[i].DM_Density = 0;
    }
}

/* the tree over the local particles of one type */
void build_species_tree(int s)
{
  force_treeallocate((int) (All.MaxPart * All.TreeAllocFactor) + NTopnodes, All.MaxPart);
  std::vector<unbind_data> list;
  for(int i = 0; i < NumPart; i++)
    if(P[i].Type == s)
      list.push_back({i});
  force_treebuild((int) list.size(), list.data());
}

void species_density(int s)
{
  build_species_tree(s);
  lumtrak_setup_smoothinglengths(s);
  lumtrak_density(s);
  force_treefree();
}

void check_contributions(void);

TEST(LumtrakDensity, SpeciesDensitiesAndContributionsAgreeWithBruteForce)
{
  All.DesNumNgb = 16;
  load_set(1000, 11);
  /* every pass starts by clearing all neighbour counts: look after each */
  for(int s : DENSITY_SPECIES)
    {
      SCOPED_TRACE(s);
      species_density(s);
      std::vector<Row> rows = gather_rows();
      if(ThisTask != 0) /* one task holds the brute force, the others go on to the next pass */
        continue;
      int checked = 0, exact = 0;
      for(const Row &a : rows)
        {
          if(a.type != s)
            continue;
          ASSERT_GT(a.hsml, 0);
          double rho = 0, v2 = 0, vm[3] = {0, 0, 0};
          int count = 0;
          for(const Row &b : rows)
            {
              if(b.type != s)
                continue;
              double r2 = periodic_distance2(a.pos, b.pos, 100.0);
              /* the radius is the square root of a squared distance: allow its rounding */
              if(r2 > a.hsml * a.hsml * (1 + 1e-12))
                continue;
              count++;
              if(r2 < a.hsml * a.hsml)
                rho += b.mass * wendland_kernel(sqrt(r2), a.hsml);
              for(int k = 0; k < 3; k++)
                vm[k] += b.vel[k];
              v2 += b.vel[0] * b.vel[0] + b.vel[1] * b.vel[1] + b.vel[2] * b.vel[2];
            }
          ASSERT_EQ(count, a.numngb) << "ID " << a.id;
          EXPECT_NEAR(a.density, rho, 1e-9 * rho) << "ID " << a.id;
          for(int k = 0; k < 3; k++)
            vm[k] /= count;
          double var = v2 / count - (vm[0] * vm[0] + vm[1] * vm[1] + vm[2] * vm[2]);
          EXPECT_NEAR(a.veldisp, sqrt(std::max(var, 0.0)), 1e-7 * (1 + sqrt(fabs(var)))) << "ID " << a.id;
          /* the count reaches DesNumNgb unless the bracket closed on a gap */
          EXPECT_NEAR(count, All.DesNumNgb, 3) << "ID " << a.id;
          exact += count == All.DesNumNgb;
          checked++;
        }
      EXPECT_GT(checked, 0);
      EXPECT_GE(exact, 9 * checked / 10);
    }
  check_contributions();
}

/* the contributions follow on the densities of the test above */
void check_contributions(void)
{
  struct Pair {
    int source, target;
  };
  const Pair pairs[] = {{1, 0}, {0, 4}, {4, 1}};
  for(const Pair &pr : pairs)
    {
      SCOPED_TRACE(testing::Message() << "species " << pr.source << " at " << pr.target);
      build_species_tree(pr.source);
      lumtrak_density(-(pr.target + 1));
      force_treefree();
      std::vector<Row> rows = gather_rows();
      if(ThisTask != 0) /* one task holds the brute force, the others go on to the next pass */
        continue;

      int beyond_own_radius = 0;
      for(const Row &a : rows)
        {
          if(a.type != pr.target)
            continue;
          double rho = 0;
          for(const Row &b : rows)
            {
              if(b.type != pr.source)
                continue;
              double r2 = periodic_distance2(a.pos, b.pos, 100.0);
              if(r2 < b.hsml * b.hsml)
                {
                  rho += b.mass * wendland_kernel(sqrt(r2), b.hsml);
                  beyond_own_radius += r2 > a.hsml * a.hsml;
                }
            }
          EXPECT_NEAR(a.density, rho, 1e-9 * rho + 1e-300) << "ID " << a.id;
        }
      if(pr.source == 1)
        {
          EXPECT_GT(beyond_own_radius, 0) << "the fixture must hold pairs outside the target's own radius";
        }
    }
}

TEST(LumtrakDensity, EqualVelocitiesGiveAFiniteDispersionOfZero)
{
  All.DesNumNgb = 16;
  load_set(500, 13);
  /* exactly representable velocities: every sum is exact and the
   * dispersion exactly 0; others leave round-off of either sign, which must
   * not turn into the root of a negative number */
  const double velocities[][3] = {{0.5, -1.25, 2.0}, {1.0 / 3.0 + 0.1, 0.7, -2.3}};
  for(const auto &v : velocities)
    {
      for(int i = 0; i < NumPart; i++)
        for(int k = 0; k < 3; k++)
          P[i].Vel[k] = v[k];
      species_density(1);
      bool exact = v[0] == 0.5;
      for(int i = 0; i < NumPart; i++)
        if(P[i].Type == 1)
          {
            ASSERT_TRUE(std::isfinite(P[i].DM_VelDisp));
            if(exact)
              ASSERT_EQ(P[i].DM_VelDisp, 0.0);
            else
              ASSERT_LT(P[i].DM_VelDisp, 1e-6);
          }
    }
}

/* every local particle of the set forms the group */
void link_radius_setup(void)
{
  NumPartGroup = NumPart;
  force_treeallocate((int) (All.MaxPart * All.TreeAllocFactor) + NTopnodes, All.MaxPart);
  force_treebuild(NumPart, nullptr);
  for(int i = 0; i < NumPart; i++)
    P[i].DM_Hsml = 0.5 + 0.001 * (double) (P[i].ID % 97);
}

TEST(LumtrakLinkNeighbours, LinkRadiusHoldsDesLinkNgbNeighboursItselfIncluded)
{
  All.DesNumNgb = 33;
  All.DesLinkNgb = 10;
  load_set(1000, 21);
  link_radius_setup();
  lumtrak_find_linkngb();
  EXPECT_EQ(All.DesNumNgb, 33);
  force_treefree();
  std::vector<Row> rows = gather_rows();
  if(ThisTask != 0)
    return;

  int exact = 0;
  for(const Row &a : rows)
    {
      std::vector<double> d2;
      for(const Row &b : rows)
        if(in_species_set(b.type))
          d2.push_back(periodic_distance2(a.pos, b.pos, 100.0));
      std::sort(d2.begin(), d2.end());
      int count = (int) (std::upper_bound(d2.begin(), d2.end(), a.hsml * a.hsml * (1 + 1e-12)) - d2.begin());
      ASSERT_EQ(count, a.numngb) << "ID " << a.id;
      double kth = sqrt(d2[All.DesLinkNgb - 1]);
      if(count == All.DesLinkNgb)
        {
          exact++;
          EXPECT_LE(kth, a.hsml);
        }
      else
        EXPECT_NEAR(a.hsml, kth, 2e-3 * kth) << "ID " << a.id << " count " << count;
    }
  EXPECT_GE(exact, (int) rows.size() * 9 / 10);
}

TEST(LumtrakLinkNeighbours, TwoNearestDenserNeighboursAgreeWithBruteForce)
{
  All.DesNumNgb = 33;
  All.DesLinkNgb = 10;
  load_set(1000, 22);
  link_radius_setup();
  lumtrak_find_linkngb();
  /* densities with ties: equal densities are not denser */
  for(int i = 0; i < NumPart; i++)
    P[i].DM_Density = (double) (P[i].ID % 40);

  std::vector<nearest_ngb_data> ngbloc(std::max(NumPartGroup, 1));
  std::vector<nearest_r2_data> r2loc(std::max(NumPartGroup, 1));
  NgbLoc = ngbloc.data();
  R2Loc = r2loc.data();
  lumtrak_find_nearesttwo();
  force_treefree();

  std::vector<Row> rows = gather_rows();
  std::map<long long, MyIDType> id_of_index;
  for(const Row &r : rows)
    id_of_index[((long long) r.task << 32) + r.index] = r.id;

  struct Found {
    MyIDType id;
    int count;
    MyIDType ngb[2];
    double dist[2];
  };
  std::vector<Found> local(NumPart);
  for(int i = 0; i < NumPart; i++)
    {
      local[i].id = P[i].ID;
      local[i].count = NgbLoc[i].count;
      for(int k = 0; k < 2; k++)
        {
          local[i].ngb[k] = k < NgbLoc[i].count ? id_of_index.at(NgbLoc[i].index[k]) : 0;
          local[i].dist[k] = k < NgbLoc[i].count ? R2Loc[i].dist[k] : 0;
        }
    }
  std::vector<Found> found = gather_sorted_by_id(local);
  NgbLoc = nullptr;
  R2Loc = nullptr;
  if(ThisTask != 0)
    return;

  int none = 0, two = 0;
  for(size_t n = 0; n < rows.size(); n++)
    {
      const Row &a = rows[n];
      const Found &f = found[n];
      ASSERT_EQ(f.id, a.id);
      std::vector<std::pair<double, MyIDType>> denser;
      for(const Row &b : rows)
        if(in_species_set(b.type) && b.id != a.id && (double) (b.id % 40) > (double) (a.id % 40))
          {
            double r2 = periodic_distance2(a.pos, b.pos, 100.0);
            /* the same test as the search's, so no allowance here */
            if(r2 <= a.hsml * a.hsml)
              denser.push_back({r2, b.id});
          }
      std::sort(denser.begin(), denser.end());
      int expect = std::min<int>(2, (int) denser.size());
      ASSERT_EQ(f.count, expect) << "ID " << a.id;
      none += expect == 0;
      two += expect == 2;
      std::vector<double> got_d(f.dist, f.dist + expect), want_d;
      for(int k = 0; k < expect; k++)
        want_d.push_back(denser[k].first);
      std::sort(got_d.begin(), got_d.end());
      for(int k = 0; k < expect; k++)
        EXPECT_NEAR(got_d[k], want_d[k], 1e-12 * (1 + want_d[k])) << "ID " << a.id;
      for(int k = 0; k < expect; k++)
        {
          double r2 = -1;
          for(const Row &b : rows)
            if(b.id == f.ngb[k])
              r2 = periodic_distance2(a.pos, b.pos, 100.0);
          EXPECT_NEAR(r2, f.dist[k], 1e-12 * (1 + r2)) << "ID " << a.id;
        }
    }
  EXPECT_GT(none, 0);
  EXPECT_GT(two, 0);
}

}  // namespace
