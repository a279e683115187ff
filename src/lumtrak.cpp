/* The subhalo finder's pass over the groups of one output: densities of
 * every particle, groups and their particles dealt out to the tasks that
 * search them, the particles brought home, the catalogues sorted and
 * numbered over all tasks and written in turns. */
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include <mpi.h>

#include "allvars.h"
#include "fof.h"
#include "lumtrak.h"
#include "proto.h"

int Ncollective;
int Nsubgroups, MaxNsubgroups;
int TotNsubgroups;
struct subgroup_properties *SubGroup;
struct nearest_ngb_data *NgbLoc;
struct nearest_r2_data *R2Loc;
struct r2data *R2list;
MyDouble *Dist2list;

namespace lumtrak_catalogue {
struct id_list *ID_list;
int Nids;
} // namespace lumtrak_catalogue

namespace cat = lumtrak_catalogue;

namespace {

/* the finder shares its timer slot with the group-finding pass */
constexpr int CPU_FOF = 27;

constexpr int DENSITY_SPECIES[4] = {0, 1, 4, 5};
constexpr int NSPECIES = 4;

inline bool in_density_species(int type)
{
  return type == 0 || type == 1 || type == 4 || type == 5;
}

void print_task0(const char *text)
{
  if(ThisTask == 0)
    {
      printf("%s", text);
      fflush(stdout);
    }
}

template <typename... Args>
void printf_task0(const char *format, Args... args)
{
  if(ThisTask == 0)
    {
      printf(format, args...);
      fflush(stdout);
    }
}

void allocate_finder_tree(void)
{
  force_treeallocate((int) (All.MaxPart * All.TreeAllocFactor) + NTopnodes, All.MaxPart);
}

/* The tree over the local particles of type s; the time before it goes to
 * the finder's timer slot. */
void build_species_tree(int s, long long countall_s)
{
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
      if(s == PARTTYPE_BH)
        countall[PARTTYPE_BH] = 0;

      allocate_finder_tree();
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
      lumtrak_setup_smoothinglengths(s);
      lumtrak_density(s);
      printf_task0("density and smoothing length for species %d took %g sec\n", s, timediff(t0, second()));
      force_treefree();

      for(int i = 0; i < NumPart; i++)
        if(P[i].Type == s)
          P[i].density_sum = P[i].DM_Density;
    }

