/* Drives the collective processing of one group into the stops of its
 * start, on two tasks:
 *   nogroup   the group's home task holds no record of it (8)
 *   grouplen  the group's particles on all tasks do not add up to the
 *             length of its record (9) */
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <mpi.h>

#include "allvars.h"
#include "fof.h"
#include "lumtrak.h"
#include "proto.h"

int main(int argc, char **argv)
{
  MPI_Init(&argc, &argv);
  MPI_Comm_rank(MPI_COMM_WORLD, &ThisTask);
  MPI_Comm_size(MPI_COMM_WORLD, &NTask);
  if(argc < 2 || NTask != 2)
    {
      printf("usage: mpirun -np 2 %s mode\n", argv[0]);
      endrun(1);
    }
  std::string mode = argv[1];

  All.MaxMemSize = 16;
  mymalloc_init();

  /* six particles of group 1 and four of no group on each task */
  constexpr int n = 10;
  std::vector<particle_data> store(n);
  P       = store.data();
  NumPart = n;
  for(int i = 0; i < n; i++)
    {
      memset(&P[i], 0, sizeof(P[i]));
      P[i].ID   = 1 + i + n * ThisTask;
      P[i].Type = PARTTYPE_DM;
      P[i].GrNr = i < 6 ? 1 : GRNR_NONE;
    }

  std::vector<group_properties> groups(1);
  memset(groups.data(), 0, sizeof(group_properties));
  Group            = groups.data();
  Ngroups          = ThisTask == 0 && mode != "nogroup" ? 1 : 0;
  groups[0].GrNr   = 1;
  groups[0].Len    = mode == "grouplen" ? 13 : 12;
  All.DesLinkNgb   = 4;
  All.TotNumPart   = 2 * n;

  GrNr = 1;
  lumtrak_process_group_collectively(0);
  MPI_Barrier(MPI_COMM_WORLD);
  if(ThisTask == 0)
    printf("driver finished\n");
  MPI_Finalize();
  return 0;
}
