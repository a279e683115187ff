/* The export/import loop: the one way in which a walk over the particles of
 * this task reaches particles held by other tasks.  Every distributed walk
 * plugs its records and its walk into export_import_loop().
 *
 * A walk runs in mode 0 on a local target from the root; at a pseudo
 * particle it records (export_record_compacting / export_record_rollback)
 * that the target must be continued on the task owning that top leaf, below
 * the leaf's node, and moves on.  The loop sends the recorded targets there,
 * where they are walked in mode 1 below their start nodes, and adds the
 * partial results returned into the targets.  Passes repeat until every
 * task has walked all its targets; a full export table ends a pass early.
 *
 * An instance is a struct with
 *   typedef ... in_type;   the record sent; it holds int NodeList[EXPORT_NODE_SLOTS]
 *   typedef ... out_type;  the partial result, or export_no_result for a one-way loop
 *   int first_target();              the first target, -1 for none
 *   int next_target(int i);          the target after i, -1 at the end
 *   int walk_local(int i);           mode-0 walk; -1 when the export table is full
 *   void fill_in(in_type *in, int i);  the target's data for export (NodeList is filled by the loop)
 *   void walk_imported(const in_type *in, out_type *result, int j);   mode-1 walk
 *     (one-way loops: void walk_imported(const in_type *in, int j))
 *   void combine(int i, const out_type *out);  adds a partial result into target i (not for one-way)
 * and optionally
 *   void begin_pass();               called on every task at the start of every pass
 *
 * Mode-0 walks assign their results into the target; partial results from
 * other tasks are combined afterwards, one record after the other in table
 * order.  In one-way loops both modes act on the particles they reach.  A
 * mode-0 walk that finds the table full is walked again from the start in
 * the next pass, so what it did to local particles before failing must
 * bear repeating.
 *
 * The loop takes DataIndexTable and DataNodeList at its start and frees them
 * at its end; an instance's own work arrays are taken before the call and
 * freed after it, so that the arena stays a stack. */
#ifndef PCX_EXPORT_IMPORT_H
#define PCX_EXPORT_IMPORT_H

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>

#include <mpi.h>

#include "allvars.h"
#include "proto.h"

/* What to do when the export table is full.  Compacting: the walk sets
 * BufferFullFlag, the records of finished targets are kept and the pass
 * resumes at the unfinished one.  Rollback: the walk withdraws the records
 * of its own call and the driver stops the pass before that target. */
enum export_variant { EXPORT_COMPACTING = 0, EXPORT_ROLLBACK = 1 };

/* how the record counts reach the receiving tasks */
enum export_count_exchange { EXPORT_COUNTS_ALLTOALL = 0, EXPORT_COUNTS_ALLGATHER = 1 };

/* the result type of a one-way loop */
struct export_no_result {};

/* The memory check of the loops that retry with a smaller table. */
struct export_memory_check {
  int retry;               /* the retry count of this call, 0 on the first try */
  const char *message;     /* printf format with required GB, available GB, retry and BunchSize */
  const char *stop_line;   /* printed when the retries are used up */
  int stop_code;           /* endrun code after more than 15 retries */
};

/* Wall-clock seconds of one call, for the instance's timer slots. */
struct export_import_timings {
  double walk_local;    /* mode-0 walks */
  double walk_imported; /* mode-1 walks */
  double comm;          /* count, record and result exchanges, compaction and sorting */
  double wait;          /* waiting for the other tasks at the done-flag sum */
};

struct export_import_settings {
  const char *kind; /* names the arrays in the arena: kind + "DataIn", "DataGet", "DataResult", "DataOut" */
  int variant;      /* export_variant */
  int counts;       /* export_count_exchange */
  int tag_records;
  int tag_results;
  double divisor;         /* bytes reserved per export record: BunchSize = BufferSize MB / divisor */
  int import_room;        /* > 0: the import array is taken at the start of each pass for
                             import_room x BunchSize records and grown when more arrive */
  int rollback_stop_code; /* rollback: a pass whose first target does not fit stops with this code */
  int standard_sort;      /* sort the table with qsort and data_index_compare instead of mysort_dataindex */
  size_t *highmark;       /* memory report after the record exchange; null for none */
  const char *highmark_label;
  const struct export_memory_check *memory_check; /* null for none */
  struct export_import_timings *timings;          /* null when not wanted */
};

