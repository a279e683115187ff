/* Drives the distributed linked list of the subhalo finder into its stops,
 * named on the command line (run on two tasks; task 0 is active):
 *   tag         a request with a tag the service does not know (1213)
 *   mark        marking an already marked particle of the own task (131)
 *   markremote  the same on the serving task (132)
 *   add         adding a particle beyond the group's particles, own task (299)
 *   addremote   the same on the serving task (199)
 *   fine        valid requests of every kind, then the turn ends
 * and the candidate search over isolated peaks into its stops:
 *   nohead      a neighbour whose list does not exist yet (13123)
 *   nobackground  no room for the background candidate in a table full to
 *                 the bound of the group's length (123123)
 *   mismatch    a group length the chain does not reach (13124) */
#include <cstdio>
#include <string>
#include <vector>

#include <mpi.h>

#include "allvars.h"
#include "lumtrak.h"
#include "proto.h"

using namespace lumtrak_collective;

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

  constexpr int n = 8;
  std::vector<particle_data> store(n + 2);
  P            = store.data();
  NumPart      = n + 2;
  NumPartGroup = n;
  std::vector<long long> head(n + 2, -1), next(n + 2, -1), tail(n + 2, -1);
  std::vector<int> len(n + 2, 0);
  std::vector<unbind_data> set(n + 2);
  Head = head.data();
  Next = next.data();
  Tail = tail.data();
  Len  = len.data();
  ud   = set.data();
  for(int i = 0; i < n + 2; i++)
    P[i].submark = 1 << 30;
  P[3].submark = 7; /* already marked */

  long long other = (long long) 1 << 32;
  if(mode == "nohead" || mode == "nobackground" || mode == "mismatch")
    {
      std::vector<sort_density_data> records(n);
      std::vector<lumtrak_collective::cand_dat> cand(8);
      for(int k = 0; k < n; k++)
        {
          records[k].density    = 100 - k;
          records[k].index      = ((long long) ThisTask << 32) + k;
          records[k].ngbcount   = 0;
          records[k].ngb_index1 = records[k].ngb_index2 = -1;
        }
      if(mode == "nohead" && ThisTask == 1)
        {
          records[2].ngbcount   = 1;
          records[2].ngb_index1 = ((long long) ThisTask << 32) + 5;
        }
      sd             = records.data();
      candidates     = cand.data();
      /* the table may grow up to the most candidates a group of 2n particles
       * can have; here it is already full up to there */
      All.DesLinkNgb = 4;
      max_candidates = mode == "nobackground" ? 2 * n / All.DesLinkNgb + 1 : 4;
      count_cand     = mode == "nobackground" ? max_candidates : 0;
      lumtrak_col_find_candidates(mode == "mismatch" ? 2 * n + 1 : 2 * n);
      MPI_Barrier(MPI_COMM_WORLD);
      if(ThisTask == 0)
        printf("driver finished\n");
      MPI_Finalize();
      return 0;
    }
  if(ThisTask == 0)
    {
      if(mode == "tag")
        {
          int dummy = 0;
          MPI_Send(&dummy, 1, MPI_INT, 1, 250, MPI_COMM_WORLD);
        }
      else if(mode == "mark")
        lumtrak_distlinklist_mark_particle(3, 1, 5);
      else if(mode == "markremote")
        lumtrak_distlinklist_mark_particle(other + 3, 0, 5);
      else if(mode == "add")
        lumtrak_distlinklist_add_particle(n);
      else if(mode == "addremote")
        lumtrak_distlinklist_add_particle(other + n);
      else
        {
          lumtrak_distlinklist_mark_particle(other + 2, 0, 5);
          lumtrak_distlinklist_add_particle(other + 1);
          lumtrak_distlinklist_add_bound_particles(other + 1, -1); /* Tail -1 matches */
          lumtrak_distlinklist_set_all(other, other, other, 1, -1);
        }
      lumtrak_distlinklist_end_turn();
    }
  else
    lumtrak_poll_for_requests();
  MPI_Barrier(MPI_COMM_WORLD);
  if(ThisTask == 1)
    printf("served set of %d, head %lld\n", LocalLen, Head[0]);
  fflush(stdout);
  MPI_Barrier(MPI_COMM_WORLD);
  if(ThisTask == 0)
    printf("driver finished\n");
  MPI_Finalize();
  return 0;
}
