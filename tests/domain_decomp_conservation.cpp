/* Whole decompositions: every particle survives with everything that travels
 * with it, the layout rules hold, every particle ends on the task that owns
 * the top leaf of its key, and all tasks hold the same top-level tree. */
#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "domain.h"
#include "domain_decomp_store.h"
#include "proto.h"

namespace {

// Loads clustered particle sets onto the tasks, runs domain_Decomposition, and checks the result
// against expectations computed from the input alone. Those expectations are that every particle
// of non-zero mass is present once, drifted and wrapped, with an unchanged record; that the
// top-level tree tiles the key range; that each particle sits on the task owning its leaf; and
// that all tasks hold the same division signature. Every decomposition is followed by
// force_treefree and then domain_free, after which AllocatedBytes must match its value before the
// call. The group test parks the full decomposition with domain_free_trick and restores it with
// domain_allocate_trick after domain_free.
class DecompEnvironment : public testing::Environment {
  void SetUp() override { setup_decomposition_environment(512); }
};
testing::Environment *const decomp_env = testing::AddGlobalTestEnvironment(new DecompEnvironment);

/* room for all n particles on one task, below the ceiling of the division */
int room_for_all(int n)
{
  // For example, n = 20000 gives 20000 + 500 + 10 = 20510 slots.
  return n + n / 40 + 10;
}

/* every particle of non-zero mass, drifted to the current tick and wrapped */
std::vector<Fingerprint> expected_after(const std::vector<Proto> &all)
{
  std::vector<Fingerprint> out;
  for(const Proto &q : all)
    {
      if(q.mass == 0)
        continue;
      Fingerprint f = fingerprint_of(q);
      // Only particles behind Ti_Current drift; for a lagging particle at tick 1000 with
      // Ti_Current 5000, dt is 4000 ticks times Timebase_interval.
      double dt = (All.Ti_Current - q.ti_current) * All.Timebase_interval;
      for(int k = 0; k < 3; k++)
        {
          double x = q.pos[k] + q.vel[k] * dt;
          // Subtracting BoxSize times the floor maps negative coordinates into [0, BoxSize) too;
          // with BoxSize 100, x = -3 becomes 97.
          f.pos[k] = x - All.BoxSize * floor(x / All.BoxSize);
        }
      out.push_back(f);
    }
  // Sorted by ID because expect_same_particles pairs the two lists by position.
  std::sort(out.begin(), out.end(), [](const Fingerprint &a, const Fingerprint &b) { return a.id < b.id; });
  return out;
}

/* the same particles with the same records; positions to rounding */
void expect_same_particles(const std::vector<Fingerprint> &expected, const std::vector<Fingerprint> &got)
{
  // The sizes must match before indexing both lists with the same n.
  ASSERT_EQ(expected.size(), got.size());
  for(size_t n = 0; n < got.size(); n++)
    {
      Fingerprint a = expected[n], b = got[n];
      for(int k = 0; k < 3; k++)
        {
          ASSERT_NEAR(a.pos[k], b.pos[k], 1e-9) << "particle ID " << a.id;
          // Once a position is within tolerance it is copied over, so the exact comparison below
          // tests only the remaining fields and the record.
          a.pos[k] = b.pos[k];
        }
      ASSERT_TRUE(a == b) << "particle ID " << a.id << " (got ID " << b.id << ", type " << b.type
                          << ") differs in its fields or its record";
    }
}

void expect_same_division_on_all_tasks(void)
{
  std::vector<long long> sig = division_signature();
  int n = (int) sig.size();
  // Task 0's length is broadcast first so that every task sizes sig0 to receive the whole of task
  // 0's signature; a task whose own signature has another length then fails the equality.
  MPI_Bcast(&n, 1, MPI_INT, 0, MPI_COMM_WORLD);
  std::vector<long long> sig0(n);
  if(ThisTask == 0)
    sig0 = sig;
  MPI_Bcast(sig0.data(), n, MPI_LONG_LONG, 0, MPI_COMM_WORLD);
  EXPECT_TRUE(sig == sig0) << "task " << ThisTask << " holds another top-level tree or division than task 0";
}

/* The tree is a proper oct-tree over the keys, its leaves are numbered along
 * the curve and cover it, and the pieces give every task MULTIPLEDOMAINS runs
 * of leaves that together take every leaf once. */
void expect_sound_tree_and_pieces(void)
{
  // Leaf number comes first so the sort below orders leaves by number.
  std::vector<std::pair<int, int>> leaves; /* leaf number, node */
  for(int i = 0; i < NTopnodes; i++)
    {
      // A negative Daughter marks a leaf, which has no children to check.
      if(TopNodes[i].Daughter < 0)
        {
          leaves.push_back({TopNodes[i].Leaf, i});
          continue;
        }
      // The eight children sit consecutively from Daughter, each an eighth of the parent's Size,
      // with StartKey advanced by k eighths.
      for(int k = 0; k < 8; k++)
        {
          const topnode_data &d = TopNodes[TopNodes[i].Daughter + k];
          ASSERT_EQ(d.Size, TopNodes[i].Size / 8);
          ASSERT_EQ(d.StartKey, TopNodes[i].StartKey + k * (TopNodes[i].Size / 8));
        }
    }
  ASSERT_EQ((int) leaves.size(), NTopleaves);
  // There must be at least one leaf for each piece.
  ASSERT_GE(NTopleaves, NTask * MULTIPLEDOMAINS);
  std::sort(leaves.begin(), leaves.end());
  peanokey next_key = 0;
  for(int l = 0; l < NTopleaves; l++)
    {
      ASSERT_EQ(leaves[l].first, l);
      // After sorting, leaf l must start exactly where leaf l-1 ended, so the numbering follows
      // key order with no gaps or overlaps.
      ASSERT_EQ(TopNodes[leaves[l].second].StartKey, next_key) << "leaf " << l;
      next_key += TopNodes[leaves[l].second].Size;
    }
  // The leaves together span keys 0 up to 2^63.
  ASSERT_EQ(next_key, (peanokey) 1 << 63);

  std::vector<std::pair<int, int>> pieces;
  for(int ta = 0; ta < NTask; ta++)
    for(int m = 0; m < MULTIPLEDOMAINS; m++)
      {
        // Pieces are indexed by task times MULTIPLEDOMAINS plus the piece number within the task.
        int n = ta * MULTIPLEDOMAINS + m;
        ASSERT_LE(DomainStartList[n], DomainEndList[n]);
        for(int l = DomainStartList[n]; l <= DomainEndList[n]; l++)
          ASSERT_EQ(DomainTask[l], ta) << "leaf " << l << " of piece " << n;
        pieces.push_back({DomainStartList[n], DomainEndList[n]});
      }
  std::sort(pieces.begin(), pieces.end());
  int next_leaf = 0;
  for(auto &pc : pieces)
    {
      // Sorted by start leaf, each piece must begin right after the previous one ends, so the
      // pieces cover every leaf once.
      ASSERT_EQ(pc.first, next_leaf);
      next_leaf = pc.second + 1;
    }
  ASSERT_EQ(next_leaf, NTopleaves);
}

/* every particle lives on the task of its top leaf, in curve order per block */
void expect_particles_on_their_leaves(bool ordered)
{
  peanokey prev = 0;
  for(int i = 0; i < NumPart; i++)
    {
      peanokey key = key_of_position(P[i].Pos);
      int leaf = top_leaf_of_key(key);
      ASSERT_EQ(DomainTask[leaf], ThisTask) << "particle " << i << " ID " << P[i].ID << " leaf " << leaf;
      // Key order is checked separately within the gas block and within the rest, so the
      // comparison restarts at the first particle after the gas block.
      if(ordered && i != N_gas && i > 0)
        {
          ASSERT_LE(prev, key) << "particle " << i << " is out of curve order";
        }
      prev = key;
    }
}

// A deterministic mix of index and seed, so every task computes the same owner for a given
// particle; the result lies in 0..NTask-1.
int owner_random(size_t index, uint64_t seed)
{
  uint64_t z = index * 0x9e3779b97f4a7c15ULL + seed;
  z = (z ^ (z >> 31)) * 0xbf58476d1ce4e5b9ULL;
  return (int) ((z ^ (z >> 29)) % (uint64_t) NTask);
}

// One decomposition scenario: particle count, cluster and type parameters, initial owner rule, the
// percentages of lagging and zero-mass particles, and whether all particles are collapsed to a
// single point.
struct Case {
  const char *name;
  uint64_t seed;
  int n, nspheres, gas, stars, bhs;
  int owner; /* 0 random, 1 everything on task 0, 2 by ID blocks */
  int lagging_percent, zero_mass_percent;
  bool one_point;
};

TEST(DomainDecomposition, ConservesParticlesAndDividesTheCurve)
{
  const Case cases[] = {
      {"clustered, all kinds, random tasks", 11, 20000, 4, 40, 10, 2, 0, 0, 0, false},
      {"drifted and compacted on the way", 12, 12000, 3, 30, 10, 3, 0, 25, 5, false},
      {"everything starts on task 0", 13, 9000, 2, 20, 20, 5, 1, 0, 0, false},
      {"dark matter only, blocks of IDs", 14, 8000, 0, 0, 0, 0, 2, 0, 0, false},
      {"gas only", 15, 6000, 5, 100, 0, 0, 0, 0, 0, false},
      {"every particle at one point", 16, 3000, 1, 30, 10, 5, 0, 0, 0, true},
  };

  for(const Case &c : cases)
    {
      SCOPED_TRACE(c.name);
      All.Ti_Current = 5000;
      All.TopNodeAllocFactor = 0.008;
      std::vector<Proto> all = clustered_particles(c.seed, c.n, c.nspheres, c.gas, c.stars, c.bhs);
      std::mt19937 rng((unsigned) c.seed);
      for(Proto &q : all)
        {
          // Both rng draws happen for every particle regardless of type or case, so the random
          // sequence stays aligned across cases; only non-gas particles are placed behind, at tick
          // 1000.
          q.ti_current = (int) (rng() % 100) < c.lagging_percent && q.type != PARTTYPE_GAS ? 1000 : All.Ti_Current;
          if((int) (rng() % 100) < c.zero_mass_percent)
            q.mass = 0;
          if(c.one_point)
            for(int k = 0; k < 3; k++)
              {
                q.pos[k] = 37.25;
                q.vel[k] = 0;
              }
        }

      bind_capacities(room_for_all(c.n), room_for_all(c.n), room_for_all(c.n), room_for_all(c.n));
      load_particles(all, [&](size_t index, const Proto &q) {
        if(c.owner == 1)
          return 0;
        if(c.owner == 2)
          return (int) ((q.id - 1000) / 3 * NTask / c.n);
        return owner_random(index, c.seed);
      });
      long long expected_total = 0;
      // Zero-mass particles are expected to be removed, so only the others count toward
      // TotNumPart.
      for(const Proto &q : all)
        expected_total += q.mass != 0;

      size_t arena_before = AllocatedBytes;
      std::string out = capture_task0_output([] { domain_Decomposition(0, 0); });

      ASSERT_TRUE(layout_fault().empty()) << "task " << ThisTask << ": " << layout_fault();
      expect_same_particles(expected_after(all), gather_fingerprints(local_fingerprints()));
      expect_sound_tree_and_pieces();
      expect_particles_on_their_leaves(true);
      expect_same_division_on_all_tasks();
      EXPECT_EQ(All.TotNumPart, expected_total);
      EXPECT_EQ(TreeReconstructFlag, 1);

      int binned = 0;
      for(int b = 0; b < NTIMEBINS; b++)
        binned += TimeBinCount[b];
      // Every particle left after the decomposition must be counted in exactly one time bin.
      EXPECT_EQ(binned, NumPart) << "the time bins were not rebuilt";

      EXPECT_EQ(count_lines_starting(out, "domain decomposition done."), 1) << out;
      if(c.one_point)
        {
          // With every particle at the same point, the extent must still give a positive DomainLen
          // and a finite DomainFac, and every key comes out as 0.
          EXPECT_TRUE(DomainLen > 0 && std::isfinite(DomainFac));
          for(int i = 0; i < NumPart; i++)
            ASSERT_EQ(key_of_position(P[i].Pos), (peanokey) 0);
        }

      force_treefree();
      domain_free();
      EXPECT_EQ(AllocatedBytes, arena_before) << "the decomposition left blocks in the arena";
      // Stop at the first fatal failure so later cases do not run on damaged global state.
      if(HasFatalFailure())
        return;
    }
}

/* A clustered set of 10^5 particles: the division keeps the gravity work of
 * the tasks balanced. */
TEST(DomainDecomposition, BalancesTheWorkOfAClusteredSet)
{
  const int n = 100000;
  All.Ti_Current = 0;
  All.TopNodeAllocFactor = 0.008;
  std::vector<Proto> all = clustered_particles(21, n, 4, 25, 5, 0);
  bind_capacities(room_for_all(n), room_for_all(n), room_for_all(n), room_for_all(n));
  load_particles(all, [](size_t index, const Proto &) { return owner_random(index, 21); });

  capture_task0_output([] { domain_Decomposition(0, 0); });

  // The second slot holds the particle count; the 0.1 added per particle keeps particles with zero
  // gravity cost counted as work.
  double work[2] = {0, (double) NumPart}, sum[2], max[2];
  for(int i = 0; i < NumPart; i++)
    work[0] += P[i].GravCost[TakeLevel] + 0.1;
  MPI_Allreduce(work, sum, 2, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
  MPI_Allreduce(work, max, 2, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);

  EXPECT_LT(max[0] / (sum[0] / NTask), 1.05) << "gravity work of the busiest task over the mean";
  EXPECT_LT(max[1] / (sum[1] / NTask), 1.25) << "particles of the fullest task over the mean";
  force_treefree();
  domain_free();
}

/* The cost slot follows the time bin that is expected to be active: the
 * slot whose bin is nearest, the lowest slot on ties. */
TEST(DomainDecomposition, ChoosesTheCostSlotOfTheExpectedBin)
{
  // Level-to-bin table, the first argument to domain_Decomposition, the active and occupied bins,
  // and the expected TakeLevel.
  struct SlotCase {
    int levels[6];
    int use_all, active, occupied, slot;
  };
  // In row one, active bin 11 is nearest to bin 12 (distance 1, versus 2 for bin 9), giving slot
  // 2. Row two differs only in use_all, and the expected slot is 3, whose bin 20 equals the
  // occupied bin. In row three, all four bins are 1 away from 6, so the lowest slot, 0, wins.
  const SlotCase cases[] = {
      {{3, 9, 12, 20, 0, 0}, 0, 11, 20, 2},
      {{3, 9, 12, 20, 0, 0}, 1, 11, 20, 3},
      {{5, 7, 7, 5, 0, 0}, 0, 6, 6, 0},
      {{0, 0, 0, 0, 0, 0}, 0, 15, 15, 0},
      {{1, 2, 3, 4, 5, 6}, 0, 30, 30, 5},
  };
  const int n = 4000;
  std::vector<Proto> all = clustered_particles(31, n, 2, 20, 5, 0);
  for(const SlotCase &c : cases)
    {
      for(int k = 0; k < 6; k++)
        All.LevelToTimeBin[k] = c.levels[k];
      All.HighestActiveTimeBin = c.active;
      All.HighestOccupiedTimeBin = c.occupied;
      bind_capacities(room_for_all(n), room_for_all(n), room_for_all(n), room_for_all(n));
      load_particles(all, [](size_t index, const Proto &) { return owner_random(index, 31); });
      std::string out = capture_task0_output([&] { domain_Decomposition(c.use_all, 0); });
      EXPECT_EQ(TakeLevel, c.slot);
      char line[100];
      snprintf(line, sizeof line, "domain decomposition... LevelToTimeBin[TakeLevel=%d]=%d ", c.slot,
               c.levels[c.slot]);
      EXPECT_EQ(count_lines_starting(out, line), 1) << out;
      force_treefree();
      domain_free();
    }
  // Restores the globals so tests that run later see the previous values.
  for(int k = 0; k < 6; k++)
    All.LevelToTimeBin[k] = 0;
  All.HighestActiveTimeBin = 10;
  All.HighestOccupiedTimeBin = 12;
}

/* A group decomposition moves only the particles of one group and leaves
 * the others where they are; parking keeps the full decomposition's arrays
 * intact underneath. */
TEST(DomainDecomposition, GroupDecompositionMovesOnlyTheGroup)
{
  const int n = 12000, group = 7;
  All.Ti_Current = 0;
  All.TopNodeAllocFactor = 0.008;
  std::vector<Proto> all = clustered_particles(41, n, 3, 30, 10, 2);
  std::mt19937 rng(41);
  for(Proto &q : all)
    q.grnr = rng() % 3 == 0 ? group : GRNR_NONE;

  bind_capacities(room_for_all(n), room_for_all(n), room_for_all(n), room_for_all(n));
  load_particles(all, [](size_t index, const Proto &) { return owner_random(index, 41); });
  size_t arena_before = AllocatedBytes;
  capture_task0_output([] { domain_Decomposition(1, 0); });

  // The full decomposition's division and the set of non-group IDs are recorded for comparison
  // after the group decomposition.
  std::vector<long long> full_division = division_signature();
  std::set<MyIDType> outside_before;
  for(int i = 0; i < NumPart; i++)
    if(P[i].GrNr != group)
      outside_before.insert(P[i].ID);
  std::vector<Fingerprint> everything_before = gather_fingerprints(local_fingerprints());

  // GrNr and NumPartGroup are set before the second call; NumPartGroup counts only this task's
  // members of the group.
  GrNr = group;
  NumPartGroup = 0;
  for(int i = 0; i < NumPart; i++)
    NumPartGroup += P[i].GrNr == group;

  // Parks the full decomposition's arrays before the group decomposition allocates its own.
  domain_free_trick();
  std::string out = capture_task0_output([] { domain_Decomposition(1, 0); });

  ASSERT_TRUE(layout_fault().empty()) << "task " << ThisTask << ": " << layout_fault();
  expect_same_particles(everything_before, gather_fingerprints(local_fingerprints()));
  expect_sound_tree_and_pieces();
  expect_same_division_on_all_tasks();

  std::set<MyIDType> outside_after;
  for(int i = 0; i < NumPart; i++)
    {
      if(P[i].GrNr != group)
        outside_after.insert(P[i].ID);
      else
        ASSERT_EQ(DomainTask[top_leaf_of_key(key_of_position(P[i].Pos))], ThisTask) << "group particle ID " << P[i].ID;
    }
  EXPECT_TRUE(outside_before == outside_after) << "a particle outside the group moved";
  EXPECT_EQ(out.find("begin Peano-Hilbert order"), std::string::npos) << "a group decomposition keeps the order";

  // The group decomposition's arrays are freed first, and only then is the parked division brought
  // back and compared with the recorded one.
  force_treefree();
  domain_free();
  domain_allocate_trick();
  EXPECT_TRUE(division_signature() == full_division) << "the parked division did not come back whole";

  // Resets GrNr and frees the restored division, after which the arena must be back at its level
  // before the first decomposition.
  GrNr = -1;
  domain_free();
  EXPECT_EQ(AllocatedBytes, arena_before);
}

}  // namespace
