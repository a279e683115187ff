/* The collective candidate search against a sequential version of the same
 * growth, chaining and ranking on the whole group held by one process: a
 * group of three density peaks with random task ownership of its particles
 * gives identical (head, length, rank) sets on every task count; the ranks
 * are a permutation and any two candidates are nested or disjoint. */
#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "allvars.h"
#include "domain_decomp_store.h"
#include "lumtrak.h"
#include "proto.h"

using namespace lumtrak_collective;

namespace {

// One particle of the test group: task is drawn at random, local is its index among that task's
// particles in descending density order, gidx packs task into the high 32 bits and local into the
// low ones, and ngb holds up to two denser neighbours.
struct GPart {
  double pos[3];
  double density;
  int task, local;
  long long gidx;
  int ngbcount;
  int ngb[2]; /* positions in the density order */
};

/* the group, identical on every task, in descending density order */
std::vector<GPart> make_group(int n, std::vector<int> &count_per_task)
{
  // A fixed seed lets every task build the identical group without any communication.
  std::mt19937_64 rng(4242);
  std::normal_distribution<double> gauss(0, 1);
  std::uniform_real_distribution<double> uni(0, 1);
  const double centre[3][3] = {{0, 0, 0}, {3, 0, 0}, {0, 2.5, 0}};
  const double width[3]     = {1.0, 0.5, 0.4};
  std::vector<GPart> g(n);
  for(int j = 0; j < n; j++)
    {
      // Multiples of 5 go to peak 1 and other multiples of 7 to peak 2, so j=35 lands in peak 1;
      // the rest fill the broad peak 0.
      int b = j % 5 == 0 ? 1 : (j % 7 == 0 ? 2 : 0);
      for(int k = 0; k < 3; k++)
        g[j].pos[k] = centre[b][k] + width[b] * gauss(rng);
      double rho = 0;
      for(int c = 0; c < 3; c++)
        {
          double r2 = 0;
          for(int k = 0; k < 3; k++)
            r2 += (g[j].pos[k] - centre[c][k]) * (g[j].pos[k] - centre[c][k]);
          // The density sums the unnormalised Gaussians of all three peaks, so it has maxima at
          // the centres and saddles between them.
          rho += std::exp(-0.5 * r2 / (width[c] * width[c])) / (width[c] * width[c] * width[c]);
        }
      // A jitter of at most 0.1% keeps densities distinct, so the descending order has no ties.
      g[j].density = rho * (1 + 1e-3 * uni(rng));
      g[j].task    = (int) (rng() % NTask);
    }
  // Sorting comes before the local indices are assigned, so each task's local order follows
  // descending density.
  std::sort(g.begin(), g.end(), [](const GPart &a, const GPart &b) { return a.density > b.density; });
  count_per_task.assign(NTask, 0);
  for(GPart &p : g)
    {
      p.local = count_per_task[p.task]++;
      // For example, task 2 with local 5 gives 2·2^32+5, so ordering by gidx orders by task first
      // and then by local index.
      p.gidx  = ((long long) p.task << 32) + p.local;
    }
  /* the two nearest denser particles within a fixed radius */
  const double rlink2 = 0.7 * 0.7;
  for(int j = 0; j < n; j++)
    {
      std::vector<std::pair<double, int>> near;
      // Only i<j is scanned, which means only denser particles, so neighbours always point earlier
      // in the order; ngbcount 0 marks a local density maximum.
      for(int i = 0; i < j; i++)
        {
          double r2 = 0;
          for(int k = 0; k < 3; k++)
            r2 += (g[j].pos[k] - g[i].pos[k]) * (g[j].pos[k] - g[i].pos[k]);
          if(r2 < rlink2)
            near.push_back({r2, i});
        }
      std::sort(near.begin(), near.end());
      g[j].ngbcount = (int) std::min<size_t>(2, near.size());
      for(int s = 0; s < g[j].ngbcount; s++)
        g[j].ngb[s] = near[s].second;
    }
  return g;
}

// A candidate as its head's gidx, the rank of that head and its length; the operators let whole
// sets be sorted and compared.
struct Cand {
  long long head, rank;
  int len;
  bool operator<(const Cand &o) const { return std::tie(head, rank, len) < std::tie(o.head, o.rank, o.len); }
  bool operator==(const Cand &o) const { return head == o.head && rank == o.rank && len == o.len; }
};

/* the same search on the whole group in one process */
std::vector<Cand> sequential_search(const std::vector<GPart> &g, int desngb, std::vector<long long> &rank_of)
{
  int n = (int) g.size();
  // len and tail are kept up to date only at a list's head; next links the members from head to
  // tail.
  std::vector<int> head(n, -1), next(n, -1), tail(n, -1), len(n, 0);
  std::vector<Cand> cands;
  for(int x = 0; x < n; x++)
    {
      int h = -1;
      if(g[x].ngbcount == 0)
        {
          head[x] = tail[x] = x;
          len[x]            = 1;
          continue;
        }
      h = head[g[x].ngb[0]];
      // Two neighbours in different lists mark a saddle, where the two lists are joined.
      if(g[x].ngbcount == 2 && head[g[x].ngb[1]] != h)
        {
          int a = head[g[x].ngb[1]];
          // The longer list absorbs the shorter one, and a tie keeps the first neighbour's list;
          // the absorbed list is a candidate only if it has at least desngb members.
          if(len[h] < len[a])
            std::swap(h, a);
          if(len[a] >= desngb)
            cands.push_back({g[a].gidx, -1, len[a]});
          next[tail[h]] = a;
          tail[h]       = tail[a];
          len[h] += len[a];
          // Walks the absorbed members and gives each of them h as its new head.
          for(int s = a; s >= 0; s = next[s])
            head[s] = h;
        }
      next[tail[h]] = x;
      tail[h]       = x;
      len[h]++;
      head[x] = h;
      next[x] = -1;
    }
  /* root lists chained by task, then by local index of their heads */
  std::vector<int> roots;
  for(int x = 0; x < n; x++)
    if(head[x] == x)
      roots.push_back(x);
  std::sort(roots.begin(), roots.end(), [&](int a, int b) { return g[a].gidx < g[b].gidx; });
  // The root lists are joined tail to head in gidx order, so one chain runs through the whole
  // group.
  for(size_t k = 0; k + 1 < roots.size(); k++)
    next[tail[roots[k]]] = roots[k + 1];
  cands.push_back({g[roots[0]].gidx, -1, n});
  std::vector<long long> rank(n, -1);
  long long r = 0;
  for(int s = roots[0]; s >= 0; s = next[s])
    rank[s] = r++;
  // Checks that the chain reaches all n particles exactly once.
  EXPECT_EQ(r, n);
  // A joined list stays contiguous in the chain, so a candidate covers the ranks rank to
  // rank+len-1.
  for(Cand &c : cands)
    for(int x = 0; x < n; x++)
      if(g[x].gidx == c.head)
        c.rank = rank[x];
  rank_of = rank;
  return cands;
}

TEST(CollectiveCandidates, MatchSequentialSearch)
{
  // The decomposition environment is set up only once per process, even when the test runs several
  // times.
  static bool environment = false;
  if(!environment)
    setup_decomposition_environment(64);
  environment = true;

  const int n    = 1200;
  All.DesLinkNgb = 20;
  std::vector<int> counts;
  std::vector<GPart> g = make_group(n, counts);
  std::vector<long long> seq_rank;
  std::vector<Cand> want = sequential_search(g, All.DesLinkNgb, seq_rank);
  ASSERT_GE(want.size(), 3u) << "the planted peaks give saddle candidates";

  /* this task's particles, and its stretch of the density order */
  int nloc     = counts[ThisTask];
  NumPartGroup = nloc;
  // The task takes the stretch of the density order of length counts[ThisTask] that follows the
  // counts of all lower tasks.
  int first    = 0;
  for(int t = 0; t < ThisTask; t++)
    first += counts[t];
  std::vector<sort_density_data> sdv(nloc);
  for(int k = 0; k < nloc; k++)
    {
      const GPart &p   = g[first + k];
      sdv[k].density   = p.density;
      sdv[k].ngbcount  = p.ngbcount;
      sdv[k].index     = p.gidx;
      // Neighbours are passed by gidx, with -1 when a neighbour is absent.
      sdv[k].ngb_index1 = p.ngbcount > 0 ? g[p.ngb[0]].gidx : -1;
      sdv[k].ngb_index2 = p.ngbcount > 1 ? g[p.ngb[1]].gidx : -1;
    }
  std::vector<long long> head(nloc, -1), next(nloc, -1), tail(nloc, -1);
  std::vector<int> len(nloc, 0);
  // The table holds n/DesLinkNgb+1 entries, which is 61 here.
  std::vector<lumtrak_collective::cand_dat> cand(n / All.DesLinkNgb + 1);
  // The search reads and writes these globals, bound to vectors that live until the end of the
  // test.
  Head           = head.data();
  Next           = next.data();
  Tail           = tail.data();
  Len            = len.data();
  sd             = sdv.data();
  candidates     = cand.data();
  max_candidates = (int) cand.size();
  count_cand     = 0;

  lumtrak_col_find_candidates(n);

  /* all candidates on every task */
  std::vector<long long> mine;
  // Candidates are flattened into triples so that one MPI type carries them.
  for(int c = 0; c < count_cand; c++)
    {
      mine.push_back(candidates[c].head);
      mine.push_back(candidates[c].rank);
      mine.push_back(candidates[c].len);
    }
  int m = (int) mine.size();
  std::vector<int> ms(NTask), offs(NTask);
  MPI_Allgather(&m, 1, MPI_INT, ms.data(), 1, MPI_INT, MPI_COMM_WORLD);
  int total = 0;
  for(int t = 0; t < NTask; t++)
    {
      // The offsets are a prefix sum: counts 6 and 3 give offsets 0 and 6 and a total of 9.
      offs[t] = total;
      total += ms[t];
    }
  std::vector<long long> all(total);
  MPI_Allgatherv(mine.data(), m, MPI_LONG_LONG, all.data(), ms.data(), offs.data(), MPI_LONG_LONG, MPI_COMM_WORLD);
  std::vector<Cand> got;
  for(int k = 0; k < total; k += 3)
    got.push_back({all[k], all[k + 1], (int) all[k + 2]});

  /* the background is the last task's last candidate */
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().len, n);
  EXPECT_EQ(got.back().rank, 0);

