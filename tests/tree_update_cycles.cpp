/* The tree carried forward without a rebuild: particles kicked and drifted
 * through several steps, the kicks handed to the nodes by force_update_tree
 * and the smoothing lengths by force_update_hmax.  Afterwards every node
 * must describe the particles below it as a direct sum does (mass, centre of
 * mass, mean velocity), contain them, bound their velocities and smoothing
 * lengths, and the top-level nodes must agree on all tasks and with a tree
 * built anew. */
#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "proto.h"
#include "tree_support.h"

namespace {

class UpdateEnvironment : public testing::Environment {
  void SetUp() override
  {
    tree_test_environment();
    boxSize = All.BoxSize;
    boxHalf = 0.5 * All.BoxSize;
  }
};
testing::Environment *const update_env = testing::AddGlobalTestEnvironment(new UpdateEnvironment);

unsigned long long mix(unsigned long long z)
{
  z += 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

/* a number in [-1, 1) from an ID and a cycle */
double signed_unit(MyIDType id, int cycle, int k)
{
  return (double) (mix(id * 131 + (unsigned long long) cycle * 7 + (unsigned long long) k) >> 11) / 4503599627370496.0 -
         1.0;
}

void prepare(TreeSet kind)
{
  All.Ti_Current = 0;
  std::vector<Proto> all = tree_particle_set(kind, 2000, 17);
  for(Proto &q : all)
    q.ti_current = 0;
  tree_load_and_decompose(all);
  force_treebuild(NumPart, nullptr);
}

/* the chain of cycle c: about one particle in three */
void make_chain(int cycle)
{
  FirstActiveParticle = -1;
  int prev = -1;
  for(int i = 0; i < NumPart; i++)
    {
      if(mix(P[i].ID + 1000003ULL * (unsigned long long) cycle) % 3 != 0)
        continue;
      if(prev < 0)
        FirstActiveParticle = i;
      else
        NextActiveParticle[prev] = i;
      prev = i;
    }
  if(prev >= 0)
    NextActiveParticle[prev] = -1;
}

std::string capture(void (*f)(void))
{
  fflush(stdout);
  testing::internal::CaptureStdout();
  f();
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

/* the top leaf (first top-level node above) of particle i */
int top_leaf_of(int i)
{
  int no = Father[i];
  while(no >= 0 && !(Nodes[no].u.d.bitflags & BITFLAG_TOPLEVEL))
    no = Nodes[no].u.d.father;
  return no;
}

/* One step: drift all particles to the new time, kick the chain at that
 * time (as the half kicks around it do), hand the kicks to the tree; the
 * active gas gets new smoothing lengths and divergences for the hmax pass. */
void run_cycle(int cycle)
{
  All.Ti_Current += 96 + 32 * cycle;
  for(int i = 0; i < NumPart; i++)
    drift_particle(i, All.Ti_Current);

  make_chain(cycle);

  std::set<int> leaves;
  for(int i = FirstActiveParticle; i >= 0; i = NextActiveParticle[i])
    {
      for(int k = 0; k < 3; k++)
        {
          double dv = 0.2 * signed_unit(P[i].ID, cycle, k);
          P[i].Vel[k] += dv;
          P[i].dp[k] += P[i].Mass * dv;
        }
      leaves.insert(top_leaf_of(i));
    }
  long long nleaves = (long long) leaves.size(), nleaves_all;
  MPI_Allreduce(&nleaves, &nleaves_all, 1, MPI_LONG_LONG, MPI_SUM, MPI_COMM_WORLD);

  std::string out = capture(force_update_tree);
  if(ThisTask == 0)
    {
      std::string line = "I exchange kick momenta for " + std::to_string(nleaves_all) + " top-level nodes out of " +
                         std::to_string(NTopleaves) + "\n";
      EXPECT_EQ(out, "kicks will prepare for dynamic update of tree\n" + line + "Tree has been updated dynamically.\n")
          << "each kicked top leaf is exchanged once";
    }

  for(int i = FirstActiveParticle; i >= 0; i = NextActiveParticle[i])
    for(int k = 0; k < 3; k++)
      ASSERT_EQ(P[i].dp[k], 0.0) << "the tree took the momentum";

  for(int i = FirstActiveParticle; i >= 0; i = NextActiveParticle[i])
    if(P[i].Type == PARTTYPE_GAS)
      {
        P[i].Hsml *= 1.0 + 0.3 * fabs(signed_unit(P[i].ID, cycle, 5));
        SphP[i].DivVel = 2.0 * signed_unit(P[i].ID, cycle, 6);
      }

  out = capture(force_update_hmax);
  if(ThisTask == 0)
    {
      EXPECT_EQ(out.rfind("Hmax exchange: ", 0), 0u) << out;
    }
}

/* sums over the particles of one task below node no */
struct Sums {
  double mass = 0, mx[3] = {0, 0, 0}, mv[3] = {0, 0, 0};
};

Sums local_sums(int no)
{
  Sums s;
  int end = Nodes[no].u.d.sibling;
  for(int q = Nodes[no].u.d.nextnode; q >= 0 && q != end;)
    {
      if(q < All.MaxPart)
        {
          s.mass += P[q].Mass;
          for(int k = 0; k < 3; k++)
            {
              s.mx[k] += P[q].Mass * P[q].Pos[k];
              s.mv[k] += P[q].Mass * P[q].Vel[k];
            }
          q = Nextnode[q];
        }
      else if(tree_is_node(q))
        q = Nodes[q].u.d.nextnode;
      else
        q = Nextnode[q - MaxNodes];
    }
  return s;
}

void expect_close(double got, double want, double scale, const std::string &what)
{
  EXPECT_NEAR(got, want, 1e-10 * scale) << what;
}

TEST(TreeUpdate, CarriedTreeMatchesDirectSums)
{
  for(TreeSet kind : {TreeSet::Random, TreeSet::Clustered})
    {
      SCOPED_TRACE(kind == TreeSet::Random ? "uniform" : "clustered");
      prepare(kind);
      double total_mass_before = Nodes[All.MaxPart].u.d.mass;

      for(int cycle = 1; cycle <= 6; cycle++)
        {
          run_cycle(cycle);
          if(testing::Test::HasFatalFailure())
            return;
        }

      /* a pending kick is always as old as the node's time */
      for(int no = All.MaxPart; no < All.MaxPart + Numnodestree; no++)
        if(Nodes[no].u.d.bitflags & BITFLAG_KICKED)
          {
            ASSERT_EQ(Extnodes[no].Ti_lastkicked, Nodes[no].Ti_current) << "node " << no;
          }

      /* nodes kicked at this very time still hold the last kicks in dp:
       * one more drift makes them velocity */
      All.Ti_Current += 64;
      for(int i = 0; i < NumPart; i++)
        drift_particle(i, All.Ti_Current);
      for(int no = All.MaxPart; no < All.MaxPart + Numnodestree; no++)
        {
          force_drift_node(no, All.Ti_Current);
          ASSERT_FALSE(Nodes[no].u.d.bitflags & BITFLAG_KICKED);
        }

      /* nodes below the top level: everything below them is here */
      for(int no = All.MaxPart; no < All.MaxPart + Numnodestree; no++)
        {
          const NODE &n = Nodes[no];
          const extNODE &e = Extnodes[no];
          if(n.u.d.bitflags & BITFLAG_TOPLEVEL)
            continue;
          Sums s = local_sums(no);
          std::string where = "node " + std::to_string(no);
          ASSERT_NEAR(n.u.d.mass, s.mass, 1e-12 * s.mass) << where;
          if(s.mass > 0)
            for(int k = 0; k < 3; k++)
              {
                expect_close(n.u.d.s[k], s.mx[k] / s.mass, All.BoxSize, where + " centre of mass");
                expect_close(e.vs[k], s.mv[k] / s.mass, 1.0, where + " mean velocity");
              }
        }

      /* every particle inside each of its nodes, its velocity and smoothing
       * length bounded by theirs */
      for(int i = 0; i < NumPart; i++)
        for(int no = Father[i]; no >= 0; no = Nodes[no].u.d.father)
          {
            const NODE &n = Nodes[no];
            const extNODE &e = Extnodes[no];
            for(int k = 0; k < 3; k++)
              {
                ASSERT_LE(fabs(P[i].Pos[k] - n.center[k]), 0.5 * n.len * (1 + 1e-12))
                    << "particle " << i << " outside node " << no;
                ASSERT_LE(fabs(P[i].Vel[k]), e.vmax) << "particle " << i << " node " << no;
              }
            if(P[i].Type == PARTTYPE_GAS)
              {
                ASSERT_LE(P[i].Hsml, e.hmax * (1 + 1e-12)) << "particle " << i << " node " << no;
                ASSERT_LE(SphP[i].DivVel, e.divVmax) << "particle " << i << " node " << no;
              }
          }

      /* top-level nodes: sums over all tasks, and the same values everywhere */
      std::vector<int> top;
      for(int no = All.MaxPart; no < All.MaxPart + Numnodestree; no++)
        if(Nodes[no].u.d.bitflags & BITFLAG_TOPLEVEL)
          top.push_back(no);
      const int NV = 12;
      std::vector<double> mine(top.size() * NV), sums(top.size() * 7), summed(top.size() * 7);
      for(size_t t = 0; t < top.size(); t++)
        {
          const NODE &n = Nodes[top[t]];
          const extNODE &e = Extnodes[top[t]];
          double v[NV] = {n.u.d.mass, n.u.d.s[0], n.u.d.s[1], n.u.d.s[2], e.vs[0], e.vs[1],
                          e.vs[2],    n.len,      e.vmax,     e.hmax,     e.divVmax, (double) n.Ti_current};
          std::copy(v, v + NV, &mine[t * NV]);
          Sums s = local_sums(top[t]);
          double w[7] = {s.mass, s.mx[0], s.mx[1], s.mx[2], s.mv[0], s.mv[1], s.mv[2]};
          std::copy(w, w + 7, &sums[t * 7]);
        }
      std::vector<double> everyone(mine.size() * NTask);
      MPI_Allgather(mine.data(), (int) mine.size(), MPI_DOUBLE, everyone.data(), (int) mine.size(), MPI_DOUBLE,
                    MPI_COMM_WORLD);
      MPI_Allreduce(sums.data(), summed.data(), (int) sums.size(), MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);

      for(size_t t = 0; t < top.size(); t++)
        {
          std::string where = "top-level node " + std::to_string(top[t]);
          const double *w = &summed[t * 7];
          ASSERT_NEAR(mine[t * NV], w[0], 1e-12 * total_mass_before) << where;
          if(w[0] > 0)
            for(int k = 0; k < 3; k++)
              {
                expect_close(mine[t * NV + 1 + k], w[1 + k] / w[0], All.BoxSize, where + " centre of mass");
                expect_close(mine[t * NV + 4 + k], w[4 + k] / w[0], 1.0, where + " mean velocity");
              }
          for(int task = 0; task < NTask; task++)
            for(int v = 0; v < NV; v++)
              expect_close(everyone[task * mine.size() + t * NV + v], mine[t * NV + v],
                           std::max(1.0, fabs(mine[t * NV + v])), where + " differs on task " + std::to_string(task));
        }

      /* a tree built anew over the same particles, decomposed again, has
       * the same root mass and mean velocity (positions are wrapped into
       * the box on the way, so the centre of mass may jump) */
      double root[7] = {Nodes[All.MaxPart].u.d.mass};
      for(int k = 0; k < 3; k++)
        {
          root[1 + k] = Nodes[All.MaxPart].u.d.s[k];
          root[4 + k] = Extnodes[All.MaxPart].vs[k];
        }
      force_treefree();
      domain_Decomposition(1, 0);
      force_treebuild(NumPart, nullptr);
      ASSERT_NEAR(Nodes[All.MaxPart].u.d.mass, root[0], 1e-12 * root[0]);
      ASSERT_NEAR(root[0], total_mass_before, 1e-12 * total_mass_before);
      for(int k = 0; k < 3; k++)
        expect_close(Extnodes[All.MaxPart].vs[k], root[4 + k], 1.0, "root mean velocity");
    }
}

/* Kicks delivered before a new decomposition and build are in the new
 * nodes' velocities already; the next dynamic update must not add them
 * again. */
TEST(TreeUpdate, KicksBeforeARebuildAreCountedOnce)
{
  prepare(TreeSet::Random);
  All.Ti_Current += 96;
  for(int i = 0; i < NumPart; i++)
    drift_particle(i, All.Ti_Current);
  make_chain(1);
  for(int i = FirstActiveParticle; i >= 0; i = NextActiveParticle[i])
    for(int k = 0; k < 3; k++)
      {
        double dv = 0.2 * signed_unit(P[i].ID, 1, k);
        P[i].Vel[k] += dv;
        P[i].dp[k] += P[i].Mass * dv;
      }

  force_treefree();
  domain_Decomposition(1, 0);
  force_treebuild(NumPart, nullptr);

  /* the next step: the chain of the particles kicked above, no new kick */
  All.Ti_Current += 64;
  for(int i = 0; i < NumPart; i++)
    drift_particle(i, All.Ti_Current);
  make_chain(1);
  capture(force_update_tree);

  /* a pending kick becomes velocity at the node's next drift */
  All.Ti_Current += 64;
  force_drift_node(All.MaxPart, All.Ti_Current);

  double local[4] = {0, 0, 0, 0}, total[4];
  for(int i = 0; i < NumPart; i++)
    {
      local[0] += P[i].Mass;
      for(int k = 0; k < 3; k++)
        local[1 + k] += P[i].Mass * P[i].Vel[k];
    }
  MPI_Allreduce(local, total, 4, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
  for(int k = 0; k < 3; k++)
    expect_close(Extnodes[All.MaxPart].vs[k], total[1 + k] / total[0], 1.0, "root mean velocity");
}

/* A particle outside the tree loses its momentum to no node; a task
 * without active particles still joins both exchanges. */
TEST(TreeUpdate, ParticleOutsideTheTreeAndEmptyTasks)
{
  prepare(TreeSet::Random);
  All.Ti_Current = 200;

  /* the chain: one particle of task 0 with Father -1; no particle elsewhere */
  FirstActiveParticle = -1;
  int outside = -1;
  if(ThisTask == 0 && NumPart > 0)
    {
      outside = 0;
      FirstActiveParticle = outside;
      NextActiveParticle[outside] = -1;
      Father[outside] = -1;
      P[outside].dp[0] = 5.0;
    }

  std::vector<extNODE> before(Extnodes + All.MaxPart, Extnodes + All.MaxPart + Numnodestree);
  std::vector<NODE> nodes_before(Nodes + All.MaxPart, Nodes + All.MaxPart + Numnodestree);
  std::string out = capture(force_update_tree);
  out += capture(force_update_hmax);

  if(outside >= 0)
    {
      EXPECT_EQ(P[outside].dp[0], 0.0);
    }
  EXPECT_EQ(memcmp(before.data(), Extnodes + All.MaxPart, before.size() * sizeof(extNODE)), 0);
  EXPECT_EQ(memcmp(nodes_before.data(), Nodes + All.MaxPart, nodes_before.size() * sizeof(NODE)), 0);
  if(ThisTask == 0)
    {
      EXPECT_NE(out.find("I exchange kick momenta for 0 top-level nodes out of " + std::to_string(NTopleaves)),
                std::string::npos)
          << out;
      EXPECT_NE(out.find("Hmax exchange: 0 topleaves out of " + std::to_string(NTopleaves)), std::string::npos) << out;
    }
}

/* Drifting a node: nothing at its own time even with a pending kick; the
 * kick becomes velocity first, the cube grows by twice vmax per unit time,
 * hmax by the expansion of the gas; an empty node drops its momentum. */
TEST(TreeUpdate, DriftOfOneNode)
{
  prepare(TreeSet::Random);
  int no = Father[0];
  ASSERT_GE(no, 0);

  NODE &n = Nodes[no];
  extNODE &e = Extnodes[no];
  e.dp[0] = 0.5 * n.u.d.mass;
  e.dp[1] = -0.25 * n.u.d.mass;
  e.dp[2] = 0;
  e.vmax = 2.0;
  e.divVmax = 1.5;
  e.hmax = 0.75;
  n.u.d.bitflags |= BITFLAG_KICKED;
  e.Ti_lastkicked = n.Ti_current;

  NODE n0 = n;
  extNODE e0 = e;
  force_drift_node(no, n.Ti_current);
  EXPECT_EQ(memcmp(&n0, &n, sizeof n), 0);
  EXPECT_EQ(memcmp(&e0, &e, sizeof e), 0);

  integertime later = n.Ti_current + 500;
  double dt = 500 * All.Timebase_interval;
  force_drift_node(no, later);
  EXPECT_EQ(n.Ti_current, later);
  EXPECT_FALSE(n.u.d.bitflags & BITFLAG_KICKED);
  EXPECT_DOUBLE_EQ(e.vs[0], e0.vs[0] + 0.5);
  EXPECT_DOUBLE_EQ(e.vs[1], e0.vs[1] - 0.25);
  for(int k = 0; k < 3; k++)
    {
      EXPECT_EQ(e.dp[k], 0.0);
      EXPECT_DOUBLE_EQ(n.u.d.s[k], n0.u.d.s[k] + e.vs[k] * dt);
      EXPECT_EQ(n.center[k], n0.center[k]);
    }
  EXPECT_DOUBLE_EQ(n.len, n0.len + 2 * 2.0 * dt);
  EXPECT_DOUBLE_EQ(e.hmax, 0.75 * exp(0.333333333333 * 1.5 * dt));

  /* empty node */
  double vs_before[3] = {e.vs[0], e.vs[1], e.vs[2]};
  n.u.d.mass = 0;
  e.dp[0] = 3;
  n.u.d.bitflags |= BITFLAG_KICKED;
  e.Ti_lastkicked = n.Ti_current;
  force_drift_node(no, later + 10);
  for(int k = 0; k < 3; k++)
    {
      EXPECT_EQ(e.vs[k], vs_before[k]);
      EXPECT_EQ(e.dp[k], 0.0);
    }
}

}  // namespace
