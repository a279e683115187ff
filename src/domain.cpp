/* Domain decomposition: the particles are put on a Peano-Hilbert curve, a
 * top-level oct-tree over the keys is refined until no leaf holds too many
 * particles or too much gravity work, the sequence of top leaves is cut into
 * NTask * MULTIPLEDOMAINS pieces that are handed to the tasks, and every
 * particle moves to the task that owns its piece.  Also here: the compaction
 * of the particle arrays that runs before every decomposition. */
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <mpi.h>

#include "allvars.h"
#include "domain.h"
#include "proto.h"

struct local_topnode_data *topNodes;

float *domainWork, *domainWorkSph;
int *domainCount, *domainCountSph, *domainCountStars, *domainCountBHs;

int *toGo, *toGoSph, *toGoStars, *toGoBHs;
int *toGet, *toGetSph, *toGetStars, *toGetBHs;
int *list_NumPart, *list_N_gas, *list_N_stars, *list_N_BHs;
int *list_load, *list_loadsph, *list_loadstars, *list_loadBHs;
double *list_work, *list_worksph;

int maxLoad, maxLoadsph, maxLoadstars, maxLoadBHs;
int UseAllParticles;

namespace {

constexpr double MB = 1048576.0;

/* message tags */
constexpr int TAG_TOPNODE_COUNT = 18, TAG_TOPNODE_TREE = 19;
constexpr int TAG_GAS_PART = 70, TAG_GAS_SPH = 13, TAG_GAS_KEY = 71;
constexpr int TAG_STAR_PART = 100, TAG_STAR_MET = 102, TAG_STAR_KEY = 101;
constexpr int TAG_BH_PART = 120, TAG_BH_BH = 122, TAG_BH_KEY = 121;
constexpr int TAG_OTHER_PART = 12, TAG_OTHER_KEY = 14;

/* the share of each record array a task may be given by the division */
constexpr double MEMORY_CEILING = 0.98;
/* arena bytes per task kept out of the exchange budget for the step's bookkeeping */
constexpr long long EXCHANGE_RESERVE_PER_TASK = 160;
/* top-level tree refinement: a leaf may hold 1/(160 NTask) of the particles or the work */
constexpr double TOPLEAVES_PER_TASK = 160;

/* the participating particles as (key, index), sorted by key */
struct peano_hilbert_data *mp;
int mp_count;

int NtypeLocal[PARTTYPE_COUNT];
long long Ntype[PARTTYPE_COUNT];
long long totpartcount;
double gravcost, totgravcost;

/* top-level arrays parked by domain_free_trick, with the description of
 * the tree they hold */
struct topnode_data *save_TopNodes;
int *save_DomainStartList, *save_DomainEndList;
int *save_DomainTask;
int save_NTopnodes, save_NTopleaves, save_MaxTopNodes;
double save_DomainCorner[3], save_DomainCenter[3], save_DomainLen, save_DomainFac;

/* the record type of the working tree's nodes while the trees are merged */
MPI_Datatype Topnode_type;

/* a record type for raw records, so that message counts are records and not bytes */
MPI_Datatype record_type(size_t size)
{
  MPI_Datatype type;
  MPI_Type_contiguous((int) size, MPI_BYTE, &type);
  MPI_Type_commit(&type);
  return type;
}

int takes_part(int i)
{
  return GrNr < 0 || P[i].GrNr == GrNr;
}

int sph_work_of(int i)
{
  return (UseAllParticles || TimeBinActive[P[i].TimeBin]) ? 1 : 0;
}

/* the bytes a particle of this type occupies in the send buffers */
size_t exchange_charge(int type)
{
  size_t charge = sizeof(struct particle_data) + sizeof(peanokey);
  if(type == PARTTYPE_GAS)
    charge += sizeof(struct sph_particle_data);
  else if(type == PARTTYPE_STAR)
    charge += sizeof(struct met_particle_data);
  else if(type == PARTTYPE_BH)
    charge += sizeof(struct bh_particle_data);
  return charge;
}

constexpr size_t exchange_package_size = sizeof(struct particle_data) + sizeof(struct sph_particle_data) +
                                         sizeof(struct met_particle_data) + sizeof(struct bh_particle_data) +
                                         sizeof(peanokey);

/* ------------------------------------------------------------------------ */
/* checks of the particle arrays                                             */

void domain_check_particles(int code_type, int code_star, int code_bh)
{
  for(int i = 0; i < NumPart; i++)
    {
      int type = P[i].Type;
      if(type < 0 || type >= PARTTYPE_COUNT)
        {
          printf("task=%d:  P[i=%d].Type=%d\n", ThisTask, i, type);
          fflush(stdout);
          endrun(code_type);
        }
      /* the record index is checked first: a wrong one must not be followed */
      if(type == PARTTYPE_STAR && (P[i].MetID >= (unsigned int) N_stars || MetP[P[i].MetID].PID != (unsigned int) i))
        {
          printf("task=%d:  error in cross-indexes for star-particle %d ID %llu\n", ThisTask, i,
                 (unsigned long long) P[i].ID);
          fflush(stdout);
          endrun(code_star);
        }
      if(type == PARTTYPE_BH && (P[i].BHID >= (unsigned int) N_BHs || BHP[P[i].BHID].PID != (unsigned int) i))
        {
          printf("task=%d:  error in cross-indexes for bh-particle %d ID %llu\n", ThisTask, i,
                 (unsigned long long) P[i].ID);
          fflush(stdout);
          endrun(code_bh);
        }
    }
}

/* every star and black-hole record must name a particle of its type */
void domain_check_records(int code_star, int code_bh)
{
  for(int k = 0; k < N_stars; k++)
    {
      unsigned int pid = MetP[k].PID;
      int type = pid < (unsigned int) NumPart ? (P[pid].Type & DOMAIN_TYPE_MASK) : -1;
      if(type != PARTTYPE_STAR)
        {
          printf("Task %d: i=%d/%d, pid=%u, type=%d\n", ThisTask, k, N_stars, pid, type);
          fflush(stdout);
          endrun(code_star);
        }
    }
  for(int k = 0; k < N_BHs; k++)
    {
      unsigned int pid = BHP[k].PID;
      int type = pid < (unsigned int) NumPart ? (P[pid].Type & DOMAIN_TYPE_MASK) : -1;
      if(type != PARTTYPE_BH)
        {
          printf("Task %d: i=%d/%d, pid=%u, type=%d\n", ThisTask, k, N_BHs, pid, type);
          fflush(stdout);
          endrun(code_bh);
        }
    }
}

/* The cost slot whose measurement belongs to the time bin that will be
 * active next (all bins when every bin is balanced). */
void domain_choose_cost_slot(void)
{
  int bin = UseAllParticles ? All.HighestOccupiedTimeBin : All.HighestActiveTimeBin;

  TakeLevel = 0;
  for(int k = 1; k < 6; k++)
    if(abs(All.LevelToTimeBin[k] - bin) < abs(All.LevelToTimeBin[TakeLevel] - bin))
      TakeLevel = k;

  if(ThisTask == 0)
    {
      printf("domain decomposition... LevelToTimeBin[TakeLevel=%d]=%d  (presently allocated=%g MB)\n", TakeLevel,
             All.LevelToTimeBin[TakeLevel], AllocatedBytes / MB);
      fflush(stdout);
    }
}

/* ------------------------------------------------------------------------ */
/* working arrays of one attempt                                             */

/* an arena block of n records, added to the running total; the block is
 * booked to the calling function */
template <typename T>
T *take_array(const char *name, size_t n, size_t *total, const char *func, int line)
{
  size_t bytes = n * sizeof(T);
  *total += bytes;
  return (T *) mymalloc_fullinfo(name, bytes, func, __FILE__, line);
}
#define TAKE_ARRAY(T, name, n) take_array<T>(name, n, &total, __func__, __LINE__)

void domain_allocate_work_arrays(void)
{
  size_t ntask = NTask, nleaf = MaxTopNodes, total = 0;

  Key = TAKE_ARRAY(peanokey, "domain_key", All.MaxPart);
  toGo = TAKE_ARRAY(int, "toGo", ntask);
  toGoSph = TAKE_ARRAY(int, "toGoSph", ntask);
  toGet = TAKE_ARRAY(int, "toGet", ntask);
  toGetSph = TAKE_ARRAY(int, "toGetSph", ntask);
  list_NumPart = TAKE_ARRAY(int, "list_NumPart", ntask);
  list_N_gas = TAKE_ARRAY(int, "list_N_gas", ntask);
  list_load = TAKE_ARRAY(int, "list_load", ntask);
  list_loadsph = TAKE_ARRAY(int, "list_loadsph", ntask);
  list_work = TAKE_ARRAY(double, "list_work", ntask);
  list_worksph = TAKE_ARRAY(double, "list_worksph", ntask);
  domainWork = TAKE_ARRAY(float, "domainWork", nleaf);
  domainWorkSph = TAKE_ARRAY(float, "domainWorkSph", nleaf);
  domainCount = TAKE_ARRAY(int, "domainCount", nleaf);
  domainCountSph = TAKE_ARRAY(int, "domainCountSph", nleaf);
  toGoStars = TAKE_ARRAY(int, "toGoStars", ntask);
  toGetStars = TAKE_ARRAY(int, "toGetStars", ntask);
  list_N_stars = TAKE_ARRAY(int, "list_N_stars", ntask);
  list_loadstars = TAKE_ARRAY(int, "list_loadstars", ntask);
  domainCountStars = TAKE_ARRAY(int, "domainCountStars", nleaf);
  toGoBHs = TAKE_ARRAY(int, "toGoBHs", ntask);
  toGetBHs = TAKE_ARRAY(int, "toGetBHs", ntask);
  list_N_BHs = TAKE_ARRAY(int, "list_N_bhs", ntask);
  list_loadBHs = TAKE_ARRAY(int, "list_loadbhs", ntask);
  domainCountBHs = TAKE_ARRAY(int, "domainCountBHs", nleaf);
  topNodes = TAKE_ARRAY(struct local_topnode_data, "topNodes", nleaf);

  if(ThisTask == 0)
    {
      printf("use of %g MB of temporary storage for domain decomposition... (presently allocated=%g MB)\n",
             total / MB, AllocatedBytes / MB);
      fflush(stdout);
    }
}

/* everything but Key, which outlives the attempt */
void domain_free_work_arrays(void)
{
  myfree(topNodes);
  myfree(domainCountBHs);
  myfree(list_loadBHs);
  myfree(list_N_BHs);
  myfree(toGetBHs);
  myfree(toGoBHs);
  myfree(domainCountStars);
  myfree(list_loadstars);
  myfree(list_N_stars);
  myfree(toGetStars);
  myfree(toGoStars);
  myfree(domainCountSph);
  myfree(domainCount);
  myfree(domainWorkSph);
  myfree(domainWork);
  myfree(list_worksph);
  myfree(list_work);
  myfree(list_loadsph);
  myfree(list_load);
  myfree(list_N_gas);
  myfree(list_NumPart);
  myfree(toGetSph);
  myfree(toGet);
  myfree(toGoSph);
  myfree(toGo);
}

void domain_count_and_cost(void)
{
  for(int t = 0; t < PARTTYPE_COUNT; t++)
    NtypeLocal[t] = 0;
  gravcost = 0;

  for(int i = 0; i < NumPart; i++)
    if(takes_part(i))
      {
        NtypeLocal[P[i].Type]++;
        gravcost += domain_particle_costfactor(i);
      }

  sumup_large_ints(PARTTYPE_COUNT, NtypeLocal, Ntype);
  totpartcount = 0;
  for(int t = 0; t < PARTTYPE_COUNT; t++)
    totpartcount += Ntype[t];

  MPI_Allreduce(&gravcost, &totgravcost, 1, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
}

/* ------------------------------------------------------------------------ */
/* key cube and keys                                                         */

void domain_key_cube(void)
{
  double xmin[3], xmax[3], xmin_glob[3], xmax_glob[3];
  for(int k = 0; k < 3; k++)
    {
      xmin[k] = 1.0e37;
      xmax[k] = -1.0e37;
    }

  for(int i = 0; i < NumPart; i++)
    if(takes_part(i))
      for(int k = 0; k < 3; k++)
        {
          if(P[i].Pos[k] < xmin[k])
            xmin[k] = P[i].Pos[k];
          if(P[i].Pos[k] > xmax[k])
            xmax[k] = P[i].Pos[k];
        }

  MPI_Allreduce(xmin, xmin_glob, 3, MPI_DOUBLE, MPI_MIN, MPI_COMM_WORLD);
  MPI_Allreduce(xmax, xmax_glob, 3, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);

  double len = 0;
  for(int k = 0; k < 3; k++)
    if(xmax_glob[k] - xmin_glob[k] > len)
      len = xmax_glob[k] - xmin_glob[k];
  len *= 1.001;

  if(len > 0)
    {
      DomainLen = len;
      for(int k = 0; k < 3; k++)
        {
          DomainCenter[k] = 0.5 * (xmin_glob[k] + xmax_glob[k]);
          DomainCorner[k] = DomainCenter[k] - 0.5 * DomainLen;
        }
    }
  else
    {
      /* All participating particles sit at one point (or there are none): a
       * cube of zero size would make the key scale infinite.  A cube of the
       * box size with its corner at that point gives every particle key 0. */
      DomainLen = All.BoxSize > 0 ? All.BoxSize : 1.0;
      for(int k = 0; k < 3; k++)
        {
          DomainCorner[k] = xmax_glob[k] >= xmin_glob[k] ? xmin_glob[k] : 0;
          DomainCenter[k] = DomainCorner[k] + 0.5 * DomainLen;
        }
    }

  DomainFac = 1.0 / DomainLen * (1 << KEY_BITS_PER_AXIS);
}

void domain_compute_keys(void)
{
  mp = (struct peano_hilbert_data *) mymalloc("mp", sizeof(struct peano_hilbert_data) * NumPart);

  mp_count = 0;
  for(int i = 0; i < NumPart; i++)
    if(takes_part(i))
      {
        int x = (int) ((P[i].Pos[0] - DomainCorner[0]) * DomainFac);
        int y = (int) ((P[i].Pos[1] - DomainCorner[1]) * DomainFac);
        int z = (int) ((P[i].Pos[2] - DomainCorner[2]) * DomainFac);
        Key[i] = peano_hilbert_key(x, y, z, KEY_BITS_PER_AXIS);
        mp[mp_count].key = Key[i];
        mp[mp_count].index = i;
        mp_count++;
      }

  if(GrNr >= 0 && mp_count != NumPartGroup)
    endrun(1222);

  mysort_domain(mp, mp_count, sizeof(struct peano_hilbert_data));
}

/* ------------------------------------------------------------------------ */
/* top-level tree                                                            */

void make_daughters(struct local_topnode_data *tree, int no)
{
  peanokey sub = tree[no].Size / 8;
  tree[no].Daughter = NTopnodes;
  for(int k = 0; k < 8; k++)
    {
      struct local_topnode_data *d = &tree[NTopnodes + k];
      d->Size = sub;
      d->StartKey = tree[no].StartKey + k * sub;
      d->Count = 0;
      d->Cost = 0;
      d->SphCost = 0;
      d->Daughter = -1;
      d->Leaf = -1;
      d->Parent = no;
      d->PIndex = tree[no].PIndex;
    }
  NTopnodes += 8;
}

/* Merges the trees of all tasks when NTask is a power of two: in one round
 * per bit, tasks that differ in that bit swap trees and insert one into the
 * other. */
int domain_combine_topTree_pairwise(void)
{
  int errflag = 0;

  for(int bit = 1; bit < (1 << PTask); bit <<= 1)
    {
      int partner = ThisTask ^ bit;
      int ntopnodes_import;

      MPI_Sendrecv(&NTopnodes, 1, MPI_INT, partner, TAG_TOPNODE_COUNT, &ntopnodes_import, 1, MPI_INT, partner,
                   TAG_TOPNODE_COUNT, MPI_COMM_WORLD, MPI_STATUS_IGNORE);

      struct local_topnode_data *topNodes_import = (struct local_topnode_data *) mymalloc(
          "topNodes_import", std::max(NTopnodes, ntopnodes_import) * sizeof(struct local_topnode_data));

      MPI_Sendrecv(topNodes, NTopnodes, Topnode_type, partner, TAG_TOPNODE_TREE, topNodes_import, ntopnodes_import,
                   Topnode_type, partner, TAG_TOPNODE_TREE, MPI_COMM_WORLD, MPI_STATUS_IGNORE);

      /* both tasks of the pair insert the higher task's tree into the lower
       * task's, so that they end with the same tree */
      if(ThisTask > partner)
        {
          myassert(ntopnodes_import <= MaxTopNodes);
          struct local_topnode_data *topNodes_temp = (struct local_topnode_data *) mymalloc(
              "topNodes_temp", NTopnodes * sizeof(struct local_topnode_data));
          memcpy(topNodes_temp, topNodes, NTopnodes * sizeof(struct local_topnode_data));
          memcpy(topNodes, topNodes_import, ntopnodes_import * sizeof(struct local_topnode_data));
          memcpy(topNodes_import, topNodes_temp, NTopnodes * sizeof(struct local_topnode_data));
          myfree(topNodes_temp);
          std::swap(NTopnodes, ntopnodes_import);
        }

      if(errflag == 0)
        {
          if(NTopnodes + ntopnodes_import > MaxTopNodes)
            errflag = 1;
          else
            domain_insertnode(topNodes, topNodes_import, 0, 0);
        }

      myfree(topNodes_import);
    }

  return errflag;
}

/* Splits the leaves of the merged tree that its estimated counts or costs
 * still put above the limits.  Returns 1 when the node array is full. */
int domain_second_refinement(double countlimit, double costlimit)
{
  for(int i = 0; i < NTopnodes; i++)
    if(topNodes[i].Daughter == -1 && topNodes[i].Size > 1 &&
       (topNodes[i].Count > countlimit || topNodes[i].Cost > costlimit))
      {
        if(NTopnodes + 8 > MaxTopNodes)
          return 1;
        long long count = topNodes[i].Count;
        double cost = topNodes[i].Cost;
        int first = NTopnodes;
        make_daughters(topNodes, i);
        for(int k = 0; k < 8; k++)
          {
            topNodes[first + k].Count = count / 8;
            topNodes[first + k].Cost = 0.125 * cost;
          }
      }
  return 0;
}

void domain_sumCost(void)
{
  size_t n = NTopnodes;
  float *local_domainWork = (float *) mymalloc("local_domainWork", n * sizeof(float));
  float *local_domainWorkSph = (float *) mymalloc("local_domainWorkSph", n * sizeof(float));
  int *local_domainCount = (int *) mymalloc("local_domainCount", n * sizeof(int));
  int *local_domainCountSph = (int *) mymalloc("local_domainCountSph", n * sizeof(int));
  int *local_domainCountStars = (int *) mymalloc("local_domainCountStars", n * sizeof(int));
  int *local_domainCountBHs = (int *) mymalloc("local_domainCountBHs", n * sizeof(int));

  for(int i = 0; i < NTopleaves; i++)
    {
      local_domainWork[i] = 0;
      local_domainWorkSph[i] = 0;
      local_domainCount[i] = 0;
      local_domainCountSph[i] = 0;
      local_domainCountStars[i] = 0;
      local_domainCountBHs[i] = 0;
    }

  if(ThisTask == 0)
    printf("NTopleaves= %d  NTopnodes=%d (space for %d)\n", NTopleaves, NTopnodes, MaxTopNodes);

  for(int i = 0; i < NumPart; i++)
    if(takes_part(i))
      {
        int no = domain_leaf_of_key(Key[i]);
        local_domainWork[no] += (float) domain_particle_costfactor(i);
        local_domainCount[no] += 1;
        if(P[i].Type == PARTTYPE_GAS)
          {
            local_domainCountSph[no] += 1;
            local_domainWorkSph[no] += (float) sph_work_of(i);
          }
        else if(P[i].Type == PARTTYPE_STAR)
          local_domainCountStars[no] += 1;
        else if(P[i].Type == PARTTYPE_BH)
          local_domainCountBHs[no] += 1;
      }

  MPI_Allreduce(local_domainWork, domainWork, NTopleaves, MPI_FLOAT, MPI_SUM, MPI_COMM_WORLD);
  MPI_Allreduce(local_domainWorkSph, domainWorkSph, NTopleaves, MPI_FLOAT, MPI_SUM, MPI_COMM_WORLD);
  MPI_Allreduce(local_domainCount, domainCount, NTopleaves, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
  MPI_Allreduce(local_domainCountSph, domainCountSph, NTopleaves, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
  MPI_Allreduce(local_domainCountBHs, domainCountBHs, NTopleaves, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
  MPI_Allreduce(local_domainCountStars, domainCountStars, NTopleaves, MPI_INT, MPI_SUM, MPI_COMM_WORLD);

  myfree(local_domainCountBHs);
  myfree(local_domainCountStars);
  myfree(local_domainCountSph);
  myfree(local_domainCount);
  myfree(local_domainWorkSph);
  myfree(local_domainWork);
}

/* Builds the top-level tree, identical on all tasks, and the per-leaf sums.
 * Returns 1 (on every task) when the node array ran out somewhere. */
int domain_determineTopTree(void)
{
  topNodes[0].Size = (peanokey) 1 << (3 * KEY_BITS_PER_AXIS);
  topNodes[0].StartKey = 0;
  topNodes[0].Count = mp_count;
  topNodes[0].Cost = gravcost;
  topNodes[0].SphCost = 0;
  topNodes[0].Daughter = -1;
  topNodes[0].Leaf = -1;
  topNodes[0].Parent = -1;
  topNodes[0].PIndex = 0;
  NTopnodes = 1;

  double countlimit = totpartcount / (TOPLEAVES_PER_TASK * NTask);
  double costlimit = totgravcost / (TOPLEAVES_PER_TASK * NTask);

  int errflag = domain_check_for_local_refine(0, countlimit, costlimit);
  myfree(mp);

  int errsum;
  MPI_Allreduce(&errflag, &errsum, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
  if(errsum)
    {
      if(ThisTask == 0)
        printf("We are out of Topnodes. We'll try to repeat with a higher value than All.TopNodeAllocFactor=%g\n",
               All.TopNodeAllocFactor);
      fflush(stdout);
      return 1;
    }

  Topnode_type = record_type(sizeof(struct local_topnode_data));
  if(NTask == (1 << PTask))
    errflag = domain_combine_topTree_pairwise();
  else
    errflag = domain_recursively_combine_topTree(0, NTask);
  MPI_Type_free(&Topnode_type);

  MPI_Allreduce(&errflag, &errsum, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
  if(errsum)
    {
      if(ThisTask == 0)
        printf("can't combine trees due to lack of storage. Will try again.\n");
      fflush(stdout);
      return 1;
    }

  if(ThisTask == 0)
    printf("Before=%d\n", NTopnodes);

  errflag = domain_second_refinement(countlimit, costlimit);
  MPI_Allreduce(&errflag, &errsum, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
  if(errsum)
    return 1;

  if(ThisTask == 0)
    printf("After=%d\n", NTopnodes);

  if(topNodes[0].Daughter == -1)
    {
      topNodes[0].Leaf = 0;
      NTopleaves = 1;
    }
  else
    {
      NTopleaves = 0;
      for(int k = 0; k < 8; k++)
        domain_walktoptree(topNodes[0].Daughter + k);
    }

  domain_sumCost();
  return 0;
}

/* ------------------------------------------------------------------------ */
/* division of the curve                                                     */

double leaf_weight_sum(const float *w, int ndomain)
{
  double sum = 0;
  for(int l = 0; l < ndomain; l++)
    sum += w[l];
  return sum;
}

double leaf_weight_sum(const int *w, int ndomain)
{
  double sum = 0;
  for(int l = 0; l < ndomain; l++)
    sum += w[l];
  return sum;
}

/* Cuts leaves 0..ndomain-1 into ncpu runs: each run ends at the first leaf
 * at which the cumulative weight reaches its target, but never leaves fewer
 * leaves than runs still to come, and the last run takes the rest. */
template <typename Weight>
void split_by_weight(int ncpu, int ndomain, double target_step, Weight weight)
{
  double target = 0, prefix = 0;
  int start = 0;

  for(int i = 0; i < ncpu; i++)
    {
      target += target_step;
      int end = start;
      double w = weight(start);
      while((target > prefix + w || (i == ncpu - 1 && end < ndomain - 1)) && ncpu - i < ndomain - end)
        {
          end++;
          w += weight(end);
        }
      DomainStartList[i] = start;
      DomainEndList[i] = end;
      prefix += w;
      start = end + 1;
    }
}

/* Tasks in the queue are kept in ascending order of value; a task goes
 * behind every task of equal value. */
void queue_reinsert(struct queue_data *q, int t, double value)
{
  /* unlink */
  if(q->previous[t] >= 0)
    q->next[q->previous[t]] = q->next[t];
  else
    q->first = q->next[t];
  if(q->next[t] >= 0)
    q->previous[q->next[t]] = q->previous[t];
  else
    q->last = q->previous[t];

  q->value[t] = value;

  int behind = q->last;
  while(behind >= 0 && q->value[behind] > value)
    behind = q->previous[behind];

  if(behind >= 0)
    {
      q->next[t] = q->next[behind];
      q->previous[t] = behind;
      if(q->next[behind] >= 0)
        q->previous[q->next[behind]] = t;
      else
        q->last = t;
      q->next[behind] = t;
    }
  else
    {
      q->previous[t] = -1;
      q->next[t] = q->first;
      if(q->first >= 0)
        q->previous[q->first] = t;
      else
        q->last = t;
      q->first = t;
    }
}

void domain_divide_curve(void)
{
  domain_findSplit_work_balanced(NTask * MULTIPLEDOMAINS, NTopleaves);
  domain_assign_load_or_work_balanced(1, MULTIPLEDOMAINS);

  if(domain_check_memory_bound(MULTIPLEDOMAINS))
    {
      if(ThisTask == 0)
        printf("Note: the domain decomposition is suboptimum because the ceiling for memory-imbalance is reached\n");

      domain_findSplit_load_balanced(NTask * MULTIPLEDOMAINS, NTopleaves);
      domain_assign_load_or_work_balanced(0, MULTIPLEDOMAINS);

      if(domain_check_memory_bound(MULTIPLEDOMAINS))
        {
          /* every task has come to this point with the same numbers, so
           * they all stop here together, with a failure status */
          if(ThisTask == 0)
            printf("No domain decomposition that stays within memory bounds is possible.\n");
          endrun_settings_error();
        }
    }

  double maxwork = 0, sumwork = 0, maxload = 0, sumload = 0, maxworksph = 0, sumworksph = 0;
  for(int t = 0; t < NTask; t++)
    {
      sumwork += list_work[t];
      sumload += list_load[t];
      sumworksph += list_worksph[t];
      maxwork = std::max(maxwork, list_work[t]);
      maxload = std::max(maxload, (double) list_load[t]);
      maxworksph = std::max(maxworksph, list_worksph[t]);
    }

  if(ThisTask == 0)
    {
      printf("gravity work-load balance=%g   memory-balance=%g   SPH work-load balance=%g\n",
             maxwork / (sumwork / NTask), maxload / (sumload / NTask), maxworksph / ((sumworksph + 1.0e-30) / NTask));
      fflush(stdout);
    }
}

/* ------------------------------------------------------------------------ */
/* repair of a partial exchange step                                         */

/* The record arrays a receiver must have room for: gas, stars and black
 * holes each in their own array, and all particles in P. */
enum { KIND_GAS = 0, KIND_STARS = 1, KIND_BHS = 2, KIND_ALL = 3, NKINDS = 4 };

int *sends_of(int kind)
{
  int *arrays[NKINDS] = {toGoSph, toGoStars, toGoBHs, toGo};
  return arrays[kind];
}

int *receives_of(int kind)
{
  int *arrays[NKINDS] = {toGetSph, toGetStars, toGetBHs, toGet};
  return arrays[kind];
}

int *counts_of(int kind)
{
  int *arrays[NKINDS] = {list_N_gas, list_N_stars, list_N_BHs, list_NumPart};
  return arrays[kind];
}

long long capacity_of(int kind)
{
  long long caps[NKINDS] = {All.MaxPartSph, All.MaxPartMet, All.MaxPartBH, All.MaxPart};
  return caps[kind];
}

int sum_of(const int *a)
{
  int s = 0;
  for(int t = 0; t < NTask; t++)
    s += a[t];
  return s;
}

/* Every task's sums of sends and receives per kind, [kind * NTask + task],
 * kept up to date on all tasks while the repair lowers counts. */
int *StepSends, *StepReceives;

void gather_step_balance(void)
{
  int mine[2 * NKINDS];
  for(int q = 0; q < NKINDS; q++)
    {
      mine[q] = sum_of(sends_of(q));
      mine[NKINDS + q] = sum_of(receives_of(q));
    }
  int *all = (int *) mymalloc("step_balance_all", 2 * NKINDS * NTask * sizeof(int));
  MPI_Allgather(mine, 2 * NKINDS, MPI_INT, all, 2 * NKINDS, MPI_INT, MPI_COMM_WORLD);
  for(int t = 0; t < NTask; t++)
    for(int q = 0; q < NKINDS; q++)
      {
        StepSends[q * NTask + t] = all[t * 2 * NKINDS + q];
        StepReceives[q * NTask + t] = all[t * 2 * NKINDS + NKINDS + q];
      }
  myfree(all);
}

/* how many more records of a kind task t could keep at the end of the step */
long long room_after_step(int kind, int t)
{
  return capacity_of(kind) - ((long long) counts_of(kind)[t] + StepReceives[kind * NTask + t] -
                              StepSends[kind * NTask + t]);
}

/* Takes up to want from the senders, going round from first_turn and
 * spreading it evenly, at most avail[s] from sender s.  What is taken is
 * added to taken[s] (and to taken_all[s] when that is another array) and to
 * the used room of the sender.  Returns what could not be taken. */
long long take_in_turns(long long want, int first_turn, long long *avail, int *taken, int *taken_all, long long *room,
                        long long *room_all)
{
  while(want > 0)
    {
      int senders = 0;
      for(int s = 0; s < NTask; s++)
        senders += avail[s] > 0;
      if(senders == 0)
        break;
      long long share = std::max(1LL, want / senders);
      for(int n = 0; n < NTask && want > 0; n++)
        {
          int s = (first_turn + n) % NTask;
          long long take = std::min({avail[s], share, want});
          if(take <= 0)
            continue;
          avail[s] -= take;
          taken[s] += (int) take;
          if(taken_all != taken)
            taken_all[s] += (int) take;
          room[s] -= take;
          if(room_all != room)
            room_all[s] -= take;
          want -= take;
        }
    }
  return want;
}

/* what a receiving task would end the step with, and how much of it is
 * above its capacities */
struct receiver_state {
  int togo[NKINDS], toget[NKINDS];
  long long excess[NKINDS];
  int changed;
};

/* Run on the receiving task, which knows from toGet* what every sender
 * sends it.  Whatever it cannot hold is taken back from the senders in
 * three rounds: first from senders with room to keep it, then from the part
 * of a sender's flow that is not matched by a flow back to it (a swap of
 * particles needs no room on either side, so a full task can always swap),
 * and only then from any sender.  Every gas, star or black-hole particle
 * taken back is also one particle fewer in all.  The reductions are written
 * to decrease ([kind * NTask + sender]) and applied to toGet*. */
struct receiver_state domain_receiver_repair(int first_turn, int *decrease)
{
  struct receiver_state st;
  for(int q = 0; q < NKINDS; q++)
    {
      st.togo[q] = StepSends[q * NTask + ThisTask];
      st.toget[q] = StepReceives[q * NTask + ThisTask];
    }

  long long *room = (long long *) mymalloc("room", NKINDS * NTask * sizeof(long long));
  long long *avail = (long long *) mymalloc("avail", NTask * sizeof(long long));
  for(int q = 0; q < NKINDS; q++)
    for(int s = 0; s < NTask; s++)
      room[q * NTask + s] = std::max(room_after_step(q, s), 0LL);
  for(int k = 0; k < NKINDS * NTask; k++)
    decrease[k] = 0;

  int *dec_all = decrease + KIND_ALL * NTask;
  long long *room_all = room + KIND_ALL * NTask;
  int *in_all = receives_of(KIND_ALL);

  for(int q = 0; q < NKINDS; q++)
    {
      int *in = receives_of(q), *out = sends_of(q), *dec = decrease + q * NTask;
      long long *room_q = room + q * NTask;

      long long excess = q == KIND_ALL
                             ? (long long) NumPart + (st.toget[q] - sum_of(dec_all)) - st.togo[q] - All.MaxPart
                             : -room_after_step(q, ThisTask);
      st.excess[q] = std::max(excess, 0LL);

      long long left = st.excess[q];
      for(int round = 0; round < 3 && left > 0; round++)
        {
          for(int s = 0; s < NTask; s++)
            {
              long long flow = (long long) in[s] - dec[s];
              if(q != KIND_ALL)
                flow = std::min(flow, (long long) in_all[s] - dec_all[s]);
              if(round == 0)
                avail[s] = std::min({flow, room_q[s], room_all[s]});
              else if(round == 1)
                avail[s] = flow - out[s];
              else
                avail[s] = flow;
            }
          left = take_in_turns(left, first_turn, avail, dec, dec_all, room_q, room_all);
        }
      /* no task holds more than its arrays, so what comes in always covers the excess */
      myassert(left == 0);
    }

  myfree(avail);
  myfree(room);

  st.changed = 0;
  for(int q = 0; q < NKINDS; q++)
    {
      st.changed |= st.excess[q] > 0;
      int *in = receives_of(q);
      for(int s = 0; s < NTask; s++)
        in[s] -= decrease[q * NTask + s];
    }

  return st;
}

void report_repair(int ta, const struct receiver_state &st, int flagsum)
{
  if(ThisTask != 0)
    return;

  if(st.excess[KIND_GAS] > 0)
    {
      printf("exchange needs to be modified because I can't receive %d SPH-particles on task=%d\n",
             (int) st.excess[KIND_GAS], ta);
      if(flagsum > 25)
        printf("list_N_gas[ta=%d]=%d  count_toget_sph=%d count_togo_sph=%d\n", ta, list_N_gas[ta],
               st.toget[KIND_GAS], st.togo[KIND_GAS]);
    }
  if(st.excess[KIND_STARS] > 0)
    {
      printf("exchange needs to be modified because I can't receive %d STAR-particles on task=%d\n",
             (int) st.excess[KIND_STARS], ta);
      if(flagsum > 25)
        printf("list_N_stars[ta=%d]=%d  count_toget_stars=%d count_togo_stars=%d\n", ta, list_N_stars[ta],
               st.toget[KIND_STARS], st.togo[KIND_STARS]);
    }
  if(st.excess[KIND_BHS] > 0)
    {
      printf("exchange needs to be modified because I can't receive %d BH-particles on task=%d\n",
             (int) st.excess[KIND_BHS], ta);
      if(flagsum > 25)
        printf("list_N_BHs[ta=%d]=%d  count_toget_BHs=%d count_togo_BHs=%d\n", ta, list_N_BHs[ta],
               st.toget[KIND_BHS], st.togo[KIND_BHS]);
    }
  if(st.excess[KIND_ALL] > 0)
    {
      printf("exchange needs to be modified because I can't receive %d particles on task=%d\n",
             (int) st.excess[KIND_ALL], ta);
      if(flagsum > 25)
        printf("list_NumPart[ta=%d]=%d  count_toget=%d count_togo=%d\n", ta, list_NumPart[ta], st.toget[KIND_ALL],
               st.togo[KIND_ALL]);
    }
  fflush(stdout);
}

void exchange_counts(void)
{
  MPI_Alltoall(toGo, 1, MPI_INT, toGet, 1, MPI_INT, MPI_COMM_WORLD);
  MPI_Alltoall(toGoSph, 1, MPI_INT, toGetSph, 1, MPI_INT, MPI_COMM_WORLD);
  MPI_Alltoall(toGoStars, 1, MPI_INT, toGetStars, 1, MPI_INT, MPI_COMM_WORLD);
  MPI_Alltoall(toGoBHs, 1, MPI_INT, toGetBHs, 1, MPI_INT, MPI_COMM_WORLD);
}

/* Chooses the particles of the step again, in index order, under the
 * lowered counts. */
void domain_rechoose_particles(void)
{
  size_t bytes = NTask * sizeof(int);
  int *local_toGo = (int *) mymalloc("\t      local_toGo", bytes);
  int *local_toGoSph = (int *) mymalloc("\t      local_toGoSph", bytes);
  int *local_toGoStars = (int *) mymalloc("\t      local_toGoStars", bytes);
  int *local_toGoBHs = (int *) mymalloc("\t      local_toGoBHs", bytes);

  for(int t = 0; t < NTask; t++)
    local_toGo[t] = local_toGoSph[t] = local_toGoStars[t] = local_toGoBHs[t] = 0;

  for(int n = 0; n < NumPart; n++)
    if(P[n].Type & DOMAIN_MARK_ELSEWHERE)
      {
        P[n].Type &= ~DOMAIN_MARK_SEND;

        int task = DomainTask[domain_leaf_of_key(Key[n])];
        int type = P[n].Type & DOMAIN_TYPE_MASK;
        if(local_toGo[task] >= toGo[task])
          continue;
        if(type == PARTTYPE_GAS && local_toGoSph[task] >= toGoSph[task])
          continue;
        if(type == PARTTYPE_STAR && local_toGoStars[task] >= toGoStars[task])
          continue;
        if(type == PARTTYPE_BH && local_toGoBHs[task] >= toGoBHs[task])
          continue;

        P[n].Type |= DOMAIN_MARK_SEND;
        local_toGo[task]++;
        if(type == PARTTYPE_GAS)
          local_toGoSph[task]++;
        else if(type == PARTTYPE_STAR)
          local_toGoStars[task]++;
        else if(type == PARTTYPE_BH)
          local_toGoBHs[task]++;
      }

  memcpy(toGo, local_toGo, bytes);
  memcpy(toGoSph, local_toGoSph, bytes);
  memcpy(toGoStars, local_toGoStars, bytes);
  memcpy(toGoBHs, local_toGoBHs, bytes);

  myfree(local_toGoBHs);
  myfree(local_toGoStars);
  myfree(local_toGoSph);
  myfree(local_toGo);

  exchange_counts();
}

/* A step that could not send everything may still send a receiver more
 * than its arrays hold, because the receiver has not yet sent away what it
 * will.  Passes over the receivers lower the counts until every receiver
 * fits; then the particles are chosen again under the lowered counts, and
 * the counts are checked once more. */
void domain_repair_partial_step(void)
{
  int *decrease = (int *) mymalloc("decrease", NKINDS * NTask * sizeof(int));
  StepSends = (int *) mymalloc("StepSends", NKINDS * NTask * sizeof(int));
  StepReceives = (int *) mymalloc("StepReceives", NKINDS * NTask * sizeof(int));
  gather_step_balance();

  int flagsum = 0;
  while(1)
    {
      int flag;
      do
        {
          flag = 0;
          for(int ta = 0; ta < NTask; ta++)
            {
              struct receiver_state st = {};
              if(ThisTask == ta)
                st = domain_receiver_repair(flagsum % NTask, decrease);
              MPI_Bcast(&st, sizeof st, MPI_BYTE, ta, MPI_COMM_WORLD);

              if(!st.changed)
                continue;

              report_repair(ta, st, flagsum);
              flag = 1;

              MPI_Bcast(decrease, NKINDS * NTask, MPI_INT, ta, MPI_COMM_WORLD);
              for(int q = 0; q < NKINDS; q++)
                {
                  const int *dec = decrease + q * NTask;
                  sends_of(q)[ta] -= dec[ThisTask];
                  for(int s = 0; s < NTask; s++)
                    {
                      StepSends[q * NTask + s] -= dec[s];
                      StepReceives[q * NTask + ta] -= dec[s];
                    }
                }
            }

          flagsum += flag;
          if(ThisTask == 0)
            {
              printf("flagsum = %d\n", flagsum);
              fflush(stdout);
            }
          if(flagsum > 100)
            endrun_collective(1013);
        }
      while(flag);

      if(flagsum == 0)
        break;

      domain_rechoose_particles();
      gather_step_balance();
      flagsum = 0;
    }

  myfree(StepReceives);
  myfree(StepSends);
  myfree(decrease);
}

void domain_exchange_particles(void)
{
  for(int iter = 0;; iter++)
    {
      long long budget = (long long) FreeBytes - EXCHANGE_RESERVE_PER_TASK * NTask;
      if(budget <= 0)
        {
          printf("task=%d: exchange_limit=%d\n", ThisTask, (int) budget);
          fflush(stdout);
          endrun(1223);
        }

      int ret = domain_countToGo((size_t) budget);

      long long sumtogo = 0, totgo;
      for(int t = 0; t < NTask; t++)
        sumtogo += toGo[t];
      sumup_longs(1, &sumtogo, &totgo);

      if(ThisTask == 0)
        {
          printf("iter=%d exchange of %d%09d particles (ret=%d)\n", iter, (int) (totgo / 1000000000),
                 (int) (totgo % 1000000000), ret);
          fflush(stdout);
        }

      /* the next step would choose the same, so the loop would never end */
      if(ret && totgo == 0)
        {
          if(ThisTask == 0)
            printf("the particle exchange makes no progress: every particle that waits is held back by a full "
                   "receiver\n");
          fflush(stdout);
          endrun_collective(1224);
        }

      domain_exchange();

      if(ret == 0)
        break;
    }
}

/* Moves P[from] (and its key) to P[to] and points its star or black-hole
 * record at the new place. */
void move_particle(int from, int to)
{
  P[to] = P[from];
  Key[to] = Key[from];
  int type = P[to].Type & DOMAIN_TYPE_MASK;
  if(type == PARTTYPE_STAR)
    MetP[P[to].MetID].PID = to;
  else if(type == PARTTYPE_BH)
    BHP[P[to].BHID].PID = to;
}

/* The exchange cannot leave a task with more records than its arrays hold;
 * this is checked on the counts before anything is received. */
void domain_check_exchange_capacity(void)
{
  long long numpart = (long long) NumPart - sum_of(toGo) + sum_of(toGet);
  long long ngas = (long long) N_gas - sum_of(toGoSph) + sum_of(toGetSph);
  long long nstars = (long long) N_stars - sum_of(toGoStars) + sum_of(toGetStars);
  long long nbhs = (long long) N_BHs - sum_of(toGoBHs) + sum_of(toGetBHs);

  if(nstars > All.MaxPartMet || nbhs > All.MaxPartBH)
    endrun(787880);
  if(numpart > All.MaxPart)
    {
      printf("Task=%d NumPart=%lld All.MaxPart=%d\n", ThisTask, numpart, All.MaxPart);
      fflush(stdout);
      endrun(787878);
    }
  if(ngas > All.MaxPartSph)
    endrun(787879);
}

/* first place of each source's records when they arrive in task order from base */
void offsets_from(int *offset, const int *count, int base)
{
  for(int t = 0; t < NTask; t++)
    {
      offset[t] = base;
      base += count[t];
    }
}

void sendrecv_records(void *sendbuf, int nsend, void *recvbuf, int nrecv, MPI_Datatype type, int partner, int tag)
{
  MPI_Sendrecv(sendbuf, nsend, type, partner, tag, recvbuf, nrecv, type, partner, tag, MPI_COMM_WORLD,
               MPI_STATUS_IGNORE);
}

}  // namespace

/* ------------------------------------------------------------------------ */
/* the driver                                                                */

void domain_Decomposition(int UseAllTimeBins, int SaveKeys)
{
  (void) SaveKeys;

  UseAllParticles = UseAllTimeBins;
  CPU_Step[29] += measure_time();

  for(int i = 0; i < NumPart; i++)
    if(P[i].Ti_current != All.Ti_Current)
      drift_particle(i, All.Ti_Current);

  force_treefree();
  domain_free();

  if(old_MaxPart)
    {
      All.MaxPart = new_MaxPart;
      old_MaxPart = 0;
    }

  rearrange_particle_sequence();
  do_box_wrapping();

  domain_check_particles(112411, 112412, 112413);

  TreeReconstructFlag = 1;

  domain_choose_cost_slot();

  double t0 = second();

  while(1)
    {
      domain_allocate();
      domain_allocate_work_arrays();

      maxLoad = (int) (All.MaxPart * MEMORY_CEILING);
      maxLoadsph = (int) (All.MaxPartSph * MEMORY_CEILING);
      maxLoadstars = (int) (All.MaxPartMet * MEMORY_CEILING);
      maxLoadBHs = (int) (All.MaxPartBH * MEMORY_CEILING);

      report_detailed_memory_usage_of_largest_task(&HighMark_domain, "DOMAIN", __func__, __FILE__, __LINE__);

      domain_count_and_cost();
      domain_key_cube();
      domain_compute_keys();

      /* the same decision on every task: each stage sums its failures */
      int failed = domain_determineTopTree();

      if(!failed)
        {
          if(NTopleaves < NTask * MULTIPLEDOMAINS)
            endrun_collective(112);

          domain_divide_curve();
          domain_mark_particles();
          domain_exchange_particles();
        }

      for(int i = 0; i < NTopnodes; i++)
        {
          TopNodes[i].Size = topNodes[i].Size;
          TopNodes[i].StartKey = topNodes[i].StartKey;
          TopNodes[i].Daughter = topNodes[i].Daughter;
          TopNodes[i].Leaf = topNodes[i].Leaf;
        }

      domain_free_work_arrays();

      if(!failed)
        break;

      myfree(Key);
      domain_free();

      if(ThisTask == 0)
        printf("Increasing TopNodeAllocFactor=%g  ", All.TopNodeAllocFactor);

      All.TopNodeAllocFactor *= 1.3;

      if(ThisTask == 0)
        {
          printf("new value=%g\n", All.TopNodeAllocFactor);
          fflush(stdout);
        }

      if(All.TopNodeAllocFactor > 1000)
        {
          if(ThisTask == 0)
            printf("something seems to be going seriously wrong here. Stopping.\n");
          fflush(stdout);
          endrun_collective(781);
        }
    }

  double t1 = second();
  if(ThisTask == 0)
    {
      printf("domain decomposition done. (took %g sec)\n", timediff(t0, t1));
      fflush(stdout);
    }
  CPU_Step[11] += measure_time();

  domain_check_particles(111111, 111112, 111113);

  if(GrNr < 0)
    {
      peano_hilbert_order();
      CPU_Step[24] += measure_time();
    }

  myfree(Key);

  /* DomainTask moves to directly behind the nodes in use, and the block
   * gives back the rest */
  memmove(TopNodes + NTopnodes, DomainTask, NTopnodes * sizeof(int));
  TopNodes = (struct topnode_data *) myrealloc(TopNodes, NTopnodes * (sizeof(struct topnode_data) + sizeof(int)));
  DomainTask = (int *) (TopNodes + NTopnodes);

  if(ThisTask == 0)
    {
      printf("Freed %g MByte in top-level domain structure\n",
             (MaxTopNodes - NTopnodes) * sizeof(struct topnode_data) / MB);
      fflush(stdout);
    }

  force_treeallocate(NTopnodes + (int) (All.MaxPart * All.TreeAllocFactor), All.MaxPart);
  reconstruct_timebins();
}

void domain_allocate(void)
{
  double want = All.MaxPart * All.TopNodeAllocFactor + 1;
  /* a factor grown past any sensible size must fail in the arena, not wrap */
  MaxTopNodes = want < INT_MAX ? (int) want : INT_MAX;

  size_t bytes_lists = (size_t) NTask * MULTIPLEDOMAINS * sizeof(int);
  size_t bytes_nodes = (size_t) MaxTopNodes * (sizeof(struct topnode_data) + sizeof(int));

  DomainStartList = (int *) mymalloc("DomainStartList", bytes_lists);
  DomainEndList = (int *) mymalloc("DomainEndList", bytes_lists);
  TopNodes = (struct topnode_data *) mymalloc("TopNodes", bytes_nodes);
  DomainTask = (int *) (TopNodes + MaxTopNodes);

  if(ThisTask == 0)
    printf("Allocated %g MByte for top-level domain structure\n", (2 * bytes_lists + bytes_nodes) / MB);

  domain_allocated_flag = 1;
}

void domain_free(void)
{
  if(domain_allocated_flag)
    {
      myfree(TopNodes);
      myfree(DomainEndList);
      myfree(DomainStartList);
      domain_allocated_flag = 0;
    }
}

/* Parks the top-level arrays, which stay in the arena, so that a nested
 * decomposition of one group can build its own above them.  The tree they
 * describe (DomainTask, the counts and the key cube) is parked along, so
 * that nothing points into the nested arrays once they are freed. */
void domain_free_trick(void)
{
  if(!domain_allocated_flag)
    endrun(131231);

  save_TopNodes = TopNodes;
  save_DomainEndList = DomainEndList;
  save_DomainStartList = DomainStartList;
  save_DomainTask = DomainTask;
  save_NTopnodes = NTopnodes;
  save_NTopleaves = NTopleaves;
  save_MaxTopNodes = MaxTopNodes;
  for(int k = 0; k < 3; k++)
    {
      save_DomainCorner[k] = DomainCorner[k];
      save_DomainCenter[k] = DomainCenter[k];
    }
  save_DomainLen = DomainLen;
  save_DomainFac = DomainFac;

  domain_allocated_flag = 0;
}

void domain_allocate_trick(void)
{
  domain_allocated_flag = 1;

  TopNodes = save_TopNodes;
  DomainEndList = save_DomainEndList;
  DomainStartList = save_DomainStartList;
  DomainTask = save_DomainTask;
  NTopnodes = save_NTopnodes;
  NTopleaves = save_NTopleaves;
  MaxTopNodes = save_MaxTopNodes;
  for(int k = 0; k < 3; k++)
    {
      DomainCorner[k] = save_DomainCorner[k];
      DomainCenter[k] = save_DomainCenter[k];
    }
  DomainLen = save_DomainLen;
  DomainFac = save_DomainFac;
}

double domain_particle_costfactor(int i)
{
  return P[i].GravCost[TakeLevel] + 0.1;
}

/* the shared stable merge sort of the curve order, with its scratch block */
void mysort_domain(struct peano_hilbert_data *b, size_t n, size_t s)
{
  struct peano_hilbert_data *tmp = (struct peano_hilbert_data *) mymalloc("tmp", n * s);
  msort_peano_with_tmp(b, n, tmp);
  myfree(tmp);
}

int domain_leaf_of_key(peanokey key)
{
  int no = 0;
  while(topNodes[no].Daughter >= 0)
    no = topNodes[no].Daughter + (int) ((key - topNodes[no].StartKey) / (topNodes[no].Size / 8));
  return topNodes[no].Leaf;
}

/* ------------------------------------------------------------------------ */
/* top-level tree: refinement, merge, insertion                              */

/* A node is split when it holds too many particles or too much work, or
 * most of its parent's: a tight clump then gets a chain of nodes down to
 * single keys, so that it can still be cut between tasks. */
int domain_check_for_local_refine(int i, double countlimit, double costlimit)
{
  int p = topNodes[i].Parent;

  if(topNodes[i].Size < 8)
    return 0;
  if(!(topNodes[i].Count > countlimit || topNodes[i].Cost > costlimit ||
       (p >= 0 && topNodes[i].Count > 0.8 * topNodes[p].Count) ||
       (p >= 0 && topNodes[i].Cost > 0.8 * topNodes[p].Cost)))
    return 0;

  if(NTopnodes + 8 > MaxTopNodes)
    return 1;

  make_daughters(topNodes, i);

  int d = topNodes[i].Daughter, k = 0;
  for(int j = topNodes[i].PIndex; j < topNodes[i].PIndex + topNodes[i].Count; j++)
    {
      while(k < 7 && mp[j].key >= topNodes[d + k + 1].StartKey)
        {
          k++;
          topNodes[d + k].PIndex = j;
        }
      topNodes[d + k].Count++;
      topNodes[d + k].Cost += domain_particle_costfactor(mp[j].index);
    }

  for(k = 0; k < 8; k++)
    if(domain_check_for_local_refine(d + k, countlimit, costlimit))
      return 1;

  return 0;
}

/* Merges the trees of tasks start .. start+ncpu-1 when NTask is not a power
 * of two: both halves are merged first, their heads swap trees and pass the
 * other half's tree on to their members, and every task of the range
 * inserts the first half's tree into the second half's. */
int domain_recursively_combine_topTree(int start, int ncpu)
{
  if(ncpu <= 1 || ThisTask < start || ThisTask >= start + ncpu)
    return 0;

  int nleft = ncpu / 2, end = start + nleft;
  int errflag = 0;

  if(ncpu >= 3)
    {
      errflag += domain_recursively_combine_topTree(start, nleft);
      errflag += domain_recursively_combine_topTree(end, ncpu - nleft);
    }

  int ntopnodes_import;
  struct local_topnode_data *topNodes_import;

  if(ThisTask == start || ThisTask == end)
    {
      int partner = ThisTask == start ? end : start;
      MPI_Sendrecv(&NTopnodes, 1, MPI_INT, partner, TAG_TOPNODE_COUNT, &ntopnodes_import, 1, MPI_INT, partner,
                   TAG_TOPNODE_COUNT, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
      topNodes_import = (struct local_topnode_data *) mymalloc(
          "topNodes_import", std::max(NTopnodes, ntopnodes_import) * sizeof(struct local_topnode_data));
      MPI_Sendrecv(topNodes, NTopnodes, Topnode_type, partner, TAG_TOPNODE_TREE, topNodes_import, ntopnodes_import,
                   Topnode_type, partner, TAG_TOPNODE_TREE, MPI_COMM_WORLD, MPI_STATUS_IGNORE);

      int last_member = ThisTask == start ? end - 1 : start + ncpu - 1;
      for(int t = ThisTask + 1; t <= last_member; t++)
        {
          MPI_Send(&ntopnodes_import, 1, MPI_INT, t, TAG_TOPNODE_COUNT, MPI_COMM_WORLD);
          MPI_Send(topNodes_import, ntopnodes_import, Topnode_type, t, TAG_TOPNODE_TREE, MPI_COMM_WORLD);
        }
    }
  else
    {
      int head = ThisTask < end ? start : end;
      MPI_Recv(&ntopnodes_import, 1, MPI_INT, head, TAG_TOPNODE_COUNT, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
      topNodes_import = (struct local_topnode_data *) mymalloc(
          "topNodes_import", std::max(NTopnodes, ntopnodes_import) * sizeof(struct local_topnode_data));
      MPI_Recv(topNodes_import, ntopnodes_import, Topnode_type, head, TAG_TOPNODE_TREE, MPI_COMM_WORLD,
               MPI_STATUS_IGNORE);
    }

  if(ThisTask < end)
    {
      myassert(ntopnodes_import <= MaxTopNodes);
      struct local_topnode_data *topNodes_temp =
          (struct local_topnode_data *) mymalloc("topNodes_temp", NTopnodes * sizeof(struct local_topnode_data));
      memcpy(topNodes_temp, topNodes, NTopnodes * sizeof(struct local_topnode_data));
      memcpy(topNodes, topNodes_import, ntopnodes_import * sizeof(struct local_topnode_data));
      memcpy(topNodes_import, topNodes_temp, NTopnodes * sizeof(struct local_topnode_data));
      myfree(topNodes_temp);
      std::swap(NTopnodes, ntopnodes_import);
    }

  if(errflag == 0)
    {
      if(NTopnodes + ntopnodes_import > MaxTopNodes)
        errflag++;
      else
        domain_insertnode(topNodes, topNodes_import, 0, 0);
    }

  myfree(topNodes_import);
  return errflag;
}

/* Inserts node noB of tree B with its subtree at node noA of tree A.  Where
 * A is coarser, its leaf is split and A's own share spread evenly over the
 * daughters; where B is coarser, B's share is spread over A's subtree. */
void domain_insertnode(struct local_topnode_data *treeA, struct local_topnode_data *treeB, int noA, int noB)
{
  while(treeB[noB].Size < treeA[noA].Size)
    {
      if(treeA[noA].Daughter < 0)
        {
          if(NTopnodes + 8 > MaxTopNodes)
            endrun(88);

          long long count = treeA[noA].Count;
          double cost = treeA[noA].Cost, sphcost = treeA[noA].SphCost;
          int parentB = treeB[noB].Parent;
          if(parentB >= 0)
            {
              count -= treeB[parentB].Count;
              cost -= treeB[parentB].Cost;
              sphcost -= treeB[parentB].SphCost;
            }

          int first = NTopnodes;
          make_daughters(treeA, noA);
          for(int k = 0; k < 8; k++)
            {
              struct local_topnode_data *d = &treeA[first + k];
              d->Count = count / 8 + (k == 0 ? count % 8 : 0);
              d->Cost = k == 0 ? cost - 7 * (0.125 * cost) : 0.125 * cost;
              d->SphCost = k == 0 ? sphcost - 7 * (0.125 * sphcost) : 0.125 * sphcost;
            }
        }

      noA = treeA[noA].Daughter + (int) ((treeB[noB].StartKey - treeA[noA].StartKey) / (treeA[noA].Size / 8));
    }

  if(treeB[noB].Size != treeA[noA].Size)
    endrun(89);

  treeA[noA].Count += treeB[noB].Count;
  treeA[noA].Cost += treeB[noB].Cost;
  treeA[noA].SphCost += treeB[noB].SphCost;

  if(treeB[noB].Daughter >= 0)
    {
      for(int k = 0; k < 8; k++)
        domain_insertnode(treeA, treeB, noA, treeB[noB].Daughter + k);
    }
  else if(treeA[noA].Daughter >= 0)
    domain_add_cost(treeA, noA, treeB[noB].Count, treeB[noB].Cost, treeB[noB].SphCost);
}

void domain_add_cost(struct local_topnode_data *treeA, int noA, long long count, double cost, double sphcost)
{
  for(int k = 0; k < 8; k++)
    {
      int sub = treeA[noA].Daughter + k;
      long long share = count / 8 + (k == 0 ? count % 8 : 0);
      treeA[sub].Count += share;
      treeA[sub].Cost += 0.125 * cost;
      treeA[sub].SphCost += 0.125 * sphcost;
      if(treeA[sub].Daughter >= 0)
        domain_add_cost(treeA, sub, share, 0.125 * cost, 0.125 * sphcost);
    }
}

void domain_walktoptree(int no)
{
  if(topNodes[no].Daughter == -1)
    topNodes[no].Leaf = NTopleaves++;
  else
    for(int k = 0; k < 8; k++)
      domain_walktoptree(topNodes[no].Daughter + k);
}

/* ------------------------------------------------------------------------ */
/* division of the curve and assignment                                      */

/* Weighs every leaf by its shares of the total gravity work, particle count
 * and SPH work in equal parts (work and count only when there is no SPH
 * work). */
void domain_findSplit_work_balanced(int ncpu, int ndomain)
{
  double work = leaf_weight_sum(domainWork, ndomain);
  double load = leaf_weight_sum(domainCount, ndomain);
  double worksph = leaf_weight_sum(domainWorkSph, ndomain);

  double fac_work, fac_load, fac_worksph;
  if(worksph > 0)
    {
      fac_work = 0.333 / work;
      fac_load = 0.333 / load;
      fac_worksph = 0.333 / worksph;
    }
  else
    {
      fac_work = 0.5 / work;
      fac_load = 0.5 / load;
      fac_worksph = 0;
    }

  split_by_weight(ncpu, ndomain, 1.0 / ncpu, [&](int l) {
    return fac_work * domainWork[l] + fac_load * domainCount[l] + fac_worksph * domainWorkSph[l];
  });
}

void domain_findSplit_load_balanced(int ncpu, int ndomain)
{
  double load = leaf_weight_sum(domainCount, ndomain);
  split_by_weight(ncpu, ndomain, load / ncpu, [&](int l) { return (double) domainCount[l]; });
}

int domain_sort_load(const void *a, const void *b)
{
  double la = ((const struct domain_segments_data *) a)->normalized_load;
  double lb = ((const struct domain_segments_data *) b)->normalized_load;
  if(la > lb)
    return -1;
  if(la < lb)
    return 1;
  return 0;
}

int domain_sort_task(const void *a, const void *b)
{
  int ta = ((const struct domain_segments_data *) a)->task;
  int tb = ((const struct domain_segments_data *) b)->task;
  if(ta < tb)
    return -1;
  if(ta > tb)
    return 1;
  return 0;
}

/* Gives the pieces, heaviest first, to tasks so that gravity work, particle
 * count and SPH work stay balanced together: each quantity keeps a queue of
 * the tasks in ascending order, and the piece goes to the head of the queue
 * whose task would end up least loaded in its worst quantity. */
void domain_assign_load_or_work_balanced(int mode, int multipledomains)
{
  (void) mode;
  int ndomains = NTask * multipledomains;

  struct domain_segments_data *domainAssign =
      (struct domain_segments_data *) mymalloc("domainAssign", ndomains * sizeof(struct domain_segments_data));

  double work_tot = 0, load_tot = 0, worksph_tot = 0;
  for(int n = 0; n < ndomains; n++)
    {
      struct domain_segments_data *d = &domainAssign[n];
      d->task = -1;
      d->start = DomainStartList[n];
      d->end = DomainEndList[n];
      d->work = d->load = d->load_activesph = 0;
      for(int l = d->start; l <= d->end; l++)
        {
          d->work += domainWork[l];
          d->load += domainCount[l];
          d->load_activesph += domainWorkSph[l];
        }
      work_tot += d->work;
      load_tot += d->load;
      worksph_tot += d->load_activesph;
    }

  for(int n = 0; n < ndomains; n++)
    domainAssign[n].normalized_load =
        domainAssign[n].work / (work_tot + 1.0e-30) + domainAssign[n].load_activesph / (worksph_tot + 1.0e-30);

  qsort(domainAssign, ndomains, sizeof(struct domain_segments_data), domain_sort_load);

  struct tasklist_data *tasklist = (struct tasklist_data *) mymalloc("tasklist", NTask * sizeof(struct tasklist_data));
  for(int t = 0; t < NTask; t++)
    tasklist[t].work = tasklist[t].load = tasklist[t].load_activesph = tasklist[t].count = 0;

  static const char *const next_names[3] = {"queues[0].next", "queues[1].next", "queues[2].next"};
  static const char *const previous_names[3] = {"queues[0].previous", "queues[1].previous", "queues[2].previous"};
  static const char *const value_names[3] = {"queues[0].value", "queues[1].value", "queues[2].value"};

  struct queue_data queues[3];
  for(int q = 0; q < 3; q++)
    {
      queues[q].next = (int *) mymalloc(next_names[q], NTask * sizeof(int));
      queues[q].previous = (int *) mymalloc(previous_names[q], NTask * sizeof(int));
      queues[q].value = (double *) mymalloc(value_names[q], NTask * sizeof(double));
      queues[q].first = 0;
      queues[q].last = NTask - 1;
      for(int t = 0; t < NTask; t++)
        {
          queues[q].next[t] = t + 1 < NTask ? t + 1 : -1;
          queues[q].previous[t] = t - 1;
          queues[q].value[t] = 0;
        }
    }

  for(int n = 0; n < ndomains; n++)
    {
      struct domain_segments_data *d = &domainAssign[n];
      double best = 1.0e30;
      int target = -1;

      for(int q = 0; q < 3; q++)
        {
          int t = queues[q].first;
          while(t >= 0 && tasklist[t].count >= multipledomains)
            t = queues[q].next[t];
          myassert(t >= 0);

          double value = std::max({(d->work + tasklist[t].work) / (work_tot + 1.0e-30),
                                   (d->load + tasklist[t].load) / (load_tot + 1.0e-30),
                                   (d->load_activesph + tasklist[t].load_activesph) / (worksph_tot + 1.0e-30)});
          if(value < best)
            {
              best = value;
              target = t;
            }
        }

      d->task = target;
      tasklist[target].work += d->work;
      tasklist[target].load += d->load;
      tasklist[target].load_activesph += d->load_activesph;
      tasklist[target].count++;

      queue_reinsert(&queues[0], target, tasklist[target].work);
      queue_reinsert(&queues[1], target, tasklist[target].load);
      queue_reinsert(&queues[2], target, tasklist[target].load_activesph);
    }

  qsort(domainAssign, ndomains, sizeof(struct domain_segments_data), domain_sort_task);

  for(int n = 0; n < ndomains; n++)
    {
      DomainStartList[n] = domainAssign[n].start;
      DomainEndList[n] = domainAssign[n].end;
      for(int l = domainAssign[n].start; l <= domainAssign[n].end; l++)
        DomainTask[l] = domainAssign[n].task;
    }

  for(int q = 2; q >= 0; q--)
    {
      myfree(queues[q].value);
      myfree(queues[q].previous);
      myfree(queues[q].next);
    }
  myfree(tasklist);
  myfree(domainAssign);
}

/* Returns 1 when some task would be given more particles, gas, stars or
 * black holes than the ceiling of its arrays. */
int domain_check_memory_bound(int multipledomains)
{
  for(int ta = 0; ta < NTask; ta++)
    {
      long long load = 0, sphload = 0, starsload = 0, bhsload = 0;
      double work = 0, worksph = 0;
      for(int m = 0; m < multipledomains; m++)
        for(int l = DomainStartList[ta * multipledomains + m]; l <= DomainEndList[ta * multipledomains + m]; l++)
          {
            load += domainCount[l];
            sphload += domainCountSph[l];
            work += domainWork[l];
            worksph += domainWorkSph[l];
            starsload += domainCountStars[l];
            bhsload += domainCountBHs[l];
          }
      list_load[ta] = (int) load;
      list_loadsph[ta] = (int) sphload;
      list_work[ta] = work;
      list_worksph[ta] = worksph;
      list_loadstars[ta] = (int) starsload;
      list_loadBHs[ta] = (int) bhsload;
    }

  long long max_load = 0, max_sphload = 0, max_starsload = 0, max_bhsload = 0;
  for(int ta = 0; ta < NTask; ta++)
    {
      max_load = std::max(max_load, (long long) list_load[ta]);
      max_sphload = std::max(max_sphload, (long long) list_loadsph[ta]);
      max_starsload = std::max(max_starsload, (long long) list_loadstars[ta]);
      max_bhsload = std::max(max_bhsload, (long long) list_loadBHs[ta]);
    }

  /* particles of other groups stay where they are and keep their places */
  if(GrNr >= 0)
    {
      int outside[4] = {0, 0, 0, 0}, outside_max[4];
      for(int i = 0; i < NumPart; i++)
        if(P[i].GrNr != GrNr)
          {
            outside[0]++;
            int type = P[i].Type & DOMAIN_TYPE_MASK;
            if(type == PARTTYPE_GAS)
              outside[1]++;
            else if(type == PARTTYPE_STAR)
              outside[2]++;
            else if(type == PARTTYPE_BH)
              outside[3]++;
          }
      MPI_Allreduce(outside, outside_max, 4, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
      max_load += outside_max[0];
      max_sphload += outside_max[1];
      max_starsload += outside_max[2];
      max_bhsload += outside_max[3];
    }

  const char *formats[4] = {"desired memory imbalance=%g  (limit=%d, needed=%d)\n",
                            "desired memory imbalance=%g  (SPH) (limit=%d, needed=%d)\n",
                            "desired memory imbalance=%g  (STARS) (limit=%d, needed=%d)\n",
                            "desired memory imbalance=%g  (BHs) (limit=%d, needed=%d)\n"};
  long long needed[4] = {max_load, max_sphload, max_starsload, max_bhsload};
  int limit[4] = {maxLoad, maxLoadsph, maxLoadstars, maxLoadBHs};

  for(int k = 0; k < 4; k++)
    if(needed[k] > limit[k])
      {
        if(ThisTask == 0)
          {
            printf(formats[k], All.PartAllocFactor * (double) needed[k] / limit[k], limit[k], (int) needed[k]);
            fflush(stdout);
          }
        return 1;
      }

  return 0;
}

/* ------------------------------------------------------------------------ */
/* particle exchange                                                         */

void domain_mark_particles(void)
{
  for(int i = 0; i < NumPart; i++)
    if(takes_part(i) && DomainTask[domain_leaf_of_key(Key[i])] != ThisTask)
      P[i].Type |= DOMAIN_MARK_ELSEWHERE;
}

/* Chooses the particles of this step within a budget of nlimit bytes of
 * send buffers and tells every task what it will receive.  Returns 1 when
 * some task could not send all it has waiting (another step follows). */
int domain_countToGo(size_t nlimit)
{
  for(int t = 0; t < NTask; t++)
    toGo[t] = toGoSph[t] = toGoStars[t] = toGoBHs[t] = 0;

  if(nlimit <= exchange_package_size)
    endrun(212);

  for(int n = 0; n < NumPart && nlimit > exchange_package_size; n++)
    {
      if(!takes_part(n) || !(P[n].Type & DOMAIN_MARK_ELSEWHERE))
        continue;

      int task = DomainTask[domain_leaf_of_key(Key[n])];
      if(task == ThisTask)
        continue;

      int type = P[n].Type & DOMAIN_TYPE_MASK;
      toGo[task]++;
      if(type == PARTTYPE_GAS)
        toGoSph[task]++;
      else if(type == PARTTYPE_STAR)
        toGoStars[task]++;
      else if(type == PARTTYPE_BH)
        toGoBHs[task]++;
      nlimit -= exchange_charge(type);
      P[n].Type |= DOMAIN_MARK_SEND;
    }

  exchange_counts();

  int out_of_budget = nlimit <= exchange_package_size, any_out_of_budget;
  MPI_Allreduce(&out_of_budget, &any_out_of_budget, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
  if(any_out_of_budget == 0)
    return 0;

  MPI_Allgather(&NumPart, 1, MPI_INT, list_NumPart, 1, MPI_INT, MPI_COMM_WORLD);
  MPI_Allgather(&N_gas, 1, MPI_INT, list_N_gas, 1, MPI_INT, MPI_COMM_WORLD);
  MPI_Allgather(&N_stars, 1, MPI_INT, list_N_stars, 1, MPI_INT, MPI_COMM_WORLD);
  MPI_Allgather(&N_BHs, 1, MPI_INT, list_N_BHs, 1, MPI_INT, MPI_COMM_WORLD);

  domain_repair_partial_step();
  return 1;
}

/* Sends the chosen particles with their gas, star and black-hole records
 * and keys, and takes in what the other tasks send.  Holes are closed by
 * moving particles from the ends of the blocks, so no array is shifted
 * except once, to make room for the incoming gas, stars and black holes. */
void domain_exchange(void)
{
  domain_check_records(987653, 987654);
  domain_check_exchange_capacity();

  int nsend_sph = sum_of(toGoSph), nsend_stars = sum_of(toGoStars), nsend_BHs = sum_of(toGoBHs);
  int nsend = sum_of(toGo), nsend_other = nsend - nsend_sph - nsend_stars - nsend_BHs;

  size_t ntask = NTask;
  int *count_sph = (int *) mymalloc("count_sph", ntask * sizeof(int));
  int *offset_sph = (int *) mymalloc("offset_sph", ntask * sizeof(int));
  int *offset_recv_sph = (int *) mymalloc("offset_recv_sph", ntask * sizeof(int));
  int *count_stars = (int *) mymalloc("count_stars", ntask * sizeof(int));
  int *offset_stars = (int *) mymalloc("offset_stars", ntask * sizeof(int));
  int *offset_recv_stars = (int *) mymalloc("offset_recv_stars", ntask * sizeof(int));
  int *count_BHs = (int *) mymalloc("count_BHs", ntask * sizeof(int));
  int *offset_BHs = (int *) mymalloc("offset_BHs", ntask * sizeof(int));
  int *offset_recv_BHs = (int *) mymalloc("offset_recv_BHs", ntask * sizeof(int));

  /* the other types use the run's per-task exchange tables */
  int *count = Send_count, *offset = Send_offset, *count_recv = Recv_count, *offset_recv = Recv_offset;

  struct particle_data *partBuf =
      (struct particle_data *) mymalloc("partBuf", nsend * sizeof(struct particle_data));
  struct sph_particle_data *sphBuf =
      (struct sph_particle_data *) mymalloc("sphBuf", nsend_sph * sizeof(struct sph_particle_data));
  peanokey *keyBuf = (peanokey *) mymalloc("keyBuf", nsend * sizeof(peanokey));
  struct met_particle_data *metBuf =
      (struct met_particle_data *) mymalloc("metBuf", nsend_stars * sizeof(struct met_particle_data));
  struct bh_particle_data *BHBuf =
      (struct bh_particle_data *) mymalloc("BHBuf", nsend_BHs * sizeof(struct bh_particle_data));

  /* sections of partBuf and keyBuf: gas, stars, black holes, other types;
   * within each the destinations in task order */
  for(int t = 0; t < NTask; t++)
    {
      count[t] = count_sph[t] = count_stars[t] = count_BHs[t] = 0;
      count_recv[t] = toGet[t] - toGetSph[t] - toGetStars[t] - toGetBHs[t];
    }
  offsets_from(offset_sph, toGoSph, 0);
  offsets_from(offset_stars, toGoStars, nsend_sph);
  offsets_from(offset_BHs, toGoBHs, nsend_sph + nsend_stars);
  for(int t = 0, base = nsend_sph + nsend_stars + nsend_BHs; t < NTask; t++)
    {
      offset[t] = base;
      base += toGo[t] - toGoSph[t] - toGoStars[t] - toGoBHs[t];
    }

  for(int i = 0; i < NumPart;)
    {
      if((P[i].Type & (DOMAIN_MARK_ELSEWHERE | DOMAIN_MARK_SEND)) != (DOMAIN_MARK_ELSEWHERE | DOMAIN_MARK_SEND))
        {
          i++;
          continue;
        }

      P[i].Type &= DOMAIN_TYPE_MASK;
      int target = DomainTask[domain_leaf_of_key(Key[i])];
      int type = P[i].Type;

      if(type == PARTTYPE_GAS)
        {
          int place = offset_sph[target] + count_sph[target]++;
          partBuf[place] = P[i];
          keyBuf[place] = Key[i];
          sphBuf[place] = SphP[i];

          P[i] = P[N_gas - 1];
          SphP[i] = SphP[N_gas - 1];
          Key[i] = Key[N_gas - 1];
          move_particle(NumPart - 1, N_gas - 1);
          NumPart--;
          N_gas--;
        }
      else if(type == PARTTYPE_STAR)
        {
          int place = offset_stars[target] + count_stars[target]++;
          partBuf[place] = P[i];
          keyBuf[place] = Key[i];
          unsigned int slot = P[i].MetID;
          metBuf[place - offset_stars[0]] = MetP[slot];

          MetP[slot] = MetP[N_stars - 1];
          P[MetP[slot].PID].MetID = slot;
          N_stars--;

          if(i < NumPart - 1)
            move_particle(NumPart - 1, i);
          NumPart--;
        }
      else if(type == PARTTYPE_BH)
        {
          int place = offset_BHs[target] + count_BHs[target]++;
          partBuf[place] = P[i];
          keyBuf[place] = Key[i];
          unsigned int slot = P[i].BHID;
          BHBuf[place - offset_BHs[0]] = BHP[slot];

          BHP[slot] = BHP[N_BHs - 1];
          P[BHP[slot].PID].BHID = slot;
          N_BHs--;

          if(i < NumPart - 1)
            move_particle(NumPart - 1, i);
          NumPart--;
        }
      else
        {
          int place = offset[target] + count[target]++;
          partBuf[place] = P[i];
          keyBuf[place] = Key[i];

          if(i < NumPart - 1)
            move_particle(NumPart - 1, i);
          NumPart--;
        }
    }

  for(int t = 0; t < NTask; t++)
    myassert(count_sph[t] == toGoSph[t] && count_stars[t] == toGoStars[t] && count_BHs[t] == toGoBHs[t] &&
             count_sph[t] + count_stars[t] + count_BHs[t] + count[t] == toGo[t]);
  myassert(nsend_other == sum_of(count));

  /* room for the incoming gas, stars and black holes behind the gas block */
  int nget_sph = sum_of(toGetSph), nget_stars = sum_of(toGetStars), nget_BHs = sum_of(toGetBHs);
  int nget = sum_of(toGet);
  int room = nget_sph + nget_stars + nget_BHs;

  if(room)
    {
      memmove(P + N_gas + room, P + N_gas, (NumPart - N_gas) * sizeof(struct particle_data));
      memmove(Key + N_gas + room, Key + N_gas, (NumPart - N_gas) * sizeof(peanokey));

      for(int k = 0; k < N_stars; k++)
        {
          MetP[k].PID += room;
          if(P[MetP[k].PID].MetID != (unsigned int) k)
            {
              printf("[Task %d] some serious error in adjusting the memory before particle exchange\n", ThisTask);
              fflush(stdout);
              endrun(991000);
            }
        }
      for(int k = 0; k < N_BHs; k++)
        {
          BHP[k].PID += room;
          if(P[BHP[k].PID].BHID != (unsigned int) k)
            {
              printf("[Task %d] some serious error in adjusting the memory before particle exchange\n", ThisTask);
              fflush(stdout);
              endrun(991001);
            }
        }
    }

  offsets_from(offset_recv_sph, toGetSph, N_gas);
  offsets_from(offset_recv_stars, toGetStars, N_gas + nget_sph);
  offsets_from(offset_recv_BHs, toGetBHs, N_gas + nget_sph + nget_stars);
  offsets_from(offset_recv, count_recv, NumPart + room);

  int first_star = N_gas + nget_sph, first_BH = N_gas + nget_sph + nget_stars;

  MPI_Datatype part_type = record_type(sizeof(struct particle_data));
  MPI_Datatype sph_type = record_type(sizeof(struct sph_particle_data));
  MPI_Datatype met_type = record_type(sizeof(struct met_particle_data));
  MPI_Datatype bh_type = record_type(sizeof(struct bh_particle_data));
  MPI_Datatype key_type = record_type(sizeof(peanokey));

  for(int ngrp = 1; ngrp < (1 << PTask); ngrp++)
    {
      int partner = ThisTask ^ ngrp;
      if(partner >= NTask)
        continue;

      if(count_sph[partner] > 0 || toGetSph[partner] > 0)
        {
          sendrecv_records(partBuf + offset_sph[partner], count_sph[partner], P + offset_recv_sph[partner],
                           toGetSph[partner], part_type, partner, TAG_GAS_PART);
          sendrecv_records(sphBuf + offset_sph[partner], count_sph[partner], SphP + offset_recv_sph[partner],
                           toGetSph[partner], sph_type, partner, TAG_GAS_SPH);
          sendrecv_records(keyBuf + offset_sph[partner], count_sph[partner], Key + offset_recv_sph[partner],
                           toGetSph[partner], key_type, partner, TAG_GAS_KEY);
        }

      if(count_stars[partner] > 0 || toGetStars[partner] > 0)
        {
          sendrecv_records(partBuf + offset_stars[partner], count_stars[partner], P + offset_recv_stars[partner],
                           toGetStars[partner], part_type, partner, TAG_STAR_PART);
          sendrecv_records(metBuf + (offset_stars[partner] - offset_stars[0]), count_stars[partner],
                           MetP + N_stars + (offset_recv_stars[partner] - first_star), toGetStars[partner],
                           met_type, partner, TAG_STAR_MET);
          sendrecv_records(keyBuf + offset_stars[partner], count_stars[partner], Key + offset_recv_stars[partner],
                           toGetStars[partner], key_type, partner, TAG_STAR_KEY);
        }

      if(count_BHs[partner] > 0 || toGetBHs[partner] > 0)
        {
          sendrecv_records(partBuf + offset_BHs[partner], count_BHs[partner], P + offset_recv_BHs[partner],
                           toGetBHs[partner], part_type, partner, TAG_BH_PART);
          sendrecv_records(BHBuf + (offset_BHs[partner] - offset_BHs[0]), count_BHs[partner],
                           BHP + N_BHs + (offset_recv_BHs[partner] - first_BH), toGetBHs[partner], bh_type,
                           partner, TAG_BH_BH);
          sendrecv_records(keyBuf + offset_BHs[partner], count_BHs[partner], Key + offset_recv_BHs[partner],
                           toGetBHs[partner], key_type, partner, TAG_BH_KEY);
        }

      if(count[partner] > 0 || count_recv[partner] > 0)
        {
          sendrecv_records(partBuf + offset[partner], count[partner], P + offset_recv[partner], count_recv[partner],
                           part_type, partner, TAG_OTHER_PART);
          sendrecv_records(keyBuf + offset[partner], count[partner], Key + offset_recv[partner], count_recv[partner],
                           key_type, partner, TAG_OTHER_KEY);
        }
    }

  MPI_Type_free(&key_type);
  MPI_Type_free(&bh_type);
  MPI_Type_free(&met_type);
  MPI_Type_free(&sph_type);
  MPI_Type_free(&part_type);

  NumPart += nget;
  N_gas += nget_sph;

  for(int j = 0; j < nget_stars; j++)
    {
      int i = first_star + j;
      P[i].MetID = N_stars + j;
      MetP[N_stars + j].PID = i;
      if(P[i].Type != PARTTYPE_STAR)
        printf("haloa oh!!!\n");
    }
  N_stars += nget_stars;

  for(int j = 0; j < nget_BHs; j++)
    {
      int i = first_BH + j;
      P[i].BHID = N_BHs + j;
      BHP[N_BHs + j].PID = i;
      if(P[i].Type != PARTTYPE_BH)
        printf("haloa wow!!!\n");
    }
  N_BHs += nget_BHs;

  domain_check_records(987654, 987655);

  myfree(BHBuf);
  myfree(metBuf);
  myfree(keyBuf);
  myfree(sphBuf);
  myfree(partBuf);
  myfree(offset_recv_BHs);
  myfree(offset_BHs);
  myfree(count_BHs);
  myfree(offset_recv_stars);
  myfree(offset_stars);
  myfree(count_stars);
  myfree(offset_recv_sph);
  myfree(offset_sph);
  myfree(count_sph);
}

/* ------------------------------------------------------------------------ */
/* compaction                                                                */

/* Moves gas particles that became stars or black holes out of the gas block
 * and removes particles of zero mass (swallowed gas, merged black holes),
 * correcting counts, totals and time bins. */
void rearrange_particle_sequence(void)
{
  int changed = 0;

  if(Stars_converted)
    {
      N_gas -= Stars_converted;
      Stars_converted = 0;
      if(N_gas < 0)
        endrun(181170);

      /* positions from N_gas on that already took a converted particle hold
       * no gas, so the search for the next gas particle goes on from the last */
      int j = N_gas;
      for(int i = 0; i < N_gas; i++)
        if(P[i].Type != PARTTYPE_GAS)
          {
            while(j < NumPart && P[j].Type != PARTTYPE_GAS)
              j++;
            if(j >= NumPart)
              endrun(181170);

            if(P[i].Type == PARTTYPE_STAR)
              MetP[P[i].MetID].PID = j;
            else if(P[i].Type == PARTTYPE_BH)
              BHP[P[i].BHID].PID = j;

            std::swap(P[i], P[j]);
            SphP[i] = SphP[j];
          }
      changed = 1;
    }

  long long removed[PARTTYPE_COUNT] = {0, 0, 0, 0, 0, 0};

  for(int k = 0; k < NumPart;)
    {
      if(P[k].Mass != 0)
        {
          k++;
          continue;
        }

      int bin = P[k].TimeBin;
      TimeBinCount[bin]--;
      if(TimeBinActive[bin])
        NumForceUpdate--;

      int type = P[k].Type;
      if(type == PARTTYPE_GAS)
        {
          TimeBinCountSph[bin]--;
          P[k] = P[N_gas - 1];
          SphP[k] = SphP[N_gas - 1];
          P[N_gas - 1] = P[NumPart - 1];
          if(P[N_gas - 1].Type == PARTTYPE_STAR)
            MetP[P[N_gas - 1].MetID].PID = N_gas - 1;
          else if(P[N_gas - 1].Type == PARTTYPE_BH)
            BHP[P[N_gas - 1].BHID].PID = N_gas - 1;
          N_gas--;
        }
      else
        {
          if(type == PARTTYPE_STAR)
            {
              unsigned int slot = P[k].MetID;
              MetP[slot] = MetP[N_stars - 1];
              P[MetP[slot].PID].MetID = slot;
              N_stars--;
            }
          else if(type == PARTTYPE_BH)
            {
              unsigned int slot = P[k].BHID;
              BHP[slot] = BHP[N_BHs - 1];
              P[BHP[slot].PID].BHID = slot;
              N_BHs--;
            }

          P[k] = P[NumPart - 1];
          if(k != NumPart - 1)
            {
              if(P[k].Type == PARTTYPE_STAR)
                MetP[P[k].MetID].PID = k;
              else if(P[k].Type == PARTTYPE_BH)
                BHP[P[k].BHID].PID = k;
            }
        }

      NumPart--;
      if(type >= 0 && type < PARTTYPE_COUNT) /* a bad type is reported by the checks that follow */
        removed[type]++;
      changed = 1;
    }

  long long removed_tot[PARTTYPE_COUNT];
  MPI_Allreduce(removed, removed_tot, PARTTYPE_COUNT, MPI_LONG_LONG, MPI_SUM, MPI_COMM_WORLD);

  long long all_removed = 0;
  for(int t = 0; t < PARTTYPE_COUNT; t++)
    all_removed += removed_tot[t];

  if(ThisTask == 0)
    {
      printf("Blackholes: Eliminated %d gas particles and merged away %d black holes.\n",
             (int) removed_tot[PARTTYPE_GAS], (int) removed_tot[PARTTYPE_BH]);
      fflush(stdout);
    }

  /* each removed particle leaves the total of its own type */
  All.TotNumPart -= all_removed;
  All.TotN_gas -= removed_tot[PARTTYPE_GAS];
  All.TotN_stars -= removed_tot[PARTTYPE_STAR];
  All.TotBHs -= (int) removed_tot[PARTTYPE_BH];

  int any_changed;
  MPI_Allreduce(&changed, &any_changed, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
  if(any_changed)
    reconstruct_timebins();
}