/* Divisors of BunchSize, in bytes per export record. */
inline double export_divisor_generic(size_t in, size_t out)
{
  return (double) ((in > out ? in : out) + in + out + sizeof(struct data_index) + sizeof(struct data_nodelist));
}

inline double export_divisor_retry(size_t in, size_t out, int retry)
{
  return (double) (((in > out ? in : out) + in + out) << retry) + sizeof(struct data_index) +
         sizeof(struct data_nodelist);
}

inline int export_bunchsize(double divisor)
{
  return (int) ((1024 * All.BufferSize) * 1024 / divisor);
}

/* mode-1 walks: the element where the walk below start-node slot `slot` of
 * an imported record begins, or -1 when the record has no further start node */
inline int export_startnode(const int *nodelist, int slot)
{
  if(slot >= EXPORT_NODE_SLOTS || nodelist[slot] < 0)
    return -1;
  return Nodes[nodelist[slot]].u.d.nextnode;
}

/* Where the walk of a target starts: a local target (mode 0) is particle
 * `target` at its position with its smoothing length, searched from the
 * root (*nodelist stays null); an imported one (mode 1) is record `target`
 * of get (a record with Pos, Hsml and NodeList), searched below its start
 * nodes. */
template <typename Record>
inline void walk_target(int mode, int target, const Record *get, const MyDouble **pos, double *h,
                        const int **nodelist)
{
  *nodelist = nullptr;
  if(mode == 0)
    {
      *pos = P[target].Pos;
      *h = P[target].Hsml;
    }
  else
    {
      *pos = get[target].Pos;
      *h = get[target].Hsml;
      *nodelist = get[target].NodeList;
    }
}

/* The neighbour visit of a walk: search(&startnode) runs from the root for
 * a local target (mode 0) and below each start node of an imported record
 * (mode 1, its nodelist); every neighbour it leaves in ngblist goes to
 * visit(j), in the order found.  Returns -1 when a search found the export
 * table full, else 0. */
template <typename Search, typename Visit>
inline int visit_neighbours(int mode, const int *nodelist, const int *ngblist, Search search, Visit visit)
{
  int slot = 0;
  int startnode = mode == 0 ? All.MaxPart : export_startnode(nodelist, 0);
  while(startnode >= 0)
    {
      int numngb = search(&startnode);
      if(numngb < 0)
        return -1;
      for(int n = 0; n < numngb; n++)
        visit(ngblist[n]);
      if(mode == 1)
        startnode = export_startnode(nodelist, ++slot);
    }
  return 0;
}

/* The two forms of a radius search (ngb.cpp): the compacting one
 * (ngb_treefind_variable_threads, ngb_treefind_pairs_threads) fills the
 * given neighbour list, the rollback one (ngb_treefind_variable and the
 * searches of the same form) fills Ngblist. */
typedef int (*compacting_search)(const MyDouble *searchcenter, MyFloat hsml, int target, int *startnode, int mode,
                                 int *exportflag, int *exportnodecount, int *exportindex, int *ngblist);
typedef int (*rollback_search)(const MyDouble *searchcenter, MyFloat hsml, int target, int *startnode, int mode,
                               int *nexport, int *nsend_local);

/* the neighbour visit of the target at pos with radius h by one of them */
template <typename Visit>
inline int visit_neighbours(compacting_search find, const MyDouble *pos, double h, int target, int mode,
                            const int *nodelist, int *exportflag, int *exportnodecount, int *exportindex, int *ngblist,
                            Visit visit)
{
  auto search = [&](int *startnode) {
    return find(pos, h, target, startnode, mode, exportflag, exportnodecount, exportindex, ngblist);
  };
  return visit_neighbours(mode, nodelist, ngblist, search, visit);
}

