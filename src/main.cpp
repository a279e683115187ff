/* Program entry: MPI start, command line, start-up and the main loop. */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <mpi.h>

#include "allvars.h"
#include "proto.h"

static void print_usage(void)
{
  printf("Parameters are missing.\n");
  printf("Call with <ParameterFile> [<RestartFlag>] [<RestartSnapNum>] [<RestartSnipNum>]\n");
  printf("\n");
  printf("   RestartFlag    Action\n");
  printf("       0          Read iniial conditions and start simulation\n");
  printf("       1          Read restart files and resume simulation\n");
  printf("       2          Restart from specified snapshot dump and continue simulation\n");
  printf("       3          Run FOF and optionally LUMTRAK if enabled\n");
  printf("       4          Convert snapshot file to different format\n");
  printf("       5          Calculate power spectrum and two-point function\n");
  printf("       6          Run FOF and optionally LUMTRAK on a snipshot if enabled\n");
  printf("\n");
}

int main(int argc, char **argv)
{
  MPI_Init(&argc, &argv);
  MPI_Comm_rank(MPI_COMM_WORLD, &ThisTask);
  MPI_Comm_size(MPI_COMM_WORLD, &NTask);

  mpi_report_comittable_memory(0);
  MPI_Barrier(MPI_COMM_WORLD);

  for(PTask = 0; NTask > (1 << PTask); PTask++)
    ;

  if(argc < 2)
    {
      if(ThisTask == 0)
        print_usage();
      /* Nothing was run: end every task together with a failure status. */
      endrun_settings_error();
    }

  /* The name is used to derive further file names; refuse one that does not
   * fit rather than run with a truncated name. */
  if(strlen(argv[1]) >= sizeof(ParameterFile))
    {
      if(ThisTask == 0)
        printf("Parameter file name '%s' is too long (at most %d characters).\n", argv[1],
               (int) sizeof(ParameterFile) - 1);
      endrun_settings_error();
    }
  strcpy(ParameterFile, argv[1]);

  RestartFlag = argc >= 3 ? atoi(argv[2]) : 0;
  RestartSnapNum = argc >= 4 ? atoi(argv[3]) : -1;

  for(int i = 0; i < CPU_PARTS; i++)
    CPU_Step[i] = All.CPU_Sum[i] = 0;
  CPUThisRun = 0;
  WallclockTime = second();

  begrun();

  run();

  close_outputfiles();

  MPI_Finalize();
  return 0;
}
