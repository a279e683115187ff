/* The main loop: one kick-drift-kick step from one synchronisation point of
 * the integer timeline to the next, the snapshots passed on the way, the
 * three ways a run ends, and the per-step information, time-bin, CPU and
 * load-balance logs.  Also the output-time list and the rescaling of the
 * timeline when a resumed run is given a later end. */
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <mpi.h>
#include <spawn.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "allvars.h"
#include "fof.h"
#include "proto.h"
#include "velta/velta_cooling.h"

extern char **environ;

double time_of_tick(integertime ti)
{
  if(All.ComovingIntegrationOn)
    return All.TimeBegin * exp(ti * All.Timebase_interval);
  return All.TimeBegin + ti * All.Timebase_interval;
}

/* The tick at which time t (within TimeBegin..TimeMax) falls, truncated.  A
 * timeline of zero length (TimeMax equal to TimeBegin) has the one tick 0. */
integertime tick_of_time(double t)
{
  if(All.Timebase_interval <= 0)
    return 0;
  if(All.ComovingIntegrationOn)
    return (integertime) (log(t / All.TimeBegin) / All.Timebase_interval);
  return (integertime) ((t - All.TimeBegin) / All.Timebase_interval);
}

namespace {

/* The cooling tables follow the clock: a snapshot written on the way to
 * the next synchronisation point takes its temperatures from the tables of
 * its own redshift, not from those of the last cooling step. */
void set_time_from_tick(integertime ti)
{
  All.Ti_Current = ti;
  All.Time = time_of_tick(ti);
  set_cosmo_factors_for_current_time();
  load_cooling_tables_for_current_time();
}

/* ---------------------------------------------------------------------------
 * Ending and resubmitting
 * ------------------------------------------------------------------------ */

enum stop_reason { GO_ON = 0, STOP_FILE = 1, TIME_LIMIT = 2 };

/* Decided on task 0 alone, from its clock and its view of the file system,
 * and broadcast, so that every task takes the same branch. */
int stop_decision(void)
{
  int stopflag = GO_ON;
  if(ThisTask == 0)
    {
      std::string stopfile = std::string(All.OutputDir) + "stop";
      FILE *fd = fopen(stopfile.c_str(), "r");
      if(fd)
        {
          fclose(fd);
          stopflag = STOP_FILE;
          unlink(stopfile.c_str());
        }
      if(CPUThisRun > 0.85 * All.TimeLimitCPU)
        {
          printf("reaching time-limit. stopping.\n");
          fflush(stdout);
          stopflag = TIME_LIMIT;
        }
    }
  MPI_Bcast(&stopflag, 1, MPI_INT, 0, MPI_COMM_WORLD);
  return stopflag;
}

/* Task 0's clock sets the cadence; its time is taken by all tasks so that
 * All stays the same everywhere. */
int restart_files_due(void)
{
  int due = 0;
  if(ThisTask == 0 && CPUThisRun - All.TimeLastRestartFile >= All.CpuTimeBetRestartFile)
    due = 1;
  MPI_Bcast(&due, 1, MPI_INT, 0, MPI_COMM_WORLD);
  if(due)
    {
      double now = CPUThisRun;
      MPI_Bcast(&now, 1, MPI_DOUBLE, 0, MPI_COMM_WORLD);
      All.TimeLastRestartFile = now;
    }
  return due;
}

/* The resubmit command is started directly, split into words at white
 * space, never through a shell: it comes from a settings file, and a shell
 * would run whatever else that text contains. */
void run_resubmit_command(void)
{
  char command[MAXLEN_PARAM_STRING];
  snprintf(command, sizeof command, "%s", All.ResubmitCommand);

  std::vector<char *> args;
  char *save = nullptr;
  for(char *w = strtok_r(command, " \t\r\n\v\f", &save); w; w = strtok_r(nullptr, " \t\r\n\v\f", &save))
    args.push_back(w);
  if(args.empty())
    {
      printf("resubmit command is empty, nothing resubmitted\n");
      fflush(stdout);
      return;
    }
  args.push_back(nullptr);

  printf("resubmitting with '%s'\n", All.ResubmitCommand);
  fflush(stdout);

  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  if(rc != 0)
    {
      printf("resubmit command '%s' could not be started: %s\n", All.ResubmitCommand, strerror(rc));
      fflush(stdout);
      return;
    }

  int status = 0;
  while(waitpid(pid, &status, 0) < 0 && errno == EINTR)
    ;
  if(WIFEXITED(status))
    printf("resubmit command exited with status %d\n", WEXITSTATUS(status));
  else if(WIFSIGNALED(status))
    printf("resubmit command ended by signal %d\n", WTERMSIG(status));
  fflush(stdout);
}

/* After the restart files of a stop: at the time limit task 0 leaves the
 * "cont" mark for the job script and resubmits the job when asked to. */
void end_at_time_limit(void)
{
  if(ThisTask != 0)
    return;
  std::string contfile = std::string(All.OutputDir) + "cont";
  FILE *fd = fopen(contfile.c_str(), "w");
  if(fd)
    fclose(fd);
  if(All.ResubmitOn)
    run_resubmit_command();
}

/* Groups are found on the fly at a fixed spacing in time (a factor in a in
 * comoving runs), so that black holes can be seeded in massive haloes
 * between the outputs. */
void on_the_fly_group_finding(void)
{
  fof_fof(-1, 0);
  if(All.ComovingIntegrationOn)
    All.TimeNextOnTheFlyFoF *= All.TimeBetOnTheFlyFoF;
  else
    All.TimeNextOnTheFlyFoF += All.TimeBetOnTheFlyFoF;
}

/* A group catalogue alone at a time of the extra list, numbered in the
 * order of the list. */
void group_catalogue_of_list(void)
{
  fof_fof(All.FoFOutputFileCount, 1);
  All.FoFOutputFileCount++;
  All.Ti_nextfofoutput = find_next_fofoutputtime(All.Ti_Current);
}

}  // namespace

