/* The subhalo finder's distributed linked list against a model of the same
 * four arrays held whole on every task: a seeded random sequence of list
 * creations, appends, attaches, head queries and rank walks issued by the
 * tasks in turn, compared entry by entry; the requests each operation sends
 * are counted (a run of entries on one other task costs one request), and
 * the set assembly and marking operations are checked against the model. */
#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "allvars.h"
#include "domain_decomp_store.h"
#include "lumtrak.h"
#include "proto.h"

/* Every point-to-point send of this process, by tag: the requests an
 * operation costs. */
static std::map<int, long> SendsByTag;
// Sum over all tags; checks compare it before and after an operation.
static long SendsTotal;

// Replaces MPI_Send through the profiling interface, so sends made inside the library are counted
// too before going on to PMPI_Send. Other send calls are not counted.
extern "C" int MPI_Send(const void *buf, int count, MPI_Datatype type, int dest, int tag, MPI_Comm comm)
{
  SendsByTag[tag]++;
  SendsTotal++;
  return PMPI_Send(buf, count, type, dest, tag, comm);
}

using namespace lumtrak_collective;

namespace {

// Tasks differ in size: with three tasks they hold 5, 9 and 13 entries.
int local_count(int task) { return 5 + 4 * task; }

// Every task builds the same model and draws the same random numbers. The model therefore stays
// identical everywhere, while only the active task calls the library.
struct Model {
  std::vector<long long> ids; /* every global index in task order */
  std::map<long long, long long> head, next, tail;
  std::map<long long, int> len;
  std::vector<long long> heads; /* current list heads */

  void init(void)
  {
    ids.clear();
    heads.clear();
    for(int t = 0; t < NTask; t++)
      for(int i = 0; i < local_count(t); i++)
        {
          // The task goes in the upper 32 bits and the local index in the lower: task 2, entry 3
          // gives (2 << 32) + 3. owner() shifts it back.
          long long g = ((long long) t << 32) + i;
          ids.push_back(g);
          head[g] = next[g] = tail[g] = -1;
          len[g]                      = 0;
        }
  }
  std::vector<long long> members(long long h) const
  {
    std::vector<long long> m;
    // Follows next from h until -1, so every list must end in -1.
    for(long long s = h; s >= 0; s = next.at(s))
      m.push_back(s);
    return m;
  }
};

int owner(long long g) { return (int) (g >> 32); }

/* number of runs of consecutive entries on other tasks than the active one */
long remote_runs(const std::vector<long long> &m, int active)
{
  // A run starts at each entry on another task whose predecessor has a different owner. Owners [0,
  // 1, 1, 2, 0, 1] with active 0 give runs at positions 1, 3 and 5, so 3.
  long runs = 0;
  for(size_t k = 0; k < m.size(); k++)
    if(owner(m[k]) != active && (k == 0 || owner(m[k - 1]) != owner(m[k])))
      runs++;
  return runs;
}

class DistLinkList : public ::testing::Test {
 protected:
  std::vector<long long> head_, next_, tail_;
  std::vector<int> len_;
  std::vector<unbind_data> ud_;

  // The decomposition is set up once per process; the arrays are rebuilt for each test. Every
  // third particle has type 0, and submark starts at 1 << 30, so the marks written later are
  // visible.
  void SetUp() override
  {
    static bool environment = false;
    if(!environment)
      setup_decomposition_environment(64);
    environment = true;
    int n = local_count(ThisTask);
    bind_capacities(n + 4, 4, 4, 4);
    NumPart      = n;
    NumPartGroup = n;
    for(int i = 0; i < n; i++)
      {
        P[i].Type    = i % 3 == 0 ? 0 : 1;
        P[i].submark = 1 << 30;
      }
    head_.assign(n, -1);
    next_.assign(n, -1);
    tail_.assign(n, -1);
    len_.assign(n, 0);
    ud_.assign(n, unbind_data{-1});
    // The library globals point into fixture vectors that live as long as the test.
    Head = head_.data();
    Next = next_.data();
    Tail = tail_.data();
    Len  = len_.data();
    ud   = ud_.data();
  }

