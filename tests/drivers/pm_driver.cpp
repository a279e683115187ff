/* Runs one piece of the periodic mesh named on the command line, for tests
 * that compare whole runs or expect a run to stop:
 *   powerspec <dir>  the power spectrum of a fixed particle set into <dir>
 *   storage <N>      the size check of an N^3 mesh before its plans are made
 *   transpose <N>    the slab set-up of an N^3 mesh split evenly over the tasks
 *   softening        a power spectrum with a softening length of zero */
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <mpi.h>

#include "allvars.h"
#include "proto.h"

namespace {

/* 5000 particles on the nodes of a mesh 32 times finer than the 32^3 mesh
 * of a box of side 32, with masses 1 and 0.5: every cloud-in-cell weight
 * and every mesh sum is exact, so the mesh does not depend on the order in
 * which tasks add their contributions. */
void power_spectrum_of_fixed_set(const char *outdir)
{
  All.BoxSize = PMGRID;
  All.Time = 0.25;
  All.UnitLength_in_cm = 3.085678e24;
  All.SofteningTable[1] = 0.01;
  snprintf(All.OutputDir, sizeof(All.OutputDir), "%s", outdir);
  pm_init_periodic();

  const int ntot = 5000;
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> node(0, 32 * PMGRID - 1);
  P = (particle_data *) mymalloc("P", (ntot / NTask + 1) * sizeof(particle_data));
  NumPart = 0;
  long long ntot_type[PARTTYPE_COUNT] = {0, 0, 0, 0, 0, 0};
  for(int k = 0; k < ntot; k++)
    {
      double pos[3] = {node(rng) / 32.0, node(rng) / 32.0, node(rng) / 32.0};
      int type = k % 4 == 0 ? PARTTYPE_STAR : PARTTYPE_DM;
      ntot_type[type]++;
      if(k % NTask != ThisTask)
        continue;
      P[NumPart] = particle_data{};
      for(int a = 0; a < 3; a++)
        P[NumPart].Pos[a] = pos[a];
      P[NumPart].Mass = k % 2 ? 1.0 : 0.5;
      P[NumPart].Type = type;
      NumPart++;
    }
  calculate_power_spectra(5, ntot_type);
}

}  // namespace

int main(int argc, char **argv)
{
  MPI_Init(&argc, &argv);
  set_task_numbers();
  std::string what = argc > 1 ? argv[1] : "";

  All.MaxMemSize = 64;
  mymalloc_init();

  if(what == "powerspec" && argc > 2)
    power_spectrum_of_fixed_set(argv[2]);
  else if(what == "softening")
    {
      All.BoxSize = PMGRID;
      pm_init_periodic();
      All.SofteningTable[1] = 0;
      long long ntot_type[PARTTYPE_COUNT] = {0, 1, 0, 0, 0, 0};
      NumPart = 0;
      calculate_power_spectra(0, ntot_type);
    }
  else if(what == "storage" && argc > 2)
    {
      int n = atoi(argv[2]);
      pm_slab_check_size(n, 2 * (n / 2 + 1));
    }
  else if(what == "transpose" && argc > 2)
    {
      int n = atoi(argv[2]);
      pm_slab_mesh<uint32_t> mesh = {};
      mesh.N = n;
      mesh.N2 = 2 * (n / 2 + 1);
      mesh.M = n;
      std::vector<int> table(n);
      int nslab = n / NTask;
      pm_slab_setup(&mesh, table.data(), nslab, ThisTask * nslab, nslab, ThisTask * nslab, nslab * n * mesh.N2);
    }
  else
    {
      printf("unknown piece '%s'\n", what.c_str());
      MPI_Finalize();
      return 2;
    }

  /* task 0 reports: it is the one that writes files, and a task that is
   * about to be aborted from elsewhere may still get here */
  MPI_Barrier(MPI_COMM_WORLD);
  if(ThisTask == 0)
    printf("no stop\n");
  MPI_Finalize();
  return 0;
}
