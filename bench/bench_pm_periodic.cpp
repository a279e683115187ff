/* One periodic long-range force computation (PMGRID^3 particles on the
 * PMGRID^3 mesh) against the work it cannot do without, timed in the same
 * run: one forward and one inverse real-to-complex transform of the same
 * mesh, with plans of the same kind, and a plain cloud-in-cell deposit of
 * the same particles followed by four interpolations (the potential and the
 * three force components), each task on a whole mesh of its own, so that
 * nothing is sorted or exchanged.  Meant for a build with
 * -DPCX_PMGRID=128 on 4 tasks.  Each task holds the particles of one slab of
 * the box along z, across the mesh's x-slabs, in Peano-Hilbert order, as a
 * domain decomposition would leave them: every task deposits into every
 * other task's planes. */
#include <algorithm>
#include <cstdio>
#include <vector>
#include <cstdlib>
#include <random>

#include <mpi.h>
#include <srfftw_mpi.h>

#include "allvars.h"
#include "proto.h"

namespace {

/* the slowest task's time of the fastest of reps runs */
template <typename F>
double time_collective(int reps, F &&work)
{
  double best = 1e30;
  for(int r = 0; r < reps; r++)
    {
      MPI_Barrier(MPI_COMM_WORLD);
      double t0 = MPI_Wtime();
      work();
      double dt = MPI_Wtime() - t0, dtmax;
      MPI_Allreduce(&dt, &dtmax, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
      best = std::min(best, dtmax);
    }
  return best;
}

/* Plain cloud-in-cell deposit of the particle masses on a whole periodic
 * mesh of this task's own, then four interpolations from it, with the same
 * double-precision weights as the force; returns a sum so that nothing is
 * optimised away. */
double plain_cic(float *grid)
{
  const int N = PMGRID;
  const double fac = N / All.BoxSize;
  std::fill(grid, grid + (size_t) N * N * N, 0.0f);
  auto corners = [&](int i, size_t idx[8], double w[8]) {
    int c0[3], c1[3];
    double f[3];
    for(int a = 0; a < 3; a++)
      {
        double u = P[i].Pos[a] * fac;
        c0[a] = (int) u;
        f[a] = u - c0[a];
        if(c0[a] >= N)
          c0[a] -= N;
        c1[a] = c0[a] + 1 == N ? 0 : c0[a] + 1;
      }
    for(int c = 0; c < 8; c++)
      {
        int x = (c & 4) ? c1[0] : c0[0], y = (c & 2) ? c1[1] : c0[1], z = (c & 1) ? c1[2] : c0[2];
        idx[c] = ((size_t) x * N + y) * N + z;
        w[c] = ((c & 4) ? f[0] : 1 - f[0]) * ((c & 2) ? f[1] : 1 - f[1]) * ((c & 1) ? f[2] : 1 - f[2]);
      }
  };
  for(int i = 0; i < NumPart; i++)
    {
      size_t idx[8];
      double w[8];
      corners(i, idx, w);
      for(int c = 0; c < 8; c++)
        grid[idx[c]] += P[i].Mass * w[c];
    }
  double sum = 0;
  for(int q = 0; q < 4; q++)
    for(int i = 0; i < NumPart; i++)
      {
        size_t idx[8];
        double w[8];
        corners(i, idx, w);
        double v = 0;
        for(int c = 0; c < 8; c++)
          v += grid[idx[c]] * w[c];
        sum += v;
      }
  return sum;
}

}  // namespace

int main(int argc, char **argv)
{
  MPI_Init(&argc, &argv);
  set_task_numbers();
  int reps = argc > 1 ? atoi(argv[1]) : 3;

  All.MaxMemSize = 1200;
  All.BoxSize = PMGRID;
  All.G = 1;
  mymalloc_init();
  pm_init_periodic();

  long long ntot = (long long) PMGRID * PMGRID * PMGRID;
  NumPart = (int) (ntot / NTask + (ThisTask < ntot % NTask ? 1 : 0));
  P = (particle_data *) mymalloc("P", (size_t) NumPart * sizeof(particle_data));
  std::mt19937_64 rng(1000 + ThisTask);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  double zlow = All.BoxSize * ThisTask / NTask, zlen = All.BoxSize / NTask;
  for(int i = 0; i < NumPart; i++)
    {
      P[i] = particle_data{};
      P[i].Pos[0] = All.BoxSize * unit(rng);
      P[i].Pos[1] = All.BoxSize * unit(rng);
      P[i].Pos[2] = zlow + zlen * unit(rng);
      P[i].Mass = 1;
    }
  std::vector<std::pair<peanokey, int>> order(NumPart);
  const double to_key = (double) (1 << KEY_BITS_PER_AXIS) / All.BoxSize;
  for(int i = 0; i < NumPart; i++)
    order[i] = {peano_hilbert_key((int) (P[i].Pos[0] * to_key), (int) (P[i].Pos[1] * to_key),
                                  (int) (P[i].Pos[2] * to_key), KEY_BITS_PER_AXIS),
                i};
  std::sort(order.begin(), order.end());
  std::vector<particle_data> sorted(NumPart);
  for(int i = 0; i < NumPart; i++)
    sorted[i] = P[order[i].second];
  std::copy(sorted.begin(), sorted.end(), P);

  /* a first computation touches every page of the arena it uses, as the
   * steps long before it would have done in a running simulation */
  pmforce_periodic(0, nullptr);
  double t_force = time_collective(reps, [] { pmforce_periodic(0, nullptr); });

  rfftwnd_mpi_plan forward = rfftw3d_mpi_create_plan(MPI_COMM_WORLD, PMGRID, PMGRID, PMGRID, FFTW_REAL_TO_COMPLEX,
                                                     FFTW_ESTIMATE | FFTW_IN_PLACE);
  rfftwnd_mpi_plan inverse = rfftw3d_mpi_create_plan(MPI_COMM_WORLD, PMGRID, PMGRID, PMGRID, FFTW_COMPLEX_TO_REAL,
                                                     FFTW_ESTIMATE | FFTW_IN_PLACE);
  int nx, x0, ny, y0, fftsize;
  rfftwnd_mpi_local_sizes(forward, &nx, &x0, &ny, &y0, &fftsize);
  fftw_real *mesh = (fftw_real *) mymalloc("mesh", (size_t) fftsize * sizeof(fftw_real));
  fftw_real *work = (fftw_real *) mymalloc("work", (size_t) fftsize * sizeof(fftw_real));
  for(int k = 0; k < fftsize; k++)
    mesh[k] = (fftw_real) unit(rng);
  rfftwnd_mpi(forward, 1, mesh, work, FFTW_TRANSPOSED_ORDER);
  rfftwnd_mpi(inverse, 1, mesh, work, FFTW_TRANSPOSED_ORDER);
  double t_fft = time_collective(reps, [&] {
    rfftwnd_mpi(forward, 1, mesh, work, FFTW_TRANSPOSED_ORDER);
    rfftwnd_mpi(inverse, 1, mesh, work, FFTW_TRANSPOSED_ORDER);
  });

  myfree(work);
  myfree(mesh);

  float *grid = (float *) mymalloc("grid", (size_t) PMGRID * PMGRID * PMGRID * sizeof(float));
  volatile double sink = plain_cic(grid);
  double t_cic = time_collective(reps, [&] { sink = sink + plain_cic(grid); });
  myfree(grid);

  if(ThisTask == 0)
    {
      printf("\nperiodic long-range force, %d^3 mesh, %lld particles on %d tasks: %.4f s\n", PMGRID, ntot, NTask,
             t_force);
      printf("bare forward + inverse transform of the same mesh:                    %.4f s\n", t_fft);
      printf("plain CIC deposit + 4 interpolations on a task's own whole mesh:      %.4f s\n", t_cic);
      printf("ratio force / transforms: %.2f\n", t_force / t_fft);
      printf("ratio force / (transforms + plain CIC): %.2f (target at most 3)\n", t_force / (t_fft + t_cic));
    }

  myfree(P);
  MPI_Finalize();
  return 0;
}
