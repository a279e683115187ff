/* The SPH passes on 2^18 clustered gas particles: the density pass (with
 * smoothing lengths already converged, as in a running simulation, so one
 * iteration) and one hydrodynamic force computation, their seconds and
 * neighbour interactions per second per task (the converged neighbour
 * count summed over the particles), and, given the 1-task seconds, the
 * 1 -> N task speed-ups; the target on 4 tasks is at least 3. */
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <mpi.h>

#include "allvars.h"
#include "proto.h"
#include "bench_common.h"

namespace {

void load_share(uint64_t ntot)
{
  NumPart = N_gas = N_stars = N_BHs = Stars_converted = 0;
  for(uint64_t i = ThisTask; i < ntot; i += NTask)
    {
      int n = NumPart++;
      N_gas++;
      memset(&P[n], 0, sizeof P[n]);
      memset(&SphP[n], 0, sizeof SphP[n]);
      P[n].ID = i + 1;
      P[n].Type = PARTTYPE_GAS;
      P[n].Mass = 1;
      P[n].TimeBin = 10;
      P[n].GrNr = GRNR_NONE;
      P[n].Hsml = 1.0;
      make_six_sphere_position(i, P[n].Pos);
      index_rng rng{i * 31 + 7};
      for(int k = 0; k < 3; k++)
        SphP[n].VelPred[k] = P[n].Vel[k] = rng.next() - 0.5;
      SphP[n].Entropy = SphP[n].EntropyPred = 1 + rng.next();
      SphP[n].EntropyVarPred = pow(SphP[n].EntropyPred, 0.6);
      SphP[n].ArtViscParam = 0.05;
      SphP[n].MinTimeBin = 1000;
    }
}

double summed_neighbours(void)
{
  double n = 0, ntot;
  for(int i = 0; i < N_gas; i++)
    n += P[i].NumNgb;
  MPI_Allreduce(&n, &ntot, 1, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
  return ntot;
}

/* The CPU-log slots of a pass: walks, waiting at the done-flag sums and
 * exchanges, in this order from the pass's first slot (the density and
 * hydro drivers' own numbering). */
constexpr int DENSITY_SLOTS = 12, HYDRO_SLOTS = 16;

struct pass_split {
  double walk_max, walk_avg, wait_max, comm_max;
};

void clear_slots(int first)
{
  for(int k = 0; k < 3; k++)
    CPU_Step[first + k] = 0;
}

/* the walk time of the slowest and the average task, and the largest waiting
 * and exchange times, of the pass whose slots were cleared before it */
pass_split split_of(int first)
{
  double mine[3] = {CPU_Step[first], CPU_Step[first + 1], CPU_Step[first + 2]}, most[3], sum[3];
  MPI_Allreduce(mine, most, 3, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
  MPI_Allreduce(mine, sum, 3, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
  return pass_split{most[0], sum[0] / NTask, most[1], most[2]};
}

}  // namespace

int main(int argc, char **argv)
{
  MPI_Init(&argc, &argv);
  set_task_numbers();

  int log2n = argc > 1 ? atoi(argv[1]) : 18;
  double one_task_density = argc > 2 ? atof(argv[2]) : 0;
  double one_task_hydro = argc > 3 ? atof(argv[3]) : 0;
  if(log2n < 10 || log2n > 24)
    {
      if(ThisTask == 0)
        printf("usage: bench_sph [log2 of the particle count, 10 to 24; default 18] [1-task density seconds] "
               "[1-task hydro seconds]\n");
      MPI_Finalize();
      return 1;
    }
  const uint64_t ntot = (uint64_t) 1 << log2n;

  All.TotNumPart = All.TotN_gas = ntot;
  All.TotN_stars = 0;
  All.TotBHs = 0;
  All.PartAllocFactor = 1.5;
  All.MaxPart = All.MaxPartSph = (int) (All.PartAllocFactor * (double) (ntot / NTask));
  All.MaxPartMet = All.MaxPartBH = 16;
  All.MaxMemSize = (int) ((double) All.MaxPart * (sizeof(particle_data) + sizeof(sph_particle_data) + 600) / 1048576) +
                   256;
  mymalloc_init();

  All.BoxSize = BOX;
  boxSize = BOX;
  boxHalf = 0.5 * BOX;
  All.ComovingIntegrationOn = 0;
  All.Time = 1;
  All.Timebase_interval = 1e-3;
  All.Ti_Current = 0;
  All.TopNodeAllocFactor = 0.008;
  All.TreeAllocFactor = 0.7;
  All.BufferSize = 100;
  All.DesNumNgb = 48;
  All.MaxNumNgbDeviation = 1;
  All.MinGasHsml = 1e-4;
  All.ArtBulkViscConst = 2;
  All.ArtBulkViscConstMin = 0.05;
  All.ArtDiffConst = 1;
  All.ArtDiffConstMin = 0;
  GrNr = -1;
  for(int b = 0; b < NTIMEBINS; b++)
    TimeBinActive[b] = 1;

  allocate_memory();
  memset(P, 0, (size_t) All.MaxPart * sizeof(particle_data));
  load_share(ntot);

  {
    quiet_stdout quiet;
    domain_Decomposition(0, 0);
    force_treebuild(NumPart, nullptr);
  }
  make_all_active();

  /* the smoothing lengths of the start, then a pass as in a running simulation */
  double t_converge = timed_max_quietly([] { density(); });
  clear_slots(DENSITY_SLOTS);
  double t_density = timed_max_quietly([] { density(); });
  pass_split s_density = split_of(DENSITY_SLOTS);
  double interactions = summed_neighbours();
  viscosity_and_diffusion();
  clear_slots(HYDRO_SLOTS);
  double t_hydro = timed_max_quietly([] {
    force_update_hmax();
    for(int iter = 0; hydro_force(iter) < 0; iter++)
      ;
  });
  pass_split s_hydro = split_of(HYDRO_SLOTS);

  if(ThisTask == 0)
    {
      printf("tasks=%d gas particles=%llu neighbours=%d\n", NTask, (unsigned long long) ntot, All.DesNumNgb);
      printf("density with smoothing-length iteration from h = 1: %.3f s\n", t_converge);
      printf("density, one iteration: %.3f s, %.4g neighbour interactions/s/task\n", t_density,
             interactions / t_density / NTask);
      printf("hydro force: %.3f s, %.4g neighbour interactions/s/task\n", t_hydro, interactions / t_hydro / NTask);
      const char *names[2] = {"density, one iteration", "hydro force"};
      const pass_split *splits[2] = {&s_density, &s_hydro};
      for(int n = 0; n < 2; n++)
        printf("%s: walks %.3f s on the slowest task, %.3f s on average (ratio %.2f); at most %.3f s waiting, "
               "%.3f s in exchanges\n",
               names[n], splits[n]->walk_max, splits[n]->walk_avg, splits[n]->walk_max / splits[n]->walk_avg,
               splits[n]->wait_max, splits[n]->comm_max);
      if(one_task_density > 0)
        printf("density speed-up over 1 task: %.2f (target >= 3)\n", one_task_density / t_density);
      if(one_task_hydro > 0)
        printf("hydro force speed-up over 1 task: %.2f (target >= 3)\n", one_task_hydro / t_hydro);
      fflush(stdout);
    }

  MPI_Finalize();
  return 0;
}