/* ---------------------------------------------------------------------------
 * The main loop
 * ------------------------------------------------------------------------ */

void run(void)
{
  CPU_Step[29] += measure_time();

  /* A resumed run continues with the forces stored in its restart files;
   * every other run computes the forces of its start. */
  if(RestartFlag != 1)
    {
      output_log_messages();
      domain_Decomposition(0, 0);
      velta_set_non_standard_physics_for_current_time();
      compute_grav_accelerations();
      compute_densities();
      viscosity_and_diffusion();
      compute_hydro_accelerations();
      if(RestartFlag == 2 || RestartFlag == 20)
        {
          set_cosmo_factors_for_current_time();
          fof_fof(-1, 0);
        }
    }

  while(1)
    {
      compute_statistics();

      CPU_Step[29] += measure_time();
      write_cpu_log();

      if(All.Ti_Current >= All.Ti_TimeMax)
        {
          if(ThisTask == 0)
            {
              printf("\nFinal time=%g reached. Simulation ends.\n", All.TimeMax);
              fflush(stdout);
            }
          restart(0);
          if(All.Ti_lastoutput != All.Ti_Current)
            output_due(All.SnapshotFileCount++, 0);
          return;
        }

      find_timesteps();
      do_first_halfstep_kick();
      find_next_sync_point_and_drift();

      output_log_messages();
      velta_set_non_standard_physics_for_current_time();

      /* A step that moves many particles pays for a new decomposition,
       * which also rebuilds the bin lists and the active chain; otherwise
       * the chain of the new synchronisation point is made here: the
       * particles whose forces are computed and who get the second half
       * kick. */
      if((double) GlobNumForceUpdate > (double) All.TotNumPart * All.TreeDomainUpdateFrequency ||
         ForceDomainDecompositionFlag)
        {
          /* after an output removed particles the tree no longer describes
           * the arrays and cannot be carried forward */
          ForceDomainDecompositionFlag = 0;
          domain_Decomposition(0, 0);
        }
      else
        {
          /* the kicks of the last chain move the nodes of the tree that
           * is carried forward; a tree still to be built takes the present
           * velocities anyway */
          if(!TreeReconstructFlag)
            force_update_tree();
          make_list_of_active_particles();
        }

      compute_grav_accelerations();
      compute_densities();
      viscosity_and_diffusion();
      compute_hydro_accelerations();

      if(ThisTask == 0)
        {
          printf("Doing velta cooling... ");
          fflush(stdout);
        }
      velta_cooling();
      if(ThisTask == 0)
        {
          printf("done\n");
          fflush(stdout);
        }

      do_second_halfstep_kick();

      velta_calculate_non_standard_physics();

      if(All.FoFOutputListOn && All.Ti_Current >= All.Ti_nextfofoutput)
        group_catalogue_of_list();

      if(All.Time >= All.TimeNextOnTheFlyFoF)
        on_the_fly_group_finding();

      int stopflag = stop_decision();
      if(stopflag != GO_ON)
        {
          restart(0);
          MPI_Barrier(MPI_COMM_WORLD);
          if(stopflag == TIME_LIMIT)
            end_at_time_limit();
          return;
        }

      if(restart_files_due())
        restart(0);

      set_random_numbers();

      report_detailed_memory_usage_of_largest_task(&HighMark_run, "RUN", __func__, __FILE__, __LINE__);
    }
}

