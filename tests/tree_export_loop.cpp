/* The export/import loop on a small instance, the mass within a radius R of
 * each target, against a brute-force sum over every task's particles: both
 * forms of a full table (compacting and rollback), both count exchanges,
 * both sorts, a one-way form, the import growth and the memory check with
 * its retry.  Tiny tables force many passes; the results must not change. */
#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "export_import.h"
#include "proto.h"
#include "tree_support.h"

namespace {

std::vector<int> sendcount_matrix_store;

class LoopEnvironment : public testing::Environment {
  void SetUp() override
  {
    tree_test_environment();
    sendcount_matrix_store.assign((size_t) NTask * NTask, 0);
  }
};
testing::Environment *const loop_env = testing::AddGlobalTestEnvironment(new LoopEnvironment);

const double RADIUS = 7.5;
const int ROLLBACK_STOP = 13999;

struct mass_in {
  double Pos[3];
  int NodeList[EXPORT_NODE_SLOTS];
};

struct mass_out {
  double Mass;
  long long Count;
};

/* distance from a point to a node's cube, never larger than the true one */
bool cube_within(int no, const double *pos, double r)
{
  double d2 = 0;
  for(int k = 0; k < 3; k++)
    {
      double d = fabs(pos[k] - Nodes[no].center[k]) - 0.5 * Nodes[no].len;
      if(d > 0)
        d2 += d * d;
    }
  double slack = 1e-9 * DomainLen;
  return d2 <= (r + slack) * (r + slack);
}

bool particle_within(int p, const double *pos)
{
  double d2 = 0;
  for(int k = 0; k < 3; k++)
    d2 += (P[p].Pos[k] - pos[k]) * (P[p].Pos[k] - pos[k]);
  return d2 <= RADIUS * RADIUS;
}

/* The walk of the instance in both modes.  visit(p) is called for every
 * particle within R; returns -1 when an export does not fit. */
template <typename Visit>
int radius_walk(int target, const double *pos, int mode, const int *nodelist, int variant, Visit visit)
{
  int nexport_saved = Nexport;
  int slot = 0;
  int no = mode == 0 ? All.MaxPart : export_startnode(nodelist, 0);

  while(1)
    {
      while(no >= 0)
        {
          if(no < All.MaxPart)
            {
              if(particle_within(no, pos))
                visit(no);
              no = Nextnode[no];
            }
          else if(tree_is_pseudo(no))
            {
              if(mode == 1)
                {
                  ADD_FAILURE() << "a walk of an imported record reached a pseudo particle";
                  return 0;
                }
              if(cube_within(DomainNodeIndex[no - All.MaxPart - MaxNodes], pos, RADIUS))
                {
                  int ret = variant == EXPORT_COMPACTING
                                ? export_record_compacting(target, no, Exportflag, Exportnodecount, Exportindex)
                                : export_record_rollback(target, no, &Nexport, Send_count, nexport_saved,
                                                         ROLLBACK_STOP);
                  if(ret < 0)
                    return -1;
                }
              no = Nextnode[no - MaxNodes];
            }
          else
            {
              if(mode == 1 && (Nodes[no].u.d.bitflags & BITFLAG_TOPLEVEL))
                break;
              no = cube_within(no, pos, RADIUS) ? Nodes[no].u.d.nextnode : Nodes[no].u.d.sibling;
            }
        }

      if(mode == 0)
        break;
      no = export_startnode(nodelist, ++slot);
      if(no < 0)
        break;
    }
  return 0;
}

/* the targets: the chain of active particles */
struct Targets {
  int first_target() { return FirstActiveParticle; }
  int next_target(int i) { return NextActiveParticle[i]; }
};

/* Mass and number of particles within R of each target. */
struct MassWithin : Targets {
  typedef mass_in in_type;
  typedef mass_out out_type;

  int variant;
  std::vector<double> mass;
  std::vector<long long> count;
  long long local_walks = 0;
  int most_records = 0; /* the most export records one target needed */

  explicit MassWithin(int v) : variant(v), mass(NumPart, -1.0), count(NumPart, -1) {}

