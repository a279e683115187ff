/* Friends-of-friends groups: dark-matter particles closer than the linking
 * length are friends, a group is a chain of friends.  The pass links the
 * primaries on a tree of their own, first within each task and then across
 * tasks by exchanging labels until none changes, gives every gas, star and
 * black-hole particle the label of its nearest primary, and sums the group
 * properties on the task that owns each group.  Also the output schedule of
 * the group catalogues. */
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <mpi.h>

#include "allvars.h"
#include "export_import.h"
#include "fof.h"
#include "lumtrak.h"
#include "proto.h"
#include "velta/velta_vars.h"

int MyFOF_PRIMARY_LINK_TYPES, MyFOF_SECONDARY_LINK_TYPES, MyFOF_GROUP_MIN_LEN;
double LinkL;
int Ngroups, NgroupsExt, Nids, TotNgroups;
long long TotNids;
struct fof_particle_list *FOF_PList;
struct fof_group_list *FOF_GList;
struct group_properties *Group, *get_Group;

namespace {

constexpr int CPU_TREEBUILD = 8;
constexpr int CPU_FOF = 27;
constexpr int CPU_MISC = 29;
constexpr double MB = 1048576.0;

constexpr int TAG_FOF_RECORDS = 35;
constexpr int TAG_FOF_RESULTS = 36;

/* bytes per export record of the two loops: the linking sends a record and
 * gets one byte back, the nearest search gets a fofdata_out */
constexpr double LINKING_BYTES_PER_EXPORT = 204;
constexpr double NEAREST_BYTES_PER_EXPORT = 80 + 148;

/* distances of the nearest search: not found yet, and not found remotely */
constexpr float NEAREST_NOT_FOUND = 1.0e30f;
constexpr float NEAREST_SEARCHING = 1.0e29f;
constexpr double NEAREST_NONE_REMOTE = 2.0e30;
constexpr int NEAREST_MAX_ITER = 150;
constexpr int NEAREST_REPORT_ITER = 140;

constexpr uint64_t END_OF_LIST = UINT64_MAX;

/* The fragments of the linking: linked lists of local particles.  MinID,
 * MinIDTask and Head are the three thirds of the "FOF_PList" block, which
 * later holds the particle list itself. */
uint64_t *MinID, *MinIDTask, *Head, *Len, *Next, *Tail;

/* linking across tasks */
unsigned char *NonlocalFlag, *MarkedFlag, *ChangedFlag;
uint64_t *MinIDOld;

/* attachment of the secondaries */
float *fof_nearest_distance, *fof_nearest_hsml;

/* the records imported in the current pass, for the mode-1 evaluations */
const struct fofdata_in *FoFDataGet;
struct fofdata_out *FoFDataResult;

/* the group catalogue's record of one particle in a group */
struct id_list {
  MyIDType ID;
  unsigned int GrNr;
};
static_assert(sizeof(struct id_list) == 16, "id_list is a 16-byte record");

inline bool is_primary(int i)
{
  return (1 << P[i].Type) & MyFOF_PRIMARY_LINK_TYPES;
}

inline bool is_secondary(int i)
{
  return (1 << P[i].Type) & MyFOF_SECONDARY_LINK_TYPES;
}

/* a coordinate difference brought to [-BoxSize/2, BoxSize/2) */
inline double nearest_image(double d)
{
  if(d >= boxHalf)
    d -= boxSize;
  if(d < -boxHalf)
    d += boxSize;
  return d;
}

inline double periodic_distance2(const MyDouble *a, const MyDouble *b)
{
  double r2 = 0;
  for(int k = 0; k < 3; k++)
    {
      double d = nearest_image(a[k] - b[k]);
      r2 += d * d;
    }
  return r2;
}

/* What a linking search needs not return: particles of the searching
 * particle's own fragment (local linking), or of fragments whose label is
 * already as low as the imported one (linking across tasks). */
int search_target;
MyIDType search_minid;

bool in_fragment_of_target(int p)
{
  return Head[p] == Head[search_target];
}

bool label_as_low_as_imported(int p)
{
  return MinID[Head[p]] <= search_minid;
}

/* Joins the fragments of particles i and j: the longer list absorbs the
 * shorter (equal lengths: i's goes to j's), so that relabelling the
 * absorbed members stays cheap; the smaller label survives. */
void link_fragments(int i, int j)
{
  uint64_t hi = Head[i], hj = Head[j];
  if(hi == hj)
    return;

  uint64_t absorbing = hj, absorbed = hi;
  if(Len[hi] > Len[hj])
    {
      absorbing = hi;
      absorbed = hj;
    }

  uint64_t absorbed_minid = MinID[absorbed], absorbed_task = MinIDTask[absorbed];

  Next[Tail[absorbing]] = absorbed;
  Tail[absorbing] = Tail[absorbed];
  Len[absorbing] += Len[absorbed];
  for(uint64_t p = absorbed; p != END_OF_LIST; p = Next[p])
    Head[p] = absorbing;

  if(absorbed_minid < MinID[absorbing])
    {
      MinID[absorbing] = absorbed_minid;
      MinIDTask[absorbing] = absorbed_task;
    }
}

/* ------------------------------------------------------------------------ */
/* linking across tasks                                                      */

/* The primaries whose sphere reaches another task and whose label changed
 * (or whose last export lowered a remote label) are sent to the tasks they
 * reach; a remote fragment within the linking length takes the smaller
 * label and answers 1. */
struct fof_link_loop {
  typedef fofdata_in in_type;
  typedef unsigned char out_type;

  long long links = 0, processed = 0;

  static bool exported(int i) { return is_primary(i) && NonlocalFlag[i] && ChangedFlag[i]; }

  int from(int i)
  {
    for(; i < NumPart; i++)
      if(exported(i))
        return i;
    return -1;
  }
  int first_target() { return from(0); }
  int next_target(int i) { return from(i + 1); }

  int walk_local(int i)
  {
    if(fof_find_dmparticles_evaluate(i, 0, &Nexport, Send_count) < 0)
      return -1;
    processed++;
    return 0;
  }

  void fill_in(fofdata_in *in, int i)
  {
    memset(in, 0, sizeof *in);
    for(int k = 0; k < 3; k++)
      in->Pos[k] = P[i].Pos[k];
    in->MinID = MinID[Head[i]];
    in->MinIDTask = MinIDTask[Head[i]];
  }

  void walk_imported(const fofdata_in *in, unsigned char *result, int j)
  {
    FoFDataGet = in - j;
    int changed = fof_find_dmparticles_evaluate(j, 1, nullptr, nullptr);
    links += changed;
    *result = changed > 0 ? 1 : 0;
  }