/* Every output the run makes passes through here: snapshots (mode 0) from
 * the synchronisation-point search and the end of the timeline, snipshots
 * (mode 1) from the galaxy-formation step.  Each is recorded with its tick
 * and flag (the log of what this process wrote), then written. */
void output_due(int num, int mode)
{
  DueOutputs.push_back({num, mode, All.Ti_Current, DumpFlag});
  savepositions(num, mode);
}

/* Advances the timeline to the next tick at which some particle's step ends,
 * writing on the way every snapshot whose tick is reached, then drifts the
 * particles of the bins that become active. */
void find_next_sync_point_and_drift(void)
{
  double timeold = All.Time;
  All.NumCurrentTiStep++;

  integertime ti_next_local = TIMELINE_TICKS;
  int highest_occupied_local = 0;
  for(int bin = 0; bin < NTIMEBINS; bin++)
    if(TimeBinCount[bin] > 0)
      {
        integertime ti_next_bin = All.Ti_Current;
        if(bin > 0)
          {
            integertime dt_bin = (integertime) 1 << bin;
            ti_next_bin = dt_bin * (All.Ti_Current / dt_bin + 1);
            highest_occupied_local = bin;
          }
        if(ti_next_bin < ti_next_local)
          ti_next_local = ti_next_bin;
      }

  integertime ti_next;
  MPI_Allreduce(&ti_next_local, &ti_next, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);

  /* A timeline stretched for a later TimeMax may end before its last tick:
   * the run stops at the tick of TimeMax, where the drift tables end. */
  if(ti_next > All.Ti_TimeMax)
    ti_next = All.Ti_TimeMax;

  while(ti_next >= All.Ti_nextoutput && All.Ti_nextoutput >= 0)
    {
      set_time_from_tick(All.Ti_nextoutput);
      move_particles(All.Ti_nextoutput);
      CPU_Step[20] += measure_time();

      output_due(All.SnapshotFileCount++, 0);

      All.Ti_nextoutput = find_next_outputtime(All.Ti_nextoutput + 1);
    }

  set_time_from_tick(ti_next);
  All.TimeStep = All.Time - timeold;

  TimeBinActive[0] = 1;
  for(int bin = 1; bin < NTIMEBINS; bin++)
    TimeBinActive[bin] = (All.Ti_Current % ((integertime) 1 << bin)) == 0;

  NumForceUpdate = 0;
  int highest_active_local = 0;
  for(int bin = 0; bin < NTIMEBINS; bin++)
    if(TimeBinActive[bin])
      {
        NumForceUpdate += TimeBinCount[bin];
        if(TimeBinCount[bin] > 0)
          highest_active_local = bin;
      }

  sumup_large_ints(1, &NumForceUpdate, &GlobNumForceUpdate);
  MPI_Allreduce(&highest_active_local, &All.HighestActiveTimeBin, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
  MPI_Allreduce(&highest_occupied_local, &All.HighestOccupiedTimeBin, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);

  if(GlobNumForceUpdate == All.TotNumPart && All.HighestActiveTimeBin != All.HighestOccupiedTimeBin)
    terminate_assertion("Something is wrong with the time bins.\n", __func__, __FILE__, __LINE__);

  /* a task without particles must not lower the minimum */
  int lowest_occupied_local = NTIMEBINS;
  for(int bin = NTIMEBINS - 1; bin >= 0; bin--)
    if(TimeBinCount[bin] > 0)
      lowest_occupied_local = bin;
  MPI_Allreduce(&lowest_occupied_local, &All.LowestOccupiedTimeBin, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);

  for(int bin = 0; bin < NTIMEBINS; bin++)
    if(TimeBinActive[bin])
      for(int i = FirstInTimeBin[bin]; i >= 0; i = NextInTimeBin[i])
        drift_particle(i, All.Ti_Current);
}

int next_output_list_entry(const double *times, int length, integertime ti_curr, integertime *ti_next)
{
  int entry = -1;
  for(int i = 0; i < length; i++)
    {
      double t = times[i];
      if(t < All.TimeBegin || t > All.TimeMax)
        continue;
      integertime ti = tick_of_time(t);
      if(ti >= ti_curr && (entry < 0 || ti < *ti_next))
        {
          *ti_next = ti;
          entry = i;
        }
    }
  return entry;
}

/* The tick of the next snapshot at or after ti_curr, from the output list or
 * from the regular sequence of snapshot times; TIMELINE_NEVER when none is
 * left.  Sets DumpFlag, and a list entry numbers its snapshot by its place. */
integertime find_next_outputtime(integertime ti_curr)
{
  int found = 0;
  integertime ti_next = -1;
  DumpFlag = 1;

  if(All.OutputListOn)
    {
      int i = next_output_list_entry(All.OutputListTimes, All.OutputListLength, ti_curr, &ti_next);
      if(i >= 0)
        {
          found = 1;
          DumpFlag = All.OutputListFlag[i];
          if(All.SnapshotFileCount < i)
            All.SnapshotFileCount = i;
        }
    }
  else
    {
      if(All.ComovingIntegrationOn ? All.TimeBetSnapshot <= 1.0 : All.TimeBetSnapshot <= 0.0)
        {
          printf_at_collective_stop(All.ComovingIntegrationOn ? "TimeBetSnapshot > 1.0 required for your simulation.\n"
                                                              : "TimeBetSnapshot > 0.0 required for your simulation.\n");
          endrun_collective(13123);
        }

      double t = All.TimeOfFirstSnapshot;
      int iter = 0;
      auto advance = [&](int code) {
        if(All.ComovingIntegrationOn)
          t *= All.TimeBetSnapshot;
        else
          t += All.TimeBetSnapshot;
        if(++iter > 1000000)
          {
            printf_at_collective_stop("Can't determine next output time.\n");
            endrun_collective(code);
          }
      };

      while(t < All.TimeBegin)
        advance(110);

      while(t <= All.TimeMax)
        {
          integertime ti = tick_of_time(t);
          if(ti >= ti_curr)
            {
              ti_next = ti;
              found = 1;
              break;
            }
          advance(111);
        }
    }

  if(!found)
    {
      if(ThisTask == 0)
        {
          printf("\nThere is no valid time for a further snapshot file.\n");
          fflush(stdout);
        }
      return TIMELINE_NEVER;
    }

  if(ThisTask == 0)
    {
      printf("\nSetting next time for snapshot file to Time_next= %g  (DumpFlag=%d)\n\n", time_of_tick(ti_next),
             DumpFlag);
      fflush(stdout);
    }
  return ti_next;
}

/* ---------------------------------------------------------------------------
 * Output-time list and timeline rescaling
 * ------------------------------------------------------------------------ */

/* The main output-time list: one time and an optional output flag per line;
 * lines that do not start with a number are skipped. */
int read_outputlist(const char *fname)
{
  FILE *fd = fopen(fname, "r");
  if(!fd)
    {
      printf("can't read output list in file '%s'\n", fname);
      return 1;
    }

  All.OutputListLength = 0;
  char buf[500];
  while(fgets(buf, sizeof buf, fd))
    {
      double t;
      int flag;
      int count = sscanf(buf, " %lg %d", &t, &flag);
      if(count < 1)
        continue;
      if(count == 1)
        flag = 1;

      if(All.OutputListLength >= MAXLEN_OUTPUTLIST)
        {
          if(ThisTask == 0)
            printf("\ntoo many entries in output-list. You should increase MAXLEN_OUTPUTLIST=%d.\n",
                   (int) MAXLEN_OUTPUTLIST);
          endrun(13);
        }
      All.OutputListTimes[All.OutputListLength] = t;
      All.OutputListFlag[All.OutputListLength] = (char) flag;
      All.OutputListLength++;
    }
  fclose(fd);

  printf("\nfound %d times in output-list.\n", All.OutputListLength);
  return 0;
}

/* A resumed run with a later TimeMax: the tick length is doubled until the
 * new end fits on the timeline, and every stored tick count is halved with
 * it, so that each particle keeps its step length in time.  The new end may
 * fall short of the last tick; Ti_TimeMax marks where the run stops. */
void readjust_timebase(double TimeMax_old, double TimeMax_new)
{
  if(ThisTask == 0)
    {
      printf("\nAll.TimeMax has been changed in the parameterfile\n");
      printf("Need to adjust integer timeline\n\n\n");
      fflush(stdout);
    }

  if(TimeMax_old > TimeMax_new)
    {
      if(ThisTask == 0)
        {
          printf("\nIt is not allowed to reduce All.TimeMax\n\n");
          fflush(stdout);
        }
      endrun_collective(556);
    }

  long long ti_end;
  if(All.ComovingIntegrationOn)
    ti_end = (long long) (log(TimeMax_new / All.TimeBegin) / All.Timebase_interval);
  else
    ti_end = (long long) ((TimeMax_new - All.TimeBegin) / All.Timebase_interval);

  while(ti_end > TIMELINE_TICKS)
    {
      ti_end /= 2;
      All.Timebase_interval *= 2;

      All.PM_Ti_begstep /= 2;
      All.Ti_Current /= 2;
      All.PM_Ti_endstep /= 2;
      All.Ti_lastoutput /= 2;

      /* a tree carried from the restart files moves on the same timeline */
      if(tree_allocated_flag)
        for(int n = 0; n < Numnodestree; n++)
          {
            Nodes_base[n].Ti_current /= 2;
            Extnodes_base[n].Ti_lastkicked /= 2;
          }

      for(int i = 0; i < NumPart; i++)
        {
          P[i].Ti_begstep /= 2;
          P[i].Ti_current /= 2;

          if(P[i].TimeBin > 0)
            {
              P[i].TimeBin--;
              if(P[i].TimeBin <= 0)
                {
                  printf("Error in readjust_timebase(). Minimum Timebin for particle %d reached.\n", i);
                  fflush(stdout);
                  endrun(8765);
                }
            }

          /* The gas record keeps the start of a step cut short by the
           * limiter, and the lowest bin among the neighbours; both live on
           * the same timeline as the particle. */
          if(i < N_gas && P[i].Type == PARTTYPE_GAS)
            {
              SphP[i].Ti_begstep /= 2;
              if(SphP[i].MinTimeBin > 0 && SphP[i].MinTimeBin < NTIMEBINS)
                SphP[i].MinTimeBin--;
            }
        }

      All.Ti_nextlineofsight /= 2;
    }

  All.Ti_TimeMax = (integertime) ti_end;
  All.TimeMax = TimeMax_new;
}

/* ---------------------------------------------------------------------------
 * Information, time-bin, CPU and load-balance logs
 * ------------------------------------------------------------------------ */

/* The wall-clock date to the millisecond, in local time. */
void velta_print_timeofday(void)
{
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm local;
  localtime_r(&tv.tv_sec, &local);
  char date[64];
  strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);

  fprintf(FdInfo, "Date = [%s.%03ld]\n", date, (long) tv.tv_usec / 1000);
  printf("Date = [%s.%03ld]\n", date, (long) tv.tv_usec / 1000);
}

