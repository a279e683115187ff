/* Runs the long-range force of a fixed particle set, for the tests that
 * compare runs on different task counts or expect a run to stop:
 *   forces <file>  both meshes on a zoom-like set, then once more after a
 *              particle of the region has left it; task 0 writes every
 *              particle's ID, GravPM and PM_Potential in ID order to <file>
 *   nohighres  the placement of the region in a set without any particle
 *              of the region's types */
#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <mpi.h>

#include "allvars.h"
#include "proto.h"

namespace {

/* particle g of ntot goes to task g mod NTask */
void make_particles(int ntot, bool with_region)
{
  P = (particle_data *) mymalloc("P", (ntot / NTask + 1) * sizeof(particle_data));
  NumPart = 0;
  std::mt19937 rng(4242);
  std::uniform_real_distribution<double> unit(0, 1);
  for(int g = 0; g < ntot; g++)
    {
      /* a dense high-resolution cloud in a box of heavier particles */
      const int region_types[] = {0, 1, 1, 4};
      int type = with_region && g % 2 ? region_types[(g / 2) % 4] : 2 + (g / 2) % 2 * 3;
      bool in_cloud = type == 0 || type == 1 || type == 4 || g % 7 == 0;
      double pos[3], mass = in_cloud ? 0.2 + 0.1 * unit(rng) : 2 + unit(rng);
      for(int a = 0; a < 3; a++)
        pos[a] = in_cloud ? 12 + 6 * unit(rng) : PMGRID * unit(rng);
      if(g % NTask != ThisTask)
        continue;
      particle_data &p = P[NumPart++];
      p = particle_data{};
      p.Type = type;
      p.ID = (MyIDType) g + 1;
      p.Mass = mass;
      for(int a = 0; a < 3; a++)
        p.Pos[a] = pos[a];
    }
}

/* ID, acceleration and potential of every particle, written by task 0 in
 * ID order (a file: the messages of other tasks cannot mix into it) */
void write_mesh_fields(FILE *fd, const char *label)
{
  std::vector<double> local;
  for(int i = 0; i < NumPart; i++)
    local.insert(local.end(),
                 {(double) P[i].ID, P[i].GravPM[0], P[i].GravPM[1], P[i].GravPM[2], P[i].PM_Potential});
  int n = (int) local.size();
  std::vector<int> counts(NTask), offsets(NTask);
  MPI_Gather(&n, 1, MPI_INT, counts.data(), 1, MPI_INT, 0, MPI_COMM_WORLD);
  int total = 0;
  for(int t = 0; t < NTask; t++)
    {
      offsets[t] = total;
      total += counts[t];
    }
  std::vector<double> all(ThisTask == 0 ? total : 0);
  MPI_Gatherv(local.data(), n, MPI_DOUBLE, all.data(), counts.data(), offsets.data(), MPI_DOUBLE, 0,
              MPI_COMM_WORLD);
  if(ThisTask != 0)
    return;

  std::vector<int> order(total / 5);
  for(size_t k = 0; k < order.size(); k++)
    order[k] = (int) k;
  std::sort(order.begin(), order.end(), [&](int a, int b) { return all[5 * a] < all[5 * b]; });
  for(int k : order)
    fprintf(fd, "%s %.0f %.9g %.9g %.9g %.9g\n", label, all[5 * k], all[5 * k + 1], all[5 * k + 2],
            all[5 * k + 3], all[5 * k + 4]);
}

}  // namespace

int main(int argc, char **argv)
{
  MPI_Init(&argc, &argv);
  set_task_numbers();
  std::string what = argc > 1 ? argv[1] : "";

  All.MaxMemSize = 64;
  All.BoxSize = PMGRID;
  All.G = 1;
  RestartFlag = 0;
  mymalloc_init();
  long_range_init();

  if(what == "forces" && argc > 2)
    {
      FILE *fd = nullptr;
      if(ThisTask == 0 && !(fd = fopen(argv[2], "w")))
        {
          printf("cannot write '%s'\n", argv[2]);
          MPI_Abort(MPI_COMM_WORLD, 2);
        }
      make_particles(600, true);
      long_range_init_regionsize();
      long_range_force();
      write_mesh_fields(fd, "first");

      /* particle 2 (type 0) leaves the region */
      for(int i = 0; i < NumPart; i++)
        if(P[i].ID == 2)
          P[i].Pos[0] = All.Xmaxtot[1][0] + 2.5;
      long_range_force();
      write_mesh_fields(fd, "second");
      if(fd)
        fclose(fd);
    }
  else if(what == "nohighres")
    {
      make_particles(50, false);
      long_range_init_regionsize();
    }
  else
    {
      printf("unknown piece '%s'\n", what.c_str());
      MPI_Finalize();
      return 2;
    }

  MPI_Barrier(MPI_COMM_WORLD);
  if(ThisTask == 0)
    printf("no stop\n");
  MPI_Finalize();
  return 0;
}