template <typename Visit>
inline int visit_neighbours(rollback_search find, const MyDouble *pos, double h, int target, int mode,
                            const int *nodelist, int *nexport, int *nsend_local, Visit visit)
{
  auto search = [&](int *startnode) { return find(pos, h, target, startnode, mode, nexport, nsend_local); };
  return visit_neighbours(mode, nodelist, Ngblist, search, visit);
}

/* Records that mode-0 walk of `target` reached pseudo particle `no`;
 * compacting form.  Returns 0, or -1 with BufferFullFlag set when a new
 * record would overflow the table. */
int export_record_compacting(int target, int no, int *exportflag, int *exportnodecount, int *exportindex);

/* The same in the rollback form; nexport_saved is *nexport on entry to the
 * search.  When the table is full, every record of this search call is
 * withdrawn and -1 returned; if the call began with an empty table, the
 * target can never fit and the run stops with stop_code. */
int export_record_rollback(int target, int no, int *nexport, int *nsend_local, int nexport_saved, int stop_code);

/* Swaps records with every task by XOR pairing: sends send_count[p] records
 * from send_offset[p] and receives recv_count[p] records at recv_offset[p]. */
void export_exchange_records(const void *sendbuf, void *recvbuf, size_t recsize, const int *send_count,
                             const int *send_offset, const int *recv_count, const int *recv_offset, int tag);

/* pieces of the loop that do not depend on the record types */
void export_start_pass(void);
void export_compact_table(int first_of_pass, int (*next_target)(void *, int), void *instance);
void export_sort_and_count(int standard_sort);
void export_exchange_counts(int counts);
int export_memory_exceeded(size_t in, size_t out, const struct export_memory_check *check);
void export_recount_send(void);

/* whether an instance has a begin_pass() */
template <typename T, typename = void>
struct export_has_begin_pass : std::false_type {};
template <typename T>
struct export_has_begin_pass<T, std::void_t<decltype(std::declval<T &>().begin_pass())>> : std::true_type {};

template <typename Instance>
int export_next_target_thunk(void *instance, int i)
{
  return static_cast<Instance *>(instance)->next_target(i);
}

/* One call of the loop.  Returns 0, or -1 when the memory check of this try
 * failed on any task; then everything the loop took is given back and the
 * caller repeats the whole computation with the retry count plus one. */