  // The sorted copies compare as multisets, whichever task found each candidate.
  std::vector<Cand> a = got, b = want;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  EXPECT_EQ(a.size(), b.size());
  EXPECT_TRUE(a == b);

  /* ranks: each particle's as in the sequential search, a permutation */
  for(int k = 0; k < nloc; k++)
    EXPECT_GE(Len[k], 0);
  // After the search, Len holds each local particle's rank, indexed by its local index.
  for(int x = 0; x < n; x++)
    if(g[x].task == ThisTask)
      {
        EXPECT_EQ(Len[g[x].local], seq_rank[x]);
      }
  // n distinct values with minimum 0 and maximum n-1 can only be the ranks 0 to n-1.
  std::set<long long> seen(seq_rank.begin(), seq_rank.end());
  EXPECT_EQ((int) seen.size(), n);
  EXPECT_EQ(*seen.begin(), 0);
  EXPECT_EQ(*seen.rbegin(), n - 1);

  /* nested or disjoint */
  for(const Cand &c : got)
    for(const Cand &d : got)
      {
        // The ranges are half-open; every pair is checked, including a candidate against itself,
        // which counts as nested.
        long long c0 = c.rank, c1 = c.rank + c.len, d0 = d.rank, d1 = d.rank + d.len;
        bool disjoint = c1 <= d0 || d1 <= c0;
        bool nested   = (c0 <= d0 && d1 <= c1) || (d0 <= c0 && c1 <= d1);
        EXPECT_TRUE(disjoint || nested);
      }
}

} // namespace