/* The synchronisation point in the information log, and the occupation of
 * the time bins with their step lengths and recent step times in the
 * time-bin log; both also on standard output. */
void output_log_messages(void)
{
  long long tot_count[NTIMEBINS], tot_count_sph[NTIMEBINS];
  sumup_large_ints(NTIMEBINS, TimeBinCount, tot_count);
  sumup_large_ints(NTIMEBINS, TimeBinCountSph, tot_count_sph);

  if(ThisTask != 0)
    return;

  int nf_high = (int) (GlobNumForceUpdate / 1000000000), nf_low = (int) (GlobNumForceUpdate % 1000000000);
  if(All.ComovingIntegrationOn)
    {
      double z = 1.0 / All.Time - 1;
      double dloga = log(All.Time) - log(All.Time - All.TimeStep);
      fprintf(FdInfo, "\nSync-Point %d, Time: %g, Redshift: %g, Nf = %d%09d, Systemstep: %g, Dloga: %g\n",
              All.NumCurrentTiStep, All.Time, z, nf_high, nf_low, All.TimeStep, dloga);
      printf("\nSync-Point %d, Time: %g, Redshift: %g, Systemstep: %g, Dloga: %g\n", All.NumCurrentTiStep, All.Time,
             z, All.TimeStep, dloga);
      fprintf(FdTimebin, "\nSync-Point %d, Time: %g, Redshift: %g, Systemstep: %g, Dloga: %g\n",
              All.NumCurrentTiStep, All.Time, z, All.TimeStep, dloga);
      velta_print_timeofday();
    }
  else
    {
      fprintf(FdInfo, "\nSync-Point %d, Time: %g, Nf = %d%09d, Systemstep: %g\n", All.NumCurrentTiStep, All.Time,
              nf_high, nf_low, All.TimeStep);
      printf("\nSync-Point %d, Time: %g, Systemstep: %g\n", All.NumCurrentTiStep, All.Time, All.TimeStep);
      fprintf(FdTimebin, "\nSync-Point %d, Time: %g, Systemstep: %g\n", All.NumCurrentTiStep, All.Time,
              All.TimeStep);
    }
  fflush(FdInfo);

  long long cum[NTIMEBINS];
  cum[0] = tot_count[0];
  for(int bin = 1; bin < NTIMEBINS; bin++)
    cum[bin] = cum[bin - 1] + tot_count[bin];

  double avg_cpu[NTIMEBINS], frac_cpu[NTIMEBINS];
  for(int bin = 0; bin < NTIMEBINS; bin++)
    {
      int n = All.CPU_TimeBinCountMeasurements[bin];
      double sum = 0;
      for(int k = 0; k < n; k++)
        sum += All.CPU_TimeBinMeasurements[bin][k];
      avg_cpu[bin] = n > 0 ? sum / n : 0;
      frac_cpu[bin] = 0;
    }

  /* Per step of the highest occupied bin, a bin k levels below it is the
   * highest active bin in 2^(k-1) steps, the top bin in one: the weights 1,
   * 1, 2, 4, ... of the recorded step times.  Bins below the first empty one
   * are left at 0. */
  double weight = 1, frac_sum = 0;
  int lowest_weighted = All.HighestOccupiedTimeBin + 1;
  for(int bin = All.HighestOccupiedTimeBin; bin >= 0 && tot_count[bin] > 0; bin--)
    {
      frac_cpu[bin] = (bin == All.HighestOccupiedTimeBin ? weight : weight / 2) * avg_cpu[bin];
      weight *= 2;
      frac_sum += frac_cpu[bin];
      lowest_weighted = bin;
    }
  if(frac_sum != 0)
    for(int bin = lowest_weighted; bin <= All.HighestOccupiedTimeBin; bin++)
      frac_cpu[bin] /= frac_sum;

  const char *header =
      "Occupied timebins: non-gas       gas         dt                 cumulative A D    avg-time  cpu-frac\n";
  printf("%s", header);
  fprintf(FdTimebin, "%s", header);

  long long tot_active = 0, tot_active_sph = 0;
  for(int bin = NTIMEBINS - 1; bin >= 0; bin--)
    if(tot_count[bin] > 0 || tot_count_sph[bin] > 0)
      {
        double dt_bin = bin > 0 ? ((integertime) 1 << bin) * All.Timebase_interval : 0;
        char line[256];
        snprintf(line, sizeof line,
                 " %c  bin=%2d      %10llu  %10llu   %16.12f       %10llu %c %c  %10.2f    %5.1f%%\n",
                 TimeBinActive[bin] ? 'X' : ' ', bin, (unsigned long long) (tot_count[bin] - tot_count_sph[bin]),
                 (unsigned long long) tot_count_sph[bin], dt_bin, (unsigned long long) cum[bin],
                 bin == All.HighestActiveTimeBin ? '<' : ' ',
                 cum[bin] > All.TotNumPart * All.TreeDomainUpdateFrequency ? '*' : ' ', avg_cpu[bin],
                 100.0 * frac_cpu[bin]);
        printf("%s", line);
        fprintf(FdTimebin, "%s", line);
        if(TimeBinActive[bin])
          {
            tot_active += tot_count[bin];
            tot_active_sph += tot_count_sph[bin];
          }
      }

  printf("               ------------------------\n");
  fprintf(FdTimebin, "               ------------------------\n");

  const char *total_format = All.PM_Ti_endstep == All.Ti_Current ? "PM-Step. Total: %10llu  %10llu    Sum: %10llu\n"
                                                                  : "Total active:   %10llu  %10llu    Sum: %10llu\n";
  printf(total_format, (unsigned long long) (tot_active - tot_active_sph), (unsigned long long) tot_active_sph,
         (unsigned long long) tot_active);
  fprintf(FdTimebin, total_format, (unsigned long long) (tot_active - tot_active_sph),
          (unsigned long long) tot_active_sph, (unsigned long long) tot_active);
  fprintf(FdTimebin, "\n");
  fflush(FdTimebin);
  fflush(stdout);
}

