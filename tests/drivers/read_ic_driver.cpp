/* Reads the particle files named by a parameter file the way a run does,
 * for the tests of the reader's stops:
 *   read_ic_driver <ParameterFile> <RestartFlag> ic|cluster */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <mpi.h>

#include "allvars.h"
#include "proto.h"
#include "velta/velta_vars.h"

int main(int argc, char **argv)
{
  MPI_Init(&argc, &argv);
  set_task_numbers();

  if(argc != 4)
    {
      printf("usage: read_ic_driver <ParameterFile> <RestartFlag> ic|cluster\n");
      MPI_Finalize();
      return 2;
    }

  read_parameter_file(argv[1]);
  mymalloc_init();
  set_units();
  velta_init_chemistry();
  RestartFlag = atoi(argv[2]);
  All.Time = All.TimeBegin;

  if(strcmp(argv[3], "cluster") == 0)
    read_ic_cluster(All.InitCondFile);
  else
    read_ic(All.InitCondFile);

  printf("task %d read %d particles\n", ThisTask, NumPart);
  MPI_Finalize();
  return 0;
}