  int walk_local(int i)
  {
    local_walks++;
    int nexport_before = Nexport;
    double m = 0;
    long long n = 0;
    if(radius_walk(i, P[i].Pos, 0, nullptr, variant, [&](int p) {
         m += P[p].Mass;
         n++;
       }) < 0)
      return -1;
    mass[i] = m;
    count[i] = n;
    most_records = std::max(most_records, Nexport - nexport_before);
    return (int) n;
  }
  void fill_in(mass_in *in, int i)
  {
    for(int k = 0; k < 3; k++)
      in->Pos[k] = P[i].Pos[k];
  }
  void walk_imported(const mass_in *in, mass_out *out, int)
  {
    out->Mass = 0;
    out->Count = 0;
    radius_walk(-1, in->Pos, 1, in->NodeList, variant, [&](int p) {
      out->Mass += P[p].Mass;
      out->Count++;
    });
  }
  void combine(int i, const mass_out *out)
  {
    mass[i] += out->Mass;
    count[i] += out->Count;
  }
};

/* One-way: every particle learns the largest target ID within R of it.
 * The effect is a maximum, so walking a target again after a full table
 * changes nothing. */
struct idmark_in {
  double Pos[3];
  MyIDType ID;
  int NodeList[EXPORT_NODE_SLOTS];
};

struct LargestTargetNearby : Targets {
  typedef idmark_in in_type;
  typedef export_no_result out_type;

  int variant;
  std::vector<MyIDType> mark;

  explicit LargestTargetNearby(int v) : variant(v), mark(NumPart, 0) {}

