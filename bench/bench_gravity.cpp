/* One full gravity computation (periodic mesh plus short-range tree with
 * the relative opening criterion) of 2^18 clustered particles: seconds,
 * particle-node interactions per second per task, and the accuracy and
 * cost for ErrTolForceAcc 0.0025, 0.005 and 0.01 (99th percentile of the
 * relative force error against a computation with ErrTolForceAcc 1e-4).
 * Given the 1-task seconds at 0.005, also the 1 -> N task speed-up; the
 * target on 4 tasks is at least 3. */
#include <fcntl.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <mpi.h>

#include "allvars.h"
#include "proto.h"
#include "bench_common.h"

namespace {

/* Low-resolution dark matter only: the periodic mesh carries the whole
 * long-range force, so the benchmark needs no high-resolution region. */
void load_share(uint64_t ntot)
{
  NumPart = N_gas = N_stars = N_BHs = Stars_converted = 0;
  for(uint64_t i = ThisTask; i < ntot; i += NTask)
    {
      int n = NumPart++;
      memset(&P[n], 0, sizeof P[n]);
      P[n].ID = i + 1;
      P[n].Type = PARTTYPE_LOWRES_NEAR;
      P[n].Mass = 1;
      P[n].TimeBin = 10;
      P[n].GrNr = GRNR_NONE;
      make_six_sphere_position(i, P[n].Pos);
    }
}

struct timed_gravity {
  double seconds;      /* slowest task, mesh and tree */
  double tree_seconds; /* slowest task, tree alone */
  double tree_cpu;     /* slowest task, processor time of the tree alone */
  double busiest;      /* interactions of the busiest task / average over the tasks */
  double walk_max;     /* walk time (own and imported targets) of the slowest task */
  double walk_avg;     /* the same, averaged over the tasks */
  double wait_max;     /* largest time a task waited at the done-flag sums */
  double comm_max;     /* largest time a task spent in the exchanges */
  double interactions; /* all tasks */
};

/* Processor time of this process: on a shared machine it leaves out the
 * time the task waits for a core, which wall-clock time does not. */
double cpu_seconds(void)
{
  struct timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + 1e-9 * ts.tv_nsec;
}

/* A whole force computation as a mesh step does it. */
timed_gravity gravity_computation(void)
{
  quiet_stdout quiet;
  MPI_Barrier(MPI_COMM_WORLD);
  double t0 = MPI_Wtime();

  for(int i = 0; i < NumPart; i++)
    {
      P[i].GravPM[0] = P[i].GravPM[1] = P[i].GravPM[2] = 0;
      P[i].PM_Potential = 0;
    }
  pmforce_periodic(0, nullptr);
  MPI_Barrier(MPI_COMM_WORLD);
  double t1 = MPI_Wtime(), c1 = cpu_seconds();
  /* the tree driver's CPU-log slots: own walks, imported walks, waiting, exchanges */
  const int slots[4] = {1, 2, 4, 5};
  for(int k = 0; k < 4; k++)
    CPU_Step[slots[k]] = 0;
  for(int iter = 0; gravity_tree(iter) < 0; iter++)
    ;

  double t[3] = {MPI_Wtime() - t0, MPI_Wtime() - t1, cpu_seconds() - c1}, tmax[3];
  MPI_Allreduce(t, tmax, 3, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
  double interactions, most;
  MPI_Allreduce(&Costtotal, &interactions, 1, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
  MPI_Allreduce(&Costtotal, &most, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
  double split[3] = {CPU_Step[slots[0]] + CPU_Step[slots[1]], CPU_Step[slots[2]], CPU_Step[slots[3]]};
  double split_max[3], walk_sum;
  MPI_Allreduce(split, split_max, 3, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
  MPI_Allreduce(&split[0], &walk_sum, 1, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
  return timed_gravity{tmax[0],      tmax[1],      tmax[2],     most / (interactions / NTask), split_max[0],
                       walk_sum / NTask, split_max[1], split_max[2], interactions};
}

/* The machine's pace for the walk's work: direct summation of the same
 * softened, short-range-truncated pair force and potential (the spline
 * kernel, the truncation tables looked up by distance, the nearest periodic
 * image) over contiguous arrays, for the targets and sources of one
 * clustered region, within the reach of the truncation.  Returns pairs per
 * second on one core (every task runs it at once, as the walks do). */
double direct_pair_rate(double *cpu_rate)
{
  const int n = 4096;
  std::vector<double> x(n), y(n), z(n), m(n, 1.0);
  for(int i = 0; i < n; i++)
    {
      index_rng rng{(uint64_t) i * 31 + 7};
      x[i] = 30 + 2 * rng.next();
      y[i] = 40 + 2 * rng.next();
      z[i] = 50 + 2 * rng.next();
    }
  const double box = BOX, half = 0.5 * BOX;
  const double asmthfac = 0.5 / All.Asmth[0] * (NTAB_SHORTRANGE / 3.0);
  const double h = All.ForceSoftening[PARTTYPE_LOWRES_NEAR];
  std::vector<double> ax(n), ay(n), az(n), pot(n);

  auto sweep = [&] {
    for(int i = 0; i < n; i++)
      {
        double a[3] = {0, 0, 0}, p = 0;
        for(int j = 0; j < n; j++)
          {
            double d[3] = {x[j] - x[i], y[j] - y[i], z[j] - z[i]};
            for(int k = 0; k < 3; k++)
              d[k] = d[k] > half ? d[k] - box : (d[k] < -half ? d[k] + box : d[k]);
            double r2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
            double r = sqrt(r2), fac, facpot;
            if(r >= h)
              {
                fac = m[j] / (r2 * r);
                facpot = -m[j] / r;
              }
            else
              {
                double hinv = 1 / h, u = r * hinv;
                if(u < 0.5)
                  {
                    fac = m[j] * hinv * hinv * hinv * (10.666666666667 + u * u * (32.0 * u - 38.4));
                    facpot = m[j] * hinv * (-2.8 + u * u * (5.333333333333 + u * u * (6.4 * u - 9.6)));
                  }
                else
                  {
                    fac = m[j] * hinv * hinv * hinv *
                          (21.333333333333 - 48.0 * u + 38.4 * u * u - 10.666666666667 * u * u * u -
                           0.066666666667 / (u * u * u));
                    facpot = m[j] * hinv *
                             (-3.2 + 0.066666666667 / u +
                              u * u * (10.666666666667 + u * (-16.0 + u * (9.6 - 2.133333333333 * u))));
                  }
              }
            int tab = (int) (asmthfac * r);
            if(tab < NTAB_SHORTRANGE)
              {
                double f = fac * shortrange_table[tab];
                a[0] += d[0] * f;
                a[1] += d[1] * f;
                a[2] += d[2] * f;
                p += facpot * shortrange_table_potential[tab];
              }
          }
        ax[i] = a[0];
        ay[i] = a[1];
        az[i] = a[2];
        pot[i] = p;
      }
  };

  sweep();
  MPI_Barrier(MPI_COMM_WORLD);
  double best = 1e30, best_cpu = 1e30;
  for(int rep = 0; rep < 3; rep++)
    {
      double t0 = MPI_Wtime(), c0 = cpu_seconds();
      sweep();
      best = std::min(best, MPI_Wtime() - t0);
      best_cpu = std::min(best_cpu, cpu_seconds() - c0);
    }
  volatile double sink = ax[1] + ay[2] + az[3] + pot[4];
  (void) sink;
  double rate[2] = {(double) n * n / best, (double) n * n / best_cpu}, slowest[2];
  MPI_Allreduce(rate, slowest, 2, MPI_DOUBLE, MPI_MIN, MPI_COMM_WORLD);
  *cpu_rate = slowest[1];
  return slowest[0];
}

struct total_force {
  MyIDType id;
  double acc[3];
};

std::vector<total_force> local_forces(void)
{
  std::vector<total_force> f(NumPart);
  for(int i = 0; i < NumPart; i++)
    {
      f[i].id = P[i].ID;
      for(int k = 0; k < 3; k++)
        f[i].acc[k] = P[i].GravAccel[k] + P[i].GravPM[k];
    }
  std::sort(f.begin(), f.end(), [](const total_force &a, const total_force &b) { return a.id < b.id; });
  return f;
}

/* 99th percentile over all tasks of |a - a_ref| / |a_ref|; the particles
 * stay on their tasks between the computations */
double error_p99(const std::vector<total_force> &ref)
{
  std::vector<total_force> now = local_forces();
  std::vector<double> err(now.size());
  for(size_t n = 0; n < now.size(); n++)
    {
      double d2 = 0, r2 = 0;
      for(int k = 0; k < 3; k++)
        {
          d2 += (now[n].acc[k] - ref[n].acc[k]) * (now[n].acc[k] - ref[n].acc[k]);
          r2 += ref[n].acc[k] * ref[n].acc[k];
        }
      err[n] = sqrt(d2 / r2);
    }
  int mine = (int) err.size();
  std::vector<int> counts(NTask), offsets(NTask);
  MPI_Allgather(&mine, 1, MPI_INT, counts.data(), 1, MPI_INT, MPI_COMM_WORLD);
  int total = 0;
  for(int t = 0; t < NTask; t++)
    {
      offsets[t] = total;
      total += counts[t];
    }
  std::vector<double> all(total);
  MPI_Allgatherv(err.data(), mine, MPI_DOUBLE, all.data(), counts.data(), offsets.data(), MPI_DOUBLE, MPI_COMM_WORLD);
  std::sort(all.begin(), all.end());
  return all[std::min(all.size() - 1, (size_t) (0.99 * all.size()))];
}

/* An order-independent digest of the exact bits of every particle's tree
 * acceleration and potential, summed over the tasks: equal digests mean
 * identical results (for comparing builds on the same task count). */
unsigned long long force_digest(void)
{
  unsigned long long local = 0, total = 0;
  for(int i = 0; i < NumPart; i++)
    {
      unsigned long long h = P[i].ID * 0x9e3779b97f4a7c15ULL;
      double v[4] = {P[i].GravAccel[0], P[i].GravAccel[1], P[i].GravAccel[2], P[i].Potential};
      for(int k = 0; k < 4; k++)
        {
          unsigned long long bits;
          memcpy(&bits, &v[k], sizeof bits);
          h = (h ^ bits) * 0xbf58476d1ce4e5b9ULL;
          h ^= h >> 29;
        }
      local += h;
    }
  MPI_Allreduce(&local, &total, 1, MPI_UNSIGNED_LONG_LONG, MPI_SUM, MPI_COMM_WORLD);
  return total;
}

}  // namespace

int main(int argc, char **argv)
{
  MPI_Init(&argc, &argv);
  set_task_numbers();

  int log2n = argc > 1 ? atoi(argv[1]) : 18;
  double one_task = argc > 2 ? atof(argv[2]) : 0;
  if(log2n < 10 || log2n > 24)
    {
      if(ThisTask == 0)
        printf("usage: bench_gravity [log2 of the particle count, 10 to 24; default 18] [1-task seconds]\n");
      MPI_Finalize();
      return 1;
    }
  const uint64_t ntot = (uint64_t) 1 << log2n;

  All.TotNumPart = ntot;
  All.TotN_gas = All.TotN_stars = 0;
  All.TotBHs = 0;
  All.PartAllocFactor = 1.5;
  All.MaxPart = (int) (All.PartAllocFactor * (double) (ntot / NTask));
  All.MaxPartSph = All.MaxPartMet = All.MaxPartBH = 16;
  /* particles, tree, mesh and export buffers */
  All.MaxMemSize = (int) ((double) All.MaxPart * (sizeof(particle_data) + 600) / 1048576) + 256 +
                   (int) (6.0 * PMGRID * PMGRID * PMGRID * 4 / 1048576 / NTask);
  mymalloc_init();

  All.BoxSize = BOX;
  All.G = 1;
  All.ComovingIntegrationOn = 0;
  All.PeriodicBoundariesOn = 1;
  All.OmegaLambda = 0;
  All.Timebase_interval = 1e-3;
  All.Ti_Current = 0;
  All.TopNodeAllocFactor = 0.008;
  All.TreeAllocFactor = 0.7;
  All.TreeDomainUpdateFrequency = 0.01;
  All.HighestActiveTimeBin = All.HighestOccupiedTimeBin = 10;
  All.BufferSize = 100;
  All.TypeOfOpeningCriterion = 1;
  All.ErrTolTheta = 0.5;
  for(int t = 0; t < PARTTYPE_COUNT; t++)
    {
      All.SofteningTable[t] = 0.01;
      All.ForceSoftening[t] = 2.8 * All.SofteningTable[t];
    }
  GrNr = -1;
  for(int b = 0; b < NTIMEBINS; b++)
    TimeBinActive[b] = 1;

  allocate_memory();
  memset(P, 0, (size_t) All.MaxPart * sizeof(particle_data));
  load_share(ntot);

  {
    quiet_stdout quiet;
    pm_init_periodic();
    warm_arena();
    domain_Decomposition(0, 0);
  }
  make_all_active();
  TreeReconstructFlag = 1;

  /* the first computation of a run: geometric criterion, gives OldAcc */
  timed_gravity first = gravity_computation();

  /* BENCH_BALANCE_WORK=1: decompose once more by the interactions the first
   * computation counted, as a running simulation's next step would, so
   * that the timed computations run on tasks balanced by work rather than
   * by particle count */
  const char *balance = getenv("BENCH_BALANCE_WORK");
  if(balance && atoi(balance))
    {
      quiet_stdout quiet;
      domain_Decomposition(0, 0);
      make_all_active();
      TreeReconstructFlag = 1;
    }

  All.ErrTolForceAcc = 1e-4;
  gravity_computation();
  std::vector<total_force> reference = local_forces();

  const double tolerances[3] = {0.0025, 0.005, 0.01};
  timed_gravity timed[3];
  double p99[3];
  unsigned long long digest[3];
  for(int n = 0; n < 3; n++)
    {
      All.ErrTolForceAcc = tolerances[n];
      timed[n] = gravity_computation();
      digest[n] = force_digest();
      p99[n] = error_p99(reference);
    }

  double pair_rate_cpu;
  double pair_rate = direct_pair_rate(&pair_rate_cpu);

  if(ThisTask == 0)
    {
      printf("tasks=%d particles=%llu mesh=%d^3\n", NTask, (unsigned long long) ntot, PMGRID);
      printf("first computation (opening angle 0.5): %.3f s\n", first.seconds);
      printf("ErrTolForceAcc   99th-pct error   seconds   tree s    interactions/particle   interactions/s/task "
             "(tree)\n");
      for(int n = 0; n < 3; n++)
        printf("%-16g %-16.4g %-9.3f %-9.3f %-23.1f %.4g\n", tolerances[n], p99[n], timed[n].seconds,
               timed[n].tree_seconds, timed[n].interactions / (double) ntot,
               timed[n].interactions / timed[n].tree_seconds / NTask);
      printf("digest of the tree forces and potentials: %016llx %016llx %016llx\n", digest[0], digest[1], digest[2]);
      printf("direct summation of the same pair force: %.4g pairs/s per task\n", pair_rate);
      printf("tree interactions/s per task / direct pair rate (ErrTolForceAcc 0.005): %.2f (target >= 0.5)\n",
             timed[1].interactions / timed[1].tree_seconds / NTask / pair_rate);
      printf("the same ratio from processor times (less sensitive to a loaded machine; on 1 task only): %.2f\n",
             timed[1].interactions / timed[1].tree_cpu / NTask / pair_rate_cpu);
      printf("interactions of the busiest task / average (ErrTolForceAcc 0.005): %.2f\n", timed[1].busiest);
      printf("tree walks (ErrTolForceAcc 0.005): %.3f s on the slowest task, %.3f s on average; at most %.3f s "
             "waiting, %.3f s in exchanges\n",
             timed[1].walk_max, timed[1].walk_avg, timed[1].wait_max, timed[1].comm_max);
      if(one_task > 0)
        printf("speed-up over 1 task (ErrTolForceAcc 0.005, mesh and tree): %.2f (target >= 3)\n",
               one_task / timed[1].seconds);
      fflush(stdout);
    }

  MPI_Finalize();
  return 0;
}
