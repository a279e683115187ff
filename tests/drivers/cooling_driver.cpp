/* Start-up of the cooling tables and a walk through redshifts for the
 * cooling process tests:
 *
 *   cooling_driver <paramfile> [load Z | unlink FILE | decreasing-list]...
 *
 * After the settings it runs velta_init_cool, then each action in turn:
 * "load Z" finds the bracket of redshift Z and loads it (printing
 * "bracket Z INDEX DZ" on task 0), "unlink FILE" removes a table file of
 * CoolTablePath (task 0, between barriers), "decreasing-list" swaps two
 * redshifts of the list before the first bracket search.  It ends with
 * "cooling driver done". */
#include <cstdio>
#include <cstdlib>
#include <string>

#include <mpi.h>
#include <unistd.h>

#include "allvars.h"
#include "proto.h"
#include "velta/velta_cooling.h"
#include "velta/velta_vars.h"

int main(int argc, char **argv)
{
  MPI_Init(&argc, &argv);
  set_task_numbers();
  if(argc < 2)
    {
      if(ThisTask == 0)
        printf("usage: %s <paramfile> [actions]\n", argv[0]);
      MPI_Finalize();
      return 2;
    }

  read_parameter_file(argv[1]);
  mymalloc_init();
  set_units();
  set_velta_units();
  velta_init_chemistry();
  All.Time = All.TimeBegin;
  velta_init_cool();

  for(int k = 2; k < argc; k++)
    {
      std::string action = argv[k];
      if(action == "load" && k + 1 < argc)
        {
          float z = (float) atof(argv[++k]);
          int index;
          float dz;
          get_redshift_index(z, &index, &dz);
          LoadCoolingTables(index);
          if(ThisTask == 0)
            printf("bracket %g %d %g\n", z, index, dz);
        }
      else if(action == "unlink" && k + 1 < argc)
        {
          std::string fname = std::string(All.CoolTablePath) + argv[++k];
          MPI_Barrier(MPI_COMM_WORLD);
          if(ThisTask == 0)
            unlink(fname.c_str());
          MPI_Barrier(MPI_COMM_WORLD);
        }
      else if(action == "decreasing-list")
        {
          float z = cooling_Redshifts[1];
          cooling_Redshifts[1] = cooling_Redshifts[2];
          cooling_Redshifts[2] = z;
        }
      else
        {
          if(ThisTask == 0)
            printf("unknown action %s\n", argv[k]);
          MPI_Finalize();
          return 2;
        }
      fflush(stdout);
    }

  if(ThisTask == 0)
    printf("cooling driver done\n");
  fflush(stdout);
  MPI_Finalize();
  return 0;
}
