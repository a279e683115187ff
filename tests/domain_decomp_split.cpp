/* The division of the curve on its own: the splits into pieces of
 * consecutive leaves, the assignment of the pieces to tasks and the memory
 * check, for several task counts on one process (the steps are computed
 * redundantly on every task and need no communication). */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <vector>

#include "domain.h"
#include "domain_decomp_store.h"
#include "proto.h"

namespace {

// Tests the steps that divide the curve on a single process by pointing the decomposition globals
// at vectors owned by a Division object and faking NTask. The tests fill random or hand-picked
// leaf counts and work values, run the split, assignment or memory-check routine, and read the
// results back from the same vectors. An independent long double prefix-sum model predicts the
// split ends, while the assignment is checked for keeping the split's pieces, covering every leaf
// once and balancing work. A Division must stay alive across the calls that use the globals, and
// its destructor restores NTask.
class DecompEnvironment : public testing::Environment {
  void SetUp() override { setup_decomposition_environment(16); }
};
testing::Environment *const decomp_env = testing::AddGlobalTestEnvironment(new DecompEnvironment);

/* Leaf sums and division arrays for ntask tasks and nleaves leaves, pointed
 * to by the globals while the object lives; NTask is set to ntask. */
struct Division {
  // NTask before construction, restored by the destructor.
  int saved_ntask;
  std::vector<float> work, worksph;
  // task starts at -1 for every leaf, so a leaf the assignment never touches keeps a value no task
  // has.
  std::vector<int> count, countsph, countstars, countbhs, task, start, end;
  std::vector<int> load, loadsph, loadstars, loadbhs;
  std::vector<double> listwork, listworksph;

  // Leaf arrays get nleaves entries, start and end one per piece (ntask times MULTIPLEDOMAINS),
  // and the load and work lists one per task.
  Division(int ntask, int nleaves)
      : saved_ntask(NTask), work(nleaves), worksph(nleaves), count(nleaves), countsph(nleaves), countstars(nleaves),
        countbhs(nleaves), task(nleaves, -1), start(ntask * MULTIPLEDOMAINS), end(ntask * MULTIPLEDOMAINS),
        load(ntask), loadsph(ntask), loadstars(ntask), loadbhs(ntask), listwork(ntask), listworksph(ntask)
  {
    NTask = ntask;
    domainWork = work.data();
    domainWorkSph = worksph.data();
    domainCount = count.data();
    domainCountSph = countsph.data();
    domainCountStars = countstars.data();
    domainCountBHs = countbhs.data();
    DomainTask = task.data();
    DomainStartList = start.data();
    DomainEndList = end.data();
    list_load = load.data();
    list_loadsph = loadsph.data();
    list_loadstars = loadstars.data();
    list_loadBHs = loadbhs.data();
    list_work = listwork.data();
    list_worksph = listworksph.data();
  }
  ~Division() { NTask = saved_ntask; }