  int walk_local(int i)
  {
    MyIDType id = P[i].ID;
    return radius_walk(i, P[i].Pos, 0, nullptr, variant, [&](int p) { mark[p] = std::max(mark[p], id); });
  }
  void fill_in(idmark_in *in, int i)
  {
    for(int k = 0; k < 3; k++)
      in->Pos[k] = P[i].Pos[k];
    in->ID = P[i].ID;
  }
  void walk_imported(const idmark_in *in, int)
  {
    radius_walk(-1, in->Pos, 1, in->NodeList, variant, [&](int p) { mark[p] = std::max(mark[p], in->ID); });
  }
};

bool is_target(MyIDType id)
{
  return id % 5 != 0;
}

/* Active chain of the targets; with empty_task set, that task has none. */
void make_active_chain(int empty_task)
{
  FirstActiveParticle = -1;
  int prev = -1;
  for(int i = 0; i < NumPart; i++)
    {
      if(!is_target(P[i].ID) || ThisTask == empty_task)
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

struct Fixture {
  std::vector<GlobalParticle> everyone;
};

Fixture prepare(int empty_task)
{
  std::vector<Proto> all = tree_particle_set(TreeSet::Clustered, 1600, 77);
  tree_load_and_decompose(all);
  force_treebuild(NumPart, nullptr);
  Sendcount_matrix = sendcount_matrix_store.data();
  make_active_chain(empty_task);
  return Fixture{gather_particles()};
}

/* stdout of this task while f runs, on every task */
std::string capture_output(const std::function<void(void)> &f)
{
  fflush(stdout);
  testing::internal::CaptureStdout();
  f();
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

/* BufferSize for a table of about n records with this divisor */
double buffer_for(int n, double divisor)
{
  return (n + 0.5) * divisor / (1024.0 * 1024.0);
}

struct LoopCase {
  const char *name;
  int variant;
  int counts;
  int standard_sort;
  int bunch; /* records per table beyond four times what the largest target needs; -1: a roomy table */
};

const LoopCase cases[] = {
    {"compacting, roomy", EXPORT_COMPACTING, EXPORT_COUNTS_ALLTOALL, 0, -1},
    {"compacting, tiny table", EXPORT_COMPACTING, EXPORT_COUNTS_ALLTOALL, 0, 0},
    {"compacting, tiny table, all-gather, standard sort", EXPORT_COMPACTING, EXPORT_COUNTS_ALLGATHER, 1, 3},
    {"rollback, roomy", EXPORT_ROLLBACK, EXPORT_COUNTS_ALLTOALL, 0, -1},
    {"rollback, tiny table", EXPORT_ROLLBACK, EXPORT_COUNTS_ALLTOALL, 0, 0},
    {"rollback, tiny table, all-gather, standard sort", EXPORT_ROLLBACK, EXPORT_COUNTS_ALLGATHER, 1, 2},
};

/* the most records one target needs, over all tasks, from a roomy run */
int largest_target_records = 1;

export_import_settings settings_for(const LoopCase &c, double divisor)
{
  export_import_settings set;
  memset(&set, 0, sizeof set);
  set.kind = "Mass";
  set.variant = c.variant;
  set.counts = c.counts;
  set.tag_records = 35;
  set.tag_results = 36;
  set.divisor = divisor;
  set.rollback_stop_code = ROLLBACK_STOP;
  set.standard_sort = c.standard_sort;
  All.BufferSize = c.bunch >= 0 ? buffer_for(4 * largest_target_records + c.bunch, divisor) : 64.0;
  return set;
}

/* the most records one target needs, from a roomy run over the fixture */
void measure_largest_target(void)
{
  LoopCase roomy = {"roomy", EXPORT_COMPACTING, EXPORT_COUNTS_ALLTOALL, 0, -1};
  export_import_settings set = settings_for(roomy, export_divisor_generic(sizeof(mass_in), sizeof(mass_out)));
  MassWithin inst(EXPORT_COMPACTING);
  ASSERT_EQ(export_import_loop(set, inst), 0);
  MPI_Allreduce(&inst.most_records, &largest_target_records, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
  largest_target_records = std::max(largest_target_records, 1);
}

TEST(ExportLoop, MassWithinRadiusEqualsBruteForce)
{
  for(int empty_task : {-1, 1})
    {
      Fixture fx = prepare(empty_task);
      measure_largest_target();

      for(const LoopCase &c : cases)
        {
          SCOPED_TRACE(std::string(c.name) + (empty_task >= 0 ? ", task 1 without targets" : ""));
          double divisor = export_divisor_generic(sizeof(mass_in), sizeof(mass_out));
          export_import_settings set = settings_for(c, divisor);

          size_t arena_before = AllocatedBytes;
          MassWithin inst(c.variant);
          ASSERT_EQ(export_import_loop(set, inst), 0);
          ASSERT_EQ(AllocatedBytes, arena_before) << "the loop gives back all it takes";
          if(c.bunch >= 0)
            {
              ASSERT_EQ(All.BunchSize, 4 * largest_target_records + c.bunch);
            }


          long long ntargets = 0;
          for(int i = 0; i < NumPart; i++)
            {
              bool target = is_target(P[i].ID) && ThisTask != empty_task;
              ntargets += target;
              if(!target)
                {
                  ASSERT_EQ(inst.count[i], -1) << "particle " << i << " is no target";
                  continue;
                }
              double m = 0;
              long long n = 0;
              for(const GlobalParticle &q : fx.everyone)
                {
                  double d2 = 0;
                  for(int k = 0; k < 3; k++)
                    d2 += (q.pos[k] - P[i].Pos[k]) * (q.pos[k] - P[i].Pos[k]);
                  if(d2 <= RADIUS * RADIUS)
                    {
                      m += q.mass;
                      n++;
                    }
                }
              ASSERT_EQ(inst.count[i], n) << "target " << i;
              ASSERT_EQ(inst.mass[i], m) << "target " << i;
            }

          /* a tiny table makes targets be walked again after a full table */
          long long rewalks = inst.local_walks - ntargets, rewalks_all = 0;
          MPI_Allreduce(&rewalks, &rewalks_all, 1, MPI_LONG_LONG, MPI_SUM, MPI_COMM_WORLD);
          if(c.bunch >= 0 && NTask > 1)
            {
              EXPECT_GT(rewalks_all, 0);
            }
          if(NTask == 1 || c.bunch < 0)
            {
              EXPECT_EQ(rewalks_all, 0);
            }
        }
    }
}

TEST(ExportLoop, OneWayLoopWithImportGrowth)
{
  Fixture fx = prepare(-1);
  measure_largest_target();

  struct OneWayCase {
    int variant, bunch, import_room;
  };
  const OneWayCase oneway_cases[] = {{EXPORT_COMPACTING, -1, 2}, {EXPORT_COMPACTING, 0, 2}, {EXPORT_ROLLBACK, -1, 2},
                                     {EXPORT_ROLLBACK, 0, 2},    {EXPORT_ROLLBACK, 0, 1}};

  for(const OneWayCase &oc : oneway_cases)
    {
      SCOPED_TRACE("variant " + std::to_string(oc.variant) + ", table " + std::to_string(oc.bunch) + ", room " +
                   std::to_string(oc.import_room));
      LoopCase c = {"one-way", oc.variant, EXPORT_COUNTS_ALLGATHER, 0, oc.bunch};
      export_import_settings set = settings_for(c, 3.0 * sizeof(idmark_in) + 44);
      set.tag_results = 0;
      set.import_room = oc.import_room;

      LargestTargetNearby inst(oc.variant);
      size_t arena_before = AllocatedBytes;
      int ret = -2;
      std::string out = capture_output([&] { ret = export_import_loop(set, inst); });
      ASSERT_EQ(ret, 0);
      ASSERT_EQ(AllocatedBytes, arena_before);

      for(int i = 0; i < NumPart; i++)
        {
          MyIDType expect = 0;
          for(const GlobalParticle &q : fx.everyone)
            {
              double d2 = 0;
              for(int k = 0; k < 3; k++)
                d2 += (q.pos[k] - P[i].Pos[k]) * (q.pos[k] - P[i].Pos[k]);
              if(d2 <= RADIUS * RADIUS && is_target(q.id))
                expect = std::max(expect, q.id);
            }
          ASSERT_EQ(inst.mark[i], expect) << "particle " << i;
        }

      /* with room for one table, a task that hears from two others must grow its imports */
      int grew = out.find("we need to do a realloc unfortunately... nimport=") != std::string::npos, grew_any = 0;
      MPI_Allreduce(&grew, &grew_any, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
      if(oc.bunch < 0 || NTask == 1)
        {
          EXPECT_EQ(grew_any, 0);
        }
      else if(oc.import_room == 1 && NTask >= 3)
        {
          EXPECT_EQ(grew_any, 1);
        }
    }
}

/* With too little arena for this try's records the loop gives back all it
 * took and returns -1 on every task; the retries shrink the table until the
 * records fit, and the result is that of a roomy run. */
TEST(ExportLoop, MemoryCheckRetriesWithSmallerTables)
{
  Fixture fx = prepare(-1);

  LoopCase c = {"memory", EXPORT_COMPACTING, EXPORT_COUNTS_ALLTOALL, 0, -1};
  export_memory_check check = {0, " not enough memory in test loop: requred = %g GBytes, available= %g Gbytes, "
                                  "iter= %d BunchSize= %d\n",
                               " Something major is wrong in the test loop", 4242};

  MassWithin roomy(EXPORT_COMPACTING);
  export_import_settings set = settings_for(c, export_divisor_retry(sizeof(mass_in), sizeof(mass_out), 0));
  ASSERT_EQ(export_import_loop(set, roomy), 0);

  /* leave free what the tables of the first try and the sort of this
   * task's records need, and 1 kB: too little for the records themselves */
  size_t arena_before = AllocatedBytes;
  size_t tables = 8 * ((size_t) All.BunchSize * 44 / 8 + 2);
  size_t sort = 8 * ((size_t) Nexport * sizeof(data_index) / 8 + 1);
  void *filler = mymalloc("filler", FreeBytes - tables - sort - 1024);

  int tries = 0, ret;
  std::string out = capture_task0_output([&] {
    do
      {
        check.retry = tries;
        set.divisor = export_divisor_retry(sizeof(mass_in), sizeof(mass_out), tries);
        set.memory_check = &check;
        MassWithin inst(EXPORT_COMPACTING);
        ret = export_import_loop(set, inst);
        if(ret == 0)
          {
            for(int i = 0; i < NumPart; i++)
              ASSERT_TRUE(inst.mass[i] == roomy.mass[i] && inst.count[i] == roomy.count[i]) << "target " << i;
          }
        tries++;
      }
    while(ret < 0 && tries < 16);
  });
  myfree(filler);
  ASSERT_EQ(AllocatedBytes, arena_before);
  ASSERT_EQ(ret, 0);

  int tries_min = 0, tries_max = 0;
  MPI_Allreduce(&tries, &tries_min, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
  MPI_Allreduce(&tries, &tries_max, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
  EXPECT_EQ(tries_min, tries_max) << "all tasks retry together";
  if(NTask > 1)
    {
      EXPECT_GT(tries, 1);
      if(ThisTask == 0)
        {
          EXPECT_NE(out.find(" not enough memory in test loop: requred = "), std::string::npos) << out;
        }
    }
}

}  // namespace
