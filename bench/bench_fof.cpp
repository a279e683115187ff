/* fof_fof on 2^21 clustered particles (four Plummer spheres in a uniform
 * background; a fifth of them gas, one in twenty stars, the rest dark
 * matter): the whole on-the-fly pass, from its first decomposition to the
 * rebuilt tree, after one decomposition of the set.  Prints the seconds per
 * million particles; given the 1-task figure, also the 1 -> N task ratio.
 * Run it on 1 task, then on 4: the target is a ratio of at least 2.5. */
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <mpi.h>

#include "allvars.h"
#include "fof.h"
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
        printf("usage: bench_fof [log2 of the particle count, 10 to 26; default 21] [1-task s/Mpart]\n");
      MPI_Finalize();
      return 1;
    }
  const uint64_t ntot = (uint64_t) 1 << log2n;

  All.TotNumPart = ntot;
  count_mixed_types(ntot);
  uint64_t ndm = ntot - All.TotN_gas - All.TotN_stars;
  All.TotBHs = 0;
  All.PartAllocFactor = 1.3;
  All.MaxPart = (int) (All.PartAllocFactor * (double) (ntot / NTask));
  All.MaxPartSph = (int) (All.PartAllocFactor * (double) (All.TotN_gas / NTask));
  All.MaxPartMet = (int) (All.PartAllocFactor * (double) (All.TotN_stars / NTask));
  All.MaxPartBH = 16;

  double particle_bytes = (double) All.MaxPart * (sizeof(particle_data) + 13) +
                          (double) All.MaxPartSph * sizeof(sph_particle_data) +
                          (double) All.MaxPartMet * sizeof(met_particle_data);
  /* the particle store, the tree, the pass's lists and groups */
  All.MaxMemSize = (int) ((particle_bytes + (double) All.MaxPart * 900) / 1048576) + 128;
  mymalloc_init();

  All.BoxSize = BOX;
  boxSize = BOX;
  boxHalf = 0.5 * BOX;
  inverse_boxSize = 1 / BOX;
  All.ComovingIntegrationOn = 0;
  All.Timebase_interval = 1e-3;
  All.Ti_Current = 0;
  All.TopNodeAllocFactor = 0.008;
  All.TreeAllocFactor = 0.7;
  All.HighestActiveTimeBin = All.HighestOccupiedTimeBin = 10;
  All.BufferSize = 100;
  GrNr = -1;
  for(int b = 0; b < NTIMEBINS; b++)
    TimeBinActive[b] = 1;

  /* units in which the linking length is 0.2 of the mean spacing of the
   * dark matter in the box */
  All.Hubble = 1;
  All.Omega0 = 1;
  All.OmegaBaryon = 0;
  All.G = 3 / (8 * M_PI) * BOX * BOX * BOX / (double) ndm;

  /* group properties weigh the gas by its temperature, which comes from
   * cooling tables; the model's units do not change the linking */
  All.Time = 1;
  All.HubbleParam = 0.7;
  All.UnitLength_in_cm = 3.085678e24;
  All.UnitMass_in_g = 1.989e43;
  All.UnitVelocity_in_cm_per_s = 1e5;
  double g_links = All.G;
  set_units();
  All.G = g_links;
  velta_init_chemistry();
  bench_make_and_load_cooling_tables(PCX_MAKE_COOLING_TABLES, "bench_fof_out/cooling/", "bench_fof");

  allocate_memory();
  memset(P, 0, (size_t) All.MaxPart * sizeof(particle_data));
  memset(SphP, 0, (size_t) All.MaxPartSph * sizeof(sph_particle_data));
  memset(MetP, 0, (size_t) All.MaxPartMet * sizeof(met_particle_data));
  load_mixed_share(ntot);

  size_t free_bytes = FreeBytes;
  void *warm = mymalloc("arena_warm_up", free_bytes);
  memset(warm, 0, free_bytes);
  myfree(warm);

  timed_quietly([]() { domain_Decomposition(1, 0); });
  double t_pass = timed_quietly([]() { fof_fof(-1, 0); });

  double mpart = ntot / 1.0e6;
  if(ThisTask == 0)
    {
      printf("tasks=%d particles=%llu linking length=%g groups=%d\n", NTask, (unsigned long long) ntot, LinkL,
             TotNgroups);
      printf("fof_fof: %.3f s, %.3f s per million particles\n", t_pass, t_pass / mpart);
      if(one_task > 0)
        printf("speed-up over 1 task: %.2f (target >= 2.5)\n", one_task / (t_pass / mpart));
      fflush(stdout);
    }

  MPI_Finalize();
  return 0;
}