  // Pairs of start and end leaf in piece-index order.
  std::vector<std::pair<int, int>> pieces(void) const
  {
    std::vector<std::pair<int, int>> p;
    for(size_t n = 0; n < start.size(); n++)
      p.push_back({start[n], end[n]});
    return p;
  }
};

void random_leaves(Division &d, std::mt19937 &rng, bool with_sph)
{
  std::uniform_real_distribution<float> w(0.1f, 30.0f);
  for(size_t l = 0; l < d.work.size(); l++)
    {
      // count falls in 1..40, countsph in 0..count, and worksph is a whole number in 0..countsph;
      // without SPH both SPH values stay 0.
      d.count[l] = 1 + rng() % 40;
      d.work[l] = w(rng);
      d.countsph[l] = with_sph ? (int) (rng() % (d.count[l] + 1)) : 0;
      d.worksph[l] = with_sph ? (float) (rng() % (d.countsph[l] + 1)) : 0.0f;
    }
}

/* Ends of the pieces by the rule, from exact prefix sums of the weights: a
 * piece ends at the first leaf where the cumulative weight reaches
 * (i + 1) / npieces, but leaves one leaf for every later piece; the last
 * piece ends at the last leaf. */
std::vector<int> expected_ends(const std::vector<long double> &weight, int npieces)
{
  std::vector<int> ends;
  int nleaves = (int) weight.size(), start = 0;
  long double cum = 0;
  for(int i = 0; i < npieces; i++)
    {
      // Each piece takes at least its first leaf. It extends while leaves remain beyond one for
      // each later piece and either the cumulative weight is below its target or it is the last
      // piece. With 2 pieces and weights 0.7, 0.1, 0.1, 0.1, piece 0 stops at leaf 0 (0.7 ≥ 0.5),
      // and piece 1 runs on to leaf 3.
      int e = start;
      cum += weight[e];
      long double target = (long double) (i + 1) / npieces;
      while(e < nleaves - (npieces - i) && (cum < target || i == npieces - 1))
        cum += weight[++e];
      ends.push_back(e);
      start = e + 1;
    }
  return ends;
}

void expect_partition(const Division &d, int nleaves)
{
  // Piece n must start right after piece n-1 and hold at least one leaf, and together the pieces
  // must end at the last leaf.
  int next = 0;
  for(size_t n = 0; n < d.start.size(); n++)
    {
      ASSERT_EQ(d.start[n], next) << "piece " << n;
      ASSERT_GE(d.end[n], d.start[n]) << "piece " << n;
      next = d.end[n] + 1;
    }
  ASSERT_EQ(next, nleaves);
}

TEST(DivisionOfTheCurve, WorkBalancedSplitEndsWhereTheWeightReachesItsTarget)
{
  struct Case {
    int ntask, nleaves;
    bool with_sph;
  };
  const Case cases[] = {{1, 200, true}, {2, 50, true}, {3, 400, false}, {5, 333, true}, {4, 32, true}};
  std::mt19937 rng(17);
  for(const Case &c : cases)
    {
      SCOPED_TRACE(testing::Message() << c.ntask << " tasks, " << c.nleaves << " leaves");
      Division d(c.ntask, c.nleaves);
      random_leaves(d, rng, c.with_sph);

      /* the three shares weigh a third each (a thousandth is left over, so
       * the pieces run slightly behind the exact thirds), or a half each
       * without SPH work */
      long double W = 0, N = 0, S = 0;
      for(int l = 0; l < c.nleaves; l++)
        {
          W += d.work[l];
          N += d.count[l];
          S += d.worksph[l];
        }
      std::vector<long double> weight(c.nleaves);
      for(int l = 0; l < c.nleaves; l++)
        weight[l] = S > 0 ? 0.333L * (d.work[l] / W + d.count[l] / N + d.worksph[l] / S)
                          : 0.5L * (d.work[l] / W + d.count[l] / N);

      int npieces = c.ntask * MULTIPLEDOMAINS;
      domain_findSplit_work_balanced(npieces, c.nleaves);
      expect_partition(d, c.nleaves);
      std::vector<int> ends = expected_ends(weight, npieces);
      for(int i = 0; i < npieces; i++)
        ASSERT_EQ(d.end[i], ends[i]) << "piece " << i;
    }
}

TEST(DivisionOfTheCurve, SplitsOfEvenAndExtremeWeights)
{
  const int ntask = 3, npieces = ntask * MULTIPLEDOMAINS;
  {
    // Equal counts in 5 * npieces leaves give exactly five leaves per piece.
    SCOPED_TRACE("equal counts: the count-balanced split gives every piece the same number of leaves");
    Division d(ntask, 5 * npieces);
    for(int l = 0; l < 5 * npieces; l++)
      {
        d.count[l] = 7;
        d.work[l] = 1.5f;
      }
    domain_findSplit_load_balanced(npieces, 5 * npieces);
    for(int i = 0; i < npieces; i++)
      ASSERT_EQ(d.end[i] - d.start[i] + 1, 5) << "piece " << i;
  }
  for(int mode = 0; mode < 2; mode++)
    {
      SCOPED_TRACE(mode ? "count-balanced" : "work-balanced");
      {
        SCOPED_TRACE("as many leaves as pieces: one leaf each");
        Division d(ntask, npieces);
        std::mt19937 rng(3);
        random_leaves(d, rng, true);
        // With exactly one leaf per piece, the weights cannot matter: piece i must be leaf i.
        mode ? domain_findSplit_load_balanced(npieces, npieces) : domain_findSplit_work_balanced(npieces, npieces);
        for(int i = 0; i < npieces; i++)
          ASSERT_TRUE(d.start[i] == i && d.end[i] == i) << "piece " << i;
      }
      {
        SCOPED_TRACE("all weight in the first leaf: one leaf each, the last piece takes the rest");
        int nleaves = npieces + 20;
        Division d(ntask, nleaves);
        // All other leaves stay zero, so the cumulative weight reaches every target after leaf 0;
        // each piece takes one leaf and the last runs from npieces-1 to the end.
        d.count[0] = 1000;
        d.work[0] = 1000;
        mode ? domain_findSplit_load_balanced(npieces, nleaves) : domain_findSplit_work_balanced(npieces, nleaves);
        expect_partition(d, nleaves);
        for(int i = 0; i < npieces - 1; i++)
          ASSERT_EQ(d.end[i], i) << "piece " << i;
        ASSERT_EQ(d.start[npieces - 1], npieces - 1);
      }
    }
}

TEST(DivisionOfTheCurve, AssignmentGivesEveryTaskItsPiecesAndEveryLeafOnce)
{
  const int ntasks[] = {1, 2, 3, 5, 8};
  std::mt19937 rng(23);
  for(int ntask : ntasks)
    for(int with_sph = 0; with_sph < 2; with_sph++)
      {
        SCOPED_TRACE(testing::Message() << ntask << " tasks, SPH work " << with_sph);
        // Between three and seven leaves per piece.
        int nleaves = ntask * MULTIPLEDOMAINS * (3 + rng() % 5);
        Division d(ntask, nleaves);
        random_leaves(d, rng, with_sph);
        int npieces = ntask * MULTIPLEDOMAINS;

        size_t arena_before = AllocatedBytes;
        domain_findSplit_work_balanced(npieces, nleaves);
        std::vector<std::pair<int, int>> split = d.pieces();

        /* the heaviest pieces by work share plus SPH-work share */
        double W = 0, S = 0;
        std::vector<double> pw(npieces, 0), ps(npieces, 0);
        for(int n = 0; n < npieces; n++)
          for(int l = split[n].first; l <= split[n].second; l++)
            {
              pw[n] += d.work[l];
              ps[n] += d.worksph[l];
            }
        for(int n = 0; n < npieces; n++)
          {
            W += pw[n];
            S += ps[n];
          }
        std::vector<std::pair<double, int>> heaviest;
        // Negated so that an ascending sort puts the heaviest first; the 1e-30 keeps the shares
        // finite when there is no SPH work and S is 0.
        for(int n = 0; n < npieces; n++)
          heaviest.push_back({-(pw[n] / (W + 1e-30) + ps[n] / (S + 1e-30)), n});
        std::sort(heaviest.begin(), heaviest.end());

        // The assignment must return every block it takes from the arena.
        domain_assign_load_or_work_balanced(1, MULTIPLEDOMAINS);
        EXPECT_EQ(AllocatedBytes, arena_before);

        std::vector<std::pair<int, int>> assigned = d.pieces();
        std::vector<std::pair<int, int>> sorted = assigned;
        std::sort(sorted.begin(), sorted.end());
        // The assignment may only reorder pieces among the slots, never change their bounds.
        ASSERT_TRUE(sorted == split) << "the assignment lost or changed pieces";

        std::vector<int> seen(nleaves, 0);
        std::vector<double> taskwork(ntask, 0);
        for(int ta = 0; ta < ntask; ta++)
          for(int m = 0; m < MULTIPLEDOMAINS; m++)
            for(int l = assigned[ta * MULTIPLEDOMAINS + m].first; l <= assigned[ta * MULTIPLEDOMAINS + m].second; l++)
              {
                ASSERT_EQ(d.task[l], ta) << "leaf " << l;
                seen[l]++;
                taskwork[ta] += d.work[l];
              }
        for(int l = 0; l < nleaves; l++)
          ASSERT_EQ(seen[l], 1) << "leaf " << l;

        // The ntask heaviest pieces are expected to go one to each task, the k-th heaviest to task
        // k.
        for(int k = 0; k < ntask; k++)
          EXPECT_EQ(d.task[split[heaviest[k].second].first], k) << k << "-th heaviest piece";

        double maxwork = *std::max_element(taskwork.begin(), taskwork.end());
        EXPECT_LT(maxwork / (W / ntask), 1.25) << "gravity work of the busiest task over the mean";
      }
}

TEST(DivisionOfTheCurve, MemoryCheckNamesTheFirstKindOverItsCeiling)
{
  struct Case {
    const char *name;
    int load, sph, stars, bhs;
    int result;
    const char *kind; /* the label in the message, "" for the particle count */
  };
  /* ceilings: 100 particles, 60 gas, 40 stars, 20 black holes on task 1 */
  const Case cases[] = {
      {"every kind at its ceiling", 100, 60, 40, 20, 0, nullptr},
      {"one particle too many", 101, 60, 40, 20, 1, ""},
      {"gas over", 90, 61, 0, 0, 1, "(SPH) "},
      {"stars and black holes over: stars are named", 90, 10, 41, 21, 1, "(STARS) "},
      {"black holes over", 90, 10, 10, 21, 1, "(BHs) "},
  };
  // This factor enters the reported imbalance, 1.5 * needed / limit; for 101 particles against
  // 100, that is 1.515.
  All.PartAllocFactor = 1.5;
  for(const Case &c : cases)
    {
      SCOPED_TRACE(c.name);
      const int ntask = 2, nleaves = ntask * MULTIPLEDOMAINS;
      Division d(ntask, nleaves);
      // One leaf per piece, so piece n is leaf n and task 1 holds the leaves from MULTIPLEDOMAINS
      // on, including l2.
      for(int n = 0; n < nleaves; n++)
        d.start[n] = d.end[n] = n;
      /* task 1 owns leaves MULTIPLEDOMAINS..; spread its loads over two of them */
      int l1 = MULTIPLEDOMAINS, l2 = MULTIPLEDOMAINS + 3;
      d.count[l1] = c.load / 2;
      // An odd load still sums exactly; 101 splits into 50 and 51.
      d.count[l2] = c.load - c.load / 2;
      d.countsph[l1] = c.sph;
      d.countstars[l2] = c.stars;
      d.countbhs[l1] = c.bhs;
      // Five particles on task 0 show that its load is summed separately from task 1's.
      d.count[0] = 5;
      maxLoad = 100;
      maxLoadsph = 60;
      maxLoadstars = 40;
      maxLoadBHs = 20;

      int result = 0;
      std::string out = capture_task0_output([&] { result = domain_check_memory_bound(MULTIPLEDOMAINS); });
      EXPECT_EQ(result, c.result);
      EXPECT_EQ(d.load[0], 5);
      EXPECT_EQ(d.load[1], c.load);
      EXPECT_EQ(d.loadsph[1], c.sph);
      EXPECT_EQ(d.loadstars[1], c.stars);
      EXPECT_EQ(d.loadbhs[1], c.bhs);
      if(c.kind)
        {
          int limits[4] = {100, 60, 40, 20}, needed[4] = {c.load, c.sph, c.stars, c.bhs};
          // Maps the label to its ceiling: "" is the particle count, "(SPH) " is gas, a second
          // character of 'S' is stars, and anything else is black holes. When stars and black
          // holes are both over, only the stars message is expected.
          int k = std::string(c.kind).empty() ? 0 : std::string(c.kind) == "(SPH) " ? 1 : c.kind[1] == 'S' ? 2 : 3;
          char line[200];
          snprintf(line, sizeof line, "desired memory imbalance=%g  %s(limit=%d, needed=%d)\n",
                   1.5 * needed[k] / limits[k], c.kind, limits[k], needed[k]);
          // The whole output must be this single line.
          EXPECT_EQ(out, line);
        }
      else
        EXPECT_EQ(out, "");
    }
}

}  // namespace