template <typename Instance>
int export_import_loop(const struct export_import_settings &set, Instance &inst)
{
  typedef typename Instance::in_type in_type;
  typedef typename Instance::out_type out_type;
  constexpr bool one_way = std::is_same<out_type, export_no_result>::value;
  const size_t in_size = sizeof(in_type);
  const size_t out_size = one_way ? 0 : sizeof(out_type);

  const std::string kind = set.kind;
  const std::string name_in = kind + "DataIn", name_get = kind + "DataGet";
  const std::string name_result = kind + "DataResult", name_out = kind + "DataOut";

  struct export_import_timings time_spent = {0, 0, 0, 0};

  All.BunchSize = export_bunchsize(set.divisor);
  DataIndexTable = (struct data_index *) mymalloc("DataIndexTable", All.BunchSize * sizeof(struct data_index));
  DataNodeList = (struct data_nodelist *) mymalloc("DataNodeList", All.BunchSize * sizeof(struct data_nodelist));

  NextParticle = inst.first_target();
  int ndone = 0;

  do
    {
      if constexpr(export_has_begin_pass<Instance>::value)
        inst.begin_pass();

      double t0 = second();
      in_type *DataGet = nullptr;
      size_t get_room = 0;
      if(set.import_room > 0)
        {
          get_room = (size_t) set.import_room * All.BunchSize;
          DataGet = (in_type *) mymalloc(name_get.c_str(), get_room * in_size);
        }

      export_start_pass();
      int first_of_pass = NextParticle;

      if(set.variant == EXPORT_COMPACTING)
        {
          while(BufferFullFlag == 0 && NextParticle >= 0)
            {
              int i = NextParticle;
              ProcessedFlag[i] = 0;
              NextParticle = inst.next_target(i);
              if(inst.walk_local(i) < 0)
                {
                  BufferFullFlag = 1;
                  break;
                }
              ProcessedFlag[i] = 1;
            }
          double t1 = second();
          time_spent.walk_local += timediff(t0, t1);
          t0 = t1;

          if(BufferFullFlag)
            export_compact_table(first_of_pass, export_next_target_thunk<Instance>, &inst);
        }
      else
        {
          while(NextParticle >= 0)
            {
              int nexport_saved = Nexport;
              if(inst.walk_local(NextParticle) < 0)
                {
                  /* a search may withdraw only its last call's records;
                   * the whole target is withdrawn here */
                  Nexport = nexport_saved;
                  if(Nexport == 0)
                    {
                      printf("task %d: the export table cannot hold the exports of one target (BunchSize=%d).\n",
                             ThisTask, All.BunchSize);
                      fflush(stdout);
                      endrun(set.rollback_stop_code);
                    }
                  break;
                }
              NextParticle = inst.next_target(NextParticle);
            }
          double t1 = second();
          time_spent.walk_local += timediff(t0, t1);
          t0 = t1;
        }

      export_sort_and_count(set.standard_sort);
      export_exchange_counts(set.counts);

      if(set.memory_check && export_memory_exceeded(in_size, out_size, set.memory_check))
        {
          if(DataGet)
            myfree(DataGet);
          myfree(DataNodeList);
          myfree(DataIndexTable);
          time_spent.comm += timediff(t0, second());
          if(set.timings)
            *set.timings = time_spent;
          return -1;
        }

      if(set.import_room > 0)
        {
          if((size_t) Nimport > get_room)
            {
              printf("On task=%d, we need to do a realloc unfortunately... nimport=%d  fac*Bunchsize=%d\n", ThisTask,
                     Nimport, (int) get_room);
              fflush(stdout);
              get_room = (size_t) Nimport;
              DataGet = (in_type *) myrealloc(DataGet, get_room * in_size);
            }
        }
      else
        DataGet = (in_type *) mymalloc(name_get.c_str(), (size_t) Nimport * in_size);

      in_type *DataIn = (in_type *) mymalloc(name_in.c_str(), (size_t) Nexport * in_size);
      for(int j = 0; j < Nexport; j++)
        {
          inst.fill_in(&DataIn[j], DataIndexTable[j].Index);
          memcpy(DataIn[j].NodeList, DataNodeList[DataIndexTable[j].IndexGet].NodeList,
                 sizeof(DataIn[j].NodeList));
        }

      export_exchange_records(DataIn, DataGet, in_size, Send_count, Send_offset, Recv_count, Recv_offset,
                              set.tag_records);
      myfree(DataIn);

      [[maybe_unused]] out_type *DataResult = nullptr, *DataOut = nullptr;
      if constexpr(!one_way)
        {
          DataResult = (out_type *) mymalloc(name_result.c_str(), (size_t) Nimport * out_size);
          DataOut = (out_type *) mymalloc(name_out.c_str(), (size_t) Nexport * out_size);
        }

      if(set.highmark)
        report_detailed_memory_usage_of_largest_task(set.highmark, set.highmark_label, __func__, __FILE__, __LINE__);

      double t1 = second();
      time_spent.comm += timediff(t0, t1);
      t0 = t1;

      for(NextJ = 0; NextJ < Nimport; NextJ++)
        {
          if constexpr(one_way)
            inst.walk_imported(&DataGet[NextJ], NextJ);
          else
            inst.walk_imported(&DataGet[NextJ], &DataResult[NextJ], NextJ);
        }

      t1 = second();
      time_spent.walk_imported += timediff(t0, t1);
      t0 = t1;

      int done = NextParticle < 0 ? 1 : 0;
      MPI_Allreduce(&done, &ndone, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);

      t1 = second();
      time_spent.wait += timediff(t0, t1);
      t0 = t1;

      if constexpr(!one_way)
        {
          /* the answers travel the reverse way: what was imported from p goes back to p */
          export_exchange_records(DataResult, DataOut, out_size, Recv_count, Recv_offset, Send_count, Send_offset,
                                  set.tag_results);

          for(int j = 0; j < Nexport; j++)
            inst.combine(DataIndexTable[j].Index, &DataOut[j]);

          myfree(DataOut);
          myfree(DataResult);
        }
      myfree(DataGet);

      time_spent.comm += timediff(t0, second());
    }
  while(ndone < NTask);

  myfree(DataNodeList);
  myfree(DataIndexTable);

  if(set.timings)
    *set.timings = time_spent;
  return 0;
}