/* Sets positions round(120 t0) to trunc(120 t1) of the balance bar to c;
 * positions are clamped to the bar, which always ends at position 120. */
void put_symbol(double t0, double t1, char c)
{
  auto position = [](double x) {
    if(!(x > 0))
      return 0;
    if(x >= CPU_STRING_LEN)
      return CPU_STRING_LEN;
    return (int) x;
  };
  int first = position(CPU_STRING_LEN * t0 + 0.5);
  int last = position(CPU_STRING_LEN * t1);
  for(int i = first; i <= last; i++)
    CPU_String[i] = c;
  CPU_String[CPU_STRING_LEN] = 0;
}

namespace {

double slot_sum(const double *slots, int first, int last)
{
  double sum = 0;
  for(int i = first; i <= last; i++)
    sum += slots[i];
  return sum;
}

void cpu_log_row(const char *label, double value)
{
  double percent = All.CPU_Sum[0] > 0 ? value / All.CPU_Sum[0] * 100 : 0;
  fprintf(FdCPU, "%-28s%10.2f  %5.1f%%\n", label, value, percent);
}

/* The load-balance bar: each slot's average share of the step in its
 * symbol, then the share lost to imbalance in its imbalance symbol, and the
 * tail up to the slowest task in "-".  Slots without symbols leave the
 * background "#" for their time rather than cut the printed bar short. */
void fill_balance_bar(const double *max_cpu, const double *avg_cpu)
{
  put_symbol(0, 1, '#');
  double tsum = 0;
  for(int i = 1; i < CPU_PARTS; i++)
    if(max_cpu[i] > 0)
      {
        double t1 = tsum + avg_cpu[i] * avg_cpu[i] / max_cpu[i];
        if(CPU_Symbol[i])
          put_symbol(tsum / avg_cpu[0], t1 / avg_cpu[0], CPU_Symbol[i]);
        tsum = t1;

        t1 = tsum + avg_cpu[i] * (max_cpu[i] - avg_cpu[i]) / max_cpu[i];
        if(CPU_SymbolImbalance[i])
          put_symbol(tsum / avg_cpu[0], t1 / avg_cpu[0], CPU_SymbolImbalance[i]);
        tsum = t1;
      }
  if(max_cpu[0] > 0)
    put_symbol(tsum / max_cpu[0], 1, '-');
}

/* Keeps the last six step times of each highest active bin, oldest first. */
void record_timebin_measurement(int bin, double seconds)
{
  double *meas = All.CPU_TimeBinMeasurements[bin];
  int &count = All.CPU_TimeBinCountMeasurements[bin];
  if(count == 6)
    {
      for(int k = 0; k < 5; k++)
        meas[k] = meas[k + 1];
      count = 5;
    }
  meas[count++] = seconds;
}

void write_cpu_log_block(void)
{
  const double *s = All.CPU_Sum;
  fprintf(FdCPU, "Step %d, Time: %g, z: %g CPUs: %d\n", All.NumCurrentTiStep, All.Time, 1.0 / All.Time - 1, NTask);
  fprintf(FdCPU, "%-28s%10.2f  %5.1f%%\n", "total", s[0], 100.0);
  cpu_log_row("treegrav", slot_sum(s, 1, 9));
  cpu_log_row("   treebuild", s[8]);
  cpu_log_row("   treeupdate", s[9]);
  cpu_log_row("   treewalk", s[1] + s[2]);
  cpu_log_row("   treecomm", s[5] + s[6]);
  cpu_log_row("   treeimbal", s[3] + s[4]);
  cpu_log_row("pmgrav", s[23]);
  cpu_log_row("sph", s[10] + slot_sum(s, 12, 19) + s[40]);
  cpu_log_row("   density", s[12]);
  cpu_log_row("   denscomm", s[14]);
  cpu_log_row("   densimbal", s[13]);
  cpu_log_row("   hydrofrc", s[16]);
  cpu_log_row("   hydcomm", s[18]);
  cpu_log_row("   hydmisc", s[19]);
  cpu_log_row("   hydnetwork", s[40]);
  cpu_log_row("   hydimbal", s[17]);
  cpu_log_row("   hmaxupdate", s[10]);
  cpu_log_row("domain", s[11]);
  cpu_log_row("potential", s[22]);
  cpu_log_row("predict", s[20]);
  cpu_log_row("kicks", s[21]);
  cpu_log_row("i/o", s[26]);
  cpu_log_row("peano", s[24]);
  cpu_log_row("sfrcool", s[25]);
  cpu_log_row("blackholes", s[28]);
  cpu_log_row("fof/lumtrak", s[27]);
  cpu_log_row("smoothing", slot_sum(s, 30, 33));
  cpu_log_row("misc", s[29]);
  velta_write_cpu_logfile();
  fprintf(FdCPU, "\n");
  fflush(FdCPU);
}

}  // namespace

