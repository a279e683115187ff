/* One periodic long-range force computation (PMGRID^3 particles on the
 * PMGRID^3 mesh) against the bare transforms it cannot do without: one
 * forward and one inverse real-to-complex transform of the same mesh, with
 * plans of the same kind, timed in the same run.  Meant for a build with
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

  if(ThisTask == 0)
    {
      printf("\nperiodic long-range force, %d^3 mesh, %lld particles on %d tasks: %.4f s\n", PMGRID, ntot, NTask,
             t_force);
      printf("bare forward + inverse transform of the same mesh:                    %.4f s\n", t_fft);
      printf("ratio force / transforms: %.2f\n", t_force / t_fft);
    }

  myfree(work);
  myfree(mesh);
  myfree(P);
  MPI_Finalize();
  return 0;
}
