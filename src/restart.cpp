/* Restart files: every task keeps the raw memory images of the settings
 * record, its particle records, the random generator and its tree and
 * domain state in one file, so that a run can stop and resume exactly where
 * it stood.  Files are read back only by the same build on as many tasks.
 *
 * A new generation is written under a temporary name and put in place only
 * once every task has written its file completely; the generation it
 * replaces becomes the ".bak" one.  Every file carries the stamp of its
 * generation, so that a resume reads one complete generation on all tasks,
 * whatever moment a crash or a full disk interrupted the writing. */
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include <gsl/gsl_rng.h>
#include <mpi.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "allvars.h"
#include "proto.h"

namespace {

constexpr int RESTART_NO_DOMAIN = 0; /* block 14 of a file written before any domain decomposition */

struct restart_names {
  std::string file; /* the latest generation */
  std::string bak;  /* the one before */
  std::string tmp;  /* a generation being written */
};

restart_names restart_file_names(void)
{
  restart_names names;
  names.file = std::string(All.OutputDir) + "/restartfiles/" + All.RestartFile + "." + std::to_string(ThisTask);
  names.bak = names.file + ".bak";
  names.tmp = names.file + ".tmp";
  return names;
}

/* The tasks form groups of n consecutive numbers; turn j of every group is
 * the task g + j, so that at most NumFilesWrittenInParallel tasks touch
 * files at the same time. */
int number_of_turns(void)
{
  if(NTask < All.NumFilesWrittenInParallel)
    endrun(2131);
  return (NTask + All.NumFilesWrittenInParallel - 1) / All.NumFilesWrittenInParallel;
}

/* A count that does not fit its array: the message of a resume with too
 * small a PartAllocFactor, also used when writing. */
void check_count_fits(int count, int capacity, const char *label, long long total, int code)
{
  if(count <= capacity)
    return;
  printf("%sit seems you have reduced(!) 'PartAllocFactor' below the value of %g needed to load the restart file.\n",
         label, count / ((double) total / NTask));
  printf("fatal error\n");
  fflush(stdout);
  endrun(code);
}

void check_tree_fits(void)
{
  if(Numnodestree <= MaxNodes)
    return;
  printf("Tree storage: it seems you have reduced(!) 'PartAllocFactor' below the value needed to load the restart "
         "file (task=%d). Numnodestree=%d  MaxNodes=%d\n",
         ThisTask, Numnodestree, MaxNodes);
  fflush(stdout);
  endrun(221);
}

/* ---------------------------------------------------------------------------
 * Checking a file before it is read
 * ------------------------------------------------------------------------ */

/* What a look at one file found. */
struct restart_file_scan {
  int usable; /* opens, and its blocks fill it exactly */
  long long stamp;
  int ntask;
  char problem[200];
};

/* A walk over the blocks of a file by their counts, without reading the
 * records; the first thing found wrong ends it. */
struct file_walk {
  FILE *fd;
  long long size;
  long long offset;
  const char *problem;
};

void walk_read(file_walk *w, long long offset, void *buf, size_t n)
{
  if(w->problem)
    return;
  if(offset + (long long) n > w->size || fseeko(w->fd, offset, SEEK_SET) != 0 || fread(buf, n, 1, w->fd) != 1)
    w->problem = "it ends inside its blocks";
}

int walk_count(file_walk *w)
{
  int count = 0;
  walk_read(w, w->offset, &count, sizeof(int));
  w->offset += sizeof(int);
  if(!w->problem && count < 0)
    w->problem = "it holds a negative count";
  return w->problem ? 0 : count;
}

void walk_skip(file_walk *w, long long bytes)
{
  w->offset += bytes;
  if(!w->problem && w->offset > w->size)
    w->problem = "it ends inside its blocks";
}

/* Every count is checked against the size of the file before anything is
 * read into an array, and the file must end where its last block ends. */
void scan_restart_file(const std::string &fname, restart_file_scan *scan)
{
  memset(scan, 0, sizeof(*scan));

  FILE *fd = fopen(fname.c_str(), "r");
  if(!fd)
    {
      snprintf(scan->problem, sizeof(scan->problem), "it cannot be opened (%s)", strerror(errno));
      return;
    }

  struct stat st;
  file_walk w = {fd, 0, 0, nullptr};
  if(fstat(fileno(fd), &st) != 0)
    w.problem = "its size is unknown";
  else
    w.size = st.st_size;

  walk_read(&w, offsetof(global_data_all_processes, RestartFileStamp), &scan->stamp, sizeof(scan->stamp));
  walk_read(&w, offsetof(global_data_all_processes, RestartFileNTask), &scan->ntask, sizeof(scan->ntask));
  if(!w.problem && scan->ntask <= 0)
    w.problem = "it names no number of tasks";
  walk_skip(&w, sizeof(struct global_data_all_processes));

  int numpart = walk_count(&w);
  walk_skip(&w, (long long) numpart * sizeof(struct particle_data));
  int ngas = walk_count(&w);
  if(!w.problem && ngas > numpart)
    w.problem = "it holds more gas records than particles";
  walk_skip(&w, (long long) ngas * sizeof(struct sph_particle_data));
  walk_skip(&w, gsl_rng_size(random_generator) + sizeof(int) + NTIMEBINS * sizeof(int));
  walk_count(&w); /* Stars_converted */
  int nstars = walk_count(&w);
  walk_skip(&w, (long long) nstars * sizeof(struct met_particle_data));
  int nbhs = walk_count(&w);
  walk_skip(&w, (long long) nbhs * sizeof(struct bh_particle_data));

  int multipledomains = walk_count(&w);
  if(multipledomains == MULTIPLEDOMAINS)
    {
      int ntopleaves = walk_count(&w);
      int ntopnodes = walk_count(&w);
      int numnodes = walk_count(&w);
      if(!w.problem && ntopleaves > ntopnodes)
        w.problem = "it holds more top leaves than top nodes";
      walk_skip(&w, (long long) numnodes * (sizeof(struct NODE) + sizeof(struct extNODE)));
      walk_skip(&w, 2LL * numpart * sizeof(int) + (long long) ntopnodes * sizeof(int));
      walk_skip(&w, 2LL * scan->ntask * MULTIPLEDOMAINS * sizeof(int));
      walk_skip(&w, (long long) ntopnodes * (sizeof(struct topnode_data) + sizeof(int)));
      walk_skip(&w, (long long) ntopleaves * sizeof(int) + 8 * sizeof(double));
      if(!w.problem && w.offset != w.size)
        w.problem = "it is longer than its blocks";
    }
  /* otherwise the rest (the domain of another build, or none) is not read */

  fclose(fd);

  if(w.problem)
    snprintf(scan->problem, sizeof(scan->problem), "%s", w.problem);
  else
    scan->usable = 1;
}

/* ---------------------------------------------------------------------------
 * Writing
 * ------------------------------------------------------------------------ */

void write_restart_blocks(FILE *fd)
{
  All.HeaderFlagICInfo = header.flag_ic_info;
  my_fwrite(&All, sizeof(All), 1, fd);

  my_fwrite(&NumPart, sizeof(int), 1, fd);
  check_count_fits(NumPart, All.MaxPart, "", All.TotNumPart, 22);
  my_fwrite(P, sizeof(struct particle_data), NumPart, fd);

  my_fwrite(&N_gas, sizeof(int), 1, fd);
  if(N_gas > 0)
    {
      check_count_fits(N_gas, All.MaxPartSph, "SPH: ", All.TotN_gas, 222);
      my_fwrite(SphP, sizeof(struct sph_particle_data), N_gas, fd);
    }

  my_fwrite(gsl_rng_state(random_generator), gsl_rng_size(random_generator), 1, fd);
  my_fwrite(&SelRnd, sizeof(int), 1, fd);
  my_fwrite(TimeBinActive, sizeof(int), NTIMEBINS, fd);
  my_fwrite(&Stars_converted, sizeof(int), 1, fd);

  my_fwrite(&N_stars, sizeof(int), 1, fd);
  if(N_stars > 0)
    {
      check_count_fits(N_stars, All.MaxPartMet, "MET: ", All.TotN_stars, 2222);
      my_fwrite(MetP, sizeof(struct met_particle_data), N_stars, fd);
    }

  my_fwrite(&N_BHs, sizeof(int), 1, fd);
  if(N_BHs > 0)
    {
      check_count_fits(N_BHs, All.MaxPartBH, "BH: ", All.TotBHs, 2222);
      my_fwrite(BHP, sizeof(struct bh_particle_data), N_BHs, fd);
    }

  /* A run that has not decomposed its domain yet has no tree to keep; the
   * resume then makes a new decomposition. */
  int multipledomains = (domain_allocated_flag && tree_allocated_flag) ? MULTIPLEDOMAINS : RESTART_NO_DOMAIN;
  my_fwrite(&multipledomains, sizeof(int), 1, fd);
  if(multipledomains == RESTART_NO_DOMAIN)
    return;

  my_fwrite(&NTopleaves, sizeof(int), 1, fd);
  my_fwrite(&NTopnodes, sizeof(int), 1, fd);
  my_fwrite(&Numnodestree, sizeof(int), 1, fd);
  check_tree_fits();
  my_fwrite(Nodes_base, sizeof(struct NODE), Numnodestree, fd);
  my_fwrite(Extnodes_base, sizeof(struct extNODE), Numnodestree, fd);
  my_fwrite(Father, sizeof(int), NumPart, fd);
  my_fwrite(Nextnode, sizeof(int), NumPart, fd);
  my_fwrite(Nextnode + All.MaxPart, sizeof(int), NTopnodes, fd);
  my_fwrite(DomainStartList, sizeof(int), (size_t) NTask * MULTIPLEDOMAINS, fd);
  my_fwrite(DomainEndList, sizeof(int), (size_t) NTask * MULTIPLEDOMAINS, fd);
  my_fwrite(TopNodes, sizeof(struct topnode_data), NTopnodes, fd);
  my_fwrite(DomainTask, sizeof(int), NTopnodes, fd);
  my_fwrite(DomainNodeIndex, sizeof(int), NTopleaves, fd);
  my_fwrite(DomainCorner, sizeof(double), 3, fd);
  my_fwrite(DomainCenter, sizeof(double), 3, fd);
  my_fwrite(&DomainLen, sizeof(double), 1, fd);
  my_fwrite(&DomainFac, sizeof(double), 1, fd);
}

/* The new file counts only once it is on disk whole: data still buffered
 * can fail at the flush or the close as well as in a write. */
void write_restart_file(const std::string &fname)
{
  FILE *fd = fopen(fname.c_str(), "w");
  if(!fd)
    {
      printf("Restart file '%s' cannot be opened.\n", fname.c_str());
      fflush(stdout);
      endrun(7878);
    }

  write_restart_blocks(fd);

  int failed = fflush(fd) != 0 || fsync(fileno(fd)) != 0;
  int saved_errno = errno;
  if(fclose(fd) != 0 && !failed)
    {
      failed = 1;
      saved_errno = errno;
    }
  if(failed)
    {
      printf("I/O error (fwrite) on task=%d has occured: %s\n", ThisTask, strerror(saved_errno));
      printf("Restart file '%s' is incomplete; the previous restart files are kept.\n", fname.c_str());
      fflush(stdout);
      endrun(777);
    }
}

long long stamp_of_file(const std::string &fname)
{
  long long stamp = 0;
  FILE *fd = fopen(fname.c_str(), "r");
  if(fd)
    {
      if(fseeko(fd, offsetof(global_data_all_processes, RestartFileStamp), SEEK_SET) != 0 ||
         fread(&stamp, sizeof(stamp), 1, fd) != 1)
        stamp = 0;
      fclose(fd);
    }
  return stamp;
}

void rename_or_stop(const std::string &from, const std::string &to)
{
  if(rename(from.c_str(), to.c_str()) != 0)
    {
      printf("Restart file '%s' cannot be renamed to '%s': %s\n", from.c_str(), to.c_str(), strerror(errno));
      fflush(stdout);
      endrun(7879);
    }
}

/* Puts the new generation in place.  The generation the run continues from
 * (the one last written or read) moves to ".bak"; a latest file of any other
 * generation is a remnant of an interrupted writing and is simply replaced,
 * so that the generation to fall back on survives on every task. */
void commit_restart_file(const restart_names &names, long long previous_stamp)
{
  if(previous_stamp != 0 && stamp_of_file(names.file) == previous_stamp)
    rename_or_stop(names.file, names.bak);
  rename_or_stop(names.tmp, names.file);
}

/* A stamp that no earlier generation has: the wall clock of task 0 in
 * microseconds. */
long long new_generation_stamp(void)
{
  long long stamp = 0;
  if(ThisTask == 0)
    {
      struct timeval tv;
      gettimeofday(&tv, nullptr);
      stamp = (long long) tv.tv_sec * 1000000 + tv.tv_usec;
      if(stamp <= 0 || stamp == All.RestartFileStamp)
        stamp = All.RestartFileStamp + 1;
    }
  MPI_Bcast(&stamp, 1, MPI_LONG_LONG, 0, MPI_COMM_WORLD);
  return stamp;
}

/* ---------------------------------------------------------------------------
 * Reading
 * ------------------------------------------------------------------------ */

struct candidate_info {
  int usable[2]; /* 0: the latest file, 1: the ".bak" file */
  long long stamp[2];
  int ntask[2];
};

/* Which of its two files each task reads: the newest generation of which
 * every task holds a usable file, among the two that task 0 holds.  Returns
 * 0 for the latest file, 1 for the ".bak" one. */
int choose_generation(const restart_names &names, const restart_file_scan scan[2])
{
  candidate_info mine, task0;
  for(int k = 0; k < 2; k++)
    {
      mine.usable[k] = scan[k].usable;
      mine.stamp[k] = scan[k].stamp;
      mine.ntask[k] = scan[k].ntask;
    }
  task0 = mine;
  MPI_Bcast(&task0, sizeof(task0), MPI_BYTE, 0, MPI_COMM_WORLD);

  /* Files of another number of tasks would leave particles behind, or
   * leave tasks without particles. */
  int first0 = task0.usable[0] ? 0 : 1;
  if(task0.usable[first0] && task0.ntask[first0] != NTask)
    {
      if(ThisTask == 0)
        printf("The restart files were written by %d tasks, but this run has %d tasks. A run resumes on as many "
               "tasks as wrote its restart files.\n",
               task0.ntask[first0], NTask);
      fflush(stdout);
      endrun_collective(7871);
    }

  if(!scan[0].usable && !scan[1].usable)
    {
      printf("Restart file '%s' nor '%s' found.\n", names.file.c_str(), names.bak.c_str());
      fflush(stdout);
      endrun(7870);
    }

  for(int c = 0; c < 2; c++)
    {
      if(!task0.usable[c])
        continue;
      int have = -1;
      for(int k = 1; k >= 0; k--)
        if(scan[k].usable && scan[k].stamp == task0.stamp[c])
          have = k;
      int have_everywhere;
      int flag = have >= 0;
      MPI_Allreduce(&flag, &have_everywhere, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
      if(have_everywhere)
        {
          if(have == 1)
            {
              printf("Task=%d: resuming from the previous restart file '%s'\n", ThisTask, names.bak.c_str());
              fflush(stdout);
            }
          return have;
        }
    }

  int have_first = (scan[0].usable && scan[0].stamp == task0.stamp[first0]) ||
                   (scan[1].usable && scan[1].stamp == task0.stamp[first0]);
  if(!have_first)
    printf_at_collective_stop("The restart file on task=%d is not consistent with the one on task=0\n", ThisTask);
  endrun_collective(16);
}

/* The capacities of a resume with another PartAllocFactor; the stored tree
 * keeps counting its nodes from the old MaxPart until the next domain
 * decomposition. */
void adapt_capacities(double new_factor)
{
  old_MaxPart = All.MaxPart;
  if(ThisTask == 0)
    printf("PartAllocFactor changed: %f/%f , adapting bounds ...\n", All.PartAllocFactor, new_factor);
  All.PartAllocFactor = new_factor;
  if(ThisTask == 0)
    {
      printf("All.TotN_gas=%llu, All.TotN_stars=%llu \n", (unsigned long long) All.TotN_gas,
             (unsigned long long) All.TotN_stars);
      fflush(stdout);
    }
  compute_particle_capacities();
  new_MaxPart = All.MaxPart;
}

/* Reads one task's file after block 1; returns 1 when its tree and domain
 * are discarded (a file of another MULTIPLEDOMAINS, or of a run without a
 * decomposition). */
int read_restart_blocks(FILE *fd)
{
  allocate_memory();

  my_fread(&NumPart, sizeof(int), 1, fd);
  check_count_fits(NumPart, All.MaxPart, "", All.TotNumPart, 22);
  if(old_MaxPart)
    {
      All.MaxPart = old_MaxPart;
      /* the tree arrays are taken with this capacity */
      check_count_fits(NumPart, All.MaxPart, "", All.TotNumPart, 22);
    }
  my_fread(P, sizeof(struct particle_data), NumPart, fd);

  my_fread(&N_gas, sizeof(int), 1, fd);
  if(N_gas > 0)
    {
      check_count_fits(N_gas, All.MaxPartSph, "SPH: ", All.TotN_gas, 222);
      my_fread(SphP, sizeof(struct sph_particle_data), N_gas, fd);
    }

  my_fread(gsl_rng_state(random_generator), gsl_rng_size(random_generator), 1, fd);
  my_fread(&SelRnd, sizeof(int), 1, fd);
  my_fread(TimeBinActive, sizeof(int), NTIMEBINS, fd);
  my_fread(&Stars_converted, sizeof(int), 1, fd);

  my_fread(&N_stars, sizeof(int), 1, fd);
  if(N_stars > 0)
    {
      check_count_fits(N_stars, All.MaxPartMet, "MET: ", All.TotN_stars, 2222);
      my_fread(MetP, sizeof(struct met_particle_data), N_stars, fd);
    }

  my_fread(&N_BHs, sizeof(int), 1, fd);
  if(N_BHs > 0)
    {
      check_count_fits(N_BHs, All.MaxPartBH, "BH: ", All.TotBHs, 2222);
      my_fread(BHP, sizeof(struct bh_particle_data), N_BHs, fd);
    }

  int multipledomains;
  my_fread(&multipledomains, sizeof(int), 1, fd);
  if(multipledomains != MULTIPLEDOMAINS)
    {
      if(ThisTask == 0)
        {
          if(multipledomains == RESTART_NO_DOMAIN)
            printf("The restart files hold no domain decomposition; a new one is made.\n");
          else
            printf("Looks like you changed MULTIPLEDOMAINS from %d to %d.\nWe will need to discard tree stored in "
                   "restart files and construct a new one.\n",
                   multipledomains, MULTIPLEDOMAINS);
          fflush(stdout);
        }
      return 1;
    }

  my_fread(&NTopleaves, sizeof(int), 1, fd);
  my_fread(&NTopnodes, sizeof(int), 1, fd);

  domain_allocate();
  if(NTopnodes > MaxTopNodes)
    {
      printf("Top-level tree storage: the restart file holds %d top-level nodes, but there is room for %d "
             "(task=%d).\n",
             NTopnodes, MaxTopNodes, ThisTask);
      fflush(stdout);
      endrun(223);
    }
  force_treeallocate((int) (All.MaxPart * All.TreeAllocFactor) + NTopnodes, All.MaxPart);

  my_fread(&Numnodestree, sizeof(int), 1, fd);
  check_tree_fits();
  my_fread(Nodes_base, sizeof(struct NODE), Numnodestree, fd);
  my_fread(Extnodes_base, sizeof(struct extNODE), Numnodestree, fd);
  /* the marks of the update passes count passes of the process that wrote
   * them; this process counts afresh, so none may match its first pass */
  for(int n = 0; n < Numnodestree; n++)
    Extnodes_base[n].Flag = GlobFlag;
  my_fread(Father, sizeof(int), NumPart, fd);
  my_fread(Nextnode, sizeof(int), NumPart, fd);
  my_fread(Nextnode + All.MaxPart, sizeof(int), NTopnodes, fd);
  my_fread(DomainStartList, sizeof(int), (size_t) NTask * MULTIPLEDOMAINS, fd);
  my_fread(DomainEndList, sizeof(int), (size_t) NTask * MULTIPLEDOMAINS, fd);
  my_fread(TopNodes, sizeof(struct topnode_data), NTopnodes, fd);
  my_fread(DomainTask, sizeof(int), NTopnodes, fd);
  my_fread(DomainNodeIndex, sizeof(int), NTopleaves, fd);
  my_fread(DomainCorner, sizeof(double), 3, fd);
  my_fread(DomainCenter, sizeof(double), 3, fd);
  my_fread(&DomainLen, sizeof(double), 1, fd);
  my_fread(&DomainFac, sizeof(double), 1, fd);
  return 0;
}

/* ---------------------------------------------------------------------------
 * Checks after the turns
 * ------------------------------------------------------------------------ */

void check_particle_store(void)
{
  int count_gas = 0, count_stars = 0, count_bhs = 0;
  for(int i = 0; i < NumPart; i++)
    {
      int type = P[i].Type;
      if(type < 0 || type >= PARTTYPE_COUNT)
        {
          printf("task=%d:  P[i=%d].Type=%d\n", ThisTask, i, type);
          fflush(stdout);
          endrun(112411);
        }
      if(type == PARTTYPE_GAS)
        count_gas++;
      if(type == PARTTYPE_STAR)
        {
          if(P[i].MetID >= (unsigned int) N_stars || MetP[P[i].MetID].PID != (unsigned int) i)
            {
              printf("restart : task=%d:  error in cross-indexes for star-particle %d ID %llu\n", ThisTask, i,
                     (unsigned long long) P[i].ID);
              fflush(stdout);
              endrun(112412);
            }
          count_stars++;
        }
      if(type == PARTTYPE_BH)
        {
          if(P[i].BHID >= (unsigned int) N_BHs || BHP[P[i].BHID].PID != (unsigned int) i)
            {
              printf("restart : task=%d:  error in cross-indexes for bh-particle %d ID %llu\n", ThisTask, i,
                     (unsigned long long) P[i].ID);
              fflush(stdout);
              endrun(112413);
            }
          count_bhs++;
        }
    }

  if(count_stars != N_stars)
    {
      printf("[TASK %d] N_stars = %d\n", ThisTask, N_stars);
      printf("[TASK %d] Number of particle type 4 particles = %d\n", ThisTask, count_stars);
      fflush(stdout);
      endrun(450);
    }
  if(count_bhs != N_BHs)
    {
      printf("[TASK %d] N_BH = %d\n", ThisTask, N_BHs);
      printf("[TASK %d] Number of particle type 5 particles = %d\n", ThisTask, count_bhs);
      fflush(stdout);
      endrun(452);
    }
  if(count_gas != N_gas - Stars_converted)
    {
      printf("[TASK %d] N_gas = %d\n", ThisTask, N_gas);
      printf("[TASK %d] Number of particle type 0 particles = %d\n", ThisTask, count_gas);
      printf("[TASK %d] Stars_converted = %d\n", ThisTask, Stars_converted);
      fflush(stdout);
      endrun(451);
    }
}

void write_restart_files(void)
{
  if(ThisTask == 0)
    mkdir((std::string(All.OutputDir) + "/restartfiles").c_str(), 02755);
  MPI_Barrier(MPI_COMM_WORLD);

  restart_names names = restart_file_names();
  int nturns = number_of_turns();
  int group_start = (ThisTask / nturns) * nturns;

  long long previous_stamp = All.RestartFileStamp;
  All.RestartFileStamp = new_generation_stamp();
  All.RestartFileNTask = NTask;

  for(int turn = 0; turn < nturns; turn++)
    {
      if(ThisTask == group_start + turn)
        write_restart_file(names.tmp);
      MPI_Barrier(MPI_COMM_WORLD);
    }

  /* a store that fails its checks must not become the latest generation */
  check_particle_store();
  MPI_Barrier(MPI_COMM_WORLD);

  commit_restart_file(names, previous_stamp);
  MPI_Barrier(MPI_COMM_WORLD);
}

void read_restart_files(void)
{
  double partallocfactor_of_parameterfile = All.PartAllocFactor;

  restart_names names = restart_file_names();
  int nturns = number_of_turns();
  int group_start = (ThisTask / nturns) * nturns;

  restart_file_scan scan[2];
  for(int turn = 0; turn < nturns; turn++)
    {
      if(ThisTask == group_start + turn)
        {
          scan_restart_file(names.file, &scan[0]);
          scan_restart_file(names.bak, &scan[1]);
          if(!scan[0].usable && access(names.file.c_str(), F_OK) == 0)
            {
              printf("Task=%d: restart file '%s' is not usable: %s.\n", ThisTask, names.file.c_str(),
                     scan[0].problem);
              fflush(stdout);
            }
        }
      MPI_Barrier(MPI_COMM_WORLD);
    }

  int which = choose_generation(names, scan);
  const std::string &fname = which == 0 ? names.file : names.bak;

  static struct global_data_all_processes all_task0;
  int discard_domain = 0;

  for(int turn = 0; turn < nturns; turn++)
    {
      if(ThisTask == group_start + turn)
        {
          FILE *fd = fopen(fname.c_str(), "r");
          if(!fd)
            {
              printf("Restart file '%s' nor '%s' found.\n", names.file.c_str(), names.bak.c_str());
              fflush(stdout);
              endrun(7870);
            }

          my_fread(&All, sizeof(All), 1, fd);
          header.flag_ic_info = All.HeaderFlagICInfo;

          if(turn == 0)
            {
              if(ThisTask == 0)
                all_task0 = All;
              MPI_Bcast(&all_task0, sizeof(all_task0), MPI_BYTE, 0, MPI_COMM_WORLD);
            }

          if(All.PartAllocFactor != partallocfactor_of_parameterfile)
            adapt_capacities(partallocfactor_of_parameterfile);

          if(All.Time != all_task0.Time)
            {
              printf("The restart file on task=%d is not consistent with the one on task=0\n", ThisTask);
              fflush(stdout);
              endrun(16);
            }

          discard_domain = read_restart_blocks(fd);
          fclose(fd);
        }
      else if(turn == 0)
        MPI_Bcast(&all_task0, sizeof(all_task0), MPI_BYTE, 0, MPI_COMM_WORLD);

      MPI_Barrier(MPI_COMM_WORLD);
    }

  check_particle_store();

  /* every file of a generation says the same; taken over all tasks all the
   * same, so that the decomposition below is entered by all or none */
  int discard_anywhere;
  MPI_Allreduce(&discard_domain, &discard_anywhere, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
  if(discard_anywhere)
    {
      if(ThisTask == 0)
        {
          printf("Doing extra domain decomposition because you changed MULTIPLEDOMAINS\n");
          fflush(stdout);
        }
      domain_Decomposition(0, 0);
      /* the first step searches the tree before any force builds one */
      force_treebuild(NumPart, NULL);
      TreeReconstructFlag = 0;
    }
}

}  // namespace

/* modus 0 writes the restart files of this moment; any other value reads
 * them at the start of a resumed run. */
void restart(int modus)
{
  if(modus == 0)
    write_restart_files();
  else
    read_restart_files();
}

/* The start of a resumed run: the restart files replace the state of the
 * run, the random table is drawn anew from the restored generator, the
 * settings that a resume may change come from the parameter file, and a
 * later TimeMax stretches the timeline.  The settings are checked again as
 * they now stand together, with the particles they apply to: a mode taken
 * anew from the parameter file may read keys whose kept values the run
 * before it never needed. */
void resume_from_restart_files(void)
{
  static struct global_data_all_processes all_from_parameterfile;
  all_from_parameterfile = All;

  restart(RestartFlag);

  set_random_numbers();

  retake_parameters_on_resume(&all_from_parameterfile);
  check_parameter_ranges();
  check_parameter_ranges_of_particles();

  if(all_from_parameterfile.TimeMax != All.TimeMax)
    readjust_timebase(All.TimeMax, all_from_parameterfile.TimeMax);
}
