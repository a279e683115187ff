/* domain_Decomposition of 2^21 clustered particles (four Plummer spheres in
 * a uniform background; a fifth of them gas, one in twenty stars), first
 * from a start in which every particle sits on a random task, then once more
 * on the decomposed set.  Prints the seconds per million particles; given
 * the 1-task figure of the first decomposition, also the 1 -> N task ratio.
 * Run it on 1 task, then on 4: the target is a ratio of at least 2.5. */
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <mpi.h>

#include "allvars.h"
#include "proto.h"
#include "bench_common.h"

int main(int argc, char **argv)
{
  MPI_Init(&argc, &argv);
  set_task_numbers();

  int log2n = argc > 1 ? atoi(argv[1]) : 21;
  double one_task = argc > 2 ? atof(argv[2]) : 0;
  if(log2n < 10 || log2n > 26)
    {
      if(ThisTask == 0)
        printf("usage: bench_domain [log2 of the particle count, 10 to 26; default 21] [1-task s/Mpart]\n");
      MPI_Finalize();
      return 1;
    }
  const uint64_t ntot = (uint64_t) 1 << log2n;

  double particle_bytes = set_mixed_capacities(ntot);
  /* the particle store, the decomposition's arrays and a one-step exchange */
  All.MaxMemSize = (int) ((particle_bytes + (double) All.MaxPart * 600) / 1048576) + 64;
  mymalloc_init();

  All.BoxSize = BOX;
  All.ComovingIntegrationOn = 0;
  All.Timebase_interval = 1e-3;
  All.Ti_Current = 0;
  All.TopNodeAllocFactor = 0.008;
  All.TreeAllocFactor = 0.7;
  All.HighestActiveTimeBin = All.HighestOccupiedTimeBin = 10;
  GrNr = -1;
  for(int b = 0; b < NTIMEBINS; b++)
    TimeBinActive[b] = 1;

  allocate_memory();
  /* a running simulation has touched its arena and particle arrays long before */
  memset(P, 0, (size_t) All.MaxPart * sizeof(particle_data));
  memset(SphP, 0, (size_t) All.MaxPartSph * sizeof(sph_particle_data));
  memset(MetP, 0, (size_t) All.MaxPartMet * sizeof(met_particle_data));
  load_mixed_share(ntot);

  warm_arena();

  double t_first = timed_quietly([]() { domain_Decomposition(0, 0); });
  double t_again = timed_quietly([]() { domain_Decomposition(0, 0); });

  double mpart = ntot / 1.0e6;
  if(ThisTask == 0)
    {
      printf("tasks=%d particles=%llu\n", NTask, (unsigned long long) ntot);
      printf("first decomposition (particles on random tasks): %.3f s, %.3f s per million particles\n", t_first,
             t_first / mpart);
      printf("repeated decomposition:                          %.3f s, %.3f s per million particles\n", t_again,
             t_again / mpart);
      if(one_task > 0)
        printf("speed-up over 1 task (first decomposition): %.2f (target >= 2.5)\n", one_task / (t_first / mpart));
      fflush(stdout);
    }

  MPI_Finalize();
  return 0;
}
