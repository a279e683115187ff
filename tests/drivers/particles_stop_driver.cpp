/* Drives the particle store and the time-bin bookkeeping into their stops,
 * named on the command line. */
#include <cstdio>
#include <string>

#include <mpi.h>

#include "allvars.h"
#include "proto.h"

int main(int argc, char **argv)
{
  MPI_Init(&argc, &argv);
  MPI_Comm_rank(MPI_COMM_WORLD, &ThisTask);
  MPI_Comm_size(MPI_COMM_WORLD, &NTask);
  std::string what = argc > 1 ? argv[1] : "";

  All.MaxMemSize = 16;
  mymalloc_init();

  if(what == "capacity")
    {
      /* 2^40 particles on one task cannot be indexed by an int */
      All.TotNumPart = 1LL << 40;
      All.TotN_gas = 0;
      All.TotN_stars = 0;
      All.TotBHs = 0;
      All.PartAllocFactor = 1.0;
      All.Generations = 1;
      All.MetAllocFactor = 1;
      All.BHfactor = 0.1;
      NTask = 1;
      compute_particle_capacities();
    }
  else if(what == "timebin")
    {
      All.MaxPart = 10;
      All.MaxPartSph = All.MaxPartMet = All.MaxPartBH = 0;
      allocate_memory();
      NumPart = 3;
      for(int i = 0; i < NumPart; i++)
        {
          P[i] = particle_data{};
          P[i].Type = PARTTYPE_DM;
          P[i].TimeBin = 4;
        }
      /* a done mark of a neighbour loop left in place on one task */
      if(ThisTask == NTask - 1)
        P[1].TimeBin = ~P[1].TimeBin;
      reconstruct_timebins();
    }

  printf("no stop\n");
  MPI_Finalize();
  return 0;
}