  void combine(int i, const unsigned char *out)
  {
    if(*out)
      MarkedFlag[i] = 1;
  }
};

void link_locally(void)
{
  printf_task0("\nStart linking particles (presently allocated=%g MB)\n", AllocatedBytes / MB);

  double t0 = second();
  int nprimaries = 0, nflagged = 0;
  for(int i = 0; i < NumPart; i++)
    {
      NonlocalFlag[i] = 0;
      if(!is_primary(i))
        continue;
      nprimaries++;

      int reaches_other_task = 0;
      fof_find_dmparticles_evaluate(i, -1, &reaches_other_task, nullptr);
      NonlocalFlag[i] = reaches_other_task ? 1 : 0;
      nflagged += NonlocalFlag[i];
    }
  double t1 = second();

  int counts[2] = {nflagged, nprimaries};
  long long totals[2];
  sumup_large_ints(2, counts, totals);
  printf_task0("links on local processor done (took %g sec).\nMarked=%d%09d out of the %d%09d primaries which are "
               "linked\n",
               timediff(t0, t1), (int) (totals[0] / 1000000000), (int) (totals[0] % 1000000000),
               (int) (totals[1] / 1000000000), (int) (totals[1] % 1000000000));
  printf_task0("\nlinking across processors (presently allocated=%g MB) \n", AllocatedBytes / MB);
}

/* After the local linking no two local fragments join any more.  Every
 * node of the primaries' tree whose primaries all lie in one fragment is
 * marked (the local linking has marked some of them already), so that the
 * search for an imported particle, which only lowers the labels of the
 * fragments it reaches, takes one particle in reach from such a node, or
 * none when the fragment's label is already as low as the imported one,
 * and skips the rest.  A node's first primary stands for its fragment:
 * walking up from each primary, a node takes the primary when it has none,
 * and becomes mixed when it holds one of another fragment; a node of the
 * same fragment, or a mixed one, ends the climb, since the nodes above it
 * already know as much. */
void mark_single_fragment_nodes(void)
{
  if(NTask == 1)
    return;

  constexpr int NONE_YET = -1, MIXED = -2;
  int *first = (int *) mymalloc("NodeFragment", (size_t) std::max(Numnodestree, 1) * sizeof(int));
  for(int k = 0; k < Numnodestree; k++)
    first[k] = NONE_YET;

  for(int p = 0; p < NumPart; p++)
    {
      if(!is_primary(p))
        continue;
      bool mixed = false;
      for(int no = Father[p]; no >= 0; no = Nodes[no].u.d.father)
        {
          if(Nodes[no].u.d.bitflags & BITFLAG_TOPLEVEL)
            break;
          int &f = first[no - All.MaxPart];
          if(f == MIXED)
            break;
          if(!mixed)
            {
              if(f == NONE_YET)
                {
                  f = p;
                  continue;
                }
              if(Head[f] == Head[p])
                break;
            }
          f = MIXED;
          mixed = true;
        }
    }

  for(int k = 0; k < Numnodestree; k++)
    if(first[k] >= 0)
      Nodes[All.MaxPart + k].u.d.bitflags |= BITFLAG_INSIDE_LINKINGLENGTH;

  myfree(first);
}

void link_across_tasks(void)
{
  for(int i = 0; i < NumPart; i++)
    {
      MinIDOld[i] = MinID[Head[i]];
      MarkedFlag[i] = 1;
    }

  struct export_import_settings set = {};
  set.kind = "FoF";
  set.variant = EXPORT_ROLLBACK;
  set.counts = EXPORT_COUNTS_ALLTOALL;
  set.tag_records = TAG_FOF_RECORDS;
  set.tag_results = TAG_FOF_RESULTS;
  set.divisor = LINKING_BYTES_PER_EXPORT;
  set.rollback_stop_code = 13005;
  set.standard_sort = 0;

  long long total_links;
  do
    {
      double t0 = second();

      for(int i = 0; i < NumPart; i++)
        {
          ChangedFlag[i] = MarkedFlag[i];
          MarkedFlag[i] = 0;
        }

      fof_link_loop loop;
      export_import_loop(set, loop);

      long long local[2] = {loop.links, loop.processed}, totals[2];
      sumup_longs(2, local, totals);
      total_links = totals[0];
      double t1 = second();
      printf_task0("have done %d%09d cross links (processed %d%09d, took %g sec)\n", (int) (totals[0] / 1000000000),
                   (int) (totals[0] % 1000000000), (int) (totals[1] / 1000000000), (int) (totals[1] % 1000000000),
                   timediff(t0, t1));

      /* a fragment relabelled from outside must pass its new label on */
      for(int i = 0; i < NumPart; i++)
        if(NonlocalFlag[i] && MinID[Head[i]] != MinIDOld[i])
          {
            MarkedFlag[i] = 1;
            MinIDOld[i] = MinID[Head[i]];
          }
    }
  while(total_links > 0);
}

/* ------------------------------------------------------------------------ */
/* attachment of the secondaries                                             */

struct fof_nearest_loop {
  typedef fofdata_in in_type;
  typedef fofdata_out out_type;

  static bool searching(int i) { return is_secondary(i) && fof_nearest_distance[i] > NEAREST_SEARCHING; }

  void begin_pass() { printf_task0("still finding nearest... (presently allocated=%g MB)\n", AllocatedBytes / MB); }

  int from(int i)
  {
    for(; i < NumPart; i++)
      if(searching(i))
        return i;
    return -1;
  }
  int first_target() { return from(0); }
  int next_target(int i) { return from(i + 1); }

  int walk_local(int i) { return fof_find_nearest_dmparticle_evaluate(i, 0, &Nexport, Send_count); }

  void fill_in(fofdata_in *in, int i)
  {
    memset(in, 0, sizeof *in);
    for(int k = 0; k < 3; k++)
      in->Pos[k] = P[i].Pos[k];
    in->Hsml = fof_nearest_hsml[i];
  }

  void walk_imported(const fofdata_in *in, fofdata_out *result, int j)
  {
    FoFDataGet = in - j;
    FoFDataResult = result - j;
    fof_find_nearest_dmparticle_evaluate(j, 1, nullptr, nullptr);
  }

