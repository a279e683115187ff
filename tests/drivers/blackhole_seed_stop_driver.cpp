/* Drives black-hole seeding into its stops; the mode is named on the command
 * line:
 *   full      the task that holds the densest gas has no free black-hole
 *             record (8890)
 *   not_gas   the densest particle of the group is no longer gas (7772)
 *   room      as full, with room for exactly the one new record
 *   invalid_feedback_mode   the black-hole heating temperature of an
 *             invalid feedback mode (-31415)
 * Run on two tasks: task 0 owns one massive group whose densest gas
 * particle lies on task 1.  Without a stop it prints "driver finished". */
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <mpi.h>

#include "allvars.h"
#include "fof.h"
#include "proto.h"

int main(int argc, char **argv)
{
  MPI_Init(&argc, &argv);
  set_task_numbers();
  if(argc < 2)
    {
      printf("usage: blackhole_seed_stop_driver <mode>\n");
      MPI_Abort(MPI_COMM_WORLD, 2);
    }
  std::string mode = argv[1];

  /* the heating temperature of a feedback mode that start-up never sets */
  if(mode == "invalid_feedback_mode")
    {
      All.velta_bh_feedback_mode = INVALID_BH_FEEDBACK_MODE;
      printf("temperature %g\n", velta_bh_feedback_temperature(1, 1, 1));
      printf("driver finished\n");
      fflush(stdout);
      MPI_Finalize();
      return 0;
    }

  All.MaxMemSize = 64;
  mymalloc_init();
  All.MaxPart = All.MaxPartSph = 10;
  All.MaxPartMet = 1;
  All.MaxPartBH = 1;
  allocate_memory();
  All.MaxPartBH = mode == "room" ? 1 : 0;

  /* two gas particles and one dark-matter particle per task */
  NumPart = 3;
  N_gas = 2;
  N_stars = N_BHs = Stars_converted = 0;
  for(int i = 0; i < NumPart; i++)
    {
      memset(&P[i], 0, sizeof P[i]);
      P[i].ID = 1 + (MyIDType) (10 * ThisTask + i);
      P[i].Type = i < N_gas ? PARTTYPE_GAS : PARTTYPE_DM;
      P[i].Mass = 1;
      P[i].TimeBin = 4;
    }
  All.TotN_gas = 2 * NTask;
  All.TotBHs = 0;
  All.Omega0 = 1;
  All.OmegaBaryon = 0.2;
  All.DMParticleMass = 1;
  All.MinFoFMassForNewSeed = 10;
  All.SeedBlackHoleMass = 1e-4;
  All.Time = 0.25;

  std::vector<group_properties> groups(1);
  memset(groups.data(), 0, sizeof(group_properties));
  Group = groups.data();
  Ngroups = 0;
  if(ThisTask == 0)
    {
      Ngroups = 1;
      Group[0].LenType[1] = 8;
      Group[0].index_maxdens = mode == "not_gas" ? 2 : 1;
      Group[0].task_maxdens = NTask - 1;
    }

  fof_make_black_holes();

  if(ThisTask == NTask - 1)
    printf("task %d: N_BHs=%d type=%d PID=%u\n", ThisTask, N_BHs, (int) P[1].Type, BHP[0].PID);
  fflush(stdout);
  MPI_Barrier(MPI_COMM_WORLD);
  if(ThisTask == 0)
    printf("driver finished\n");
  fflush(stdout);
  MPI_Finalize();
  return 0;
}
