/* The neighbour searches against brute force in the periodic box: every
 * search runs as the walk of an export/import loop, so on several tasks the
 * neighbours found locally and on the tasks the target was sent to must
 * together be exactly those that a direct sum over all particles finds at
 * their nearest periodic image.  Gas drifts lazily: the particles and nodes
 * start one step behind, and the searches must predict what they touch.
 * Probes sit on faces and corners of the box and at distances exactly equal
 * to the radius. */
#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "box_util.h"
#include "gather_util.h"
#include "export_import.h"
#include "proto.h"
#include "tree_support.h"

namespace {

std::vector<int> sendcount_matrix_store;

class NgbEnvironment : public testing::Environment {
  void SetUp() override
  {
    tree_test_environment();
    boxSize = All.BoxSize;
    boxHalf = 0.5 * All.BoxSize;
    inverse_boxSize = 1.0 / All.BoxSize;
    sendcount_matrix_store.assign((size_t) NTask * NTask, 0);
  }
};
testing::Environment *const ngb_env = testing::AddGlobalTestEnvironment(new NgbEnvironment);

const integertime TI_BUILD = 64, TI_SEARCH = 64 + 2048; /* gas moves by up to about one radius */
const MyIDType PROBE_ID = 90000000ULL;
const int FOF_MASK = 1 << PARTTYPE_DM;

unsigned long long mix(MyIDType id)
{
  unsigned long long z = id + 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

/* A particle of the probe table: dyadic coordinates, so that distances
 * equal to a radius are exact; no velocity. */
struct Probe {
  double pos[3];
  double hsml;
  int type;
};

/* Pairs at exactly the radius across a face (accepted), a hair beyond it
 * (rejected), radii 1 and 3 at distance 2 (only the pair search links
 * them), a corner whose neighbours lie at the other seven corners, and a
 * dark-matter particle on top of a gas probe. */
const Probe probes[] = {
    {{0.5, 50.0, 50.0}, 1.25, PARTTYPE_GAS},
    {{99.25, 50.0, 50.0}, 0.5, PARTTYPE_GAS},
    {{99.25 - 1.0 / 1024, 50.0, 50.0}, 0.25, PARTTYPE_GAS},
    {{20.0, 20.0, 20.0}, 1.0, PARTTYPE_GAS},
    {{22.0, 20.0, 20.0}, 3.0, PARTTYPE_GAS},
    {{0.0, 0.0, 0.0}, 2.0, PARTTYPE_GAS},
    {{99.0, 99.0, 99.0}, 0.5, PARTTYPE_GAS},
    {{98.5, 0.0, 0.0}, 0.5, PARTTYPE_GAS},
    {{0.0, 98.75, 0.0}, 0.5, PARTTYPE_GAS},
    {{0.0, 0.0, 98.0}, 0.5, PARTTYPE_GAS},
    {{30.0, 40.0, 0.0}, 1.5, PARTTYPE_GAS},
    {{30.0, 40.0, 98.5}, 0.75, PARTTYPE_GAS},
    {{30.0, 40.0, 0.0}, 1.0, PARTTYPE_DM},
    {{0.0, 0.0, 99.5}, 1.0, PARTTYPE_DM},
    {{99.5, 99.5, 99.5}, 1.0, PARTTYPE_DM},
};

/* every task's particles in ID order, at the search time */
struct Everyone {
  MyIDType id;
  int type;
  int task;
  double pos[3];
  double hsml;
};

std::vector<Everyone> gather_everyone(integertime ti)
{
  std::vector<Everyone> local(NumPart);
  for(int i = 0; i < NumPart; i++)
    {
      Everyone &e = local[i];
      e.id = P[i].ID;
      e.type = P[i].Type;
      e.task = ThisTask;
      e.hsml = P[i].Hsml;
      /* gas is found where it will be predicted to; the rest never moves for a search */
      double dt = P[i].Type == PARTTYPE_GAS ? (ti - P[i].Ti_current) * All.Timebase_interval : 0;
      for(int k = 0; k < 3; k++)
        e.pos[k] = P[i].Pos[k] + P[i].Vel[k] * dt;
    }
  std::vector<Everyone> all = gather_sorted_by_id(local);
  return all;
}

/* Random clustered particles with the probes, decomposed, with gas radii
 * from 0.5 to 2.5, the tree built at TI_BUILD and the search time set to
 * TI_SEARCH; gas velocities are kept, so the gas moves in between. */
void prepare_particles(void)
{
  All.Ti_Current = TI_BUILD;
  std::vector<Proto> all = tree_particle_set(TreeSet::Clustered, 1500, 31);
  for(size_t k = 0; k < sizeof probes / sizeof probes[0]; k++)
    {
      Proto q = all[0];
      q.id = PROBE_ID + k;
      q.type = probes[k].type;
      for(int d = 0; d < 3; d++)
        {
          q.pos[d] = probes[k].pos[d];
          q.vel[d] = 0;
        }
      all.push_back(q);
    }
  for(Proto &q : all)
    q.ti_current = TI_BUILD;

  tree_load_and_decompose(all);

  for(int i = 0; i < NumPart; i++)
    {
      P[i].Hsml = 0.5 + 0.02 * (double) (P[i].ID % 101);
      if(P[i].ID >= PROBE_ID)
        P[i].Hsml = probes[P[i].ID - PROBE_ID].hsml;
      if(P[i].Type == PARTTYPE_GAS)
        SphP[i].DivVel = 0; /* radii stay fixed while the gas drifts */
    }

  force_treebuild(NumPart, nullptr);
  Sendcount_matrix = sendcount_matrix_store.data();
  All.Ti_Current = TI_SEARCH;
}

/* chain of the targets: two in three gas or dark-matter particles and all
 * probes of the type; the others wait to be predicted by the searches */
void make_chain(int type)
{
  FirstActiveParticle = -1;
  int prev = -1;
  for(int i = 0; i < NumPart; i++)
    {
      if(P[i].Type != type || (P[i].ID / 3 % 3 == 0 && P[i].ID < PROBE_ID))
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

enum class Search { VariableThreads, PairsThreads, Variable, Pairs, FofPrimary, FofNearest };

const char *search_name(Search s)
{
  switch(s)
    {
      case Search::VariableThreads:
        return "ngb_treefind_variable_threads";
      case Search::PairsThreads:
        return "ngb_treefind_pairs_threads";
      case Search::Variable:
        return "ngb_treefind_variable";
      case Search::Pairs:
        return "ngb_treefind_pairs";
      case Search::FofPrimary:
        return "ngb_treefind_fof_primary";
      case Search::FofNearest:
        return "ngb_treefind_fof_nearest";
    }
  return "?";
}

bool is_compacting(Search s)
{
  return s == Search::VariableThreads || s == Search::PairsThreads;
}

bool is_pairs(Search s)
{
  return s == Search::PairsThreads || s == Search::Pairs;
}

struct ngb_in {
  MyDouble Pos[3];
  MyFloat Hsml;
  int NodeList[EXPORT_NODE_SLOTS];
};

struct ngb_out {
  long long Count;
  unsigned long long Hash;
};

void clear_linking_marks(void)
{
  for(int no = All.MaxPart; no < All.MaxPart + Numnodestree; no++)
    Nodes[no].u.d.bitflags &= ~BITFLAG_INSIDE_LINKINGLENGTH;
}

/* Number of neighbours of each target and a hash of their IDs, from one
 * search, summed over the tasks the target reaches. */
struct NeighbourCount {
  typedef ngb_in in_type;
  typedef ngb_out out_type;

  Search search;
  std::vector<long long> count;
  std::vector<unsigned long long> hash;
  std::vector<int> list;
  std::vector<char> reaches_other_tasks; /* mode -1 of the primary search noted a pseudo particle */
  std::vector<char> exported;
  int most_records = 0;

  explicit NeighbourCount(Search s)
      : search(s), count(NumPart, -1), hash(NumPart, 0), list(NumPart), reaches_other_tasks(NumPart, 0),
        exported(NumPart, 0)
  {
  }

  int first_target() { return FirstActiveParticle; }
  int next_target(int i) { return NextActiveParticle[i]; }

  /* one call of the search; the friends-of-friends searches link
   * particles where they are and every walk finds the tree unmarked */
  int call(const MyDouble *pos, MyFloat hsml, int target, int *startnode, int mode)
  {
    switch(search)
      {
        case Search::VariableThreads:
          return ngb_treefind_variable_threads(pos, hsml, target, startnode, mode, Exportflag, Exportnodecount,
                                               Exportindex, list.data());
        case Search::PairsThreads:
          return ngb_treefind_pairs_threads(pos, hsml, target, startnode, mode, Exportflag, Exportnodecount,
                                            Exportindex, list.data());
        case Search::Variable:
          return ngb_treefind_variable(pos, hsml, target, startnode, mode, &Nexport, Send_count);
        case Search::Pairs:
          return ngb_treefind_pairs(pos, hsml, target, startnode, mode, &Nexport, Send_count);
        case Search::FofPrimary:
          clear_linking_marks();
          return ngb_treefind_fof_primary(pos, hsml, target, startnode, mode, &Nexport, Send_count, FOF_MASK);
        case Search::FofNearest:
          return ngb_treefind_fof_nearest(pos, hsml, target, startnode, mode, &Nexport, Send_count, FOF_MASK);
      }
    return -1;
  }

  const int *result_list() const { return is_compacting(search) ? list.data() : Ngblist; }

  void add(int n, long long *c, unsigned long long *h)
  {
    const int *l = result_list();
    std::set<int> seen;
    for(int k = 0; k < n; k++)
      {
        EXPECT_TRUE(seen.insert(l[k]).second) << "particle " << l[k] << " listed twice";
        *c += 1;
        *h += mix(P[l[k]].ID);
      }
  }

  int walk_local(int i)
  {
    long long c = 0;
    unsigned long long h = 0;
    int nexport_before = Nexport;

    if(search == Search::FofPrimary)
      {
        /* local links in mode -1, which only notes other tasks; mode 0
         * records them and links nothing */
        int note = 0, start = All.MaxPart;
        clear_linking_marks();
        int n = ngb_treefind_fof_primary(P[i].Pos, P[i].Hsml, i, &start, -1, &note, Send_count, FOF_MASK);
        EXPECT_EQ(start, -1);
        add(n, &c, &h);
        reaches_other_tasks[i] = (char) note;

        start = All.MaxPart;
        n = call(P[i].Pos, P[i].Hsml, i, &start, 0);
        if(n < 0)
          return -1;
        EXPECT_EQ(n, 0) << "mode 0 of the primary search collects nothing";
      }
    else
      {
        int start = All.MaxPart;
        int n = call(P[i].Pos, P[i].Hsml, i, &start, 0);
        if(n < 0)
          return -1;
        EXPECT_EQ(start, -1);
        add(n, &c, &h);
      }

    count[i] = c;
    hash[i] = h;
    exported[i] = Nexport > nexport_before;
    most_records = std::max(most_records, Nexport - nexport_before);
    return 0;
  }

  void fill_in(ngb_in *in, int i)
  {
    for(int k = 0; k < 3; k++)
      in->Pos[k] = P[i].Pos[k];
    in->Hsml = P[i].Hsml;
  }

  void walk_imported(const ngb_in *in, ngb_out *out, int j)
  {
    out->Count = 0;
    out->Hash = 0;
    for(int slot = 0;; slot++)
      {
        int start = export_startnode(in->NodeList, slot);
        if(start < 0)
          break;
        int n = call(in->Pos, in->Hsml, j, &start, 1);
        EXPECT_GE(n, 0);
        add(n, &out->Count, &out->Hash);
      }
  }

  void combine(int i, const ngb_out *out)
  {
    count[i] += out->Count;
    hash[i] += out->Hash;
  }
};

/* the neighbours of target t among everyone, by direct sum */
void brute_force(Search s, const Everyone &t, const std::vector<Everyone> &everyone, long long *c,
                 unsigned long long *h)
{
  *c = 0;
  *h = 0;
  int want_type = (s == Search::FofPrimary || s == Search::FofNearest) ? PARTTYPE_DM : PARTTYPE_GAS;
  for(const Everyone &q : everyone)
    {
      if(q.type != want_type)
        continue;
      double radius = is_pairs(s) ? std::max(t.hsml, q.hsml) : t.hsml;
      if(nearest_of_27_images_distance2(t.pos, q.pos, All.BoxSize) <= radius * radius)
        {
          *c += 1;
          *h += mix(q.id);
        }
    }
}

double buffer_for(int n, double divisor)
{
  return (n + 0.5) * divisor / (1024.0 * 1024.0);
}

export_import_settings settings_for(Search s)
{
  export_import_settings set;
  memset(&set, 0, sizeof set);
  set.kind = "Ngb";
  set.variant = is_compacting(s) ? EXPORT_COMPACTING : EXPORT_ROLLBACK;
  set.counts = EXPORT_COUNTS_ALLTOALL;
  set.tag_records = 35;
  set.tag_results = 36;
  set.divisor = export_divisor_generic(sizeof(ngb_in), sizeof(ngb_out));
  set.rollback_stop_code = 13999;
  return set;
}

/* Runs the search for every target once with a roomy table and once with a
 * table of a few records, and compares both with brute force. */
void check_against_brute_force(Search s)
{
  prepare_particles();
  int target_type = (s == Search::FofPrimary || s == Search::FofNearest) ? PARTTYPE_DM : PARTTYPE_GAS;
  make_chain(target_type);

  /* gas targets are active: predicted to the search time before they
   * search; friends-of-friends links particles and nodes where they are */
  if(target_type == PARTTYPE_GAS)
    for(int i = FirstActiveParticle; i >= 0; i = NextActiveParticle[i])
      drift_particle(i, All.Ti_Current);

  std::vector<Everyone> everyone = gather_everyone(All.Ti_Current);
  std::vector<int> ngblist(NumPart);
  Ngblist = ngblist.data();

  int largest = 1;
  for(int table : {-1, 0})
    {
      SCOPED_TRACE(std::string(search_name(s)) + (table < 0 ? ", roomy table" : ", tiny table"));
      export_import_settings set = settings_for(s);
      All.BufferSize = table < 0 ? 16.0 : buffer_for(2 * largest, set.divisor);

      NeighbourCount inst(s);
      size_t arena_before = AllocatedBytes;
      ASSERT_EQ(export_import_loop(set, inst), 0);
      ASSERT_EQ(AllocatedBytes, arena_before);
      if(table < 0)
        MPI_Allreduce(&inst.most_records, &largest, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);

      long long nonzero = 0, exported = 0;
      for(int i = FirstActiveParticle; i >= 0; i = NextActiveParticle[i])
        {
          auto it = std::lower_bound(everyone.begin(), everyone.end(), P[i].ID,
                                     [](const Everyone &e, MyIDType id) { return e.id < id; });
          ASSERT_TRUE(it != everyone.end() && it->id == P[i].ID);
          long long c;
          unsigned long long h;
          brute_force(s, *it, everyone, &c, &h);
          ASSERT_EQ(inst.count[i], c) << "target ID " << P[i].ID;
          ASSERT_EQ(inst.hash[i], h) << "target ID " << P[i].ID;
          nonzero += c > 1;
          exported += inst.exported[i];
          if(s == Search::FofPrimary)
            {
              ASSERT_EQ(inst.reaches_other_tasks[i], inst.exported[i])
                  << "mode -1 notes another task exactly when mode 0 exports, target ID " << P[i].ID;
            }
        }

      long long nonzero_all, exported_all;
      MPI_Allreduce(&nonzero, &nonzero_all, 1, MPI_LONG_LONG, MPI_SUM, MPI_COMM_WORLD);
      MPI_Allreduce(&exported, &exported_all, 1, MPI_LONG_LONG, MPI_SUM, MPI_COMM_WORLD);
      EXPECT_GT(nonzero_all, 20) << "the fixture must give the targets neighbours";
      if(NTask > 1)
        {
          EXPECT_GT(exported_all, 0) << "the fixture must split neighbourhoods between tasks";
        }
    }
}

TEST(NgbSearches, RadiusSearchesEqualBruteForce)
{
  check_against_brute_force(Search::VariableThreads);
  check_against_brute_force(Search::Variable);
}

TEST(NgbSearches, PairSearchesEqualBruteForce)
{
  check_against_brute_force(Search::PairsThreads);
  check_against_brute_force(Search::Pairs);
}

TEST(NgbSearches, FriendsOfFriendsSearchesEqualBruteForce)
{
  check_against_brute_force(Search::FofNearest);
  check_against_brute_force(Search::FofPrimary);
}

/* The probes by themselves, on the task that holds each: what the table of
 * the probes promises. */
TEST(NgbSearches, ProbesAtFacesCornersAndExactRadii)
{
  prepare_particles();
  std::vector<int> list(NumPart);
  Ngblist = list.data();

  /* probe k searching with the radius of probe k: the probes it must find */
  struct Expect {
    int probe;
    bool pairs;
    std::vector<int> found;
  };
  const Expect expects[] = {
      {0, false, {0, 1}},          /* across the x face at exactly 1.25; probe 2 lies 1/1024 beyond */
      {1, false, {1, 2}},          /* its own radius 0.5 does not reach probe 0 */
      {1, true, {0, 1, 2}},        /* the pair search reaches probe 0 by probe 0's radius */
      {2, true, {1, 2}},           /* 1/1024 beyond probe 0's radius */
      {3, false, {3}},             /* radius 1, neighbour at 2 */
      {3, true, {3, 4}},           /* ... whose own radius 3 holds it */
      {5, false, {5, 6, 7, 8, 9}}, /* a corner reaches across faces, edges and to the far corner; 9 at exactly 2 */
      {10, false, {10, 11}},       /* across the z face at exactly 1.5; the dark matter on top is no gas */
      {11, false, {11}},
  };

  for(const Expect &e : expects)
    {
      int local = -1;
      for(int i = 0; i < NumPart; i++)
        if(P[i].ID == PROBE_ID + (MyIDType) e.probe)
          local = i;

      /* the probe's owner searches in mode 0 with a table large enough for every export */
      std::set<MyIDType> found;
      if(local >= 0)
        {
          All.BufferSize = 1.0;
          All.BunchSize = 1000;
          std::vector<data_index> table(All.BunchSize);
          std::vector<data_nodelist> nodes(All.BunchSize);
          DataIndexTable = table.data();
          DataNodeList = nodes.data();
          Nexport = 0;
          BufferFullFlag = 0;
          for(int t = 0; t < NTask; t++)
            Exportflag[t] = -1;
          int start = All.MaxPart;
          int n = e.pairs ? ngb_treefind_pairs_threads(P[local].Pos, P[local].Hsml, local, &start, 0, Exportflag,
                                                       Exportnodecount, Exportindex, list.data())
                          : ngb_treefind_variable_threads(P[local].Pos, P[local].Hsml, local, &start, 0, Exportflag,
                                                          Exportnodecount, Exportindex, list.data());
          ASSERT_GE(n, 0);
          for(int k = 0; k < n; k++)
            found.insert(P[list[k]].ID);

        }

      /* the search on every task below every top leaf, as if imported */
      MyDouble pos[3] = {0, 0, 0};
      double hsml = 0;
      int owner = local >= 0 ? ThisTask : -1, owner_all;
      MPI_Allreduce(&owner, &owner_all, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
      if(local >= 0)
        {
          for(int k = 0; k < 3; k++)
            pos[k] = P[local].Pos[k];
          hsml = P[local].Hsml;
        }
      MPI_Bcast(pos, 3, MPI_DOUBLE, owner_all, MPI_COMM_WORLD);
      MPI_Bcast(&hsml, 1, MPI_DOUBLE, owner_all, MPI_COMM_WORLD);

      std::vector<long long> remote;
      if(local < 0)
        for(int leaf = 0; leaf < NTopleaves; leaf++)
          {
            if(DomainTask[leaf] != ThisTask)
              continue;
            int nodelist[EXPORT_NODE_SLOTS] = {DomainNodeIndex[leaf], -1};
            int start = export_startnode(nodelist, 0);
            if(start < 0)
              continue;
            int n = e.pairs ? ngb_treefind_pairs_threads(pos, hsml, -1, &start, 1, Exportflag, Exportnodecount,
                                                         Exportindex, list.data())
                            : ngb_treefind_variable_threads(pos, hsml, -1, &start, 1, Exportflag, Exportnodecount,
                                                            Exportindex, list.data());
            ASSERT_GE(n, 0);
            for(int k = 0; k < n; k++)
              remote.push_back((long long) P[list[k]].ID);
          }
      int nremote = (int) remote.size();
      std::vector<int> counts(NTask), offsets(NTask);
      MPI_Allgather(&nremote, 1, MPI_INT, counts.data(), 1, MPI_INT, MPI_COMM_WORLD);
      int total = 0;
      for(int t = 0; t < NTask; t++)
        {
          offsets[t] = total;
          total += counts[t];
        }
      std::vector<long long> remote_all(total);
      MPI_Allgatherv(remote.data(), nremote, MPI_LONG_LONG, remote_all.data(), counts.data(), offsets.data(),
                     MPI_LONG_LONG, MPI_COMM_WORLD);

      if(local >= 0)
        {
          for(long long id : remote_all)
            if((MyIDType) id >= PROBE_ID)
              found.insert((MyIDType) id);
          std::set<MyIDType> probes_found;
          for(MyIDType id : found)
            if(id >= PROBE_ID)
              probes_found.insert(id);
          std::set<MyIDType> want;
          for(int k : e.found)
            want.insert(PROBE_ID + (MyIDType) k);
          EXPECT_EQ(probes_found, want) << "probe " << e.probe << (e.pairs ? ", pair search" : ", radius search");
        }
    }
}

/* A search below a top leaf covers that leaf alone, even when its sphere
 * holds the whole box. */
TEST(NgbSearches, ImportedSearchEndsAtTheNextTopLevelNode)
{
  prepare_particles();
  std::vector<int> list(NumPart);
  MyDouble centre[3] = {50, 50, 50};

  for(int leaf = 0; leaf < NTopleaves; leaf++)
    {
      if(DomainTask[leaf] != ThisTask)
        continue;
      int nodelist[EXPORT_NODE_SLOTS] = {DomainNodeIndex[leaf], -1};
      int start = export_startnode(nodelist, 0);
      if(start < 0)
        continue;
      int n = ngb_treefind_variable_threads(centre, 200.0, -1, &start, 1, Exportflag, Exportnodecount, Exportindex,
                                            list.data());
      ASSERT_GE(n, 0);

      std::multiset<int> expect, got(list.begin(), list.begin() + n);
      for(int i = 0; i < NumPart; i++)
        {
          if(P[i].Type != PARTTYPE_GAS)
            continue;
          int no = Father[i];
          while(no >= 0 && no != DomainNodeIndex[leaf])
            no = Nodes[no].u.d.father;
          if(no == DomainNodeIndex[leaf])
            expect.insert(i);
        }
      ASSERT_EQ(got, expect) << "top leaf " << leaf;
    }
}

/* A sphere that holds a node whole marks it; a later sphere that holds the
 * marked node whole takes one particle of it instead of all. */
TEST(NgbSearches, PrimaryFofSearchTakesOneParticleOfAMarkedNode)
{
  prepare_particles();
  std::vector<int> list(NumPart);
  Ngblist = list.data();

  long long shortened = 0;
  for(int i = 0; i < NumPart; i++)
    {
      if(P[i].Type != PARTTYPE_DM)
        continue;
      clear_linking_marks();
      int nexport = 0, start = All.MaxPart;
      double hsml = 4.0;
      int n1 = ngb_treefind_fof_primary(P[i].Pos, hsml, i, &start, -1, &nexport, Send_count, FOF_MASK);
      ASSERT_GE(n1, 0);
      std::vector<int> first(list.begin(), list.begin() + n1);

      start = All.MaxPart;
      int n2 = ngb_treefind_fof_primary(P[i].Pos, hsml, i, &start, -1, &nexport, Send_count, FOF_MASK);
      ASSERT_GE(n2, 0);
      std::set<int> second(list.begin(), list.begin() + n2);
      ASSERT_EQ((int) second.size(), n2) << "no particle twice";
      ASSERT_LE(n2, n1);

      /* every particle left out lies below a marked node inside the sphere
       * from which the second search took another particle */
      for(int p : first)
        {
          if(second.count(p))
            continue;
          bool represented = false;
          for(int no = Father[p]; no >= 0 && !represented; no = Nodes[no].u.d.father)
            {
              if(!(Nodes[no].u.d.bitflags & BITFLAG_INSIDE_LINKINGLENGTH))
                continue;
              for(int q : second)
                for(int up = Father[q]; up >= 0; up = Nodes[up].u.d.father)
                  if(up == no)
                    represented = true;
            }
          ASSERT_TRUE(represented) << "particle " << p << " vanished from the second search";
        }
      shortened += n2 < n1;
    }
  long long shortened_all;
  MPI_Allreduce(&shortened, &shortened_all, 1, MPI_LONG_LONG, MPI_SUM, MPI_COMM_WORLD);
  EXPECT_GT(shortened_all, 0) << "the fixture must have nodes wholly inside spheres";
}

TEST(NgbSearches, TreeBuildMessages)
{
  prepare_particles();
  fflush(stdout);
  testing::internal::CaptureStdout();
  ngb_treebuild();
  fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  if(ThisTask == 0)
    {
      EXPECT_NE(out.find("Begin Ngb-tree construction.\nNgb-Tree contruction finished \n"), std::string::npos) << out;
    }
  EXPECT_GT(Numnodestree, 0);
}

}  // namespace