/* After a pass of a smoothing-length search in which nredo targets of this
 * task want another walk: false when no task has one left.  Otherwise *iter
 * (the repeats, from 0) grows by one, task 0 says so in the line
 * "<label>iteration <iter>: need to repeat for <n> particles." (with
 * " (took <s> sec)" since *t0 where t0 is given) and, beyond max_iter
 * repeats, the run stops with code stop_code after restore() has cleared the
 * marks of the finished targets and the line naming `routine`. */
template <typename Restore>
bool hsml_repeat(int nredo, int *iter, const char *label, const double *t0, int max_iter, const char *routine,
                 int stop_code, Restore restore)
{
  long long ntot;
  sumup_large_ints(1, &nredo, &ntot);
  if(ntot == 0)
    return false;

  ++*iter;
  if(ThisTask == 0)
    {
      if(t0)
        printf("%siteration %d: need to repeat for %d%09d particles. (took %g sec)\n", label, *iter,
               (int) (ntot / 1000000000), (int) (ntot % 1000000000), timediff(*t0, second()));
      else
        printf("%siteration %d: need to repeat for %d%09d particles.\n", label, *iter, (int) (ntot / 1000000000),
               (int) (ntot % 1000000000));
      fflush(stdout);
    }
  if(*iter > max_iter)
    {
      restore();
      printf("failed to converge in neighbour iteration in %s()\n", routine);
      fflush(stdout);
      endrun_collective(stop_code);
    }
  return true;
}

/* The passes of a smoothing-length search (the gas, star and black-hole
 * densities).  Each pass runs the loop of a fresh Loop over the targets,
 * then update() decides on each target of this task and returns how many
 * must be walked again with their new smoothing length; hsml_repeat counts
 * them, with the label of its line ("ngb ", "star ngb "), the limit of
 * max_iter repeats, stop_code and `routine`; restore() clears the marks of
 * the finished targets before a stop (no routine may see one, not even on
 * the way out).  *iter counts the repeats.  The times of the walks and of
 * update() go to *t_compute, the exchanges to *t_comm, the waits to
 * *t_wait; set.timings must be set. */
template <typename Loop, typename Update, typename Restore>
void hsml_passes(const struct export_import_settings &set, const char *label, const char *routine, int max_iter,
                 int stop_code, int *iter, Update update, Restore restore, double *t_compute, double *t_wait,
                 double *t_comm)
{
  struct export_import_timings &timings = *set.timings;
  for(*iter = 0;;)
    {
      Loop loop;
      export_import_loop(set, loop);

      double t0 = second();
      int nredo = update();
      *t_compute += timings.walk_local + timings.walk_imported + loop.t_combine + timediff(t0, second());
      *t_comm += timings.comm - loop.t_combine;
      *t_wait += timings.wait;

      if(!hsml_repeat(nredo, iter, label, nullptr, max_iter, routine, stop_code, restore))
        break;
    }
}

#endif