  /* a remote primary wins only when strictly nearer than the one kept */
  void combine(int i, const fofdata_out *out)
  {
    if(out->Distance < fof_nearest_distance[i])
      {
        fof_nearest_distance[i] = (float) out->Distance;
        MinID[i] = out->MinID;
        MinIDTask[i] = out->MinIDTask;
      }
  }
};

/* ------------------------------------------------------------------------ */
/* steps of the pass                                                         */

void set_linking_length(void)
{
  int nprimaries = 0;
  double mass = 0;
  for(int i = 0; i < NumPart; i++)
    if(is_primary(i))
      {
        nprimaries++;
        mass += P[i].Mass;
      }

  long long ntot;
  sumup_large_ints(1, &nprimaries, &ntot);
  double masstot;
  MPI_Allreduce(&mass, &masstot, 1, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);

  /* the primaries stand for the dark matter alone when there is gas */
  double omega = All.TotN_gas > 0 ? All.Omega0 - All.OmegaBaryon : All.Omega0;
  double rhodm = omega * 3 * All.Hubble * All.Hubble / (8 * M_PI * All.G);

  LinkL = 0.2 * cbrt((masstot / (double) ntot) / rhodm);

  printf_task0("\nComoving linking length: %g    ", LinkL);
  printf_task0("(presently allocated=%g MB)\n", AllocatedBytes / MB);
}

void build_primary_tree(void)
{
  print_task0("Tree construction.\n");

  force_treeallocate((int) (All.MaxPart * All.TreeAllocFactor) + NTopnodes, All.MaxPart);

  int nprimaries = 0;
  for(int i = 0; i < NumPart; i++)
    if(is_primary(i))
      nprimaries++;

  struct unbind_data *d = (struct unbind_data *) mymalloc("d", (size_t) nprimaries * sizeof(struct unbind_data));
  nprimaries = 0;
  for(int i = 0; i < NumPart; i++)
    if(is_primary(i))
      d[nprimaries++].index = i;

  force_treebuild(nprimaries, d);

  myfree(d);
}

/* Every particle's label is copied out of the label arrays before the
 * particle list is written over them. */
void build_particle_list(void)
{
  for(int i = 0; i < NumPart; i++)
    {
      Next[i] = MinID[Head[i]];
      Tail[i] = MinIDTask[Head[i]];
      if(Tail[i] >= (uint64_t) NTask)
        {
          printf("oh no: ThisTask=%d i=%d Head[i]=%d  NumPart=%d MinIDTask[Head[i]]=%d\n", ThisTask, i,
                 (int) Head[i], NumPart, (int) MinIDTask[Head[i]]);
          fflush(stdout);
          endrun(8812);
        }
    }

  for(int i = 0; i < NumPart; i++)
    {
      FOF_PList[i].MinID = Next[i];
      FOF_PList[i].MinIDTask = Tail[i];
      FOF_PList[i].Pindex = i;
    }
}

void report_group_totals(void)
{
  MPI_Allreduce(&Ngroups, &TotNgroups, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
  long long nids = Nids;
  sumup_longs(1, &nids, &TotNids);

  All.Ngroups = Ngroups;
  All.TotNgroups = TotNgroups;

  int largest_local = 0;
  for(int i = 0; i < NgroupsExt; i++)
    largest_local = std::max(largest_local, FOF_GList[i].LocCount + FOF_GList[i].ExtCount);
  int largest = 0;
  MPI_Allreduce(&largest_local, &largest, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
  if(TotNgroups == 0)
    largest = 0;

  printf_task0("\nTotal number of groups with at least %d particles: %d\n", MyFOF_GROUP_MIN_LEN, TotNgroups);
  if(TotNgroups > 0)
    {
      printf_task0("Largest group has %d particles.\n", largest);
      printf_task0("Total number of particles in groups: %d%09d\n\n", (int) (TotNids / 1000000000),
                   (int) (TotNids % 1000000000));
    }
}

void compute_all_group_properties(void)
{
  double t0 = second();

  int start = 0;
  for(int gr = 0; gr < NgroupsExt; gr++)
    {
      while(start < NumPart && FOF_PList[start].MinID < FOF_GList[gr].MinID)
        start++;
      if(start >= NumPart)
        {
          printf("task %d: group %llu of the group list has no particle in the particle list\n", ThisTask,
                 (unsigned long long) FOF_GList[gr].MinID);
          fflush(stdout);
          endrun(78);
        }
      if(FOF_PList[start].MinID != FOF_GList[gr].MinID)
        {
          printf("task %d: the particle list holds label %llu where group %llu was expected\n", ThisTask,
                 (unsigned long long) FOF_PList[start].MinID, (unsigned long long) FOF_GList[gr].MinID);
          fflush(stdout);
          endrun(123);
        }

      int len = 0;
      while(start + len < NumPart && FOF_PList[start + len].MinID == FOF_GList[gr].MinID)
        len++;

      fof_compute_group_properties(gr, start, len);
      start += len;
    }

  fof_exchange_group_data();
  fof_finish_group_properties();

  printf_task0("computation of group properties took = %g sec\n", timediff(t0, second()));
}

/* Sorts n records by the unsigned 64-bit label or task at key_offset:
 * a stable key sort, so that records of equal keys keep their order as
 * the merge sort behind qsort keeps it.  The scratch space comes from the
 * top of the arena, or is the given block of at least n records. */
void sort_by_label(void *base, int n, size_t size, size_t key_offset, void *scratch = nullptr)
{
  if(n < 2)
    return;
  char *tmp = scratch ? (char *) scratch : (char *) mymalloc("sort_scratch", (size_t) n * size);
  radix_sort_by_key((char *) base, (size_t) n, size, key_offset, tmp);
  if(!scratch)
    myfree(tmp);
}

/* the owning task of every entry, for the sends of the group exchanges;
 * offsets are running sums of the counts, the own entries stay home */
void count_records_per_owner(int n, const MyIDType *owner, size_t stride)
{
  for(int t = 0; t < NTask; t++)
    Send_count[t] = 0;
  for(int i = 0; i < n; i++)
    Send_count[*(const MyIDType *) ((const char *) owner + i * stride)]++;

  MPI_Alltoall(Send_count, 1, MPI_INT, Recv_count, 1, MPI_INT, MPI_COMM_WORLD);
  Recv_count[ThisTask] = 0;

  Send_offset[0] = Recv_offset[0] = 0;
  for(int t = 1; t < NTask; t++)
    {
      Send_offset[t] = Send_offset[t - 1] + Send_count[t - 1];
      Recv_offset[t] = Recv_offset[t - 1] + Recv_count[t - 1];
    }
}

int count_imports(void)
{
  int nimport = 0;
  for(int t = 0; t < NTask; t++)
    nimport += Recv_count[t];
  return nimport;
}

}  // namespace

/* ------------------------------------------------------------------------ */
/* the pass                                                                  */

namespace {

/* A catalogue describes its output: while the finder works at an output of
 * the run, every particle's Vel holds its velocity at the output's time,
 * the one the snapshot stores, and the run's own velocity waits in
 * VelOfRun, which travels with the particle wherever the finder moves it.
 * A stored output read back (run modes 3 and 6) holds those velocities
 * already.  Particles that the step has not drifted yet reach the output's
 * time first, with the velocity the run gives them: the finder's domain
 * decomposition would otherwise drift them with the output's. */
void take_velocities_of_output_time(void)
{
  move_particles(All.Ti_Current);
  for(int i = 0; i < NumPart; i++)
    {
      double v[3];
      get_velocity_at_current_time(i, v);
      for(int k = 0; k < 3; k++)
        {
          P[i].VelOfRun[k] = P[i].Vel[k];
          P[i].Vel[k] = v[k];
        }
    }
  FinderHoldsOutputVelocities = 1;
}

void return_velocities_of_run(void)
{
  for(int i = 0; i < NumPart; i++)
    for(int k = 0; k < 3; k++)
      P[i].Vel[k] = P[i].VelOfRun[k];
  FinderHoldsOutputVelocities = 0;
}

}  // namespace

void fof_fof(int num, int output_mode)
{
  const bool at_output = num >= 0 && RestartFlag != 3 && RestartFlag != 6;
  if(at_output)
    take_velocities_of_output_time();

  fof_find_groups_and_properties();

  /* new black holes only on the passes during the run, never for a
   * catalogue, and before the groups are numbered */
  if(num < 0)
    fof_make_black_holes();

  fof_save_groups(num, output_mode);

  /* subhaloes for every output except those without them (DumpFlag 2);
   * group catalogues of the extra list get them only in run mode 6 */
  if(num >= 0 && DumpFlag != 2 && (output_mode == 0 || RestartFlag == 6))
    lumtrak(num, output_mode);

  fof_pack_snipshot_catalogue(num, output_mode);

  if(at_output)
    return_velocities_of_run();

  fof_release_groups();
}

void fof_find_groups_and_properties(void)
{
  MyFOF_PRIMARY_LINK_TYPES = FOF_PRIMARY_LINK_TYPES;
  MyFOF_SECONDARY_LINK_TYPES = FOF_SECONDARY_LINK_TYPES;
  MyFOF_GROUP_MIN_LEN = GROUP_MIN_LEN;

  printf_task0("\nBegin to compute FoF group catalogues...  (presently allocated=%g MB)\n", AllocatedBytes / MB);

  CPU_Step[CPU_MISC] += measure_time();

  domain_Decomposition(1, 0);
  force_treefree();

  set_linking_length();

  size_t nbytes = sizemax(3 * sizeof(uint64_t), sizeof(struct fof_particle_list)) * (size_t) NumPart;
  MinID = (uint64_t *) mymalloc("FOF_PList", nbytes);
  MinIDTask = MinID + NumPart;
  Head = MinIDTask + NumPart;
  FOF_PList = (struct fof_particle_list *) MinID;
  Len = (uint64_t *) mymalloc("Len", (size_t) NumPart * sizeof(uint64_t));
  Next = (uint64_t *) mymalloc("Next", (size_t) NumPart * sizeof(uint64_t));
  Tail = (uint64_t *) mymalloc("Tail", (size_t) NumPart * sizeof(uint64_t));

  CPU_Step[CPU_FOF] += measure_time();

  build_primary_tree();

  for(int i = 0; i < NumPart; i++)
    {
      Head[i] = Tail[i] = (uint64_t) i;
      Len[i] = 1;
      Next[i] = END_OF_LIST;
      MinID[i] = P[i].ID;
      MinIDTask[i] = (uint64_t) ThisTask;
    }

  double t0 = second();
  fof_find_groups();
  double t1 = second();
  printf_task0("group finding took = %g sec\n", timediff(t0, t1));

  t0 = second();
  fof_find_nearest_dmparticle();
  t1 = second();
  printf_task0("attaching gas and star particles to nearest dm particles took = %g sec\n", timediff(t0, t1));

  build_particle_list();

  force_treefree();
  myfree(Tail);
  myfree(Next);
  myfree(Len);

  t0 = second();
  FOF_GList = (struct fof_group_list *) mymalloc("FOF_GList", (size_t) NumPart * sizeof(struct fof_group_list));
  fof_compile_catalogue();
  t1 = second();
  printf_task0("compiling local group data and catalogue took = %g sec\n", timediff(t0, t1));

  report_group_totals();

  int capacity = std::max(NgroupsExt, TotNgroups / NTask + 1);
  Group = (struct group_properties *) mymalloc("Group", (size_t) capacity * sizeof(struct group_properties));
  printf_task0("group properties are now allocated.. (presently allocated=%g MB)\n", AllocatedBytes / MB);
  MPI_Barrier(MPI_COMM_WORLD);

  compute_all_group_properties();

  CPU_Step[CPU_FOF] += measure_time();
}

void fof_release_groups(void)
{
  myfree(Group);
  myfree(FOF_GList);
  myfree(FOF_PList);

  printf_task0("Finished computing FoF groups.  (presently allocated=%g MB)\n\n", AllocatedBytes / MB);

  CPU_Step[CPU_FOF] += measure_time();

  domain_Decomposition(1, 0);

  print_task0("Tree construction.\n");
  force_treebuild(NumPart, nullptr);
  TreeReconstructFlag = 0;

  CPU_Step[CPU_TREEBUILD] += measure_time();
}

/* ------------------------------------------------------------------------ */
/* linking                                                                   */

void fof_find_groups(void)
{
  Ngblist = (int *) mymalloc("Ngblist", (size_t) NumPart * sizeof(int));
  NonlocalFlag = (unsigned char *) mymalloc("NonlocalFlag", (size_t) NumPart * sizeof(unsigned char));
  MarkedFlag = (unsigned char *) mymalloc("MarkedFlag", (size_t) NumPart * sizeof(unsigned char));
  ChangedFlag = (unsigned char *) mymalloc("ChangedFlag", (size_t) NumPart * sizeof(unsigned char));
  MinIDOld = (uint64_t *) mymalloc("MinIDOld", (size_t) NumPart * sizeof(uint64_t));

  link_locally();
  mark_single_fragment_nodes();
  link_across_tasks();

  myfree(MinIDOld);
  myfree(ChangedFlag);
  myfree(MarkedFlag);
  myfree(NonlocalFlag);
  myfree(Ngblist);

  print_task0("Local groups found.\n");
}

/* One linking search with radius LinkL.  Mode -1 links a local primary
 * with every local primary in reach and notes in *nexport whether the
 * sphere reaches another task; mode 0 only records the exports of a local
 * primary; mode 1 hands the label of imported record target to the local
 * fragments in reach and returns how many labels it lowered. */
int fof_find_dmparticles_evaluate(int target, int mode, int *nexport, int *nsend_local)
{
  const struct fofdata_in *in = mode == 1 ? &FoFDataGet[target] : nullptr;
  const MyDouble *pos = in ? in->Pos : P[target].Pos;
  MyIDType minid = in ? in->MinID : 0, minidtask = in ? in->MinIDTask : 0;
  int links = 0;
  int dummy_nexport = 0;

  search_target = target;
  search_minid = minid;
  bool (*nothing_to_link)(int) =
      mode == -1 ? in_fragment_of_target : (mode == 1 ? label_as_low_as_imported : nullptr);

  auto search = [&](int *startnode) {
    return ngb_treefind_fof_primary(pos, LinkL, target, startnode, mode, nexport ? nexport : &dummy_nexport,
                                    nsend_local, MyFOF_PRIMARY_LINK_TYPES, nothing_to_link);
  };
  auto visit = [&](int j) {
    if(mode == -1)
      link_fragments(target, j);
    else if(mode == 0)
      {
        if(Head[target] != Head[j])
          {
            printf("task %d: particles %d and %d are linked but in different local fragments\n", ThisTask, target,
                   j);
            fflush(stdout);
            endrun(87654);
          }
      }
    else if(minid < MinID[Head[j]])
      {
        MinID[Head[j]] = minid;
        MinIDTask[Head[j]] = minidtask;
        links++;
      }
  };
  /* local linking (mode -1) walks from the root like mode 0 */
  if(visit_neighbours(in ? 1 : 0, in ? in->NodeList : nullptr, Ngblist, search, visit) < 0)
    return -1;

  return mode == 1 ? links : 0;
}

/* ------------------------------------------------------------------------ */
/* attachment                                                                */

void fof_find_nearest_dmparticle(void)
{
  printf_task0("Start finding nearest dm-particle (presently allocated=%g MB)\n", AllocatedBytes / MB);

  fof_nearest_distance = (float *) mymalloc("fof_nearest_distance", (size_t) NumPart * sizeof(float));
  fof_nearest_hsml = (float *) mymalloc("fof_nearest_hsml", (size_t) NumPart * sizeof(float));

  for(int i = 0; i < NumPart; i++)
    if(is_secondary(i))
      {
        fof_nearest_distance[i] = NEAREST_NOT_FOUND;
        fof_nearest_hsml[i] = (float) (0.1 * LinkL);
      }

  Ngblist = (int *) mymalloc("Ngblist", (size_t) NumPart * sizeof(int));

  struct export_import_settings set = {};
  set.kind = "FoF";
  set.variant = EXPORT_ROLLBACK;
  set.counts = EXPORT_COUNTS_ALLTOALL;
  set.tag_records = TAG_FOF_RECORDS;
  set.tag_results = TAG_FOF_RESULTS;
  set.divisor = NEAREST_BYTES_PER_EXPORT;
  set.rollback_stop_code = 13005;
  set.standard_sort = 0;

  int iter = 0;
  while(1)
    {
      fof_nearest_loop loop;
      export_import_loop(set, loop);

      /* the radius doubles up to the first one beyond 4 linking lengths;
       * a particle without a primary even there stays alone */
      int nrepeat = 0;
      for(int i = 0; i < NumPart; i++)
        if(is_secondary(i) && fof_nearest_distance[i] > NEAREST_SEARCHING)
          {
            if(fof_nearest_hsml[i] < 4 * LinkL)
              {
                fof_nearest_hsml[i] *= 2;
                nrepeat++;
                if(iter >= NEAREST_REPORT_ITER)
                  {
                    printf("i=%d task=%d ID=%llu Hsml=%g  pos=(%g|%g|%g)\n", i, ThisTask,
                           (unsigned long long) P[i].ID, fof_nearest_hsml[i], P[i].Pos[0], P[i].Pos[1],
                           P[i].Pos[2]);
                    fflush(stdout);
                  }
              }
            else
              fof_nearest_distance[i] = 0;
          }

      long long ntot;
      sumup_large_ints(1, &nrepeat, &ntot);
      if(ntot == 0)
        break;

      iter++;
      printf_task0("fof-nearest iteration %d: need to repeat for %ld particles.\n", iter, (long) ntot);

      if(iter > NEAREST_MAX_ITER)
        {
          printf_at_collective_stop("failed to converge in fof-nearest\n");
          endrun_collective(1159);
        }
    }

  myfree(Ngblist);
  myfree(fof_nearest_hsml);
  myfree(fof_nearest_distance);

  print_task0("done finding nearest dm-particle\n");
}

/* One nearest-primary search within the target's current radius: mode 0
 * for a local secondary (its label and distance set when a primary lies
 * strictly inside), mode 1 for an imported record (the answer in its
 * result record, distance 2e30 when none). */
int fof_find_nearest_dmparticle_evaluate(int target, int mode, int *nexport, int *nsend_local)
{
  const struct fofdata_in *in = mode == 1 ? &FoFDataGet[target] : nullptr;
  const MyDouble *pos = in ? in->Pos : P[target].Pos;
  double h = in ? in->Hsml : fof_nearest_hsml[target];
  double r2best = h * h;
  int nearest = -1;
  int dummy_nexport = 0;

  auto search = [&](int *startnode) {
    return ngb_treefind_fof_nearest(pos, h, target, startnode, mode, nexport ? nexport : &dummy_nexport, nsend_local,
                                    MyFOF_PRIMARY_LINK_TYPES);
  };
  auto visit = [&](int j) {
    double r2 = periodic_distance2(P[j].Pos, pos);
    if(r2 < r2best)
      {
        r2best = r2;
        nearest = j;
      }
  };
  if(visit_neighbours(mode, in ? in->NodeList : nullptr, Ngblist, search, visit) < 0)
    return -1;

  if(mode == 0)
    {
      if(nearest >= 0)
        {
          fof_nearest_distance[target] = (float) sqrt(r2best);
          MinID[target] = MinID[Head[nearest]];
          MinIDTask[target] = MinIDTask[Head[nearest]];
        }
    }
  else
    {
      struct fofdata_out *out = &FoFDataResult[target];
      if(nearest >= 0)
        {
          out->Distance = sqrt(r2best);
          out->MinID = MinID[Head[nearest]];
          out->MinIDTask = MinIDTask[Head[nearest]];
        }
      else
        {
          out->Distance = NEAREST_NONE_REMOTE;
          out->MinID = 0;
          out->MinIDTask = 0;
        }
    }

  return 0;
}

/* ------------------------------------------------------------------------ */
/* the group list                                                            */

void fof_compile_catalogue(void)
{
  /* the group list is not written yet: its block is the scratch space */
  static_assert(sizeof(struct fof_group_list) >= sizeof(struct fof_particle_list), "room for the particle list");
  sort_by_label(FOF_PList, NumPart, sizeof(struct fof_particle_list), offsetof(fof_particle_list, MinID), FOF_GList);

  for(int i = 0; i < NumPart; i++)
    {
      struct fof_group_list *g = &FOF_GList[i];
      memset(g, 0, sizeof *g);
      g->MinID = FOF_PList[i].MinID;
      g->MinIDTask = FOF_PList[i].MinIDTask;
      int primary = is_primary(FOF_PList[i].Pindex) ? 1 : 0;
      if(g->MinIDTask == (MyIDType) ThisTask)
        {
          g->LocCount = 1;
          g->LocDMCount = primary;
        }
      else
        {
          g->ExtCount = 1;
          g->ExtDMCount = primary;
        }
    }

  /* one entry per label */
  NgroupsExt = 0;
  for(int i = 0; i < NumPart; i++)
    {
      if(NgroupsExt > 0 && FOF_GList[NgroupsExt - 1].MinID == FOF_GList[i].MinID)
        {
          struct fof_group_list *g = &FOF_GList[NgroupsExt - 1];
          g->LocCount += FOF_GList[i].LocCount;
          g->ExtCount += FOF_GList[i].ExtCount;
          g->LocDMCount += FOF_GList[i].LocDMCount;
          g->ExtDMCount += FOF_GList[i].ExtDMCount;
        }
      else
        FOF_GList[NgroupsExt++] = FOF_GList[i];
    }

  /* the fragments' counts go to the owners of their labels */
  sort_by_label(FOF_GList, NgroupsExt, sizeof(struct fof_group_list), offsetof(fof_group_list, MinIDTask));
  count_records_per_owner(NgroupsExt, &FOF_GList[0].MinIDTask, sizeof(struct fof_group_list));
  int nimport = count_imports();

  struct fof_group_list *get_FOF_GList =
      (struct fof_group_list *) mymalloc("get_FOF_GList", (size_t) nimport * sizeof(struct fof_group_list));
  export_exchange_records(FOF_GList, get_FOF_GList, sizeof(struct fof_group_list), Send_count, Send_offset,
                          Recv_count, Recv_offset, TAG_FOF_RECORDS);

  for(int i = 0; i < nimport; i++)
    get_FOF_GList[i].MinIDTask = (MyIDType) i;

  sort_by_label(FOF_GList, NgroupsExt, sizeof(struct fof_group_list), offsetof(fof_group_list, MinID));
  sort_by_label(get_FOF_GList, nimport, sizeof(struct fof_group_list), offsetof(fof_group_list, MinID));

  for(int i = 0, start = 0; i < nimport; i++)
    {
      while(start < NgroupsExt && FOF_GList[start].MinID != get_FOF_GList[i].MinID)
        start++;
      if(start >= NgroupsExt)
        {
          printf("task %d: imported group %llu has no entry here\n", ThisTask,
                 (unsigned long long) get_FOF_GList[i].MinID);
          fflush(stdout);
          endrun(7973);
        }
      if(get_FOF_GList[i].LocCount != 0)
        {
          printf("task %d: imported group %llu counts particles of its owner\n", ThisTask,
                 (unsigned long long) get_FOF_GList[i].MinID);
          fflush(stdout);
          endrun(123);
        }
      if(FOF_GList[start].MinIDTask != (MyIDType) ThisTask)
        {
          printf("task %d: imported group %llu is not owned here\n", ThisTask,
                 (unsigned long long) get_FOF_GList[i].MinID);
          fflush(stdout);
          endrun(12489);
        }
      FOF_GList[start].ExtCount += get_FOF_GList[i].ExtCount;
      FOF_GList[start].ExtDMCount += get_FOF_GList[i].ExtDMCount;
    }

  for(int i = 0, start = 0; i < nimport; i++)
    {
      while(start < NgroupsExt && FOF_GList[start].MinID != get_FOF_GList[i].MinID)
        start++;
      if(start >= NgroupsExt)
        {
          printf("task %d: imported group %llu has no entry here\n", ThisTask,
                 (unsigned long long) get_FOF_GList[i].MinID);
          fflush(stdout);
          endrun(797831);
        }
      get_FOF_GList[i].LocCount = FOF_GList[start].LocCount;
      get_FOF_GList[i].ExtCount = FOF_GList[start].ExtCount;
      get_FOF_GList[i].LocDMCount = FOF_GList[start].LocDMCount;
      get_FOF_GList[i].ExtDMCount = FOF_GList[start].ExtDMCount;
    }

  /* the totals return to the fragments, in the order they came */
  sort_by_label(get_FOF_GList, nimport, sizeof(struct fof_group_list), offsetof(fof_group_list, MinIDTask));
  sort_by_label(FOF_GList, NgroupsExt, sizeof(struct fof_group_list), offsetof(fof_group_list, MinIDTask));
  for(int i = 0; i < nimport; i++)
    get_FOF_GList[i].MinIDTask = (MyIDType) ThisTask;

  export_exchange_records(get_FOF_GList, FOF_GList, sizeof(struct fof_group_list), Recv_count, Recv_offset,
                          Send_count, Send_offset, TAG_FOF_RECORDS);
  myfree(get_FOF_GList);

  Ngroups = Nids = 0;
  for(int i = 0; i < NgroupsExt; i++)
    {
      if(FOF_GList[i].LocDMCount + FOF_GList[i].ExtDMCount < MyFOF_GROUP_MIN_LEN)
        {
          FOF_GList[i] = FOF_GList[NgroupsExt - 1];
          NgroupsExt--;
          i--;
          continue;
        }
      if(FOF_GList[i].MinIDTask == (MyIDType) ThisTask)
        {
          Ngroups++;
          Nids += FOF_GList[i].LocCount + FOF_GList[i].ExtCount;
        }
    }

  qsort(FOF_GList, NgroupsExt, sizeof(struct fof_group_list), fof_compare_FOF_GList_MinID);
}

/* ------------------------------------------------------------------------ */
/* group properties                                                          */

void fof_compute_group_properties(int gr, int start, int len)
{
  struct group_properties *g = &Group[gr];
  memset(g, 0, sizeof *g);
  g->MinID = FOF_GList[gr].MinID;
  g->MinIDTask = FOF_GList[gr].MinIDTask;
  g->index_maxdens = g->task_maxdens = -1;

  const int first = FOF_PList[start].Pindex;
  for(int k = 0; k < 3; k++)
    g->FirstPos[k] = P[first].Pos[k];

  for(int n = start; n < start + len; n++)
    {
      int i = FOF_PList[n].Pindex;
      int type = P[i].Type;
      double m = P[i].Mass;

      g->Len++;
      g->Mass += m;
      g->MassType[type] += m;
      g->LenType[type]++;

      if(type == PARTTYPE_BH)
        {
          g->BH_Mass += BHP[P[i].BHID].BH_Mass;
          g->BH_Mdot += BHP[P[i].BHID].BH_Mdot;
        }

      if(type == PARTTYPE_GAS && SphP[i].Density > g->MaxDens)
        {
          g->MaxDens = SphP[i].Density;
          g->index_maxdens = i;
          g->task_maxdens = ThisTask;
        }

      /* positions relative to the first particle, at the nearest image,
       * so that a group across a box face keeps together */
      for(int k = 0; k < 3; k++)
        {
          g->CM[k] += m * nearest_image(P[i].Pos[k] - g->FirstPos[k]);
          g->Vel[k] += m * P[i].Vel[k];
        }
    }

  velta_fof_compute_group_properties(gr, start, len);
}

int fof_import_target(int i, int *start)
{
  while(*start < NgroupsExt && Group[*start].MinID < get_Group[i].MinID)
    (*start)++;
  if(*start >= NgroupsExt)
    {
      printf("task %d: imported group record %llu has no record here\n", ThisTask,
             (unsigned long long) get_Group[i].MinID);
      fflush(stdout);
      endrun(797890);
    }
  return *start;
}

void fof_exchange_group_data(void)
{
  qsort(Group, NgroupsExt, sizeof(struct group_properties), fof_compare_Group_MinIDTask);
  count_records_per_owner(NgroupsExt, &Group[0].MinIDTask, sizeof(struct group_properties));
  int nimport = count_imports();

  get_Group = (struct group_properties *) mymalloc("get_Group", (size_t) nimport * sizeof(struct group_properties));
  export_exchange_records(Group, get_Group, sizeof(struct group_properties), Send_count, Send_offset, Recv_count,
                          Recv_offset, TAG_FOF_RECORDS);

  qsort(Group, NgroupsExt, sizeof(struct group_properties), fof_compare_Group_MinID);
  qsort(get_Group, nimport, sizeof(struct group_properties), fof_compare_Group_MinID);

  for(int i = 0, start = 0; i < nimport; i++)
    {
      struct group_properties *g = &Group[fof_import_target(i, &start)];
      const struct group_properties *in = &get_Group[i];

      g->Len += in->Len;
      g->Mass += in->Mass;
      for(int t = 0; t < PARTTYPE_COUNT; t++)
        {
          g->LenType[t] += in->LenType[t];
          g->MassType[t] += in->MassType[t];
        }
      g->BH_Mdot += in->BH_Mdot;
      g->BH_Mass += in->BH_Mass;

      if(in->MaxDens > g->MaxDens)
        {
          g->MaxDens = in->MaxDens;
          g->index_maxdens = in->index_maxdens;
          g->task_maxdens = in->task_maxdens;
        }

      /* the fragment's centre moved to this record's reference particle */
      for(int k = 0; k < 3; k++)
        {
          double d = nearest_image(in->CM[k] / in->Mass + in->FirstPos[k] - g->FirstPos[k]);
          g->CM[k] += d * in->Mass;
          g->Vel[k] += in->Vel[k];
        }
    }

  velta_add_imported(nimport);

  myfree(get_Group);
  get_Group = nullptr;
}

void fof_finish_group_properties(void)
{
  for(int i = 0; i < NgroupsExt; i++)
    {
      struct group_properties *g = &Group[i];
      if(g->MinIDTask != (MyIDType) ThisTask)
        continue;

      for(int k = 0; k < 3; k++)
        {
          g->Vel[k] /= g->Mass;
          g->CM[k] = g->CM[k] / g->Mass + g->FirstPos[k];
          while(g->CM[k] < 0)
            g->CM[k] += boxSize;
          while(g->CM[k] >= boxSize)
            g->CM[k] -= boxSize;
        }
    }

  velta_finish_group_properties();

  int n = NgroupsExt;
  for(int i = 0; i < n; i++)
    if(Group[i].MinIDTask != (MyIDType) ThisTask)
      {
        Group[i] = Group[n - 1];
        n--;
        i--;
      }

  if(n != Ngroups)
    {
      printf("task %d: %d group records are owned here, the group list counts %d\n", ThisTask, n, Ngroups);
      fflush(stdout);
      endrun(876889);
    }

  qsort(Group, Ngroups, sizeof(struct group_properties), fof_compare_Group_MinID);
}

/* ------------------------------------------------------------------------ */
/* numbering                                                                 */

namespace {

constexpr int ERROR_GROUP_COUNT = 123123;
constexpr int ERROR_GROUP_WITHOUT_ENTRY = 7297890;
constexpr int ERROR_LABEL_WITHOUT_PARTICLES = 1313;
constexpr int ERROR_PARTICLE_LIST_END = 78;
constexpr int ERROR_ID_COUNT = 12;

struct id_list *ID_list;

constexpr int ERROR_FEWER_TASKS_THAN_FILES = 241931;
constexpr int ERROR_UNSUPPORTED_FORMAT = 1;
constexpr int ERROR_CATALOGUE_DIRECTORY = 1182;

constexpr int FOF_FORMAT_BINARY = 1;
constexpr int FOF_FORMAT_BINARY_SUB = 2;
constexpr int FOF_FORMAT_HDF5 = 3;

std::string catalogue_directory(int num, int mode)
{
  return string_printf("%s/%s_%03d_z%03dp%03d", All.OutputDir, mode == 0 ? "groups" : "groups_snip", num,
                       redshift_int, redshift_dec);
}

std::string id_directory(int num, int mode)
{
  return string_printf("%s/%s_%03d", All.OutputDir, mode == 0 ? "groups" : "groups_snip", num);
}

/* by task 0; an existing directory is fine; true when this call made it */
bool create_directory(const std::string &dir)
{
  if(mkdir(dir.c_str(), 02755) == 0)
    return true;
  int err = errno;
  struct stat st;
  if(!(err == EEXIST && stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
    {
      printf("can't create the catalogue directory '%s': %s\n", dir.c_str(),
             err == EEXIST ? "exists and is not a directory" : strerror(err));
      fflush(stdout);
      endrun(ERROR_CATALOGUE_DIRECTORY);
    }
  return false;
}

/* the 24-byte start of both binary files: counts, the 64-bit total unpadded */
void write_catalogue_header(FILE *fd, int ntask)
{
  long long totnids = TotNids;
  my_fwrite(&Ngroups, sizeof(int), 1, fd);
  my_fwrite(&TotNgroups, sizeof(int), 1, fd);
  my_fwrite(&Nids, sizeof(int), 1, fd);
  my_fwrite(&totnids, sizeof(long long), 1, fd);
  my_fwrite(&ntask, sizeof(int), 1, fd);
}

bool catalogue_directory_created; /* by this pass, on task 0: only such a directory may be packed away */

/* Runs a program found on PATH with the given arguments (no shell) and
 * standard output sent to /dev/null; its exit status, or -1. */
int run_tool(const std::vector<std::string> &args)
{
  std::vector<char *> argv;
  for(const std::string &a : args)
    argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if(rc != 0)
    return -1;

  int status;
  while(waitpid(pid, &status, 0) < 0)
    if(errno != EINTR)
      return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/* Removes the files of a directory and the directory itself, without
 * following links; false when anything stays. */
bool remove_directory(const std::string &dir)
{
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if(fd < 0)
    return false;
  DIR *d = fdopendir(fd);
  if(!d)
    {
      close(fd);
      return false;
    }
  bool ok = true;
  while(struct dirent *e = readdir(d))
    {
      if(strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
        continue;
      if(unlinkat(fd, e->d_name, 0) != 0)
        ok = false;
    }
  closedir(d);
  return ok && rmdir(dir.c_str()) == 0;
}

/* Task 0: every file of the catalogue directory into one archive beside
 * it, then the directory away once the archive is known to be good. */
void pack_catalogue_directory(const std::string &dir)
{
  if(All.OutputDir[0] == '\0')
    {
      printf("the group catalogue directory '%s' is not packed: OutputDir is empty\n", dir.c_str());
      fflush(stdout);
      return;
    }

  struct stat st;
  if(!catalogue_directory_created || lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    {
      printf("the group catalogue directory '%s' is not packed: it was not created by this output\n", dir.c_str());
      fflush(stdout);
      return;
    }

  std::vector<std::string> files;
  if(DIR *d = opendir(dir.c_str()))
    {
      while(struct dirent *e = readdir(d))
        if(strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
          files.push_back(dir + "/" + e->d_name);
      closedir(d);
    }
  std::sort(files.begin(), files.end());

  std::string archive = dir + ".tar";
  std::vector<std::string> create = {"tar", "-cf", archive, "--"};
  create.insert(create.end(), files.begin(), files.end());
  int rc = run_tool(create);
  if(rc != 0)
    {
      printf("tar could not pack '%s' (status %d): the directory is kept\n", dir.c_str(), rc);
      fflush(stdout);
      return;
    }
  rc = run_tool({"tar", "-tf", archive});
  if(rc != 0)
    {
      printf("the archive '%s' cannot be read back (status %d): the directory is kept\n", archive.c_str(), rc);
      fflush(stdout);
      return;
    }
  if(!remove_directory(dir))
    {
      printf("the packed directory '%s' could not be removed: %s\n", dir.c_str(), strerror(errno));
      fflush(stdout);
    }
}


/* Numbers 1, 2, ... in order of decreasing length, ties by label.  Every
 * list entry learns its group's number, wherever the sort put it, and the
 * group records end up spread over the tasks in number order. */
void number_groups(void)
{
  for(int i = 0; i < NgroupsExt; i++)
    {
      struct fof_group_list *g = &FOF_GList[i];
      g->LocCount += g->ExtCount;
      g->LocDMCount += g->ExtDMCount;
      g->ExtCount = g->ExtDMCount = ThisTask;
    }

  /* the entries of one group become neighbours, the owner's first */
  parallel_sort(FOF_GList, NgroupsExt, sizeof(struct fof_group_list), fof_compare_FOF_GList_LocCountTaskDiffMinID);

  int ngr = 0;
  for(int i = 0; i < NgroupsExt; i++)
    {
      if((MyIDType) FOF_GList[i].ExtCount == FOF_GList[i].MinIDTask)
        ngr++;
      FOF_GList[i].GrNr = ngr;
    }

  MPI_Allgather(&ngr, 1, MPI_INT, Send_count, 1, MPI_INT, MPI_COMM_WORLD);
  int below = 0;
  for(int t = 0; t < ThisTask; t++)
    below += Send_count[t];
  for(int i = 0; i < NgroupsExt; i++)
    FOF_GList[i].GrNr += below;

  int total;
  MPI_Allreduce(&ngr, &total, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
  if(total != TotNgroups)
    {
      printf_at_collective_stop("i=%d\n", total);
      endrun_collective(ERROR_GROUP_COUNT);
    }

  /* every entry back to the task that holds it, by label */
  parallel_sort(FOF_GList, NgroupsExt, sizeof(struct fof_group_list), fof_compare_FOF_GList_ExtCountMinID);

  /* both ordered by label: each owned group lands on its own entry, and a
   * label that differs there would hand it another group's number */
  for(int i = 0, start = 0; i < Ngroups; i++)
    {
      while(start < NgroupsExt && FOF_GList[start].MinID < Group[i].MinID)
        start++;
      if(start >= NgroupsExt || FOF_GList[start].MinID != Group[i].MinID ||
         FOF_GList[start].MinIDTask != Group[i].MinIDTask)
        {
          printf("Task=%d: the group of label %llu (task %llu) has no entry in the group list; ", ThisTask,
                 (unsigned long long) Group[i].MinID, (unsigned long long) Group[i].MinIDTask);
          if(start >= NgroupsExt)
            printf("the list ends before it\n");
          else
            printf("the entry reached has label %llu (task %llu)\n", (unsigned long long) FOF_GList[start].MinID,
                   (unsigned long long) FOF_GList[start].MinIDTask);
          fflush(stdout);
          endrun(ERROR_GROUP_WITHOUT_ENTRY);
        }
      Group[i].GrNr = FOF_GList[start].GrNr;
    }

  parallel_sort(Group, Ngroups, sizeof(struct group_properties), fof_compare_Group_GrNr);
}

/* Position of each group's first ID in the catalogue's ID list, and of its
 * first particle of each type among the group particles of that type. */
void compute_offsets(void)
{
  int *uoffset = (int *) mymalloc("uoffset", (size_t) NTask * sizeof(int));

  int ntot = 0;
  for(int i = 0; i < Ngroups; i++)
    {
      Group[i].Offset = i > 0 ? Group[i - 1].Offset + Group[i - 1].Len : 0;
      ntot += Group[i].Len;
    }
  MPI_Allgather(&ntot, 1, MPI_INT, uoffset, 1, MPI_INT, MPI_COMM_WORLD);
  unsigned int below = 0;
  for(int t = 0; t < ThisTask; t++)
    below += uoffset[t];
  for(int i = 0; i < Ngroups; i++)
    Group[i].Offset += below;

  for(int type = 0; type < PARTTYPE_COUNT; type++)
    {
      MPI_Barrier(MPI_COMM_WORLD);
      ntot = 0;
      for(int i = 0; i < Ngroups; i++)
        {
          Group[i].OffsetType[type] = i > 0 ? Group[i - 1].OffsetType[type] + Group[i - 1].LenType[type] : 0;
          ntot += Group[i].LenType[type];
        }
      MPI_Allgather(&ntot, 1, MPI_INT, uoffset, 1, MPI_INT, MPI_COMM_WORLD);
      below = 0;
      for(int t = 0; t < ThisTask; t++)
        below += uoffset[t];
      for(int i = 0; i < Ngroups; i++)
        Group[i].OffsetType[type] += below;
    }

  myfree(uoffset);
}

/* Every local particle gets its group number (GRNR_NONE outside groups)
 * and every particle in a group one record of the ID list. */
void tag_particles(void)
{
  ID_list = (struct id_list *) mymalloc("ID_list", (size_t) NumPart * sizeof(struct id_list));

  for(int i = 0; i < NumPart; i++)
    P[i].GrNr = GRNR_NONE;

  Nids = 0;
  for(int i = 0, start = 0; i < NgroupsExt; i++)
    {
      while(start < NumPart && FOF_PList[start].MinID < FOF_GList[i].MinID)
        start++;
      if(start >= NumPart)
        endrun(ERROR_PARTICLE_LIST_END);
      if(FOF_PList[start].MinID != FOF_GList[i].MinID)
        endrun(ERROR_LABEL_WITHOUT_PARTICLES);

      for(; start < NumPart && FOF_PList[start].MinID == FOF_GList[i].MinID; start++)
        {
          int p = FOF_PList[start].Pindex;
          ID_list[Nids].ID = P[p].ID;
          ID_list[Nids].GrNr = (unsigned int) FOF_GList[i].GrNr;
          P[p].GrNr = FOF_GList[i].GrNr;
          Nids++;
        }
    }

  long long totNids;
  sumup_large_ints(1, &Nids, &totNids);
  if(totNids != TotNids)
    {
      printf_at_collective_stop("Task=%d Nids=%d totNids=%d TotNids=%d\n", ThisTask, Nids, (int) totNids,
                                (int) TotNids);
      endrun_collective(ERROR_ID_COUNT);
    }

  MPI_Allgather(&Nids, 1, MPI_INT, Send_count, 1, MPI_INT, MPI_COMM_WORLD);
  Send_offset[0] = 0;
  for(int t = 1; t < NTask; t++)
    Send_offset[t] = Send_offset[t - 1] + Send_count[t - 1];
}

}  // namespace

void fof_save_groups(int num, int mode)
{
  double t0 = second();

  printf_task0("start global sorting of group catalogues number %d\n", num);

  number_groups();
  compute_offsets();
  tag_particles();

  velta_tag_particles_with_halo_mass();

  if(num < 0)
    {
      myfree(ID_list);
      return;
    }

  parallel_sort(ID_list, Nids, sizeof(struct id_list), fof_compare_ID_list_GrNrID);

  double t1 = second();
  printf_task0("Group catalogues globally sorted. took = %g sec\n", timediff(t0, t1));
  printf_task0("starting saving of group catalogue number %d\n", num);

  /* a snipshot analysis run keeps the tag of its snipshot, set when it was read */
  if(RestartFlag != 6)
    set_output_redshift(All.Time);

  if(ThisTask == 0)
    {
      std::string dir = catalogue_directory(num, mode);
      printf("%s\n", dir.c_str());
      fflush(stdout);
      catalogue_directory_created = create_directory(dir);
    }
  MPI_Barrier(MPI_COMM_WORLD);

  if(NTask < All.NumFilesWrittenInParallel)
    {
      printf_task0("Fatal error.\nNumber of processors must be a larger or equal than All.NumFilesWrittenInParallel.\n");
      endrun_collective(ERROR_FEWER_TASKS_THAN_FILES);
    }

  if(All.FoFFormat != FOF_FORMAT_BINARY && All.FoFFormat != FOF_FORMAT_BINARY_SUB &&
     All.FoFFormat != FOF_FORMAT_HDF5)
    {
      /* the parameter file check refuses other formats; never write one */
      print_task0("Unsupported File-Format\n");
      endrun_collective(ERROR_UNSUPPORTED_FORMAT);
    }

  /* the ID files go to a directory without the redshift tag */
  if(All.FoFFormat != FOF_FORMAT_HDF5)
    {
      if(ThisTask == 0)
        create_directory(id_directory(num, mode));
      MPI_Barrier(MPI_COMM_WORLD);
    }

  t0 = second();
  int nturns = (NTask + All.NumFilesWrittenInParallel - 1) / All.NumFilesWrittenInParallel;
  for(int turn = 0; turn < nturns; turn++)
    {
      if(ThisTask % nturns == turn)
        fof_save_local_catalogue(num, mode);
      MPI_Barrier(MPI_COMM_WORLD);
    }

  myfree(ID_list);

  printf_task0("Group catalogues number %d saved. took = %g sec\n", num, timediff(t0, second()));
}

/* A list output's catalogue directory goes into one archive only once
 * everything of the output is in it: the subhalo finder writes its
 * catalogue into the same directory after the group catalogue. */
void fof_pack_snipshot_catalogue(int num, int mode)
{
  if(num < 0 || mode != 1 || !All.SmallOutputTar)
    return;
  if(ThisTask == 0)
    {
      printf("Taring group snipshot\n");
      fflush(stdout);
      pack_catalogue_directory(catalogue_directory(num, mode));
    }
  MPI_Barrier(MPI_COMM_WORLD);
}

void fof_save_local_catalogue(int num, int mode)
{
  double vel_factor = All.ComovingIntegrationOn ? 1 / (All.Time * All.Time * All.Time) : 1;
  double vel_root = sqrt(vel_factor);

  std::string dir = catalogue_directory(num, mode);
  std::string fname = string_printf("%s/%s_%03d_z%03dp%03d.%d", dir.c_str(), mode == 0 ? "group_tab" : "group_snip_tab",
                                    num, redshift_int, redshift_dec, ThisTask);

  const int N = Ngroups;
  int ntask = NTask;

  /* one block of the catalogue: values per group, filled from the records */
  auto int_block = [&](const char *name, int per_group, auto get) {
    int *buf = (int *) mymalloc(name, (size_t) std::max(N * per_group, 1) * sizeof(int));
    for(int i = 0; i < N; i++)
      for(int k = 0; k < per_group; k++)
        buf[i * per_group + k] = get(Group[i], k);
    return buf;
  };
  auto float_block = [&](const char *name, int per_group, auto get) {
    float *buf = (float *) mymalloc(name, (size_t) std::max(N * per_group, 1) * sizeof(float));
    for(int i = 0; i < N; i++)
      for(int k = 0; k < per_group; k++)
        buf[i * per_group + k] = (float) get(Group[i], k);
    return buf;
  };
  auto len = [](const group_properties &g, int) { return g.Len; };
  auto off = [](const group_properties &g, int) { return (int) g.Offset; };
  auto mass = [](const group_properties &g, int) { return g.Mass; };
  auto cm = [](const group_properties &g, int k) { return g.CM[k]; };
  auto vel = [vel_root](const group_properties &g, int k) { return g.Vel[k] * vel_root; };
  auto lentype = [](const group_properties &g, int k) { return g.LenType[k]; };
  auto masstype = [](const group_properties &g, int k) { return g.MassType[k]; };
  auto offtype = [](const group_properties &g, int k) { return (int) g.OffsetType[k]; };
  auto bhmass = [](const group_properties &g, int) { return g.BH_Mass; };
  auto bhmdot = [](const group_properties &g, int) { return g.BH_Mdot; };

  /* the IDs of this task's part of the sorted list, packed in place */
  MyIDType *ids = (MyIDType *) ID_list;
  for(int i = 0; i < Nids; i++)
    ids[i] = ID_list[i].ID;

  if(All.FoFFormat != FOF_FORMAT_HDF5)
    {
      FILE *fd = fopen(fname.c_str(), "w");
      if(!fd)
        {
          printf("can't open file `%s`\n", fname.c_str());
          fflush(stdout);
          endrun(1183);
        }
      write_catalogue_header(fd, ntask);
      if(N > 0)
        {
          auto put_int = [&](const char *name, int per_group, auto get) {
            int *buf = int_block(name, per_group, get);
            my_fwrite(buf, sizeof(int), (size_t) N * per_group, fd);
            myfree(buf);
          };
          auto put_float = [&](const char *name, int per_group, auto get) {
            float *buf = float_block(name, per_group, get);
            my_fwrite(buf, sizeof(float), (size_t) N * per_group, fd);
            myfree(buf);
          };
          put_int("len", 1, len);
          put_int("off", 1, off);
          put_float("mass", 1, mass);
          put_float("cm", 3, cm);
          put_float("vel", 3, vel);
          put_int("len", PARTTYPE_COUNT, lentype);
          put_float("mass", PARTTYPE_COUNT, masstype);
          put_float("mass", 1, bhmass);
          put_float("mass", 1, bhmdot);
        }
      fclose(fd);

      std::string idname = string_printf("%s/%s_%03d.%d", id_directory(num, mode).c_str(), "group_ids", num, ThisTask);
      fd = fopen(idname.c_str(), "w");
      if(!fd)
        {
          printf("can't open file `%s`\n", idname.c_str());
          fflush(stdout);
          endrun(1184);
        }
      write_catalogue_header(fd, ntask);
      my_fwrite(&Send_offset[ThisTask], sizeof(int), 1, fd);
      my_fwrite(ids, sizeof(MyIDType), (size_t) Nids, fd);
      fclose(fd);

      velta_fof_save_local_catalogue(num, const_cast<char *>(idname.c_str()));
      return;
    }

  for(int t = 0; t < PARTTYPE_COUNT; t++)
    {
      header.npart[t] = 0;
      header.npartTotal[t] = 0;
      header.npartTotalHighWord[t] = 0;
      header.mass[t] = 0;
    }
  header.time = All.Time;
  header.redshift = All.ComovingIntegrationOn ? 1 / All.Time - 1 : 0;
  header.num_files = NTask;
  header.BoxSize = All.BoxSize;
  header.Omega0 = All.Omega0;
  header.OmegaLambda = All.OmegaLambda;
  header.OmegaBaryon = All.OmegaBaryon;
  header.HubbleParam = All.HubbleParam;

  std::string h5name = fname + ".hdf5";
  hid_t file = my_hdf5_checked(H5Fcreate(h5name.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT));

  hid_t group = my_hdf5_checked(H5Gcreate1(file, "/Header", 0));
  write_header_attributes_in_hdf5(group);
  long long totnids = TotNids;
  velta_H5Awrite("Ngroups", &Ngroups, my_hdf5_int, group);
  velta_H5Awrite("TotNgroups", &TotNgroups, my_hdf5_int, group);
  velta_H5Awrite("Nids", &Nids, my_hdf5_int, group);
  velta_H5Awrite("ToTNids", &totnids, my_hdf5_long, group);
  velta_H5Awrite("NTask", &ntask, my_hdf5_int, group);
  my_hdf5_checked(H5Gclose(group));

  group = my_hdf5_checked(H5Gcreate1(file, "/Parameters", 0));
  write_parameters_attributes_in_hdf5(group);
  my_hdf5_checked(H5Gclose(group));
  group = my_hdf5_checked(H5Gcreate1(file, "/Units", 0));
  write_units_attributes_in_hdf5(group);
  my_hdf5_checked(H5Gclose(group));
  group = my_hdf5_checked(H5Gcreate1(file, "/Constants", 0));
  write_constants_attributes_in_hdf5(group);
  my_hdf5_checked(H5Gclose(group));

  group = my_hdf5_checked(H5Gcreate1(file, "/FOF", 0));
  auto put_int = [&](const char *dataset, const char *name, int per_group, auto get, int block) {
    int *buf = int_block(name, per_group, get);
    hsize_t dims[2] = {(hsize_t) N, (hsize_t) per_group};
    velta_H5Dwrite(dataset, buf, my_hdf5_int, per_group > 1 ? 2 : 1, dims, group, (enum iofields) block);
    myfree(buf);
  };
  auto put_float = [&](const char *dataset, const char *name, int per_group, auto get, int block) {
    float *buf = float_block(name, per_group, get);
    hsize_t dims[2] = {(hsize_t) N, (hsize_t) per_group};
    velta_H5Dwrite(dataset, buf, my_hdf5_float, per_group > 1 ? 2 : 1, dims, group, (enum iofields) block);
    myfree(buf);
  };
  if(N > 0)
    {
      put_int("GroupLength", "len", 1, len, IO_GLEN);
      put_int("GroupOffset", "off", 1, off, IO_GOFF);
      put_float("Mass", "mass", 1, mass, IO_MASS);
      put_float("CentreOfMass", "cm", 3, cm, IO_POS);
      put_float("Velocity", "vel", 3, vel, IO_VEL);
      put_int("GroupLengthType", "len", PARTTYPE_COUNT, lentype, IO_GLENTYPE);
      put_float("GroupMassType", "mass", PARTTYPE_COUNT, masstype, IO_MASS);
      put_int("GroupOffsetType", "off", PARTTYPE_COUNT, offtype, -1);
      put_float("BlackHoleMass", "mass", 1, bhmass, IO_MASS);
      put_float("BH_Mdot", "mass", 1, bhmdot, IO_BHMDOT);
    }
  velta_H5Awrite("Ngroups", &Ngroups, my_hdf5_int, group);
  velta_H5Awrite("TotNgroups", &TotNgroups, my_hdf5_int, group);
  velta_H5Awrite("Nids", &Nids, my_hdf5_int, group);
  velta_H5Awrite("ToTNids", &totnids, my_hdf5_long, group);
  velta_H5Awrite("SendOffSetTask", &Send_offset[ThisTask], my_hdf5_int, group);
  hsize_t dims[1] = {(hsize_t) Nids};
  velta_H5Dwrite("ParticleIDs", ids, my_hdf5_long, 1, dims, group, IO_ID);
  my_hdf5_checked(H5Gclose(group));
  my_hdf5_checked(H5Fclose(file));

  velta_fof_save_local_catalogue(num, const_cast<char *>(fname.c_str()));
}

/* ------------------------------------------------------------------------ */
/* comparison functions                                                      */

int fof_compare_FOF_PList_MinID(const void *a, const void *b)
{
  return finder_compare_keys(((const struct fof_particle_list *) a)->MinID,
                             ((const struct fof_particle_list *) b)->MinID);
}

int fof_compare_FOF_GList_MinID(const void *a, const void *b)
{
  return finder_compare_keys(((const struct fof_group_list *) a)->MinID, ((const struct fof_group_list *) b)->MinID);
}

int fof_compare_FOF_GList_MinIDTask(const void *a, const void *b)
{
  return finder_compare_keys(((const struct fof_group_list *) a)->MinIDTask,
                        ((const struct fof_group_list *) b)->MinIDTask);
}

int fof_compare_FOF_GList_LocCountTaskDiffMinID(const void *a, const void *b)
{
  const struct fof_group_list *x = (const struct fof_group_list *) a, *y = (const struct fof_group_list *) b;
  if(x->LocCount != y->LocCount)
    return x->LocCount > y->LocCount ? -1 : 1;
  if(x->MinID != y->MinID)
    return x->MinID < y->MinID ? -1 : 1;
  long long dx = llabs((long long) x->ExtCount - (long long) x->MinIDTask);
  long long dy = llabs((long long) y->ExtCount - (long long) y->MinIDTask);
  return finder_compare_keys(dx, dy);
}

int fof_compare_FOF_GList_ExtCountMinID(const void *a, const void *b)
{
  const struct fof_group_list *x = (const struct fof_group_list *) a, *y = (const struct fof_group_list *) b;
  if(x->ExtCount != y->ExtCount)
    return x->ExtCount < y->ExtCount ? -1 : 1;
  return finder_compare_keys(x->MinID, y->MinID);
}

int fof_compare_Group_MinID(const void *a, const void *b)
{
  return finder_compare_keys(((const struct group_properties *) a)->MinID,
                             ((const struct group_properties *) b)->MinID);
}

int fof_compare_Group_MinIDTask(const void *a, const void *b)
{
  return finder_compare_keys(((const struct group_properties *) a)->MinIDTask,
                        ((const struct group_properties *) b)->MinIDTask);
}

int fof_compare_Group_GrNr(const void *a, const void *b)
{
  return finder_compare_keys(((const struct group_properties *) a)->GrNr, ((const struct group_properties *) b)->GrNr);
}

int fof_compare_ID_list_GrNrID(const void *a, const void *b)
{
  const struct id_list *x = (const struct id_list *) a, *y = (const struct id_list *) b;
  if(x->GrNr != y->GrNr)
    return x->GrNr < y->GrNr ? -1 : 1;
  return finder_compare_keys(x->ID, y->ID);
}

/* ------------------------------------------------------------------------ */
/* output schedule                                                           */

/* Group-catalogue times: numbers up to the first token that is not one. */
int read_fofoutputlist(const char *fname)
{
  FILE *fd = fopen(fname, "r");
  if(!fd)
    {
      printf("can't read output list in file '%s'\n", fname);
      return 1;
    }

  All.FoFOutputListLength = 0;
  while(All.FoFOutputListLength < MAXLEN_OUTPUTLIST &&
        fscanf(fd, "%lg", &All.FoFOutputListTimes[All.FoFOutputListLength]) == 1)
    All.FoFOutputListLength++;
  fclose(fd);

  printf("\nfound %d times in fof output-list.\n", All.FoFOutputListLength);
  return 0;
}

/* Tick of the first group-catalogue time of the list at or after ti_curr;
 * the list may be unsorted, so all of it is scanned and the earliest
 * candidate wins (the first one among equal ticks).  The output counter
 * moves up to the chosen entry's position, so numbers stay unique. */
integertime find_next_fofoutputtime(integertime ti_curr)
{
  if(!All.FoFOutputListOn)
    {
      if(ThisTask == 0)
        printf("This part of the code should never be called!  Can only run FOF output using file, otherwise code "
               "should choose ouput times based on snapshot output times");
      fflush(stdout);
      endrun_collective(13123);
    }

  integertime ti_next = -1;
  int entry = next_output_list_entry(All.FoFOutputListTimes, All.FoFOutputListLength, ti_curr, &ti_next);
  if(entry < 0)
    {
      print_task0("\nThere is no valid time for a further FOF/Lumtak file.");
      return TIMELINE_NEVER;
    }
  All.FoFOutputFileCount = std::max(All.FoFOutputFileCount, entry);

  printf_task0("\nSetting next time for fof output to Time_next= %g\n", time_of_tick(ti_next));
  return ti_next;
}
