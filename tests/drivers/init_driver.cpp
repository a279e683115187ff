/* Runs parts of the preparation of a run for the init tests.
 *
 *   init_driver <ParameterFile> prepare <RestartFlag> <RestartSnapNum> <dumpfile> [<snapnum to write>]
 *       the whole start-up as the program runs it; then task 0 writes every
 *       particle (ID, type, time bin, position, velocity, mass, entropy,
 *       smoothing length, OldAcc),
 *       sorted by ID, and the run state into dumpfile; with a snapshot
 *       number the prepared particles are also written as that snapshot.
 *   init_driver <ParameterFile> omega <total mass>
 *       check_omega over particles of that total mass, spread over the tasks.
 *   init_driver <ParameterFile> ids unique|within|border|empty
 *       the ID test over 4 particles per task (none on the last task for
 *       "empty"), with one ID doubled inside a task's sorted share
 *       ("within") or across the border of the first two shares ("border").
 * Prints "no stop" when the checks pass. */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <mpi.h>

#include "allvars.h"
#include "proto.h"
#include "velta/velta_vars.h"

namespace {

struct dumped_particle {
  MyIDType id;
  int type, timebin;
  double pos[3], vel[3], mass, entropy, hsml, oldacc;
};

void dump_particles_sorted(const char *fname)
{
  std::vector<dumped_particle> local(NumPart);
  for(int i = 0; i < NumPart; i++)
    {
      dumped_particle &d = local[i];
      d.id = P[i].ID;
      d.type = P[i].Type;
      d.timebin = P[i].TimeBin;
      for(int k = 0; k < 3; k++)
        {
          d.pos[k] = P[i].Pos[k];
          d.vel[k] = P[i].Vel[k];
        }
      d.mass = P[i].Mass;
      d.entropy = P[i].Type == PARTTYPE_GAS ? SphP[i].Entropy : 0;
      d.hsml = P[i].Hsml;
      d.oldacc = P[i].OldAcc;
    }

  int nbytes = NumPart * (int) sizeof(dumped_particle);
  std::vector<int> counts(NTask), offsets(NTask);
  MPI_Gather(&nbytes, 1, MPI_INT, counts.data(), 1, MPI_INT, 0, MPI_COMM_WORLD);
  int total = 0;
  for(int t = 0; t < NTask; t++)
    {
      offsets[t] = total;
      total += counts[t];
    }
  std::vector<dumped_particle> all(ThisTask == 0 ? total / sizeof(dumped_particle) : 0);
  MPI_Gatherv(local.data(), nbytes, MPI_BYTE, all.data(), counts.data(), offsets.data(), MPI_BYTE, 0,
              MPI_COMM_WORLD);
  if(ThisTask != 0)
    return;

  std::sort(all.begin(), all.end(), [](const dumped_particle &a, const dumped_particle &b) { return a.id < b.id; });
  FILE *fd = fopen(fname, "w");
  fprintf(fd, "state TimeBegin %.17g Time %.17g Ti_Current %d SnapshotFileCount %d TotNumPart %lld TotBHs %d\n",
          All.TimeBegin, All.Time, All.Ti_Current, All.SnapshotFileCount, All.TotNumPart, All.TotBHs);
  for(const dumped_particle &d : all)
    fprintf(fd, "%llu %d %d %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g\n", d.id, d.type, d.timebin,
            d.pos[0], d.pos[1], d.pos[2], d.vel[0], d.vel[1], d.vel[2], d.mass, d.entropy, d.hsml, d.oldacc);
  fclose(fd);
}

/* Only what the checks need: the settings, the arena and the units, and a
 * particle store of `per_task` dark-matter slots. */
void settings_and_store(const char *paramfile, int per_task)
{
  read_parameter_file(paramfile);
  mymalloc_init();
  set_units();
  All.MaxPart = per_task > 0 ? per_task : 1;
  All.MaxPartSph = All.MaxPartMet = All.MaxPartBH = 0;
  allocate_memory();
  NumPart = N_gas = N_stars = N_BHs = 0;
}

void add_particle(MyIDType id, double mass)
{
  int i = NumPart++;
  P[i] = particle_data{};
  P[i].Type = PARTTYPE_DM;
  P[i].ID = id;
  P[i].Mass = mass;
}

}  // namespace

int main(int argc, char **argv)
{
  MPI_Init(&argc, &argv);
  set_task_numbers();
  if(argc < 4)
    {
      printf("usage: init_driver <ParameterFile> prepare|omega|ids ...\n");
      MPI_Finalize();
      return 2;
    }
  std::string what = argv[2];
  WallclockTime = second();

  if(what == "prepare" && argc >= 6)
    {
      snprintf(ParameterFile, sizeof ParameterFile, "%s", argv[1]);
      RestartFlag = atoi(argv[3]);
      RestartSnapNum = atoi(argv[4]);
      begrun();
      dump_particles_sorted(argv[5]);
      if(argc >= 7)
        savepositions(atoi(argv[6]), 0);
      close_outputfiles();
    }
  else if(what == "omega")
    {
      settings_and_store(argv[1], 2);
      /* unequal shares, so that a sum over one task alone would be wrong */
      double total = atof(argv[3]);
      double weight_sum = NTask * (NTask + 1) / 2.0;
      double share = total * (ThisTask + 1) / weight_sum;
      add_particle(2 * ThisTask + 1, 0.25 * share);
      add_particle(2 * ThisTask + 2, 0.75 * share);
      check_omega();
    }
  else if(what == "ids")
    {
      std::string scenario = argv[3];
      settings_and_store(argv[1], 4);
      /* global IDs 1 .. 4 NTask dealt out in reverse, so that the sort has
       * to move them; after the sort task t holds 4t+1 .. 4t+4 */
      int n = (scenario == "empty" && ThisTask == NTask - 1) ? 0 : 4;
      for(int j = 0; j < n; j++)
        {
          MyIDType id = 4 * NTask - (MyIDType) (4 * ThisTask + j);
          if(scenario == "within" && id == 6)
            id = 7; /* share of task 1: 5 7 7 8 */
          if(scenario == "border" && id == 5)
            id = 4; /* shares 1 2 3 4 | 4 6 7 8 */
          add_particle(id, 1);
        }
      test_id_uniqueness();
    }
  else
    {
      printf("unknown request '%s'\n", what.c_str());
      MPI_Finalize();
      return 2;
    }

  printf("no stop\n");
  fflush(stdout);
  MPI_Finalize();
  return 0;
}
