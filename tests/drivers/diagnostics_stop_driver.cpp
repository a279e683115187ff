/* Drives the diagnostics into their stops; the mode is named on the command
 * line:
 *   twopoint-table    an export table without room for one centre (13004)
 *   twopoint-pseudo   the walk of an imported centre meets a pseudo particle (12312)
 *   twopoint-file     a correlation file that cannot be opened (1323)
 *   twopoint-done     a measurement without a stop
 *   los-record<k>     sightline dataset handle k invalid (k, 20 for record 0)
 *   grid-spacing, los-spacing     a spacing that does not grow the time, in a
 *                     comoving run and in one that is not (13123)
 *   grid-search, los-search       a search of more than 10^6 steps (111)
 * Run on two tasks; in a mode without a stop it prints "driver finished". */
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <mpi.h>

#include "allvars.h"
#include "proto.h"

namespace {

void settings(void)
{
  All.MaxMemSize = 256;
  mymalloc_init();
  All.BoxSize = 100;
  boxSize = All.BoxSize;
  boxHalf = 0.5 * All.BoxSize;
  All.ComovingIntegrationOn = 0;
  All.Timebase_interval = 1e-3;
  All.Ti_Current = 0;
  All.PartAllocFactor = 1.5;
  All.TopNodeAllocFactor = 0.008;
  All.TreeAllocFactor = 0.7;
  All.HighestActiveTimeBin = All.HighestOccupiedTimeBin = 10;
  All.SofteningTable[1] = 1;
  All.BufferSize = 16;
  All.Time = 1;
  snprintf(All.OutputDir, sizeof(All.OutputDir), ".");
  GrNr = -1;
  for(int b = 0; b < NTIMEBINS; b++)
    TimeBinActive[b] = 1;
  random_generator = gsl_rng_alloc(gsl_rng_ranlxd1);
  gsl_rng_set(random_generator, 42);
}

/* n uniform dark-matter particles over the tasks, with their tree */
void load(int n)
{
  All.MaxPart = All.MaxPartSph = n + 100;
  All.MaxPartMet = All.MaxPartBH = 1;
  allocate_memory();
  NumPart = N_gas = N_stars = N_BHs = Stars_converted = 0;

  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> uni(0.0, 100.0);
  for(int j = 0; j < n; j++)
    {
      double pos[3];
      for(int k = 0; k < 3; k++)
        pos[k] = uni(rng);
      if(j % NTask != ThisTask)
        continue;
      int i = NumPart++;
      memset(&P[i], 0, sizeof P[i]);
      P[i].ID = 1 + (MyIDType) j;
      P[i].Type = PARTTYPE_DM;
      P[i].Mass = 1;
      P[i].TimeBin = 2;
      P[i].GrNr = GRNR_NONE;
      for(int k = 0; k < 3; k++)
        P[i].Pos[k] = pos[k];
    }
  All.TotNumPart = n;
  All.TotN_gas = All.TotN_stars = All.TotBHs = 0;

  domain_Decomposition(1, 0);
  force_treebuild(NumPart, nullptr);
}

}  // namespace

int main(int argc, char **argv)
{
  MPI_Init(&argc, &argv);
  set_task_numbers();
  if(argc < 2)
    {
      printf("usage: diagnostics_stop_driver <mode>\n");
      MPI_Abort(MPI_COMM_WORLD, 2);
    }
  std::string mode = argv[1];
  settings();

  if(mode.rfind("twopoint-", 0) == 0)
    {
      load(400);
      if(mode == "twopoint-table")
        All.BufferSize = 1e-6;
      if(mode == "twopoint-file")
        snprintf(All.OutputDir, sizeof(All.OutputDir), "/nonexistent-directory");
      if(mode == "twopoint-pseudo")
        {
          int pseudo = -1;
          for(int k = 0; k < NTopleaves && pseudo < 0; k++)
            if(DomainTask[k] != ThisTask)
              pseudo = All.MaxPart + MaxNodes + k;
          MyDouble centre[3] = {50, 50, 50};
          int nexport = 0;
          if(ThisTask == 0 && pseudo >= 0)
            twopoint_ngb_treefind_variable(centre, 10, 0, &pseudo, 1, &nexport, Send_count);
        }
      else
        twopoint();
    }
  else if(mode.rfind("los-record", 0) == 0)
    {
      hid_t dset[20];
      for(int k = 0; k < 20; k++)
        dset[k] = 1;
      dset[atoi(mode.c_str() + 10)] = -1;
      if(ThisTask == 0)
        los_check_datasets(dset);
    }
  else
    {
      /* a comoving grid schedule with a factor of 1, a plain sightline
       * schedule with a step of 0, or steps of 1e-9 up to 0.5 */
      All.TimeMax = 1;
      All.TimeOfFirstGridOutput = All.TimeOfFirstLineOfSight = 0;
      All.TimeBetGridOutput = All.TimeBetLineOfSight = 1e-9;
      if(mode == "grid-spacing")
        {
          All.ComovingIntegrationOn = 1;
          All.TimeBetGridOutput = 1.0;
        }
      if(mode == "los-spacing")
        All.TimeBetLineOfSight = 0.0;
      if(mode[0] == 'g')
        find_next_gridoutputtime(0.5);
      else
        find_next_losoutputtime(0.5);
    }

  MPI_Barrier(MPI_COMM_WORLD);
  if(ThisTask == 0)
    printf("driver finished\n");
  fflush(stdout);
  MPI_Finalize();
  return 0;
}
