/* fof_fof on 2^21 clustered particles (four Plummer spheres in a uniform
 * background; a fifth of them gas, one in twenty stars, the rest dark
 * matter): the whole on-the-fly pass, from its first decomposition to the
 * rebuilt tree, after one decomposition of the set.  Prints the seconds per
 * million particles; given the 1-task figure, also the 1 -> N task ratio.
 * Run it on 1 task, then on 4: the target is a ratio of at least 2.5. */
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <mpi.h>

#include "allvars.h"
#include "fof.h"
#include "proto.h"

namespace {

/* a stream of uniform numbers that depends on the particle index alone */
struct index_rng {
  uint64_t state;
  double next(void)
  {
    state += 0x9e3779b97f4a7c15ULL;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    return (z >> 11) * (1.0 / 9007199254740992.0);
  }
};

const double BOX = 100.0;
const double SPHERES[4][4] = {{30, 40, 50, 1.5}, {70, 65, 30, 2.5}, {55, 20, 75, 1.0}, {20, 80, 20, 3.0}};

void make_particle(uint64_t index, int *type, double *pos, float *cost)
{
  index_rng rng{index * 7919 + 13};
  double roll = rng.next();
  *type = roll < 0.2 ? PARTTYPE_GAS : roll < 0.25 ? PARTTYPE_STAR : PARTTYPE_DM;

  if(rng.next() < 0.15)
    for(int k = 0; k < 3; k++)
      pos[k] = BOX * rng.next();
  else
    {
      const double *s = SPHERES[(int) (rng.next() * 4) % 4];
      double r = s[3] / sqrt(pow(fmax(rng.next(), 1e-9), -2.0 / 3.0) - 1.0);
      r = fmin(r, 0.45 * BOX);
      double cth = 2 * rng.next() - 1, phi = 2 * M_PI * rng.next(), sth = sqrt(1 - cth * cth);
      double dir[3] = {sth * cos(phi), sth * sin(phi), cth};
      for(int k = 0; k < 3; k++)
        {
          double x = s[k] + r * dir[k];
          pos[k] = x - BOX * floor(x / BOX);
          if(pos[k] >= BOX)
            pos[k] = 0;
        }
    }
  /* interaction counts grow towards the centres of the spheres */
  *cost = (float) (10 + 200 * rng.next());
}

/* Every particle of index i with i % NTask == ThisTask, gas first. */
void load_share(uint64_t ntot)
{
  NumPart = N_gas = N_stars = N_BHs = Stars_converted = 0;
  for(int pass = 0; pass < 2; pass++)
    for(uint64_t i = ThisTask; i < ntot; i += NTask)
      {
        int type;
        double pos[3];
        float cost;
        make_particle(i, &type, pos, &cost);
        if((type == PARTTYPE_GAS) != (pass == 0))
          continue;
        int n = NumPart++;
        memset(&P[n], 0, sizeof P[n]);
        P[n].ID = i + 1;
        P[n].Type = type;
        P[n].Mass = 1;
        P[n].Ti_current = 0;
        P[n].TimeBin = 10;
        P[n].GrNr = GRNR_NONE;
        for(int k = 0; k < 3; k++)
          P[n].Pos[k] = pos[k];
        for(int k = 0; k < 6; k++)
          P[n].GravCost[k] = cost;
        if(type == PARTTYPE_GAS)
          memset(&SphP[N_gas++], 0, sizeof(sph_particle_data));
        else if(type == PARTTYPE_STAR)
          {
            memset(&MetP[N_stars], 0, sizeof(met_particle_data));
            MetP[N_stars].PID = n;
            P[n].MetID = N_stars++;
          }
      }
}

/* the pass's progress lines would drown the result */
template <typename F>
double timed_quietly(F f)
{
  fflush(stdout);
  int saved = dup(1);
  int devnull = open("/dev/null", O_WRONLY);
  if(!getenv("BENCH_SHOW_OUTPUT"))
    dup2(devnull, 1);
  close(devnull);

  MPI_Barrier(MPI_COMM_WORLD);
  double t0 = MPI_Wtime();
  f();
  MPI_Barrier(MPI_COMM_WORLD);
  double t1 = MPI_Wtime();

  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  return t1 - t0;
}

}  // namespace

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
  All.TotN_gas = 0;
  All.TotN_stars = 0;
  uint64_t ndm = 0;
  for(uint64_t i = 0; i < ntot; i++)
    {
      int type;
      double pos[3];
      float cost;
      make_particle(i, &type, pos, &cost);
      All.TotN_gas += type == PARTTYPE_GAS;
      All.TotN_stars += type == PARTTYPE_STAR;
      ndm += type == PARTTYPE_DM;
    }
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

  allocate_memory();
  memset(P, 0, (size_t) All.MaxPart * sizeof(particle_data));
  memset(SphP, 0, (size_t) All.MaxPartSph * sizeof(sph_particle_data));
  memset(MetP, 0, (size_t) All.MaxPartMet * sizeof(met_particle_data));
  load_share(ntot);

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
