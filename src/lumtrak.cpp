/* The subhalo finder's pass over the groups of one output: densities of
 * every particle, groups and their particles dealt out to the tasks that
 * search them, the particles brought home, the catalogues sorted and
 * numbered over all tasks and written in turns. */
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <string>

#include <mpi.h>

#include "allvars.h"
#include "fof.h"
#include "lumtrak.h"
#include "proto.h"
#include "velta/velta_vars.h"

// Groups numbered 1 to Ncollective are searched by all tasks together, and every higher number up
// to TotNgroups is searched serially on task (GrNr - 1) mod NTask. count_collective_groups sets it
// from the size limit, and keep_serial_groups_within_capacity may then raise it.
int Ncollective;
// Nsubgroups counts the entries filled in SubGroup on this task; lumtrak allocates SubGroup with
// room for MaxNsubgroups of them.
int Nsubgroups, MaxNsubgroups;
// The sum of Nsubgroups over all tasks, formed in lumtrak_save_final just before the catalogues
// are written.
int TotNsubgroups;
// Allocated in lumtrak after the deal-out and freed at its end, so it is valid only during the
// search and the catalogue writing.
struct subgroup_properties *SubGroup;
struct nearest_ngb_data *NgbLoc;
struct nearest_r2_data *R2Loc;
struct r2data *R2list;
MyDouble *Dist2list;

namespace lumtrak_catalogue {
// Filled in lumtrak_save_final from the particles that carry a group number, sorted globally and
// freed once the catalogues are written; Nids is its local length.
struct id_list *ID_list;
int Nids;
} // namespace lumtrak_catalogue

namespace cat = lumtrak_catalogue;