  /* every task's entries gathered on every task, compared with the model */
  void compare_all(const Model &M)
  {
    // Each task packs four values per entry. Allgatherv in task order matches the order of M.ids,
    // so entry k sits at offset 4k.
    int n = local_count(ThisTask);
    std::vector<long long> mine(4 * n);
    for(int i = 0; i < n; i++)
      {
        mine[4 * i]     = Head[i];
        mine[4 * i + 1] = Next[i];
        mine[4 * i + 2] = Tail[i];
        mine[4 * i + 3] = Len[i];
      }
    std::vector<int> counts(NTask), offs(NTask);
    int total = 0;
    for(int t = 0; t < NTask; t++)
      {
        counts[t] = 4 * local_count(t);
        offs[t]   = total;
        total += counts[t];
      }
    std::vector<long long> all(total);
    MPI_Allgatherv(mine.data(), 4 * n, MPI_LONG_LONG, all.data(), counts.data(), offs.data(), MPI_LONG_LONG,
                   MPI_COMM_WORLD);
    for(size_t k = 0; k < M.ids.size(); k++)
      {
        long long g = M.ids[k];
        SCOPED_TRACE(testing::Message() << "entry task " << owner(g) << " local " << (g & 0xffffffff));
        EXPECT_EQ(all[4 * k], M.head.at(g));
        EXPECT_EQ(all[4 * k + 1], M.next.at(g));
        EXPECT_EQ(all[4 * k + 2], M.tail.at(g));
        EXPECT_EQ(all[4 * k + 3], M.len.at(g));
      }
  }
};

TEST_F(DistLinkList, RandomTurnsMatchModel)
{
  Model M;
  M.init();
  // Random draws must not depend on me; otherwise the tasks' models would drift apart.
  std::mt19937_64 rng(20261215);
  std::vector<long long> free_ids = M.ids;
  std::shuffle(free_ids.begin(), free_ids.end(), rng);

  int turns = 6 * NTask;
  for(int turn = 0; turn < turns; turn++)
    {
      int active = turn % NTask;
      int nops   = 12;
      bool me    = active == ThisTask;
      for(int op = 0; op < nops; op++)
        {
          int kind = (int) (rng() % 6);
          // A new list is made when none exists or when kind is 0. The break ends this turn's
          // operations only when no heads and no free ids remain.
          if(M.heads.empty() || (kind == 0 && !free_ids.empty()))
            {
              if(free_ids.empty())
                break;
              /* a new list of one particle */
              long long x = free_ids.back();
              free_ids.pop_back();
              long sends = SendsTotal;
              if(me)
                lumtrak_distlinklist_set_all(x, x, x, 1, -1);
              M.head[x] = x;
              M.tail[x] = x;
              M.len[x]  = 1;
              M.next[x] = -1;
              M.heads.push_back(x);
              if(me)
                {
                  // Setting all fields of an entry on another task costs one request; a local one
                  // costs none.
                  EXPECT_EQ(SendsTotal - sends, owner(x) != active ? 1 : 0);
                }
            }
          else if(kind <= 2 && !free_ids.empty())
            {
              /* append x to the list of h */
              long long x = free_ids.back();
              free_ids.pop_back();
              long long h      = M.heads[rng() % M.heads.size()];
              long long mtail  = M.tail[h];
              // Bit 1 means x shares the owner of h, and bit 2 means the old tail does. The
              // expected sends are one for a remote h, plus one each for a remote x or tail whose
              // bit is clear. With active 0, h and the tail on task 1 and x on task 2, the flags
              // are 2 and the sends are 1 + 1 + 0 = 2.
              int want_flags   = (owner(x) == owner(h) ? 1 : 0) | (owner(mtail) == owner(h) ? 2 : 0);
              long want_sends  = (owner(h) != active) + (!(want_flags & 1) && owner(x) != active) +
                                (!(want_flags & 2) && owner(mtail) != active);
              long sends       = SendsTotal;
              if(me)
                {
                  long long tail;
                  int flags = lumtrak_distlinklist_get_tail_set_tail_increaselen(h, &tail, x);
                  EXPECT_EQ(tail, mtail);
                  EXPECT_EQ(flags, want_flags);
                  // The follow-up writes are issued only for clear bits, and the send count must
                  // match that.
                  if(!(flags & 1))
                    lumtrak_distlinklist_set_headandnext(x, h, -1);
                  if(!(flags & 2))
                    lumtrak_distlinklist_set_next(tail, x);
                  EXPECT_EQ(SendsTotal - sends, want_sends);
                }
              M.tail[h] = x;
              M.len[h]++;
              M.head[x]     = h;
              M.next[x]     = -1;
              M.next[mtail] = x;
            }
          else if(kind <= 4 && M.heads.size() >= 2)
            {
              /* attach the list of a behind the list of h */
              size_t ka = rng() % M.heads.size(), kh = rng() % M.heads.size();
              if(ka == kh)
                kh = (kh + 1) % M.heads.size();
              long long a = M.heads[ka], h = M.heads[kh];
              std::vector<long long> moved = M.members(a);
              // Only tag 213 is counted: the head rewrite walk must cost one request per remote
              // run of a's members.
              long sends213                = SendsByTag[213];
              if(me)
                {
                  long long t, ta;
                  int l, la;
                  lumtrak_distlinklist_get_tailandlen(h, &t, &l);
                  lumtrak_distlinklist_get_tailandlen(a, &ta, &la);
                  EXPECT_EQ(t, M.tail[h]);
                  EXPECT_EQ(l, M.len[h]);
                  EXPECT_EQ(ta, M.tail[a]);
                  EXPECT_EQ(la, M.len[a]);
                  // The tail and length of h are set first, then the old tail is linked to a. Then
                  // each member of a gets head h; set_head_get_next returns the next entry until
                  // it is negative.
                  lumtrak_distlinklist_set_tailandlen(h, ta, l + la);
                  lumtrak_distlinklist_set_next(t, a);
                  for(long long s = a; s >= 0;)
                    s = lumtrak_distlinklist_set_head_get_next(s, h);
                  EXPECT_EQ(SendsByTag[213] - sends213, remote_runs(moved, active));
                }
              long long t = M.tail[h];
              M.len[h] += M.len[a];
              M.tail[h] = M.tail[a];
              M.next[t] = a;
              for(long long s : moved)
                M.head[s] = h;
              // a stops being a head once its members follow h.
              M.heads.erase(M.heads.begin() + ka);
            }
          else
            {
              /* queries, including two heads on one task */
              long long e  = M.ids[rng() % M.ids.size()];
              // e2 is drawn on the owner of e, so both heads are asked of one task: one send if
              // that task is not active.
              long long e2 = ((long long) owner(e) << 32) + (long long) (rng() % local_count(owner(e)));
              if(me)
                {
                  EXPECT_EQ(lumtrak_distlinklist_get_head(e), M.head[e]);
                  EXPECT_EQ(lumtrak_distlinklist_get_next(e), M.next[e]);
                  EXPECT_EQ(lumtrak_distlinklist_get_rank(e), M.len[e]);
                  long long h1, h2;
                  long sends = SendsTotal;
                  lumtrak_distlinklist_get_two_heads(e, e2, &h1, &h2);
                  EXPECT_EQ(h1, M.head[e]);
                  EXPECT_EQ(h2, M.head[e2]);
                  EXPECT_EQ(SendsTotal - sends, owner(e) != active ? 1 : 0);
                }
            }
        }
      // The active task ends its turn while the others serve its requests; the barrier keeps the
      // turns apart.
      if(me)
        lumtrak_distlinklist_end_turn();
      else
        lumtrak_poll_for_requests();
      MPI_Barrier(MPI_COMM_WORLD);
    }

  /* every list still walks from its head through Len entries to its tail */
  for(long long h : M.heads)
    {
      std::vector<long long> m = M.members(h);
      ASSERT_EQ((int) m.size(), M.len[h]);
      ASSERT_EQ(m.back(), M.tail[h]);
    }
  compare_all(M);

  /* rank walks, each list by another active task */
  long long start = 0;
  // start carries over between lists, so ranks run on across all lists: a first list of 3 gets 0,
  // 1, 2, and the next starts at 3. The walk stores each rank in Len, as the model update after
  // the barrier does. Tag 224 must cost one request per remote run.
  for(size_t k = 0; k < M.heads.size(); k++)
    {
      int active                 = (int) (k % NTask);
      std::vector<long long> m   = M.members(M.heads[k]);
      if(active == ThisTask)
        {
          long before    = SendsByTag[224];
          long long rank = start;
          for(long long s = M.heads[k]; s >= 0;)
            s = lumtrak_distlinklist_setrank_and_get_next(s, &rank);
          EXPECT_EQ(rank, start + (long long) m.size());
          EXPECT_EQ(SendsByTag[224] - before, remote_runs(m, active));
          lumtrak_distlinklist_end_turn();
        }
      else
        lumtrak_poll_for_requests();
      MPI_Barrier(MPI_COMM_WORLD);
      for(long long s : m)
        M.len[s] = (int) start++;
    }
  compare_all(M);
}

TEST_F(DistLinkList, SetsAndMarksFromOtherTasks)
{
  Model M;
  M.init();
  std::mt19937_64 rng(77);

  /* candidate numbers in Tail, written by the last task */
  int writer = NTask - 1;
  // Candidate numbers range from -1 to 2. Every task draws them; only the last task writes them,
  // with length 0.
  for(long long g : M.ids)
    M.tail[g] = (long long) (rng() % 4) - 1;
  if(ThisTask == writer)
    {
      for(long long g : M.ids)
        lumtrak_distlinklist_set_tailandlen(g, M.tail[g], 0);
      lumtrak_distlinklist_end_turn();
    }
  else
    lumtrak_poll_for_requests();
  MPI_Barrier(MPI_COMM_WORLD);

  std::vector<long long> order = M.ids;
  std::shuffle(order.begin(), order.end(), rng);

  /* the unbound particles into the set, then the particles bound to 1 */
  for(int pass = 0; pass < 2; pass++)
    {
      // The set counters start from zero in each pass.
      LocalLen = 0;
      for(int t = 0; t < PARTTYPE_COUNT; t++)
        LocalLenType[t] = 0;
      if(ThisTask == 0)
        {
          // Pass 0 adds the entries whose Tail is negative, and pass 1 those bound to candidate 1.
          // Each task expects its own entries appended to ud in the shuffled order.
          for(long long g : order)
            if(pass == 0)
              lumtrak_distlinklist_add_particle(g);
            else
              lumtrak_distlinklist_add_bound_particles(g, 1);
          lumtrak_distlinklist_end_turn();
        }
      else
        lumtrak_poll_for_requests();
      MPI_Barrier(MPI_COMM_WORLD);

      std::vector<int> want;
      int want_types[PARTTYPE_COUNT] = {0};
      for(long long g : order)
        if(owner(g) == ThisTask && (pass == 0 ? M.tail[g] < 0 : M.tail[g] == 1))
          {
            int i = (int) (g & 0xffffffff);
            want.push_back(i);
            want_types[P[i].Type]++;
          }
      EXPECT_EQ(LocalLen, (int) want.size()) << "pass " << pass;
      // The min keeps the loop inside both arrays if the lengths differ.
      for(int k = 0; k < std::min(LocalLen, (int) want.size()); k++)
        EXPECT_EQ(ud[k].index, want[k]);
      if(pass == 0)
        {
          for(int t = 0; t < PARTTYPE_COUNT; t++)
            EXPECT_EQ(LocalLenType[t], want_types[t]);
        }
    }

  /* marks: target task and candidate number of each particle */
  std::map<long long, std::pair<int, int>> marks;
  // Drawn in the same order on every task, so each task knows the marks meant for its own
  // particles.
  for(long long g : M.ids)
    marks[g] = {(int) (rng() % NTask), (int) (rng() % 1000)};
  if(ThisTask == 0)
    {
      for(long long g : order)
        lumtrak_distlinklist_mark_particle(g, marks[g].first, marks[g].second);
      lumtrak_distlinklist_end_turn();
    }
  else
    lumtrak_poll_for_requests();
  MPI_Barrier(MPI_COMM_WORLD);
  for(int i = 0; i < NumPartGroup; i++)
    {
      long long g = ((long long) ThisTask << 32) + i;
      EXPECT_EQ(P[i].targettask, marks[g].first);
      EXPECT_EQ(P[i].submark, marks[g].second);
    }
}

} // namespace
