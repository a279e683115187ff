/* What the benchmark drivers share: a reproducible set of clustered
 * particles that depends on the particle index alone (so every task count
 * builds the same set), the all-active chain, and timing with the
 * program's progress lines kept off the terminal (set BENCH_SHOW_OUTPUT to
 * see them). */
#ifndef PCX_BENCH_COMMON_H
#define PCX_BENCH_COMMON_H

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <mpi.h>

#include "allvars.h"
#include "proto.h"
#include "velta/velta_cooling.h"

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
const double SPHERES[6][4] = {{30, 40, 50, 1.5}, {70, 65, 30, 2.5}, {55, 20, 75, 1.0},
                              {20, 80, 20, 3.0}, {80, 15, 85, 2.0}, {45, 55, 15, 4.0}};

/* The next position drawn from rng: with probability uniform_fraction
 * anywhere in the box, else in one of the first nspheres Plummer spheres;
 * *sphere (when given) is the sphere's index, -1 for the background. */
inline void clustered_position(index_rng &rng, double uniform_fraction, int nspheres, double *pos,
                               int *sphere = nullptr)
{
  if(sphere)
    *sphere = -1;
  if(rng.next() < uniform_fraction)
    for(int k = 0; k < 3; k++)
      pos[k] = BOX * rng.next();
  else
    {
      int is = (int) (rng.next() * nspheres) % nspheres;
      if(sphere)
        *sphere = is;
      const double *s = SPHERES[is];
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
}

/* The position of particle index of the gravity and SPH sets: one in five
 * in a uniform background, the others in the six Plummer spheres. */
inline void make_six_sphere_position(uint64_t index, double *pos)
{
  index_rng rng{index * 7919 + 13};
  clustered_position(rng, 0.2, 6, pos);
}

/* A mixed set: a fifth gas, one in twenty stars, the rest dark matter;
 * 15% in a uniform background, the others in four Plummer spheres
 * (*sphere, when given, tells which, -1 for the background). */
const int MIXED_SPHERES = 4;
inline void make_mixed_particle(uint64_t index, int *type, double *pos, float *cost, int *sphere = nullptr)
{
  index_rng rng{index * 7919 + 13};
  double roll = rng.next();
  *type = roll < 0.2 ? PARTTYPE_GAS : roll < 0.25 ? PARTTYPE_STAR : PARTTYPE_DM;
  clustered_position(rng, 0.15, MIXED_SPHERES, pos, sphere);
  /* interaction counts grow towards the centres of the spheres */
  *cost = (float) (10 + 200 * rng.next());
}

/* Every particle of the mixed set of index i with i % NTask == ThisTask, gas first. */
inline void load_mixed_share(uint64_t ntot)
{
  NumPart = N_gas = N_stars = N_BHs = Stars_converted = 0;
  for(int pass = 0; pass < 2; pass++)
    for(uint64_t i = ThisTask; i < ntot; i += NTask)
      {
        int type;
        double pos[3];
        float cost;
        make_mixed_particle(i, &type, pos, &cost);
        if((type == PARTTYPE_GAS) != (pass == 0))
          continue;
        int n = NumPart++;
        memset(&P[n], 0, sizeof P[n]);
        P[n].ID = i + 1;
        P[n].Type = type;
        P[n].Mass = 1;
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

/* the run-wide gas and star totals of the mixed set of ntot particles */
inline void count_mixed_types(uint64_t ntot)
{
  All.TotN_gas = 0;
  All.TotN_stars = 0;
  for(uint64_t i = 0; i < ntot; i++)
    {
      int type;
      double pos[3];
      float cost;
      make_mixed_particle(i, &type, pos, &cost);
      All.TotN_gas += type == PARTTYPE_GAS;
      All.TotN_stars += type == PARTTYPE_STAR;
    }
}

/* The totals and capacities a run of the mixed set of ntot particles
 * would have: room for 1.3 times each type's share of a task, 16 black
 * holes.  Returns the bytes of the particle arrays, from which the caller
 * sizes the arena. */
inline double set_mixed_capacities(uint64_t ntot)
{
  All.TotNumPart = ntot;
  count_mixed_types(ntot);
  All.TotBHs = 0;
  All.PartAllocFactor = 1.3;
  All.MaxPart = (int) (All.PartAllocFactor * (double) (ntot / NTask));
  All.MaxPartSph = (int) (All.PartAllocFactor * (double) (All.TotN_gas / NTask));
  All.MaxPartMet = (int) (All.PartAllocFactor * (double) (All.TotN_stars / NTask));
  All.MaxPartBH = 16;
  return (double) All.MaxPart * (sizeof(particle_data) + 13) + (double) All.MaxPartSph * sizeof(sph_particle_data) +
         (double) All.MaxPartMet * sizeof(met_particle_data);
}

/* A running simulation has touched its arena long before the work that is
 * timed: every free byte of it but the last `keep` is written once here,
 * so that first-touch page faults are not counted. */
inline void warm_arena(size_t keep = 0)
{
  size_t bytes = FreeBytes - keep;
  void *warm = mymalloc("arena_warm_up", bytes);
  memset(warm, 0, bytes);
  myfree(warm);
}

/* Gas temperatures (in snapshots and group properties) come from cooling
 * tables: task 0 writes analytic ones into dir with the generator of the
 * tests, every task loads them for the current time. */
inline void bench_make_and_load_cooling_tables(const char *generator, const char *dir, const char *bench)
{
  strcpy(All.CoolTablePath, dir);
  int status = 1;
  if(ThisTask == 0)
    {
      std::filesystem::create_directories(dir);
      char *argv[] = {(char *) generator, (char *) "--out", (char *) dir, nullptr};
      pid_t pid;
      if(posix_spawn(&pid, generator, nullptr, nullptr, argv, environ) == 0 && waitpid(pid, &status, 0) == pid)
        status = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    }
  MPI_Bcast(&status, 1, MPI_INT, 0, MPI_COMM_WORLD);
  if(status != 0)
    {
      if(ThisTask == 0)
        fprintf(stderr, "%s: %s failed\n", bench, generator);
      MPI_Abort(MPI_COMM_WORLD, 1);
    }
  velta_init_cool();
  load_cooling_tables_for_current_time();
}

inline void make_all_active(void)
{
  FirstActiveParticle = NumPart > 0 ? 0 : -1;
  for(int i = 0; i < NumPart; i++)
    NextActiveParticle[i] = i + 1 < NumPart ? i + 1 : -1;
  NumForceUpdate = NumPart;
  long long n = NumPart;
  MPI_Allreduce(&n, &GlobNumForceUpdate, 1, MPI_LONG_LONG, MPI_SUM, MPI_COMM_WORLD);
}

/* the progress lines of the computation would drown the result */
struct quiet_stdout {
  int saved;
  quiet_stdout()
  {
    fflush(stdout);
    saved = dup(1);
    if(!getenv("BENCH_SHOW_OUTPUT"))
      {
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        close(devnull);
      }
  }
  ~quiet_stdout()
  {
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
  }
};

/* seconds of f() on the slowest task, its output kept quiet */
template <typename F>
double timed_quietly(F f)
{
  quiet_stdout quiet;
  MPI_Barrier(MPI_COMM_WORLD);
  double t0 = MPI_Wtime();
  f();
  MPI_Barrier(MPI_COMM_WORLD);
  return MPI_Wtime() - t0;
}

/* seconds of f() on the task that took longest, each task timing its own
 * part from a common start, its output kept quiet */
template <typename F>
double timed_max_quietly(F f)
{
  quiet_stdout quiet;
  MPI_Barrier(MPI_COMM_WORLD);
  double t0 = MPI_Wtime();
  f();
  double t = MPI_Wtime() - t0, tmax;
  MPI_Allreduce(&t, &tmax, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
  return tmax;
}

#endif
