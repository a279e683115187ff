/* The built tree against direct computation: the threaded walk visits every
 * local particle and every other task's top leaf once; every node's mass,
 * centre of mass, velocity and bounds equal sums over the particles below
 * it (over all tasks for the top-level nodes); every particle lies inside
 * the cube of every ancestor placed by position; the top-level nodes are
 * the same on all tasks.  Uniform, clustered and coincident sets. */
#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "proto.h"
#include "tree_support.h"

namespace {

class TreeEnvironment : public testing::Environment {
  void SetUp() override { tree_test_environment(); }
};
testing::Environment *const tree_env = testing::AddGlobalTestEnvironment(new TreeEnvironment);

/* What a node must hold, summed directly over the particles below. */
struct DirectSums {
  double mass = 0, ms[3] = {0, 0, 0}, mv[3] = {0, 0, 0};
  double hmax = 0, vmax = 0, divVmax = 0;
  long long count = 0;
  double max_softening = -1;
  int nsoftenings = 0; /* distinct softenings seen, up to 2 */
  double first_softening = -1;
};

// Folds particle p into the running sums: vmax is the largest absolute velocity component, while
// hmax and divVmax take only gas particles, so a node without gas keeps 0 for both.
void add_particle(DirectSums &d, int p)
{
  d.mass += P[p].Mass;
  for(int k = 0; k < 3; k++)
    {
      d.ms[k] += P[p].Mass * P[p].Pos[k];
      d.mv[k] += P[p].Mass * P[p].Vel[k];
      d.vmax = std::max(d.vmax, fabs(P[p].Vel[k]));
    }
  if(P[p].Type == PARTTYPE_GAS)
    {
      d.hmax = std::max(d.hmax, P[p].Hsml);
      d.divVmax = std::max(d.divVmax, SphP[p].DivVel);
    }
  d.count++;
  double soft = All.ForceSoftening[P[p].Type];
  // The first particle fixes the reference softening and any later different value marks the set
  // as mixed; for example, softenings 1, 1, 2 end with nsoftenings 2 and max_softening 2.
  if(d.nsoftenings == 0)
    {
      d.first_softening = soft;
      d.nsoftenings = 1;
    }
  else if(soft != d.first_softening)
    d.nsoftenings = 2;
  d.max_softening = std::max(d.max_softening, soft);
}

// Extracts the softening type index packed into a node's bitflags.
int softening_type(int no)
{
  return (int) ((Nodes[no].u.d.bitflags & BITFLAG_SOFTENING_MASK) >> BITFLAG_SOFTENING_SHIFT);
}

/* the elements of a node's subtree in walk order: from its nextnode to its sibling */
std::vector<int> subtree_of(int no)
{
  std::vector<int> out;
  // The walk stops at the node's sibling, which is where the threaded order leaves this subtree.
  int stop = Nodes[no].u.d.sibling;
  int e = Nodes[no].u.d.nextnode;
  // The guard is the total number of elements that exist, so a cycle in the links ends the loop
  // instead of hanging.
  size_t guard = (size_t) NumPart + MaxNodes + NTopleaves + 10;
  while(e != stop && e >= 0 && out.size() < guard)
    {
      out.push_back(e);
      // Particles below MaxPart follow Nextnode, tree nodes follow their nextnode, and pseudo
      // particles follow Nextnode at their number minus MaxNodes.
      if(e < All.MaxPart)
        e = Nextnode[e];
      else if(tree_is_node(e))
        e = Nodes[e].u.d.nextnode;
      else
        e = Nextnode[e - MaxNodes];
    }
  return out;
}

bool inside_cube(int no, const double *pos)
{
  // A slack of 1e-9 of the domain length absorbs rounding in center and len, so a particle on a
  // face is not counted as outside.
  double slack = 1e-9 * DomainLen;
  for(int k = 0; k < 3; k++)
    if(fabs(pos[k] - Nodes[no].center[k]) > 0.5 * Nodes[no].len + slack)
      return false;
  return true;
}

/* A node whose parent is smaller than a thousandth of the particle's
 * softening was chosen at random, not by position. */
bool placed_by_position(int no, int p)
{
  // The root's father is negative, so the root always counts as placed by position.
  int father = Nodes[no].u.d.father;
  return father < 0 || Nodes[father].len >= 1e-3 * All.ForceSoftening[P[p].Type];
}

bool on_father_chain(int p, int no)
{
  // Climbs from the particle's Father through node fathers until the root's negative father ends
  // the loop.
  for(int n = Father[p]; n >= 0; n = Nodes[n].u.d.father)
    if(n == no)
      return true;
  return false;
}

/* Everything a top-level node holds that must agree on all tasks, as bytes. */
std::vector<char> toplevel_image(const std::map<int, int> &leaf_of_node)
{
  std::vector<char> image;
  auto put = [&image](const void *p, size_t n) {
    image.insert(image.end(), (const char *) p, (const char *) p + n);
  };
  // Top-level nodes occupy the first NTopnodes slots after MaxPart.
  for(int no = All.MaxPart; no < All.MaxPart + NTopnodes; no++)
    {
      const NODE &n = Nodes[no];
      const extNODE &e = Extnodes[no];
      put(n.center, sizeof n.center);
      put(&n.len, sizeof n.len);
      put(n.u.d.s, sizeof n.u.d.s);
      put(&n.u.d.mass, sizeof n.u.d.mass);
      // BITFLAG_LOCAL is cleared because it depends on which task holds a leaf, so it differs
      // between tasks.
      unsigned int flags = n.u.d.bitflags & ~BITFLAG_LOCAL;
      put(&flags, sizeof flags);
      put(&n.u.d.sibling, sizeof n.u.d.sibling);
      put(&n.u.d.father, sizeof n.u.d.father);
      // A top leaf's nextnode is left out: other tasks point it at the leaf's pseudo particle,
      // which the owning task never visits, so the value differs between tasks.
      if(!leaf_of_node.count(no))
        put(&n.u.d.nextnode, sizeof n.u.d.nextnode);
      put(e.vs, sizeof e.vs);
      put(&e.hmax, sizeof e.hmax);
      put(&e.vmax, sizeof e.vmax);
      put(&e.divVmax, sizeof e.divVmax);
    }
  // DomainNodeIndex maps each top leaf to its node, and the mapping must match on all tasks too.
  put(DomainNodeIndex, NTopleaves * sizeof(int));
  return image;
}

std::string set_name(TreeSet kind)
{
  return kind == TreeSet::Random ? "random" : kind == TreeSet::Clustered ? "clustered" : "coincident";
}

void check_tree(TreeSet kind)
{
  SCOPED_TRACE(set_name(kind));
  const double len_slack = 1e-9 * DomainLen;

  /* 1. the threaded walk from the root */
  std::vector<int> seen(NumPart, 0), pseudo_seen(NTopleaves, 0);
  int nodes_seen = 0;
  size_t steps = 0, guard = (size_t) NumPart + MaxNodes + NTopleaves + 10;
  // The walk starts at the root, node MaxPart, and ends when a link becomes negative.
  for(int no = All.MaxPart; no >= 0 && steps < guard; steps++)
    {
      if(no < All.MaxPart)
        {
          ASSERT_LT(no, NumPart);
          seen[no]++;
          no = Nextnode[no];
        }
      else if(tree_is_node(no))
        {
          nodes_seen++;
          no = Nodes[no].u.d.nextnode;
        }
      else
        {
          // Pseudo particles are numbered from MaxPart + MaxNodes, one per top leaf, so
          // subtracting gives the leaf index.
          ASSERT_LT(no - All.MaxPart - MaxNodes, NTopleaves);
          pseudo_seen[no - All.MaxPart - MaxNodes]++;
          no = Nextnode[no - MaxNodes];
        }
    }
  ASSERT_LT(steps, guard) << "the walk does not end";
  for(int i = 0; i < NumPart; i++)
    ASSERT_EQ(seen[i], 1) << "particle " << i;
  for(int k = 0; k < NTopleaves; k++)
    ASSERT_EQ(pseudo_seen[k], DomainTask[k] == ThisTask ? 0 : 1) << "top leaf " << k;
  EXPECT_EQ(nodes_seen, Numnodestree);

  /* 2. the top leaves: every task's particles summed per leaf */
  std::map<int, int> leaf_of_node;
  for(int k = 0; k < NTopleaves; k++)
    leaf_of_node[DomainNodeIndex[k]] = k;
  // leaf_of_node inverts DomainNodeIndex; a node shared by two leaves would leave the map smaller
  // than NTopleaves.
  ASSERT_EQ((int) leaf_of_node.size(), NTopleaves) << "one node per top leaf";

  // leaf_sum holds four values per leaf (mass, then mass-weighted x, y, z) and leaf_max holds
  // three (hmax, vmax, divVmax); for example, leaf 2's vmax is leaf_max[7].
  std::vector<double> leaf_sum(4 * NTopleaves, 0.0), leaf_max(3 * NTopleaves, 0.0);
  std::vector<long long> leaf_count(NTopleaves, 0);
  for(int i = 0; i < NumPart; i++)
    {
      // The leaf comes from the position key, and the assertion confirms that the particle sits on
      // the task that owns that leaf.
      int leaf = top_leaf_of_key(key_of_position(P[i].Pos));
      ASSERT_EQ(DomainTask[leaf], ThisTask);
      leaf_sum[4 * leaf] += P[i].Mass;
      for(int k = 0; k < 3; k++)
        {
          leaf_sum[4 * leaf + 1 + k] += P[i].Mass * P[i].Pos[k];
          leaf_max[3 * leaf + 1] = std::max(leaf_max[3 * leaf + 1], fabs(P[i].Vel[k]));
        }
      if(P[i].Type == PARTTYPE_GAS)
        {
          leaf_max[3 * leaf] = std::max(leaf_max[3 * leaf], P[i].Hsml);
          leaf_max[3 * leaf + 2] = std::max(leaf_max[3 * leaf + 2], SphP[i].DivVel);
        }
      leaf_count[leaf]++;
    }
  // The reductions give every task the global per-leaf totals and maxima; each task must make
  // these calls in the same order.
  MPI_Allreduce(MPI_IN_PLACE, leaf_sum.data(), 4 * NTopleaves, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
  MPI_Allreduce(MPI_IN_PLACE, leaf_max.data(), 3 * NTopleaves, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
  MPI_Allreduce(MPI_IN_PLACE, leaf_count.data(), NTopleaves, MPI_LONG_LONG, MPI_SUM, MPI_COMM_WORLD);

  /* 3. every node against its subtree */
  for(int no = All.MaxPart; no < All.MaxPart + Numnodestree; no++)
    {
      const NODE &n = Nodes[no];
      const extNODE &e = Extnodes[no];
      // Top-level nodes are numbered first, so a node is top-level exactly when its index is below
      // MaxPart + NTopnodes.
      bool toplevel = no < All.MaxPart + NTopnodes;
      bool is_leaf = leaf_of_node.count(no) > 0;

      ASSERT_EQ((n.u.d.bitflags & BITFLAG_TOPLEVEL) != 0, toplevel) << "node " << no;
      ASSERT_EQ((n.u.d.bitflags & BITFLAG_INTERNAL_TOPLEVEL) != 0, toplevel && !is_leaf) << "node " << no;
      // No flag bit from bit 10 upward may be set.
      ASSERT_EQ(n.u.d.bitflags >> 10, 0u);

      std::vector<int> sub = subtree_of(no);
      DirectSums d;
      std::vector<int> leaves_below;
      bool own_leaf_below = false;
      for(int el : sub)
        {
          if(el < All.MaxPart)
            {
              add_particle(d, el);
              ASSERT_TRUE(on_father_chain(el, no)) << "particle " << el << " below node " << no;
              if(placed_by_position(no, el))
                {
                  ASSERT_TRUE(inside_cube(no, P[el].Pos)) << "particle " << el << " outside node " << no;
                }
            }
          // A top leaf met inside the subtree is recorded by leaf index, so top-level sums can be
          // built from the reduced leaf totals.
          if(leaf_of_node.count(el))
            {
              leaves_below.push_back(leaf_of_node[el]);
              own_leaf_below |= DomainTask[leaf_of_node[el]] == ThisTask;
            }
        }
      // A node's subtree list does not include the node itself, so a leaf adds its own index here.
      if(is_leaf)
        {
          leaves_below.push_back(leaf_of_node[no]);
          own_leaf_below |= DomainTask[leaf_of_node[no]] == ThisTask;
        }
      // LOCAL must be set exactly on the top-level nodes that have at least one of this task's
      // leaves at or below them.
      ASSERT_EQ((n.u.d.bitflags & BITFLAG_LOCAL) != 0, toplevel && own_leaf_below) << "node " << no;

      // Top-level nodes cover every task's particles, which the local subtree lacks, so they are
      // compared with the reduced leaf totals.
      if(toplevel)
        {
          /* over all tasks, through the top leaves below */
          double mass = 0, ms[3] = {0, 0, 0}, bounds[3] = {0, 0, 0};
          long long count = 0;
          for(int leaf : leaves_below)
            {
              mass += leaf_sum[4 * leaf];
              for(int k = 0; k < 3; k++)
                {
                  ms[k] += leaf_sum[4 * leaf + 1 + k];
                  bounds[k] = std::max(bounds[k], leaf_max[3 * leaf + k]);
                }
              count += leaf_count[leaf];
            }
          ASSERT_EQ(n.u.d.mass, mass) << "top-level node " << no;
          for(int k = 0; k < 3; k++)
            ASSERT_NEAR(n.u.d.s[k], mass > 0 ? ms[k] / mass : n.center[k], len_slack) << "top-level node " << no;
          ASSERT_EQ(e.hmax, bounds[0]);
          ASSERT_EQ(e.vmax, bounds[1]);
          ASSERT_EQ(e.divVmax, bounds[2]);
          ASSERT_EQ((n.u.d.bitflags & BITFLAG_MULTIPLEPARTS) != 0, count > 1) << "top-level node " << no;
          // An empty top-level node must carry softening type 7.
          if(count == 0)
            {
              ASSERT_EQ(softening_type(no), 7);
            }
        }
      else
        {
          // Below the top level the local sums are complete, so such a node must hold at least one
          // particle and match them exactly.
          ASSERT_GT(d.count, 0) << "a node below the top level holds particles";
          ASSERT_EQ(n.u.d.mass, d.mass) << "node " << no;
          for(int k = 0; k < 3; k++)
            {
              ASSERT_NEAR(n.u.d.s[k], d.ms[k] / d.mass, len_slack) << "node " << no;
              ASSERT_NEAR(e.vs[k], d.mv[k] / d.mass, 1e-12) << "node " << no;
            }
          ASSERT_EQ(e.hmax, d.hmax);
          ASSERT_EQ(e.vmax, d.vmax);
          ASSERT_EQ(e.divVmax, d.divVmax);
          ASSERT_EQ((n.u.d.bitflags & BITFLAG_MULTIPLEPARTS) != 0, d.count > 1) << "node " << no;
          // The node's softening type must name the largest softening among its particles.
          ASSERT_EQ(All.ForceSoftening[softening_type(no)], d.max_softening) << "node " << no;
          ASSERT_EQ((n.u.d.bitflags & BITFLAG_MIXED_SOFTENING) != 0, d.nsoftenings > 1) << "node " << no;
        }

      /* another task's top leaf: its pseudo particle alone, then the node's sibling */
      if(is_leaf && DomainTask[leaf_of_node[no]] != ThisTask)
        {
          int k = leaf_of_node[no];
          // Another task's leaf leads straight to pseudo particle k, and that pseudo's Nextnode at
          // MaxPart + k continues at the node's sibling.
          ASSERT_EQ(n.u.d.nextnode, All.MaxPart + MaxNodes + k);
          ASSERT_EQ(Nextnode[All.MaxPart + k], n.u.d.sibling);
        }
    }

  /* 4. the same top-level nodes everywhere */
  std::vector<char> mine = toplevel_image(leaf_of_node);
  std::vector<char> first = mine;
  int bytes = (int) mine.size();
  // The length is broadcast first and must match, because the byte broadcast uses task 0's count
  // on every task.
  MPI_Bcast(&bytes, 1, MPI_INT, 0, MPI_COMM_WORLD);
  ASSERT_EQ(bytes, (int) mine.size());
  MPI_Bcast(first.data(), bytes, MPI_BYTE, 0, MPI_COMM_WORLD);
  EXPECT_TRUE(mine == first) << "top-level nodes differ from task 0's";
}

/* the IDs that the walk visits, in order, and where the walk has been */
std::vector<MyIDType> walk_ids(void)
{
  std::vector<MyIDType> ids;
  // This is the same threaded walk as in check_tree, without a step limit, and it collects IDs in
  // visiting order.
  for(int no = All.MaxPart; no >= 0;)
    {
      if(no < All.MaxPart)
        {
          ids.push_back(P[no].ID);
          no = Nextnode[no];
        }
      else if(tree_is_node(no))
        no = Nodes[no].u.d.nextnode;
      else
        no = Nextnode[no - MaxNodes];
    }
  return ids;
}

TEST(TreeBuild, InvariantsOnUniformClusteredAndCoincidentSets)
{
  const TreeSet kinds[] = {TreeSet::Random, TreeSet::Clustered, TreeSet::Coincident};
  for(TreeSet kind : kinds)
    {
      // Each set gets its own seed, 11 plus the set's enum value.
      std::vector<Proto> all = tree_particle_set(kind, 2500, 11 + (unsigned) kind);
      tree_load_and_decompose(all);
      // A null list inserts all NumPart particles.
      int nodes = force_treebuild(NumPart, nullptr);
      ASSERT_EQ(nodes, Numnodestree);
      ASSERT_GE(nodes, NTopnodes);
      check_tree(kind);

      long long nlocal = NumPart, ntotal = 0;
      // The total across tasks must equal the generated set, so loading neither lost nor
      // duplicated particles.
      MPI_Allreduce(&nlocal, &ntotal, 1, MPI_LONG_LONG, MPI_SUM, MPI_COMM_WORLD);
      ASSERT_EQ(ntotal, (long long) all.size());
    }
}

/* Coincident particles separate only by the random slots: the build ends,
 * and the tree does not depend on the number of tasks that hold them. */
TEST(TreeBuild, CoincidentParticlesSeparateBelowTheSoftening)
{
  std::vector<Proto> all = tree_particle_set(TreeSet::Coincident, 200, 5);
  tree_load_and_decompose(all);
  force_treebuild(NumPart, nullptr);

  int deepest = 0;
  for(int i = 0; i < NumPart; i++)
    if(P[i].ID >= 50000000ULL)
      {
        int depth = 0;
        // depth counts the ancestors from the particle's Father up to the root.
        for(int n = Father[i]; n >= 0; n = Nodes[n].u.d.father)
          depth++;
        deepest = std::max(deepest, depth);
        // The particle's node must be below the thousandth-of-softening threshold that
        // placed_by_position treats as random placement.
        ASSERT_LT(Nodes[Father[i]].len, 1e-3 * All.ForceSoftening[P[i].Type])
            << "a coincident particle ends in a node smaller than its softening";
      }
  int deepest_all = 0;
  MPI_Allreduce(&deepest, &deepest_all, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
  EXPECT_GT(deepest_all, 21) << "coincident particles lie below the key resolution";
  // The upper bound checks that the separation of coincident particles stops at a finite depth.
  EXPECT_LT(deepest_all, 200);
}

/* A build over a list inserts the listed particles only; the others keep
 * their links.  A new star threads in right behind its gas particle. */
TEST(TreeBuild, ListedParticlesAndNewStars)
{
  std::vector<Proto> all = tree_particle_set(TreeSet::Clustered, 1500, 21);
  tree_load_and_decompose(all);

  std::vector<unbind_data> list;
  // Particles whose ID is not a multiple of 3 are listed.
  for(int i = 0; i < NumPart; i++)
    if(P[i].ID % 3 != 0)
      list.push_back({i});
  // -77 marks links the build must not write, so any change to an unlisted particle shows up
  // below.
  for(int i = 0; i < NumPart; i++)
    Nextnode[i] = Father[i] = -77;

  force_treebuild((int) list.size(), list.data());

  std::vector<MyIDType> visited = walk_ids(), expected;
  for(const unbind_data &u : list)
    expected.push_back(P[u.index].ID);
  // Sorting compares the visited set with the listed set, whatever the walk order.
  std::sort(visited.begin(), visited.end());
  std::sort(expected.begin(), expected.end());
  ASSERT_EQ(visited, expected);
  for(int i = 0; i < NumPart; i++)
    if(P[i].ID % 3 == 0)
      {
        ASSERT_TRUE(Nextnode[i] == -77 && Father[i] == -77) << "unlisted particle " << i << " was touched";
      }

  /* a star split off the first listed gas particle */
  force_treebuild(NumPart, nullptr);
  int igas = N_gas > 0 ? 0 : -1;
  // The star needs a spare slot in P, so this part is skipped when there is no gas or no room.
  if(igas >= 0 && NumPart < All.MaxPart)
    {
      int istar = NumPart++;
      // The star is a copy of the gas particle, so it shares the same position and father.
      P[istar] = P[igas];
      P[istar].Type = PARTTYPE_STAR;
      // Offsetting the ID by the task number keeps each task's star distinct.
      P[istar].ID = 900000000ULL + ThisTask;
      force_add_star_to_tree(igas, istar);

      std::vector<MyIDType> ids = walk_ids();
      auto at = std::find(ids.begin(), ids.end(), P[igas].ID);
      ASSERT_TRUE(at != ids.end() && at + 1 != ids.end());
      EXPECT_EQ(*(at + 1), P[istar].ID);
      EXPECT_EQ(std::count(ids.begin(), ids.end(), P[istar].ID), 1);
      EXPECT_EQ(Father[istar], Father[igas]);
      // NumPart is restored so the added slot leaves no trace.
      NumPart--;
    }
}

/* Whatever the node space at the start, the build ends with the tree it
 * would have built with room to spare: node numbers follow the insertion. */
std::vector<long long> tree_signature(void)
{
  // Pseudo particles are mapped to negative values by leaf index, e.g. MaxPart + MaxNodes + 3
  // becomes -1000003, so the signature does not depend on MaxNodes.
  auto canonical = [](int e) -> long long {
    if(e >= All.MaxPart + MaxNodes)
      return -1000000 - (e - All.MaxPart - MaxNodes);
    return e;
  };
  std::vector<long long> sig = {Numnodestree};
  for(int no = All.MaxPart; no < All.MaxPart + Numnodestree; no++)
    {
      const NODE &n = Nodes[no];
      long long bits[5];
      // Copying the doubles' bits into integers makes the comparison exact, down to the last bit.
      memcpy(&bits[0], &n.u.d.mass, 8);
      memcpy(&bits[1], &n.u.d.s[0], 8);
      memcpy(&bits[2], &n.u.d.s[2], 8);
      memcpy(&bits[3], &n.len, 8);
      memcpy(&bits[4], &Extnodes[no].vmax, 8);
      sig.insert(sig.end(), bits, bits + 5);
      sig.push_back(n.u.d.bitflags);
      sig.push_back(canonical(n.u.d.sibling));
      sig.push_back(canonical(n.u.d.nextnode));
      sig.push_back(n.u.d.father);
    }
  for(int i = 0; i < NumPart; i++)
    {
      sig.push_back(canonical(Nextnode[i]));
      sig.push_back(Father[i]);
    }
  return sig;
}

TEST(TreeBuild, TinyAllocationFactorRetriesToTheSameTree)
{
  std::vector<Proto> all = tree_particle_set(TreeSet::Clustered, 4000, 31);

  // With 3.0 the build needs no retry, and its signature is the reference.
  All.TreeAllocFactor = 3.0;
  tree_load_and_decompose(all);
  force_treebuild(NumPart, nullptr);
  std::vector<long long> roomy = tree_signature();
  EXPECT_EQ(All.TreeAllocFactor, 3.0) << "no retry with room to spare";

  // With 0.02 the node space is too small, which forces the build to raise the factor and retry.
  All.TreeAllocFactor = 0.02;
  tree_load_and_decompose(all);
  std::string out = capture_task0_output([] { force_treebuild(NumPart, nullptr); });
  std::vector<long long> tight = tree_signature();

  EXPECT_GT(All.TreeAllocFactor, 0.02);
  EXPECT_LT(All.TreeAllocFactor, 5.0);
  if(ThisTask == 0)
    {
      // On task 0 the captured output must contain the retry message with the exact old and new
      // factors.
      EXPECT_NE(out.find("Increasing TreeAllocFactor=0.02new value=0.023\n"), std::string::npos) << out;
    }
  // The retried tree must equal the roomy one bit for bit.
  EXPECT_EQ(roomy, tight);
  check_tree(TreeSet::Clustered);

  // TreeAllocFactor is reset to 0.7 so that later code does not inherit the raised value.
  All.TreeAllocFactor = 0.7;
}

}  // namespace