/* The galaxy-formation model's block of the CPU log. */
void velta_write_cpu_logfile(void)
{
  const double *s = All.CPU_Sum;
  cpu_log_row("velta_total", slot_sum(s, 46, 60));
  cpu_log_row("    cooling", s[46]);
  cpu_log_row("    sfr", s[47]);
  cpu_log_row("    sfr_mpi", s[52]);
  cpu_log_row("    star_density", slot_sum(s, 53, 56));
  cpu_log_row("    stellar feedback", s[48]);
  cpu_log_row("    enrich", s[49]);
  cpu_log_row("    bh_density", slot_sum(s, 57, 60));
  cpu_log_row("    bh_fb", s[50]);
  cpu_log_row("    vel_disp", s[51]);
}

/* End of a step's CPU accounting: the balance line of the step, the step
 * time of its highest active bin, the cumulative per-slot averages and,
 * every tenth call of the process from the eleventh on, the CPU log. */
void write_cpu_log(void)
{
  static int cpu_log_counter = -1;

  CPU_Step[0] = slot_sum(CPU_Step, 1, CPU_PARTS - 1);

  double max_cpu[CPU_PARTS], avg_cpu[CPU_PARTS];
  MPI_Reduce(CPU_Step, max_cpu, CPU_PARTS, MPI_DOUBLE, MPI_MAX, 0, MPI_COMM_WORLD);
  MPI_Reduce(CPU_Step, avg_cpu, CPU_PARTS, MPI_DOUBLE, MPI_SUM, 0, MPI_COMM_WORLD);

  if(ThisTask == 0)
    {
      for(int i = 0; i < CPU_PARTS; i++)
        avg_cpu[i] /= NTask;

      fill_balance_bar(max_cpu, avg_cpu);
      fprintf(FdBalance, "Step=%7d  sec=%10.3f  Nf=%2d%09d  %s\n", All.NumCurrentTiStep, max_cpu[0],
              (int) (GlobNumForceUpdate / 1000000000), (int) (GlobNumForceUpdate % 1000000000), CPU_String);
      fflush(FdBalance);

      record_timebin_measurement(All.HighestActiveTimeBin, max_cpu[0]);
    }

  CPUThisRun += CPU_Step[0];
  for(int i = 0; i < CPU_PARTS; i++)
    CPU_Step[i] = 0;

  if(ThisTask == 0)
    {
      for(int i = 0; i < CPU_PARTS; i++)
        All.CPU_Sum[i] += avg_cpu[i];

      if(++cpu_log_counter == 10)
        {
          cpu_log_counter = 0;
          write_cpu_log_block();
        }
    }
}