namespace {

/* the finder shares its timer slot with the group-finding pass */
constexpr int CPU_FOF = 27;

// The species whose densities the finder computes. NSPECIES must equal the length of this array,
// and in_density_species must test for the same types.
constexpr int DENSITY_SPECIES[4] = {0, 1, 4, 5};
constexpr int NSPECIES = 4;

// The membership test of DENSITY_SPECIES written out, for the per-particle summing loop; both must
// change together.
inline bool in_density_species(int type)
{
  return type == 0 || type == 1 || type == 4 || type == 5;
}

void allocate_finder_tree(void)
{
  // Room for MaxPart * TreeAllocFactor nodes plus the top-level nodes. The same size is allocated
  // before every species tree, and each tree is freed after its pass.
  force_treeallocate((int) (All.MaxPart * All.TreeAllocFactor) + NTopnodes, All.MaxPart);
}

/* The tree over the local particles of type s; the time before it goes to
 * the finder's timer slot. */
void build_species_tree(int s, long long countall_s)
{
  // sizemax keeps the allocation non-empty on a task without particles; only the first n entries,
  // the particles of type s, reach the tree build.
  struct unbind_data *list = (struct unbind_data *) mymalloc("list", sizemax(NumPart, 1) * sizeof(struct unbind_data));
  int n = 0;
  for(int i = 0; i < NumPart; i++)
    if(P[i].Type == s)
      list[n++].index = i;

  printf_task0("Tree construction for species %d (%d).\n", s, (int) countall_s);
  CPU_Step[CPU_FOF] += measure_time();
  double t0 = second();
  force_treebuild(n, list);
  myfree(list);
  printf_task0("tree build for species %d took %g sec\n", s, timediff(t0, second()));
}

/* Each species' own density, then what every other species adds to it:
 * species with at most DesNumNgb particles (and black holes) search the
 * tree of all particles and receive nothing. */
void compute_finder_densities(int *countall)
{
  for(int k = 0; k < NSPECIES; k++)
    {
      int s = DENSITY_SPECIES[k];
      // Once the loop reaches PARTTYPE_BH its count becomes zero, so (for DesNumNgb >= 0) black
      // holes take the all-particle tree here, are never chosen as receivers in the second pass,
      // and fail the countall test of the summing loop.
      if(s == PARTTYPE_BH)
        countall[PARTTYPE_BH] = 0;

      allocate_finder_tree();
      // countall holds global counts, so every task takes the same branch. A species with more
      // than DesNumNgb particles in total gets a tree of its own particles; a rarer one searches
      // all particles at once, so its density already includes every species.
      if(countall[s] > All.DesNumNgb)
        build_species_tree(s, countall[s]);
      else
        {
          print_task0("Tree construction.\n");
          CPU_Step[CPU_FOF] += measure_time();
          double t0 = second();
          force_treebuild(NumPart, nullptr);
          printf_task0("tree build took %g sec\n", timediff(t0, second()));
        }

      double t0 = second();
      // The smoothing lengths of species s are set up before its density pass, whose result is
      // read from DM_Density just below.
      lumtrak_setup_smoothinglengths(s);
      lumtrak_density(s);
      printf_task0("density and smoothing length for species %d took %g sec\n", s, timediff(t0, second()));
      force_treefree();

      // The own density is copied to density_sum because the contribution passes of the second
      // loop overwrite DM_Density.
      for(int i = 0; i < NumPart; i++)
        if(P[i].Type == s)
          P[i].density_sum = P[i].DM_Density;
    }

  // Second pass: with the tree of species s, each other species t that had a tree of its own
  // receives what s adds at its particles.
  for(int k = 0; k < NSPECIES; k++)
    {
      int s = DENSITY_SPECIES[k];
      allocate_finder_tree();
      build_species_tree(s, countall[s]);

      double t0 = second();
      for(int kt = 0; kt < NSPECIES; kt++)
        {
          int t = DENSITY_SPECIES[kt];
          // Skipped are the species itself, already counted in the first pass, and species that
          // searched the all-particle tree there, which already hold the contribution of s.
          if(t == s || countall[t] <= All.DesNumNgb)
            continue;
          printf_task0("calculating density contribution of species %d to species %d\n", s, t);
          // A negative argument asks for the contribution to species t. The +1 keeps t = 0 apart
          // from the own-density call of species 0: t = 0 is passed as -1 and t = 4 as -5.
          lumtrak_density(-(t + 1));
        }
      printf_task0("density() of species %d took %g sec\n", s, timediff(t0, second()));
      force_treefree();

      // The test repeats the choice of receivers above, so only particles whose DM_Density was
      // just computed from the tree of s are added to their sum.
      for(int i = 0; i < NumPart; i++)
        {
          int t = P[i].Type;
          if(in_density_species(t) && t != s && countall[t] > All.DesNumNgb)
            P[i].density_sum += P[i].DM_Density;
        }
    }
}

/* From here on DM_Density is the density of all species together and the
 * storage of the running sum holds the specific internal energy that the
 * unbinding adds to the kinetic energy of gas. */
void finish_densities(void)
{
  // Converts comoving to physical density: a3inv = a^-3, e.g. a = 0.5 gives 8; without comoving
  // integration the density is used as it is.
  double a3inv = All.ComovingIntegrationOn ? 1 / (All.Time * All.Time * All.Time) : 1;
  for(int i = 0; i < NumPart; i++)
    {
      P[i].DM_Density = P[i].density_sum;
      // Specific energy u = A (rho a^-3)^(gamma-1) / (gamma-1), raised to MinEgySpec when lower;
      // particles of other types get zero.
      if(P[i].Type == PARTTYPE_GAS)
        P[i].int_energy = std::max((double) All.MinEgySpec,
                                   SphP[i].Entropy / GAMMA_MINUS1 * pow(SphP[i].Density * a3inv, GAMMA_MINUS1));
      else
        P[i].int_energy = 0;
    }
}

inline bool is_serial_group(int grnr)
{
  // Numbers up to Ncollective belong to the collective search, and numbers above TotNgroups to no
  // serial group, so neither is dealt out.
  return grnr > Ncollective && grnr <= TotNgroups;
}

/* the capacities that the deal-out of the serial groups must respect, in
 * the order of the counts below */
enum { LOAD_ALL, LOAD_GAS, LOAD_STARS, LOAD_BHS, NLOADS };

/* The cyclic deal-out sends a serial group to task (GrNr - 1) mod NTask,
 * which must hold it beside the particles it keeps.  While some task could
 * not, the largest serial group dealt to it goes to the collective search
 * (which needs no task to hold a whole group and finds the same subhaloes),
 * and with it every larger group, so that the collective groups stay the
 * numbers 1 to Ncollective.  Returns how many groups below the size limit
 * were moved. */
int keep_serial_groups_within_capacity(void)
{
  // sent holds, for each target task, how many particles of each LOAD_ kind this task would send
  // there; arriving receives the sums over all senders.
  long long *sent = (long long *) mymalloc("deal_sent", (size_t) NTask * NLOADS * sizeof(long long));
  long long *arriving = (long long *) mymalloc("deal_arriving", (size_t) NTask * NLOADS * sizeof(long long));
  // held and capacity list the four loads in LOAD_ order, so index k compares like with like.
  const long long held[NLOADS] = {NumPart, N_gas, N_stars, N_BHs};
  const long long capacity[NLOADS] = {All.MaxPart, All.MaxPartSph, All.MaxPartMet, All.MaxPartBH};
  const int ncollective_by_size = Ncollective;

  for(;;)
    {
      for(int j = 0; j < NTask * NLOADS; j++)
        sent[j] = 0;
      // A serial group whose target is this task is not counted: its particles stay, so the row of
      // ThisTask in sent stays zero.
      for(int i = 0; i < NumPart; i++)
        if(is_serial_group(P[i].GrNr) && (P[i].GrNr - 1) % NTask != ThisTask)
          {
            long long *row = sent + (size_t) ((P[i].GrNr - 1) % NTask) * NLOADS;
            row[LOAD_ALL]++;
            if(P[i].Type == PARTTYPE_GAS)
              row[LOAD_GAS]++;
            else if(P[i].Type == PARTTYPE_STAR)
              row[LOAD_STARS]++;
            else if(P[i].Type == PARTTYPE_BH)
              row[LOAD_BHS]++;
          }
      // After the sum, arriving[ThisTask * NLOADS + k] is what every other task sends here, while
      // sent is still this task's own outgoing count.
      MPI_Allreduce(sent, arriving, NTask * NLOADS, MPI_LONG_LONG, MPI_SUM, MPI_COMM_WORLD);

      bool overflow = false;
      for(int k = 0; k < NLOADS; k++)
        {
          long long leaving = 0;
          for(int t = 0; t < NTask; t++)
            leaving += sent[t * NLOADS + k];
          // Particles after the deal-out are those kept plus those arriving; leaving sums the
          // outgoing counts of every target, which exclude this task.
          if(held[k] - leaving + arriving[ThisTask * NLOADS + k] > capacity[k])
            overflow = true;
        }

      /* the smallest number above Ncollective that is dealt to this task */
      int largest_dealt_here = 0;
      if(overflow)
        largest_dealt_here =
            std::min(TotNgroups, Ncollective + 1 + ((ThisTask - Ncollective % NTask) % NTask + NTask) % NTask);
      int ncollective_new;
      // The maximum over tasks takes the highest overflowing task's number, and with it every
      // lower number, into the collective search; tasks without overflow contribute 0.
      MPI_Allreduce(&largest_dealt_here, &ncollective_new, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
      // Ends when no task overflows or the cap at TotNgroups leaves the count unchanged. Each
      // other round raises Ncollective by at least one, so at most TotNgroups - Ncollective rounds
      // run before the counts are redone.
      if(ncollective_new <= Ncollective)
        break;
      Ncollective = ncollective_new;
    }

  myfree(arriving);
  myfree(sent);
  // Only the groups added by this loop, not those above the size limit, are returned.
  return Ncollective - ncollective_by_size;
}

/* Groups of at least `limit` particles are searched by all tasks together:
 * a serial search must hold a whole group and its tree on one task.  So
 * are smaller groups that their task has no room for. */
void count_collective_groups(void)
{
  // The per-task share of particles, truncated to an integer, times PartAllocFactor and 0.7. For
  // example 1,000,000 particles on 4 tasks with PartAllocFactor 1.5 give 250000 * 1.5 * 0.7 =
  // 262500 particles.
  int limit = (int) ((double) (int) (All.TotNumPart / NTask) * All.PartAllocFactor * 0.7);

  int ncollective_local = 0;
  // Counts local groups at or above the limit; is_serial_group then reads the global sum as the
  // numbers 1 to Ncollective.
  for(int gr = 0; gr < Ngroups; gr++)
    if(Group[gr].Len >= limit)
      ncollective_local++;
  MPI_Allreduce(&ncollective_local, &Ncollective, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
  int nmoved = keep_serial_groups_within_capacity();

  // Particles of this task's local group entries that are in serial groups, counted before they
  // are dealt out; the minimum and maximum over tasks only go to the log.
  int serial_len = 0;
  for(int gr = 0; gr < Ngroups; gr++)
    if(is_serial_group(Group[gr].GrNr))
      serial_len += Group[gr].Len;
  int min_len, max_len;
  MPI_Allreduce(&serial_len, &min_len, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
  MPI_Allreduce(&serial_len, &max_len, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);

  printf_task0("\nNumber of FOF halos treated with collective LumTrak code = %d\n", Ncollective);
  printf_task0("(the adopted size-limit for the collective algorithm was %d particles.)\n", limit);
  if(nmoved > 0)
    printf_task0("(%d of them below that limit: not every task could hold the groups dealt to it beside its own "
                 "particles.)\n",
                 nmoved);
  printf_task0("the other %d FOF halos are treated in parallel with serial code\n\n", TotNgroups - Ncollective);
  printf_task0("Unbalance in total number of particles in FOF halos is %d - %d \n\n", min_len, max_len);
}

void deal_out_serial_groups(void)
{
  for(int i = 0; i < NumPart; i++)
    {
      // origintask2 records the home task for the return exchange at the end of lumtrak;
      // origintask and origindex are set later, for the position check around the serial search.
      P[i].origintask2 = (unsigned short) ThisTask;
      // Particles of collective groups, or of no serial group, keep this task as target; serial
      // ones go to the task that searches their group.
      P[i].targettask = (unsigned short) (is_serial_group(P[i].GrNr) ? (P[i].GrNr - 1) % NTask : ThisTask);
    }

  double t0 = second();
  lumtrak_exchange();
  printf_task0("lumtrak_exchange()() took %g sec\n", timediff(t0, second()));

  // The group entries follow their particles. Sorting them by GrNr lets search_serial_groups visit
  // them in the same order as the particles, which are later sorted by GrNr too.
  lumtrak_distribute_groups();
  std::sort(Group, Group + Ngroups, [](const group_properties &a, const group_properties &b) {
    return fof_compare_Group_GrNr(&a, &b) < 0;
  });

  // Any serial particle still on a task other than its group's stops the run after its index,
  // group, task and type are printed.
  for(int i = 0; i < NumPart; i++)
    if(is_serial_group(P[i].GrNr) && (P[i].GrNr - 1) % NTask != ThisTask)
      {
        printf("i=%d %d task=%d type=%d\n", i, P[i].GrNr, ThisTask, P[i].Type);
        fflush(stdout);
        endrun(87);
      }
}

/* Every group of this task that is not searched collectively, one after
 * the other: with the particles sorted by group and density, each search
 * starts where the previous group's particles began. */
void search_serial_groups(void)
{
  print_task0("contructing tree for serial lumtrak of local groups\n");
  // One local tree, sized like the finder tree, is allocated once and reused for every serial
  // group, then freed after the loop.
  lumtrak_loctree_treeallocate((int) (All.MaxPart * All.TreeAllocFactor) + NTopnodes, All.MaxPart);
  print_task0("Start to do local groups with serial lumtrak algorithm\n");

  double t0 = second();
  int offs = 0;
  // offs is a position in P handed from one call to the next. It fits only because Group and P are
  // both in ascending GrNr order, from the sorts in deal_out_serial_groups and lumtrak.
  for(int gr = 0; gr < Ngroups; gr++)
    if(Group[gr].GrNr > Ncollective && (Group[gr].GrNr - 1) % NTask == ThisTask)
      offs = lumtrak_process_group_serial(gr, offs);
  // The barrier makes the printed time cover the slowest task.
  MPI_Barrier(MPI_COMM_WORLD);
  printf_task0("\nprocessing of local groups took took %g sec\n\n", timediff(t0, second()));
  lumtrak_loctree_treefree();
}

/* The values of entry i of catalogue row blocknr, in the units and order of
 * the record fields; IDs go to *id.  Returns the number of values. */
int catalogue_values(enum siofields blocknr, int i, double *v, MyIDType *id)
{
  // Entry i means Group[i], SubGroup[i] or ID_list[i] depending on the row; catalogue_entries
  // gives the matching count, and the caller stores at most k of the values returned.
  switch(blocknr)
    {
    case SIO_GLEN:
      v[0] = Group[i].Len;
      return 1;
    case SIO_GOFF:
      v[0] = Group[i].Offset;
      return 1;
    case SIO_MTOT:
      v[0] = Group[i].Mass;
      return 1;
    case SIO_GPOS:
      for(int k = 0; k < 3; k++)
        v[k] = Group[i].Pos[k];
      return 3;
    case SIO_MMEA:
      v[0] = Group[i].M_Mean200;
      return 1;
    case SIO_RMEA:
      v[0] = Group[i].R_Mean200;
      return 1;
    case SIO_MCRI:
      v[0] = Group[i].M_Crit200;
      return 1;
    case SIO_RCRI:
      v[0] = Group[i].R_Crit200;
      return 1;
    case SIO_MTOP:
      v[0] = Group[i].M_TopHat200;
      return 1;
    case SIO_RTOP:
      v[0] = Group[i].R_TopHat200;
      return 1;
    case SIO_NCON:
      v[0] = Group[i].ContaminationLen;
      return 1;
    case SIO_MCON:
      v[0] = Group[i].ContaminationMass;
      return 1;
    case SIO_NSUB:
      v[0] = Group[i].Nsubs;
      return 1;
    case SIO_FSUB:
      v[0] = Group[i].FirstSub;
      return 1;
    case SIO_SLEN:
      v[0] = SubGroup[i].Len;
      return 1;
    case SIO_SOFF:
      v[0] = SubGroup[i].Offset;
      return 1;
    case SIO_PFOF:
      v[0] = SubGroup[i].SubParent;
      return 1;
    case SIO_MSUB:
      v[0] = SubGroup[i].Mass;
      return 1;
    case SIO_SPOS:
      for(int k = 0; k < 3; k++)
        v[k] = SubGroup[i].Pos[k];
      return 3;
    case SIO_SVEL:
      for(int k = 0; k < 3; k++)
        v[k] = SubGroup[i].Vel[k];
      return 3;
    case SIO_SCM:
      for(int k = 0; k < 3; k++)
        v[k] = SubGroup[i].CM[k];
      return 3;
    case SIO_VMAX:
      v[0] = SubGroup[i].SubVmax;
      return 1;
    case SIO_RVMAX:
      v[0] = SubGroup[i].SubVmaxRad;
      return 1;
    case SIO_RHMS:
      for(int k = 0; k < 6; k++)
        v[k] = SubGroup[i].SubHalfMassRad[k];
      return 6;
    case SIO_MTRHMS:
      for(int k = 0; k < 6; k++)
        v[k] = SubGroup[i].SubMassTwiceHalfMassRad[k];
      return 6;
    case SIO_MBID:
      *id = SubGroup[i].SubMostBoundID;
      return 1;
    case SIO_GRNR:
      v[0] = SubGroup[i].GrNr;
      return 1;
    case SIO_SUBNR:
      v[0] = SubGroup[i].SubNr;
      return 1;
    case SIO_SMST:
      for(int k = 0; k < 6; k++)
        v[k] = SubGroup[i].MassTab[k];
      return 6;
    case SIO_PID:
      *id = cat::ID_list[i].ID;
      return 1;
    case SIO_SLENTYPE:
      for(int k = 0; k < 6; k++)
        v[k] = SubGroup[i].LenType[k];
      return 6;
    case SIO_VELTA_TOTAL_ENERGY:
      v[0] = SubGroup[i].SubTotalEnergy;
      return 1;
    case SIO_VELTA_KINETIC_ENERGY:
      v[0] = SubGroup[i].SubKineticEnergy;
      return 1;
    case SIO_VELTA_THERMAL_ENERGY:
      v[0] = SubGroup[i].SubThermalEnergy;
      return 1;
    case SIO_VELTA_INERTIA_TENSOR:
      for(int k = 0; k < 9; k++)
        v[k] = SubGroup[i].SubInertiaTensor[k];
      return 9;
    case SIO_VELTA_BH_MASS:
      v[0] = SubGroup[i].SubBHMass;
      return 1;
    case SIO_VELTA_BH_MDOT:
      v[0] = SubGroup[i].SubBHMdot;
      return 1;
    case SIO_VELTA_STELLAR_VEL_DISP:
      v[0] = SubGroup[i].SubStellarVelDisp;
      return 1;
    case SIO_VELTA_STELLAR_VEL_DISP_HALF_PROJ:
      v[0] = SubGroup[i].SubStellarVelDispHalfProj;
      return 1;
    case SIO_VELTA_HALF_MASS_PROJ_RAD:
      for(int k = 0; k < 6; k++)
        v[k] = SubGroup[i].SubHalfMassProjRad[k];
      return 6;
    case SIO_VELTA_SFR:
      v[0] = SubGroup[i].SubSfr;
      return 1;
    case SIO_VELTA_STELLAR_AGE:
      v[0] = SubGroup[i].SubInitialMassWeightedStellarAge;
      return 1;
    case SIO_VELTA_STELLAR_BIRTH_Z:
      v[0] = SubGroup[i].SubInitialMassWeightedStellarBirthZ;
      return 1;
    case SIO_VELTA_INITIAL_MASS:
      v[0] = SubGroup[i].SubStarInitialMass;
      return 1;
    case SIO_VELTA_STAR_SPIN:
      for(int k = 0; k < 3; k++)
        v[k] = SubGroup[i].SubStarSpin[k];
      return 3;
    case SIO_VELTA_GAS_SPIN:
      for(int k = 0; k < 3; k++)
        v[k] = SubGroup[i].SubGasSpin[k];
      return 3;
    case SIO_VELTA_SF_SPIN:
      for(int k = 0; k < 3; k++)
        v[k] = SubGroup[i].SubSFSpin[k];
      return 3;
    case SIO_VELTA_SF_MASS:
      v[0] = SubGroup[i].SubSFMass;
      return 1;
    case SIO_VELTA_SF_MASS_WEIGHTED_T:
      v[0] = SubGroup[i].SubSFMassWeightedTemperature;
      return 1;
    case SIO_VELTA_SF_MASS_WEIGHTED_S:
      v[0] = SubGroup[i].SubSFMassWeightedEntropy;
      return 1;
    case SIO_VELTA_SF_TOTAL_ENERGY:
      v[0] = SubGroup[i].SubSFTotalEnergy;
      return 1;
    case SIO_VELTA_SF_KINETIC_ENERGY:
      v[0] = SubGroup[i].SubSFKineticEnergy;
      return 1;
    case SIO_VELTA_SF_THERMAL_ENERGY:
      v[0] = SubGroup[i].SubSFThermalEnergy;
      return 1;
    case SIO_VELTA_SF_MASS_WEIGHTED_POT:
      v[0] = SubGroup[i].SubSFMassWeightedPotential;
      return 1;
    case SIO_VELTA_SF_METAL_MASS:
      v[0] = SubGroup[i].SubSFMetalMass;
      return 1;
    case SIO_VELTA_SF_METAL_MASS_SMOOTHED:
      v[0] = SubGroup[i].SubSFMetalMassSmoothed;
      return 1;
    case SIO_VELTA_SF_WEIGHTED_METALLICITY:
      v[0] = SubGroup[i].SubSFWeightedMetallicity;
      return 1;
    case SIO_VELTA_SF_WEIGHTED_METALLICITY_SMOOTHED:
      v[0] = SubGroup[i].SubSFWeightedMetallicitySmoothed;
      return 1;
    case SIO_VELTA_SF_SNIA_IRON:
      v[0] = SubGroup[i].SubSFIronFromSNIa;
      return 1;
    case SIO_VELTA_SF_SNIA_IRON_SMOOTHED:
      v[0] = SubGroup[i].SubSFIronFromSNIaSmoothed;
      return 1;
    case SIO_VELTA_SF_METALS:
      for(int k = 0; k < 9; k++)
        v[k] = SubGroup[i].SubSFMetals[k];
      return 9;
    case SIO_VELTA_SF_METALS_SMOOTHED:
      for(int k = 0; k < 9; k++)
        v[k] = SubGroup[i].SubSFMetalsSmoothed[k];
      return 9;
    case SIO_VELTA_SF_MASS_FROM_SNIA:
      v[0] = SubGroup[i].SubSFMassFromSNIa;
      return 1;
    case SIO_VELTA_SF_METALS_FROM_SNIA:
      v[0] = SubGroup[i].SubSFMetalsFromSNIa;
      return 1;
    case SIO_VELTA_SF_MASS_FROM_SNII:
      v[0] = SubGroup[i].SubSFMassFromSNII;
      return 1;
    case SIO_VELTA_SF_METALS_FROM_SNII:
      v[0] = SubGroup[i].SubSFMetalsFromSNII;
      return 1;
    case SIO_VELTA_SF_MASS_FROM_AGB:
      v[0] = SubGroup[i].SubSFMassFromAGB;
      return 1;
    case SIO_VELTA_SF_METALS_FROM_AGB:
      v[0] = SubGroup[i].SubSFMetalsFromAGB;
      return 1;
    case SIO_VELTA_NSF_SPIN:
      for(int k = 0; k < 3; k++)
        v[k] = SubGroup[i].SubNSFSpin[k];
      return 3;
    case SIO_VELTA_NSF_MASS:
      v[0] = SubGroup[i].SubNSFMass;
      return 1;
    case SIO_VELTA_NSF_MASS_WEIGHTED_T:
      v[0] = SubGroup[i].SubNSFMassWeightedTemperature;
      return 1;
    case SIO_VELTA_NSF_MASS_WEIGHTED_S:
      v[0] = SubGroup[i].SubNSFMassWeightedEntropy;
      return 1;
    case SIO_VELTA_NSF_TOTAL_ENERGY:
      v[0] = SubGroup[i].SubNSFTotalEnergy;
      return 1;
    case SIO_VELTA_NSF_KINETIC_ENERGY:
      v[0] = SubGroup[i].SubNSFKineticEnergy;
      return 1;
    case SIO_VELTA_NSF_THERMAL_ENERGY:
      v[0] = SubGroup[i].SubNSFThermalEnergy;
      return 1;
    case SIO_VELTA_NSF_MASS_WEIGHTED_POT:
      v[0] = SubGroup[i].SubNSFMassWeightedPotential;
      return 1;
    case SIO_VELTA_NSF_METAL_MASS:
      v[0] = SubGroup[i].SubNSFMetalMass;
      return 1;
    case SIO_VELTA_NSF_METAL_MASS_SMOOTHED:
      v[0] = SubGroup[i].SubNSFMetalMassSmoothed;
      return 1;
    case SIO_VELTA_NSF_SNIA_IRON:
      v[0] = SubGroup[i].SubNSFIronFromSNIa;
      return 1;
    case SIO_VELTA_NSF_SNIA_IRON_SMOOTHED:
      v[0] = SubGroup[i].SubNSFIronFromSNIaSmoothed;
      return 1;
    case SIO_VELTA_NSF_METALS:
      for(int k = 0; k < 9; k++)
        v[k] = SubGroup[i].SubNSFMetals[k];
      return 9;
    case SIO_VELTA_NSF_METALS_SMOOTHED:
      for(int k = 0; k < 9; k++)
        v[k] = SubGroup[i].SubNSFMetalsSmoothed[k];
      return 9;
    case SIO_VELTA_NSF_MASS_FROM_SNIA:
      v[0] = SubGroup[i].SubNSFMassFromSNIa;
      return 1;
    case SIO_VELTA_NSF_METALS_FROM_SNIA:
      v[0] = SubGroup[i].SubNSFMetalsFromSNIa;
      return 1;
    case SIO_VELTA_NSF_MASS_FROM_SNII:
      v[0] = SubGroup[i].SubNSFMassFromSNII;
      return 1;
    case SIO_VELTA_NSF_METALS_FROM_SNII:
      v[0] = SubGroup[i].SubNSFMetalsFromSNII;
      return 1;
    case SIO_VELTA_NSF_MASS_FROM_AGB:
      v[0] = SubGroup[i].SubNSFMassFromAGB;
      return 1;
    case SIO_VELTA_NSF_METALS_FROM_AGB:
      v[0] = SubGroup[i].SubNSFMetalsFromAGB;
      return 1;
    case SIO_VELTA_STAR_MASS:
      v[0] = SubGroup[i].SubStarMass;
      return 1;
    case SIO_VELTA_STAR_KINETIC_ENERGY:
      v[0] = SubGroup[i].SubStarKineticEnergy;
      return 1;
    case SIO_VELTA_STAR_TOTAL_ENERGY:
      v[0] = SubGroup[i].SubStarTotalEnergy;
      return 1;
    case SIO_VELTA_STAR_MASS_WEIGHTED_POT:
      v[0] = SubGroup[i].SubStarMassWeightedPotential;
      return 1;
    case SIO_VELTA_STAR_METAL_MASS:
      v[0] = SubGroup[i].SubStarMetalMass;
      return 1;
    case SIO_VELTA_STAR_METAL_MASS_SMOOTHED:
      v[0] = SubGroup[i].SubStarMetalMassSmoothed;
      return 1;
    case SIO_VELTA_STAR_SNIA_IRON:
      v[0] = SubGroup[i].SubStarIronFromSNIa;
      return 1;
    case SIO_VELTA_STAR_SNIA_IRON_SMOOTHED:
      v[0] = SubGroup[i].SubStarIronFromSNIaSmoothed;
      return 1;
    case SIO_VELTA_STAR_METALS:
      for(int k = 0; k < 9; k++)
        v[k] = SubGroup[i].SubStarMetals[k];
      return 9;
    case SIO_VELTA_STAR_METALS_SMOOTHED:
      for(int k = 0; k < 9; k++)
        v[k] = SubGroup[i].SubStarMetalsSmoothed[k];
      return 9;
    case SIO_VELTA_STAR_MASS_FROM_SNIA:
      v[0] = SubGroup[i].SubStarMassFromSNIa;
      return 1;
    case SIO_VELTA_STAR_METALS_FROM_SNIA:
      v[0] = SubGroup[i].SubStarMetalsFromSNIa;
      return 1;
    case SIO_VELTA_STAR_MASS_FROM_SNII:
      v[0] = SubGroup[i].SubStarMassFromSNII;
      return 1;
    case SIO_VELTA_STAR_METALS_FROM_SNII:
      v[0] = SubGroup[i].SubStarMetalsFromSNII;
      return 1;
    case SIO_VELTA_STAR_MASS_FROM_AGB:
      v[0] = SubGroup[i].SubStarMassFromAGB;
      return 1;
    case SIO_VELTA_STAR_METALS_FROM_AGB:
      v[0] = SubGroup[i].SubStarMetalsFromAGB;
      return 1;
    case SIO_VELTA_MMEAN500:
      v[0] = Group[i].M_Mean500;
      return 1;
    case SIO_VELTA_RMEAN500:
      v[0] = Group[i].R_Mean500;
      return 1;
    case SIO_VELTA_MCRIT500:
      v[0] = Group[i].M_Crit500;
      return 1;
    case SIO_VELTA_RCRIT500:
      v[0] = Group[i].R_Crit500;
      return 1;
    case SIO_VELTA_MMEAN2500:
      v[0] = Group[i].M_Mean2500;
      return 1;
    case SIO_VELTA_RMEAN2500:
      v[0] = Group[i].R_Mean2500;
      return 1;
    case SIO_VELTA_MCRIT2500:
      v[0] = Group[i].M_Crit2500;
      return 1;
    case SIO_VELTA_RCRIT2500:
      v[0] = Group[i].R_Crit2500;
      return 1;
    case SIO_VELTA_MASSAPERTURE:
      // Values are laid out aperture by aperture: the mass of type t in aperture a is value
      // PARTTYPE_COUNT * a + t.
      for(int a = 0; a < LUMTRAK_NAPERTURES; a++)
        for(int t = 0; t < PARTTYPE_COUNT; t++)
          v[PARTTYPE_COUNT * a + t] = SubGroup[i].SubAperture[a].mass[t];
      return 60;
    case SIO_VELTA_SFRAPERTURE:
      for(int a = 0; a < LUMTRAK_NAPERTURES; a++)
        v[a] = SubGroup[i].SubAperture[a].sfr;
      return 10;
    case SIO_VELTA_VDAPERTURE:
      for(int a = 0; a < LUMTRAK_NAPERTURES; a++)
        v[a] = SubGroup[i].SubAperture[a].veldisp;
      return 10;
    case SIO_VELTA_BINDING_ENERGY:
      v[0] = cat::ID_list[i].BindingEgy;
      return 1;
    default:
      break;
    }
  // A row without a case here stops the run, since there is no value to write for it.
  printf("task %d: catalogue row %d has no record field\n", ThisTask, (int) blocknr);
  fflush(stdout);
  endrun(987458);
}

int catalogue_entries(enum siofields blocknr)
{
  switch(get_sub_entrytype_of_block(blocknr))
    {
      // Rows of entry kind 0 have one entry per group and kind 2 one per ID record; every other
      // kind has one per subhalo.
      case 0:
        return Ngroups;
      case 2:
        return cat::Nids;
      default:
        return Nsubgroups;
    }
}

std::string catalogue_file_name(int num, int mode, const char *base)
{
  // One file per task, suffixed with ThisTask, inside the directory that lumtrak_save_final
  // creates with the same pattern; mode selects the snip names in both.
  return string_printf(mode ? "%s/groups_snip_%03d_z%03dp%03d/%s_%03d_z%03dp%03d.%d"
                            : "%s/groups_%03d_z%03dp%03d/%s_%03d_z%03dp%03d.%d",
                       All.OutputDir, num, redshift_int, redshift_dec, base, num, redshift_int, redshift_dec, ThisTask);
}

FILE *open_catalogue_file(const std::string &fname, int code)
{
  // On failure the run stops with the caller's code, so the catalogue file (1183) and the ID file
  // (1184) can be told apart.
  FILE *fd = fopen(fname.c_str(), "w");
  if(!fd)
    {
      printf("can't open file `%s`\n", fname.c_str());
      fflush(stdout);
      endrun(code);
    }
  return fd;
}

/* buffered blocks that never reach the disk are a short write as well */
void close_catalogue_file(FILE *fd, const std::string &fname)
{
  if(fclose(fd) != 0)
    {
      printf("I/O error (fclose) on task=%d for file `%s`\n", ThisTask, fname.c_str());
      fflush(stdout);
      endrun(777);
    }
}

void write_catalogue_header(FILE *fd, int last_field)
{
  int ntask = NTask;
  long long totnids = TotNids;
  // Both binary files start with the local and total group counts, the local and total ID counts,
  // the task count and one int the caller chooses: Nsubgroups in the catalogue file, the task's ID
  // offset in the ID file.
  my_fwrite(&Ngroups, sizeof(int), 1, fd);
  my_fwrite(&TotNgroups, sizeof(int), 1, fd);
  my_fwrite(&cat::Nids, sizeof(int), 1, fd);
  my_fwrite(&totnids, sizeof(long long), 1, fd);
  my_fwrite(&ntask, sizeof(int), 1, fd);
  my_fwrite(&last_field, sizeof(int), 1, fd);
}

/* The particles' home and position before the serial search are only
 * reported when wrong; the pass goes on. */
void report_particle_positions(void)
{
  printf("Task %d: testing particles ...\n", ThisTask);
  for(int i = 0; i < NumPart; i++)
    {
      // origintask and origindex were set just before the group-and-density sort; after the sort
      // back by origindex each particle should sit at its old index on its own task.
      if(P[i].origintask != ThisTask)
        printf("Task %d: Holding particle of task %d !\n", ThisTask, P[i].origintask);
      if(P[i].origindex != i)
        printf("Task %d: Particles is in wrong position (is=%d, was=%d) !\n", ThisTask, i, P[i].origindex);
    }
  fflush(stdout);
}

/* Task 0 reports every written row of its own file, empty ones too.  A
 * label shorter than four characters is padded with NULs, which would make
 * the log a binary file: it is printed as the text it holds. */
void print_block_line(enum siofields blocknr, int n, int k, int b)
{
  if(ThisTask != 0)
    return;
  // %.4s below prints at most four characters and stops at the first NUL, so the label needs no
  // terminator.
  char label[4];
  get_IO_Label_sub(blocknr, label);
  // The product is formed in size_t and narrowed only for the log.
  unsigned int bytes = (unsigned int) ((size_t) n * k * b);
  printf("Writing block %d (%.4s), n=%d, ptype=%d, dtype=%d, ndim=%d, bpb=%d bytes=%ud\n", (int) blocknr, label, n,
         get_sub_entrytype_of_block(blocknr), get_datatype_in_sub(blocknr), k, b, bytes);
  fflush(stdout);
}

/* The n entries of a row, k values each, entry after entry: IDs as 64-bit
 * values, floating-point fields rounded to 32 bits, integer fields as their
 * 32 bits unchanged. */
void fill_catalogue_block(enum siofields blocknr, int n, int k, char *buf, bool report_subnr)
{
  int dtype = get_datatype_in_sub(blocknr);
  // Rows of dtype 2 (IDs) take 8 bytes per value, every other dtype 4; the HDF5 writer picks its
  // element types to match.
  int b = dtype == 2 ? 8 : 4;

  /* A field that the particles do not determine keeps its place in the
   * fixed layout of the binary file as NaN, which no reader can take for a
   * value; every such field holds real numbers. */
  if(!block_determined_in_sub(blocknr))
    {
      // The NaN fill exists only for float rows; any other dtype here stops the run.
      myassert(dtype == 1);
      const float nan = NAN;
      for(size_t j = 0; j < (size_t) n * k; j++)
        memcpy(buf + 4 * j, &nan, 4);
      return;
    }

  // catalogue_values writes its values into v; only the first k of them are stored.
  double v[6 * LUMTRAK_NAPERTURES];
  for(int i = 0; i < n; i++)
    {
      // The ID stays 0 for rows that return values through v.
      MyIDType id = 0;
      int nv = catalogue_values(blocknr, i, v, &id);
      char *entry = buf + (size_t) i * k * b;
      // At most k values per entry are stored, whatever count catalogue_values returns, and every
      // entry starts at i * k * b.
      for(int j = 0; j < nv && j < k; j++)
        {
          if(dtype == 2)
            memcpy(entry + 8 * j, &id, 8);
          else if(dtype == 1)
            {
              // Rounded to the nearest single-precision value.
              float f = (float) v[j];
              memcpy(entry + 4 * j, &f, 4);
            }
          else
            {
              /* the 32 bits of a signed or unsigned field, unchanged */
              uint32_t u = (uint32_t) (int64_t) v[j];
              memcpy(entry + 4 * j, &u, 4);
            }
        }
      // The per-subhalo log lines come only from the binary writer, which passes report_subnr as
      // true.
      if(blocknr == SIO_SUBNR && ThisTask == 0 && report_subnr)
        printf("SubGroup[%d].SubNr = %d\n", i, SubGroup[i].SubNr);
    }
}

/* A failed close of a catalogue group or file stops the run: data that may
 * not have reached the disk must not pass for a written catalogue. */
void close_catalogue_group(hid_t group, const char *message)
{
  // H5Gclose returns a negative value when it fails.
  if(H5Gclose(group) < 0)
    {
      printf("%s", message);
      fflush(stdout);
      endrun(543210);
    }
}

/* The groups of the HDF5 catalogue below the header groups, in the order of
 * their creation and closing. */
enum catalogue_hdf5_group {
  // The creation loop makes the groups in this order, so each parent (/Subhalo, Subhalo/Stars,
  // Subhalo/SF, Subhalo/NSF, Subhalo/ApertureMeasurements) exists before the groups inside it.
  CG_FOF,
  CG_SUBHALO,
  CG_IDS,
  CG_STARS,
  CG_SF,
  CG_NSF,
  CG_APERTURES,
  // Both element blocks keep the order Stars, SF, NSF, and catalogue_group_of_row adds 0, 1 or 2
  // to their first member on that basis.
  CG_STARS_ELEMENTS,
  CG_SF_ELEMENTS,
  CG_NSF_ELEMENTS,
  CG_APERTURE_MASS,
  CG_APERTURE_SFR,
  CG_APERTURE_VELDISP,
  CG_STARS_SMOOTHED,
  CG_SF_SMOOTHED,
  CG_NSF_SMOOTHED,
  CG_COUNT
};

// Names without a leading slash resolve from the file's root group, because every group is created
// with the file as location; indexed by catalogue_hdf5_group.
const char *const CatalogueGroupNames[CG_COUNT] = {"/FOF",
                                                   "/Subhalo",
                                                   "/IDs",
                                                   "Subhalo/Stars",
                                                   "Subhalo/SF",
                                                   "Subhalo/NSF",
                                                   "Subhalo/ApertureMeasurements",
                                                   "Subhalo/Stars/ElementAbundance",
                                                   "Subhalo/SF/ElementAbundance",
                                                   "Subhalo/NSF/ElementAbundance",
                                                   "Subhalo/ApertureMeasurements/Mass",
                                                   "Subhalo/ApertureMeasurements/SFR",
                                                   "Subhalo/ApertureMeasurements/VelDisp",
                                                   "Subhalo/Stars/SmoothedElementAbundance",
                                                   "Subhalo/SF/SmoothedElementAbundance",
                                                   "Subhalo/NSF/SmoothedElementAbundance"};

const char *catalogue_group_close_message(int g)
{
  // The ranges rest on the enum order: everything from CG_STARS_SMOOTHED on is a smoothed element
  // group.
  if(g >= CG_STARS_ELEMENTS && g <= CG_NSF_ELEMENTS)
    return "[lumtrak] HDF5 ElementAbundances group failed to close";
  if(g >= CG_APERTURE_MASS && g <= CG_APERTURE_VELDISP)
    return "[lumtrak] HDF5 ApertureMeasurements group failed to close";
  if(g >= CG_STARS_SMOOTHED)
    return "[lumtrak] HDF5 SmoothedElementAbundances group failed to close";
  return "[lumtrak] HDF5 group failed to close";
}

/* the group of a kind's datasets; -1 for a kind that is never written */
int catalogue_group_of_kind(int kind)
{
  // Kind 3 and any kind other than those listed get -1.
  switch(kind)
    {
      case 0:
        return CG_FOF;
      case 1:
        return CG_SUBHALO;
      case 2:
        return CG_IDS;
      case 4:
        return CG_STARS;
      case 5:
        return CG_SF;
      case 6:
        return CG_NSF;
      case 7:
        return CG_APERTURE_MASS;
      case 8:
        return CG_APERTURE_SFR;
      case 9:
        return CG_APERTURE_VELDISP;
      default:
        return -1;
    }
}

/* Element rows are split into one dataset per element in an element group
 * of their phase. */
bool is_element_row(enum siofields blocknr)
{
  char name[64];
  get_IO_Label_HDF5_sub(blocknr, name);
  // The HDF5 label alone decides whether a row is split by element.
  return strcmp(name, "ElementAbundance") == 0 || strcmp(name, "SmoothedElementAbundance") == 0;
}

/* the group of a row's datasets: its kind's, or the element group of its
 * phase */
int catalogue_group_of_row(enum siofields blocknr)
{
  int kind = get_sub_entrytype_of_block(blocknr);
  if(!is_element_row(blocknr))
    return catalogue_group_of_kind(kind);
  char name[64];
  get_IO_Label_HDF5_sub(blocknr, name);
  // Smoothed labels begin with 'S', plain ones with 'E'. A "SmoothedElementAbundance" row of kind
  // 5 lands in CG_STARS_SMOOTHED + 1, which is CG_SF_SMOOTHED; kinds other than 4 and 5 get the
  // NSF slot.
  int base = name[0] == 'S' ? CG_STARS_SMOOTHED : CG_STARS_ELEMENTS;
  return base + (kind == 4 ? 0 : (kind == 5 ? 1 : 2));
}

/* The rows that the file holds: those of the table that the particles
 * determine.  An element group is made only when it receives a row. */
bool catalogue_row_written(enum siofields blocknr)
{
  // The HDF5 file leaves out rows that the particles do not determine, where the binary file keeps
  // them as NaN.
  return block_in_sub(blocknr, 0) && block_determined_in_sub(blocknr);
}

bool catalogue_group_made(int g)
{
  // Groups other than the six element groups are created even when no row is written into them.
  bool element_group = (g >= CG_STARS_ELEMENTS && g <= CG_NSF_ELEMENTS) || g >= CG_STARS_SMOOTHED;
  if(!element_group)
    return true;
  // A scan over every row for each element group; a single matching row is enough.
  for(int row = 0; row < SIO_LASTENTRY; row++)
    if(catalogue_row_written((enum siofields) row) && catalogue_group_of_row((enum siofields) row) == g)
      return true;
  return false;
}

/* One compressed dataset of n entries (k values each) with the unit
 * attributes of its row. */
hid_t create_catalogue_dataset(enum siofields blocknr, hid_t group, const char *name, hid_t type, int n, int k)
{
  hsize_t dims[2] = {(hsize_t) n, (hsize_t) k};
  // One value per entry gives a one-dimensional dataset of n; otherwise it is n by k.
  int rank = k > 1 ? 2 : 1;
  hid_t space = my_hdf5_checked(H5Screate_simple(rank, dims, NULL));
  hid_t dataset = velta_H5Dcreate_compressed(group, name, type, space, rank, dims);
  // The dataspace is needed only to create the dataset and is closed right after.
  my_hdf5_checked(H5Sclose(space));
  write_sub_attributes_in_hdf5(blocknr, dataset);
  return dataset;
}

void set_catalogue_header(void)
{
  for(int t = 0; t < PARTTYPE_COUNT; t++)
    {
      // Every slot is cleared first, since only slots 0 to 2 are reused below for groups,
      // subhaloes and IDs.
      header.npart[t] = 0;
      header.npartTotal[t] = 0;
      header.npartTotalHighWord[t] = 0;
      header.mass[t] = 0;
    }
  header.npart[0] = Ngroups;
  header.npart[1] = Nsubgroups;
  header.npart[2] = cat::Nids;
  header.npartTotal[0] = (unsigned int) TotNgroups;
  header.npartTotal[1] = (unsigned int) TotNsubgroups;
  // TotNids is split into two 32-bit words: 5,000,000,000 gives high word 1 and low word
  // 705032704.
  header.npartTotal[2] = (unsigned int) ((unsigned long long) TotNids & 0xffffffffULL);
  header.npartTotalHighWord[2] = (unsigned int) ((unsigned long long) TotNids >> 32);
  header.time = All.Time;
  // Without comoving integration All.Time is not a scale factor, so the redshift is written as 0.
  header.redshift = All.ComovingIntegrationOn ? 1 / All.Time - 1 : 0;
  // One file per task.
  header.num_files = NTask;
  header.BoxSize = All.BoxSize;
  header.Omega0 = All.Omega0;
  header.OmegaLambda = All.OmegaLambda;
  header.OmegaBaryon = All.OmegaBaryon;
  header.HubbleParam = All.HubbleParam;
}

/* FirstSub of every group in the global order of the subhaloes; then the
 * first ID record of each task in the global ID order, for the writers. */
void set_first_subhaloes(void)
{
  int nsubs_local = 0;
  for(int gr = 0; gr < Ngroups; gr++)
    {
      // Local prefix sum over the sorted groups: Nsubs 2, 0, 3 give FirstSub 0, 2, 2.
      Group[gr].FirstSub = gr == 0 ? 0 : Group[gr - 1].FirstSub + Group[gr - 1].Nsubs;
      nsubs_local += Group[gr].Nsubs;
    }
  // Exclusive prefix over tasks: local subhalo counts 3, 5, 2 give offsets 0, 3, 8, added to every
  // local FirstSub.
  MPI_Allgather(&nsubs_local, 1, MPI_INT, Send_count, 1, MPI_INT, MPI_COMM_WORLD);
  Send_offset[0] = 0;
  for(int t = 1; t < NTask; t++)
    Send_offset[t] = Send_offset[t - 1] + Send_count[t - 1];
  for(int gr = 0; gr < Ngroups; gr++)
    Group[gr].FirstSub += Send_offset[ThisTask];

  // The ID offsets are computed last because the writers read Send_offset[ThisTask] as this task's
  // first ID record; the subhalo offsets held there a moment ago are no longer needed.
  MPI_Allgather(&cat::Nids, 1, MPI_INT, Send_count, 1, MPI_INT, MPI_COMM_WORLD);
  Send_offset[0] = 0;
  for(int t = 1; t < NTask; t++)
    Send_offset[t] = Send_offset[t - 1] + Send_count[t - 1];
}

void save_local_catalogue(int num, int mode)
{
  // FoFFormat 1 selects the binary writer and 3 the HDF5 writer; any other value stops the run.
  if(All.FoFFormat == 1)
    lumtrak_save_local_catalogue_binary(num, mode);
  else if(All.FoFFormat == 3)
    lumtrak_save_local_catalogue_hdf5(num, mode);
  else
    {
      printf("FoFFromat not supported, exiting....\n");
      printf("Note HDF5 lumtrak output only available when running with VELTA_IO....\n");
      fflush(stdout);
      endrun(23462342);
    }
}

}  // namespace

// Orders by ascending GrNr and, within a group, by descending DM_Density, since the second
// comparison takes its arguments in reverse.
int lumtrak_compare_P_GrNr_DM_Density(const void *a, const void *b)
{
  const struct particle_data *x = (const struct particle_data *) a, *y = (const struct particle_data *) b;
  if(int c = finder_compare_keys(x->GrNr, y->GrNr))
    return c;
  return finder_compare_keys(y->DM_Density, x->DM_Density);
}

// Restores the order recorded in origindex before the serial search.
int lumtrak_compare_P_origindex(const void *a, const void *b)
{
  return finder_compare_keys(((const struct particle_data *) a)->origindex,
                             ((const struct particle_data *) b)->origindex);
}

// The global subhalo order: by group, then by SubNr. FirstSub and the order of the catalogue rows
// depend on it.
int lumtrak_compare_SubGroup_GrNr_SubNr(const void *a, const void *b)
{
  const struct subgroup_properties *x = (const struct subgroup_properties *) a,
                                   *y = (const struct subgroup_properties *) b;
  if(int c = finder_compare_keys(x->GrNr, y->GrNr))
    return c;
  return finder_compare_keys(x->SubNr, y->SubNr);
}

// ID records ordered by group, then subhalo, then ascending binding energy.
int lumtrak_compare_ID_list(const void *a, const void *b)
{
  const struct lumtrak_catalogue::id_list *x = (const struct lumtrak_catalogue::id_list *) a,
                                          *y = (const struct lumtrak_catalogue::id_list *) b;
  if(int c = finder_compare_keys(x->GrNr, y->GrNr))
    return c;
  if(int c = finder_compare_keys(x->SubNr, y->SubNr))
    return c;
  return finder_compare_keys(x->BindingEgy, y->BindingEgy);
}

// Order of the pass: densities of all species, the split into collective and serial groups, the
// deal-out, the collective search, the sort and serial search, the particles' return home,
// spherical overdensities and contamination on a fresh decomposition, then the catalogues.
void lumtrak(int num, int mode)
{
  print_task0("\nWe now execute a parallel version of LUMTRAK.\n");
  double t_start = second();

  // Global counts per type, so that compute_finder_densities makes the same choice of tree on
  // every task.
  int count_local[PARTTYPE_COUNT] = {0, 0, 0, 0, 0, 0}, countall[PARTTYPE_COUNT];
  for(int i = 0; i < NumPart; i++)
    count_local[P[i].Type]++;
  MPI_Allreduce(count_local, countall, PARTTYPE_COUNT, MPI_INT, MPI_SUM, MPI_COMM_WORLD);

  compute_finder_densities(countall);
  finish_densities();

  // With DumpFlag 1 the finished densities are also written before the groups are searched.
  if(DumpFlag == 1)
    {
      double t0 = second();
      lumtrak_save_densities(num, mode);
      printf_task0("saving densities took %g sec\n", timediff(t0, second()));
    }

  count_collective_groups();
  deal_out_serial_groups();

  int len_local = 0;
  for(int gr = 0; gr < Ngroups; gr++)
    len_local += Group[gr].Len;
  // One subhalo slot per DesLinkNgb particles of the local groups: 20000 particles with DesLinkNgb
  // 20 give 1000 slots.
  MaxNsubgroups = len_local / All.DesLinkNgb;
  Nsubgroups = 0;
  SubGroup = (struct subgroup_properties *) mymalloc("SubGroup", (size_t) MaxNsubgroups *
                                                                     sizeof(struct subgroup_properties));
  // GRNR_NONE marks particles that no subhalo has claimed yet.
  for(int i = 0; i < NumPart; i++)
    P[i].SubNr = GRNR_NONE;

  double t0 = second();
  // GrNr is a global read by the collective search; each collective number is visited once, in
  // ascending order.
  for(GrNr = 1; GrNr <= Ncollective; GrNr++)
    lumtrak_process_group_collectively(num);
  printf_task0("processing of collective halos took %g sec\n", timediff(t0, second()));

  t0 = second();
  for(int i = 0; i < NumPart; i++)
    {
      // Recorded after the collective search, so the check after the sort back tests against the
      // order the serial search started from.
      P[i].origindex = i;
      P[i].origintask = ThisTask;
    }
  // The serial search expects each group's particles together, densest first.
  std::sort(P, P + NumPart, [](const particle_data &a, const particle_data &b) {
    return lumtrak_compare_P_GrNr_DM_Density(&a, &b) < 0;
  });
  printf_task0("sort of local particles()() took %g sec\n", timediff(t0, second()));

  search_serial_groups();

  t0 = second();
  std::sort(P, P + NumPart,
            [](const particle_data &a, const particle_data &b) { return lumtrak_compare_P_origindex(&a, &b) < 0; });
  printf_task0("unsorting of local particles()() took %g sec\n", timediff(t0, second()));

  // Reset after the loop, so no group number is left set.
  GrNr = -1;
  domain_free_trick();
  CPU_Step[CPU_FOF] += measure_time();

  report_particle_positions();

  // Sends each particle back to the task recorded in deal_out_serial_groups.
  for(int i = 0; i < NumPart; i++)
    P[i].targettask = P[i].origintask2;
  t0 = second();
  lumtrak_exchange();
  printf_task0("lumtrak_exchange() (for return to original CPU)  took %g sec\n", timediff(t0, second()));

  // A fresh decomposition and a tree over all particles serve the overdensity and contamination
  // passes below.
  domain_Decomposition(1, 0);
  force_treebuild(NumPart, nullptr);

  t0 = second();
  velta_lumtrak_overdensity();
  printf_task0("determining spherical overdensity masses took %g sec\n", timediff(t0, second()));
  t0 = second();
  velta_lumtrak_find_so_particles();
  printf_task0("finding spherical overdensity particles took %g sec\n", timediff(t0, second()));
  t0 = second();
  lumtrak_contamination();
  printf_task0("determining contamination of halos took %g sec\n", timediff(t0, second()));

  force_treefree();
  domain_free();
  domain_allocate_trick();

  lumtrak_save_final(num, mode);

  // Restart modes 3 and 6 also write the particles, with the output kinds 2 and 4.
  if(RestartFlag == 3)
    savepositions(num, 2);
  if(RestartFlag == 6)
    savepositions(num, 4);

  printf_task0("\nFinished with LUMTRAK.  (total time=%g sec)\n\n", timediff(t_start, second()));
  myfree(SubGroup);
  CPU_Step[CPU_FOF] += measure_time();
}

void lumtrak_save_final(int num, int mode)
{
  double t0 = second();
  // Groups and subhaloes are sorted across all tasks before FirstSub and the IDs are numbered, so
  // the entry order on each task and across tasks follows GrNr.
  parallel_sort(Group, Ngroups, sizeof(struct group_properties), fof_compare_Group_GrNr);
  printf_task0("Global sort of Groups took %g sec\n", timediff(t0, second()));

  t0 = second();
  parallel_sort(SubGroup, Nsubgroups, sizeof(struct subgroup_properties), lumtrak_compare_SubGroup_GrNr_SubNr);
  printf_task0("Global sort of SubGroups took %g sec\n", timediff(t0, second()));

  cat::ID_list = (struct lumtrak_catalogue::id_list *) mymalloc("ID_list", sizemax(NumPart, 1) *
                                                                           sizeof(struct lumtrak_catalogue::id_list));
  cat::Nids = 0;
  // Only particles with 0 <= GrNr <= TotNgroups go into the ID list.
  for(int i = 0; i < NumPart; i++)
    if(P[i].GrNr >= 0 && P[i].GrNr <= TotNgroups)
      {
        cat::ID_list[cat::Nids].ID = P[i].ID;
        cat::ID_list[cat::Nids].GrNr = P[i].GrNr;
        cat::ID_list[cat::Nids].SubNr = P[i].SubNr;
        // Stored as a float, so the binding energy keeps single precision in the ID rows.
        cat::ID_list[cat::Nids].BindingEgy = (float) P[i].DM_BindingEnergy;
        cat::Nids++;
      }
  t0 = second();
  parallel_sort(cat::ID_list, cat::Nids, sizeof(struct lumtrak_catalogue::id_list), lumtrak_compare_ID_list);
  printf_task0("Global sort of IDs took %g sec\n", timediff(t0, second()));

  MPI_Allreduce(&Nsubgroups, &TotNsubgroups, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
  // All also keeps the subhalo counts after this pass.
  All.Nsubgroups = Nsubgroups;
  All.TotNsubgroups = TotNsubgroups;

  set_first_subhaloes();

  t0 = second();
  if(ThisTask == 0)
    {
      std::string dir = string_printf(mode ? "%s/groups_snip_%03d_z%03dp%03d" : "%s/groups_%03d_z%03dp%03d",
                                      All.OutputDir, num, redshift_int, redshift_dec);
      // Task 0 creates the directory; the barrier after it holds every task until the directory
      // exists, since each task's file goes into it.
      mkdir(dir.c_str(), 02755);
    }
  MPI_Barrier(MPI_COMM_WORLD);

  // The run stops when fewer tasks exist than files that may be written at once.
  if(NTask < All.NumFilesWrittenInParallel)
    endrun(241931);

  // Writers take turns: 10 tasks with 4 files in parallel give 3 turns, with tasks 0, 3, 6, 9 in
  // turn 0, tasks 1, 4, 7 in turn 1 and tasks 2, 5, 8 in turn 2, so no turn has more than 4
  // writers.
  int nturns = (NTask + All.NumFilesWrittenInParallel - 1) / All.NumFilesWrittenInParallel;
  for(int turn = 0; turn < nturns; turn++)
    {
      if(ThisTask % nturns == turn)
        save_local_catalogue(num, mode);
      // Every task waits at the end of each turn, writer or not.
      MPI_Barrier(MPI_COMM_WORLD);
    }
  printf_task0("Subgroup catalogues saved. took = %g sec\n", timediff(t0, second()));

  myfree(cat::ID_list);
}

/* The catalogue file holds the group and subhalo rows up to the subhalo
 * mass table; the ID file the IDs and every later row. */
void lumtrak_save_local_catalogue_binary(int num, int mode)
{
  std::string fname = catalogue_file_name(num, mode, mode ? "velta_lumtrak_snip_tab" : "velta_lumtrak_tab");
  FILE *fd = open_catalogue_file(fname, 1183);
  int nsubgroups = Nsubgroups, totnsubgroups = TotNsubgroups;
  // The catalogue file's caller-chosen field is the local subhalo count, followed by the total.
  write_catalogue_header(fd, nsubgroups);
  my_fwrite(&totnsubgroups, sizeof(int), 1, fd);

  for(int row = 0; row < SIO_LASTENTRY; row++)
    {
      enum siofields blocknr = (enum siofields) row;
      // The binary file keeps every row of the table, determined or not; undetermined rows are
      // filled with NaN.
      if(!block_in_sub(blocknr, 0))
        continue;

      int n = catalogue_entries(blocknr);
      int k = get_values_per_sub(blocknr);
      int b = get_datatype_in_sub(blocknr) == 2 ? 8 : 4;
      unsigned int bytes = (unsigned int) ((size_t) n * k * b);
      print_block_line(blocknr, n, k, b);

      // One buffer per row, non-empty even when the row has no entries.
      char *buf = (char *) mymalloc("IOBuffer", sizemax((size_t) n * k * b, 1));
      fill_catalogue_block(blocknr, n, k, buf, true);

      // The ID row and every later row go to the second file, whose header holds the task's first
      // ID record; the ID buffer was filled before the switch.
      if(blocknr == SIO_PID)
        {
          close_catalogue_file(fd, fname);
          fname = catalogue_file_name(num, mode, "subhalo_ids");
          fd = open_catalogue_file(fname, 1184);
          write_catalogue_header(fd, Send_offset[ThisTask]);
        }

      // A row of zero bytes leaves only its log line.
      if(bytes > 0)
        my_fwrite(buf, 1, (size_t) n * k * b, fd);
      myfree(buf);
    }
  close_catalogue_file(fd, fname);
}

/* The same rows, counts and values as the binary catalogue, in groups by
 * entry kind.  Element rows become one dataset per element and aperture
 * rows one per aperture radius, so that a reader picks a column by name. */
void lumtrak_save_local_catalogue_hdf5(int num, int mode)
{
  // The HDF5 name is the binary catalogue's name with .hdf5 appended.
  std::string fname = catalogue_file_name(num, mode, mode ? "velta_lumtrak_snip_tab" : "velta_lumtrak_tab") + ".hdf5";
  set_catalogue_header();

  // H5F_ACC_TRUNC replaces an existing file of the same name.
  hid_t file = my_hdf5_checked(H5Fcreate(fname.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT));

  int ntask = NTask;
  long long totnids = TotNids;
  hid_t group = my_hdf5_checked(H5Gcreate1(file, "/Header", 0));
  write_header_attributes_in_hdf5(group);
  velta_H5Awrite("Ngroups", &Ngroups, my_hdf5_int, group);
  velta_H5Awrite("TotNgroups", &TotNgroups, my_hdf5_int, group);
  velta_H5Awrite("Nsubgroups", &Nsubgroups, my_hdf5_int, group);
  velta_H5Awrite("TotNsubgroups", &TotNsubgroups, my_hdf5_int, group);
  velta_H5Awrite("Nids", &cat::Nids, my_hdf5_int, group);
  velta_H5Awrite("TotNids", &totnids, my_hdf5_long, group);
  velta_H5Awrite("NTask", &ntask, my_hdf5_int, group);
  // The task's first ID record in the global ID order, from set_first_subhaloes.
  velta_H5Awrite("SendOffSetTask", &Send_offset[ThisTask], my_hdf5_int, group);
  close_catalogue_group(group, "[lumtrak] HDF5 Header group failed to close\n");

  group = my_hdf5_checked(H5Gcreate1(file, "/Parameters", 0));
  write_parameters_attributes_in_hdf5(group);
  close_catalogue_group(group, "[lumtrak] HDF5 Parameters group failed to close\n");
  group = my_hdf5_checked(H5Gcreate1(file, "/Units", 0));
  write_units_attributes_in_hdf5(group);
  close_catalogue_group(group, "[lumtrak] HDF5 Units group failed to close\n");
  group = my_hdf5_checked(H5Gcreate1(file, "/Constants", 0));
  write_constants_attributes_in_hdf5(group);
  close_catalogue_group(group, "[lumtrak] HDF5 Constants group failed to close\n");

  hid_t groups[CG_COUNT];
  // Groups not made hold -1 and are skipped when the groups are closed.
  for(int g = 0; g < CG_COUNT; g++)
    groups[g] = catalogue_group_made(g) ? my_hdf5_checked(H5Gcreate1(file, CatalogueGroupNames[g], 0)) : -1;

  for(int row = 0; row < SIO_LASTENTRY; row++)
    {
      enum siofields blocknr = (enum siofields) row;
      if(!catalogue_row_written(blocknr))
        continue;

      int n = catalogue_entries(blocknr);
      int k = get_values_per_sub(blocknr);
      int dtype = get_datatype_in_sub(blocknr);
      int b = dtype == 2 ? 8 : 4;
      int kind = get_sub_entrytype_of_block(blocknr);
      // Matches fill_catalogue_block's layout: dtype 0 as 4-byte unsigned, 1 as float, 2 as 64-bit
      // unsigned.
      hid_t type = dtype == 0 ? H5T_NATIVE_UINT : (dtype == 1 ? H5T_NATIVE_FLOAT : H5T_NATIVE_UINT64);
      char name[64];
      get_IO_Label_HDF5_sub(blocknr, name);

      /* a row split into columns: nsplit datasets of `width` values per entry */
      int nsplit = 1, width = k;
      bool elements = is_element_row(blocknr);
      hid_t where = groups[catalogue_group_of_row(blocknr)];
      // Element rows get one single-value dataset per element.
      if(elements)
        {
          nsplit = BG_NELEMENTS;
          width = 1;
        }
      else if(kind >= 7 && kind <= 9)
        {
          nsplit = LUMTRAK_NAPERTURES;
          // Aperture kinds 7 to 9 get one dataset per aperture radius, each with k /
          // LUMTRAK_NAPERTURES values per entry.
          width = k / LUMTRAK_NAPERTURES;
        }

      // Sized for the larger of the two splits.
      hid_t datasets[LUMTRAK_NAPERTURES > BG_NELEMENTS ? LUMTRAK_NAPERTURES : BG_NELEMENTS];
      // A task without entries of the row creates no dataset for it.
      if(n >= 1)
        for(int d = 0; d < nsplit; d++)
          {
            const char *dname = nsplit == 1 ? name : (elements ? ElementNames[d] : ApertureNames[d]);
            datasets[d] = create_catalogue_dataset(blocknr, where, dname, type, n, width);
          }

      print_block_line(blocknr, n, k, b);

      size_t bytes = (size_t) n * k * b;
      char *buf = (char *) mymalloc("IOBuffer", sizemax(bytes, 1));
      fill_catalogue_block(blocknr, n, k, buf, false);

      // bytes is zero when n is, so the dataset handles are used only when they were created.
      if(bytes > 0)
        {
          if(nsplit == 1)
            {
              my_hdf5_checked(H5Dwrite(datasets[0], type, H5S_ALL, H5S_ALL, H5P_DEFAULT, buf));
              my_hdf5_checked(H5Dclose(datasets[0]));
            }
          else
            {
              const char *scratch_name = elements ? "Elem" : (kind == 7 ? "massap" : (kind == 8 ? "sfrap" : "vdap"));
              for(int d = 0; d < nsplit; d++)
                {
                  /* column d of the block: values d*width to d*width+width-1 of every entry */
                  size_t colbytes = (size_t) width * b;
                  char *column = (char *) mymalloc(scratch_name, sizemax((size_t) n * colbytes, 1));
                  for(int i = 0; i < n; i++)
                    memcpy(column + (size_t) i * colbytes, buf + (size_t) i * k * b + (size_t) d * colbytes, colbytes);
                  my_hdf5_checked(H5Dwrite(datasets[d], type, H5S_ALL, H5S_ALL, H5P_DEFAULT, column));
                  my_hdf5_checked(H5Dclose(datasets[d]));
                  myfree(column);
                }
            }
        }
      myfree(buf);
    }

  // The count attributes are written after the rows, onto the groups still open.
  velta_H5Awrite("Ngroups", &Ngroups, my_hdf5_int, groups[CG_FOF]);
  velta_H5Awrite("TotNgroups", &TotNgroups, my_hdf5_int, groups[CG_FOF]);
  velta_H5Awrite("NTask", &ntask, my_hdf5_int, groups[CG_FOF]);
  /* the subhalo counts go under the group count's names */
  velta_H5Awrite("Ngroups", &Nsubgroups, my_hdf5_int, groups[CG_SUBHALO]);
  velta_H5Awrite("TotNgroups", &TotNsubgroups, my_hdf5_int, groups[CG_SUBHALO]);
  velta_H5Awrite("NTask", &ntask, my_hdf5_int, groups[CG_SUBHALO]);
  velta_H5Awrite("Nids", &cat::Nids, my_hdf5_int, groups[CG_IDS]);
  velta_H5Awrite("TotNids", &totnids, my_hdf5_long, groups[CG_IDS]);

  // Only the groups that were made are closed, each with the message of its kind.
  for(int g = 0; g < CG_COUNT; g++)
    if(groups[g] >= 0)
      close_catalogue_group(groups[g], catalogue_group_close_message(g));

  // A failed file close stops the run, like a failed group close.
  if(H5Fclose(file) < 0)
    {
      printf("[lumtrak] Error, file did not close.... exiting");
      fflush(stdout);
      endrun(543210);
    }
}