  for(int k = 0; k < NSPECIES; k++)
    {
      int s = DENSITY_SPECIES[k];
      allocate_finder_tree();
      build_species_tree(s, countall[s]);

      double t0 = second();
      for(int kt = 0; kt < NSPECIES; kt++)
        {
          int t = DENSITY_SPECIES[kt];
          if(t == s || countall[t] <= All.DesNumNgb)
            continue;
          printf_task0("calculating density contribution of species %d to species %d\n", s, t);
          lumtrak_density(-(t + 1));
        }
      printf_task0("density() of species %d took %g sec\n", s, timediff(t0, second()));
      force_treefree();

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
  double a3inv = All.ComovingIntegrationOn ? 1 / (All.Time * All.Time * All.Time) : 1;
  for(int i = 0; i < NumPart; i++)
    {
      P[i].DM_Density = P[i].density_sum;
      if(P[i].Type == PARTTYPE_GAS)
        P[i].int_energy = std::max((double) All.MinEgySpec,
                                   SphP[i].Entropy / GAMMA_MINUS1 * pow(SphP[i].Density * a3inv, GAMMA_MINUS1));
      else
        P[i].int_energy = 0;
    }
}

/* Groups of at least `limit` particles are searched by all tasks together:
 * a serial search must hold a whole group and its tree on one task. */
void count_collective_groups(void)
{
  int limit = (int) ((double) (int) (All.TotNumPart / NTask) * All.PartAllocFactor * 0.7);

  int ncollective_local = 0, serial_len = 0;
  for(int gr = 0; gr < Ngroups; gr++)
    {
      if(Group[gr].Len >= limit)
        ncollective_local++;
      else
        serial_len += Group[gr].Len;
    }
  MPI_Allreduce(&ncollective_local, &Ncollective, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
  int min_len, max_len;
  MPI_Allreduce(&serial_len, &min_len, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
  MPI_Allreduce(&serial_len, &max_len, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);

  printf_task0("\nNumber of FOF halos treated with collective LumTrak code = %d\n", Ncollective);
  printf_task0("(the adopted size-limit for the collective algorithm was %d particles.)\n", limit);
  printf_task0("the other %d FOF halos are treated in parallel with serial code\n\n", TotNgroups - Ncollective);
  printf_task0("Unbalance in total number of particles in FOF halos is %d - %d \n\n", min_len, max_len);
}

inline bool is_serial_group(int grnr)
{
  return grnr > Ncollective && grnr <= TotNgroups;
}

void deal_out_serial_groups(void)
{
  for(int i = 0; i < NumPart; i++)
    {
      P[i].origintask2 = (unsigned short) ThisTask;
      P[i].targettask = (unsigned short) (is_serial_group(P[i].GrNr) ? (P[i].GrNr - 1) % NTask : ThisTask);
    }

  double t0 = second();
  lumtrak_exchange();
  printf_task0("lumtrak_exchange()() took %g sec\n", timediff(t0, second()));

  lumtrak_distribute_groups();
  std::sort(Group, Group + Ngroups, [](const group_properties &a, const group_properties &b) {
    return fof_compare_Group_GrNr(&a, &b) < 0;
  });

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
  lumtrak_loctree_treeallocate((int) (All.MaxPart * All.TreeAllocFactor) + NTopnodes, All.MaxPart);
  print_task0("Start to do local groups with serial lumtrak algorithm\n");

  double t0 = second();
  int offs = 0;
  for(int gr = 0; gr < Ngroups; gr++)
    if(Group[gr].GrNr > Ncollective && (Group[gr].GrNr - 1) % NTask == ThisTask)
      offs = lumtrak_process_group_serial(gr, offs);
  MPI_Barrier(MPI_COMM_WORLD);
  printf_task0("\nprocessing of local groups took took %g sec\n\n", timediff(t0, second()));
  lumtrak_loctree_treefree();
}

/* The particles' home and position before the serial search are only
 * reported when wrong; the pass goes on. */
void report_particle_positions(void)
{
  printf("Task %d: testing particles ...\n", ThisTask);
  for(int i = 0; i < NumPart; i++)
    {
      if(P[i].origintask != ThisTask)
        printf("Task %d: Holding particle of task %d !\n", ThisTask, P[i].origintask);
      if(P[i].origindex != i)
        printf("Task %d: Particles is in wrong position (is=%d, was=%d) !\n", ThisTask, i, P[i].origindex);
    }
  fflush(stdout);
}

/* FirstSub of every group in the global order of the subhaloes; then the
 * first ID record of each task in the global ID order, for the writers. */
void set_first_subhaloes(void)
{
  int nsubs_local = 0;
  for(int gr = 0; gr < Ngroups; gr++)
    {
      Group[gr].FirstSub = gr == 0 ? 0 : Group[gr - 1].FirstSub + Group[gr - 1].Nsubs;
      nsubs_local += Group[gr].Nsubs;
    }
  MPI_Allgather(&nsubs_local, 1, MPI_INT, Send_count, 1, MPI_INT, MPI_COMM_WORLD);
  Send_offset[0] = 0;
  for(int t = 1; t < NTask; t++)
    Send_offset[t] = Send_offset[t - 1] + Send_count[t - 1];
  for(int gr = 0; gr < Ngroups; gr++)
    Group[gr].FirstSub += Send_offset[ThisTask];

  MPI_Allgather(&cat::Nids, 1, MPI_INT, Send_count, 1, MPI_INT, MPI_COMM_WORLD);
  Send_offset[0] = 0;
  for(int t = 1; t < NTask; t++)
    Send_offset[t] = Send_offset[t - 1] + Send_count[t - 1];
}

void save_local_catalogue(int num, int mode)
{
  (void) num;
  (void) mode;
  if(All.FoFFormat != 1 && All.FoFFormat != 3)
    {
      printf("FoFFromat not supported, exiting....\n");
      printf("Note HDF5 lumtrak output only available when running with VELTA_IO....\n");
      fflush(stdout);
      endrun(23462342);
    }
}

}  // namespace

int lumtrak_compare_P_GrNr_DM_Density(const void *a, const void *b)
{
  const struct particle_data *x = (const struct particle_data *) a, *y = (const struct particle_data *) b;
  if(x->GrNr < y->GrNr)
    return -1;
  if(x->GrNr > y->GrNr)
    return 1;
  if(x->DM_Density > y->DM_Density)
    return -1;
  if(x->DM_Density < y->DM_Density)
    return 1;
  return 0;
}

int lumtrak_compare_P_origindex(const void *a, const void *b)
{
  const struct particle_data *x = (const struct particle_data *) a, *y = (const struct particle_data *) b;
  if(x->origindex < y->origindex)
    return -1;
  if(x->origindex > y->origindex)
    return 1;
  return 0;
}

int lumtrak_compare_SubGroup_GrNr_SubNr(const void *a, const void *b)
{
  const struct subgroup_properties *x = (const struct subgroup_properties *) a,
                                   *y = (const struct subgroup_properties *) b;
  if(x->GrNr < y->GrNr)
    return -1;
  if(x->GrNr > y->GrNr)
    return 1;
  if(x->SubNr < y->SubNr)
    return -1;
  if(x->SubNr > y->SubNr)
    return 1;
  return 0;
}

int lumtrak_compare_ID_list(const void *a, const void *b)
{
  const struct lumtrak_catalogue::id_list *x = (const struct lumtrak_catalogue::id_list *) a,
                                          *y = (const struct lumtrak_catalogue::id_list *) b;
  if(x->GrNr < y->GrNr)
    return -1;
  if(x->GrNr > y->GrNr)
    return 1;
  if(x->SubNr < y->SubNr)
    return -1;
  if(x->SubNr > y->SubNr)
    return 1;
  if(x->BindingEgy < y->BindingEgy)
    return -1;
  if(x->BindingEgy > y->BindingEgy)
    return 1;
  return 0;
}

void lumtrak(int num, int mode)
{
  print_task0("\nWe now execute a parallel version of LUMTRAK.\n");
  double t_start = second();

  int count_local[PARTTYPE_COUNT] = {0, 0, 0, 0, 0, 0}, countall[PARTTYPE_COUNT];
  for(int i = 0; i < NumPart; i++)
    count_local[P[i].Type]++;
  MPI_Allreduce(count_local, countall, PARTTYPE_COUNT, MPI_INT, MPI_SUM, MPI_COMM_WORLD);

  compute_finder_densities(countall);
  finish_densities();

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
  MaxNsubgroups = len_local / All.DesLinkNgb;
  Nsubgroups = 0;
  SubGroup = (struct subgroup_properties *) mymalloc("SubGroup", (size_t) MaxNsubgroups *
                                                                     sizeof(struct subgroup_properties));
  for(int i = 0; i < NumPart; i++)
    P[i].SubNr = GRNR_NONE;

  double t0 = second();
  for(int i = 0; i < NumPart; i++)
    {
      P[i].origindex = i;
      P[i].origintask = ThisTask;
    }
  std::sort(P, P + NumPart, [](const particle_data &a, const particle_data &b) {
    return lumtrak_compare_P_GrNr_DM_Density(&a, &b) < 0;
  });
  printf_task0("sort of local particles()() took %g sec\n", timediff(t0, second()));

  search_serial_groups();

  t0 = second();
  std::sort(P, P + NumPart,
            [](const particle_data &a, const particle_data &b) { return lumtrak_compare_P_origindex(&a, &b) < 0; });
  printf_task0("unsorting of local particles()() took %g sec\n", timediff(t0, second()));

  GrNr = -1;
  domain_free_trick();
  CPU_Step[CPU_FOF] += measure_time();

  report_particle_positions();

  for(int i = 0; i < NumPart; i++)
    P[i].targettask = P[i].origintask2;
  t0 = second();
  lumtrak_exchange();
  printf_task0("lumtrak_exchange() (for return to original CPU)  took %g sec\n", timediff(t0, second()));

  domain_Decomposition(1, 0);
  force_treebuild(NumPart, nullptr);

  force_treefree();
  domain_free();
  domain_allocate_trick();

  lumtrak_save_final(num, mode);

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
  parallel_sort(Group, Ngroups, sizeof(struct group_properties), fof_compare_Group_GrNr);
  printf_task0("Global sort of Groups took %g sec\n", timediff(t0, second()));

  t0 = second();
  parallel_sort(SubGroup, Nsubgroups, sizeof(struct subgroup_properties), lumtrak_compare_SubGroup_GrNr_SubNr);
  printf_task0("Global sort of SubGroups took %g sec\n", timediff(t0, second()));

  cat::ID_list = (struct lumtrak_catalogue::id_list *) mymalloc("ID_list", sizemax(NumPart, 1) *
                                                                           sizeof(struct lumtrak_catalogue::id_list));
  cat::Nids = 0;
  for(int i = 0; i < NumPart; i++)
    if(P[i].GrNr >= 0 && P[i].GrNr <= TotNgroups)
      {
        cat::ID_list[cat::Nids].ID = P[i].ID;
        cat::ID_list[cat::Nids].GrNr = P[i].GrNr;
        cat::ID_list[cat::Nids].SubNr = P[i].SubNr;
        cat::ID_list[cat::Nids].BindingEgy = (float) P[i].DM_BindingEnergy;
        cat::Nids++;
      }
  t0 = second();
  parallel_sort(cat::ID_list, cat::Nids, sizeof(struct lumtrak_catalogue::id_list), lumtrak_compare_ID_list);
  printf_task0("Global sort of IDs took %g sec\n", timediff(t0, second()));

  MPI_Allreduce(&Nsubgroups, &TotNsubgroups, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
  All.Nsubgroups = Nsubgroups;
  All.TotNsubgroups = TotNsubgroups;

  set_first_subhaloes();

  t0 = second();
  if(ThisTask == 0)
    {
      std::string dir = string_printf(mode ? "%s/groups_snip_%03d_z%03dp%03d" : "%s/groups_%03d_z%03dp%03d",
                                      All.OutputDir, num, redshift_int, redshift_dec);
      mkdir(dir.c_str(), 02755);
    }
  MPI_Barrier(MPI_COMM_WORLD);

  if(NTask < All.NumFilesWrittenInParallel)
    endrun(241931);

  int nturns = (NTask + All.NumFilesWrittenInParallel - 1) / All.NumFilesWrittenInParallel;
  for(int turn = 0; turn < nturns; turn++)
    {
      if(ThisTask % nturns == turn)
        save_local_catalogue(num, mode);
      MPI_Barrier(MPI_COMM_WORLD);
    }
  printf_task0("Subgroup catalogues saved. took = %g sec\n", timediff(t0, second()));

  myfree(cat::ID_list);
}
