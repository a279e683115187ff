/* Drives the group numbering (fof_save_groups with no output) on hand-made
 * lists; the mode is named on the command line:
 *   consistent   the particle list, the group list and the group records
 *                agree: every task prints the numbers of its groups
 *   mislabelled  a group record of task 1 carries a label that is not in
 *                the group list, below the label of the entry it lands on
 *   beyond       a group record of task 1 carries a label above every
 *                entry of the list
 * Run on two tasks.  Each task holds six dark-matter particles in two
 * groups of its own: IDs 100 (t + 1) + i, groups {0..3} and {4, 5}
 * labelled by their first IDs.  Without a stop it prints "driver finished". */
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
      printf("usage: fof_numbering_stop_driver <mode>\n");
      MPI_Abort(MPI_COMM_WORLD, 2);
    }
  std::string mode = argv[1];

  All.MaxMemSize = 64;
  mymalloc_init();
  All.MaxPart = All.MaxPartSph = 10;
  All.MaxPartMet = All.MaxPartBH = 1;
  allocate_memory();
  All.UnitMass_in_g = 1.989e43;
  All.HubbleParam = 0.7;
  All.cf_Hz = 2.5e-18;

  const int first_of_group[2] = {0, 4}, len_of_group[2] = {4, 2};
  NumPart = 6;
  N_gas = N_stars = N_BHs = 0;
  std::vector<fof_particle_list> plist(NumPart);
  for(int i = 0; i < NumPart; i++)
    {
      memset(&P[i], 0, sizeof P[i]);
      P[i].ID = (MyIDType) (100 * (ThisTask + 1) + i);
      P[i].Type = PARTTYPE_DM;
      P[i].Mass = 1;
      plist[i].MinID = P[i < 4 ? 0 : 4].ID;
      plist[i].MinIDTask = (MyIDType) ThisTask;
      plist[i].Pindex = i;
    }

  Ngroups = NgroupsExt = 2;
  TotNgroups = 2 * NTask;
  TotNids = (long long) NumPart * NTask;
  std::vector<fof_group_list> glist(NgroupsExt);
  std::vector<group_properties> groups(Ngroups);
  memset(glist.data(), 0, glist.size() * sizeof(fof_group_list));
  memset(groups.data(), 0, groups.size() * sizeof(group_properties));
  for(int g = 0; g < Ngroups; g++)
    {
      glist[g].MinID = groups[g].MinID = P[first_of_group[g]].ID;
      glist[g].MinIDTask = groups[g].MinIDTask = (MyIDType) ThisTask;
      glist[g].LocCount = glist[g].LocDMCount = len_of_group[g];
      groups[g].Len = groups[g].LenType[PARTTYPE_DM] = len_of_group[g];
      groups[g].Mass = groups[g].MassType[PARTTYPE_DM] = len_of_group[g];
    }
  if(ThisTask == 1 && mode == "mislabelled")
    groups[0].MinID = 199;
  if(ThisTask == 1 && mode == "beyond")
    groups[1].MinID = 205;

  FOF_PList = plist.data();
  FOF_GList = glist.data();
  Group = groups.data();
  fof_save_groups(-1, 0);

  for(int t = 0; t < NTask; t++)
    {
      if(t == ThisTask)
        for(int g = 0; g < Ngroups; g++)
          printf("task %d: group %d len %d label %llu\n", ThisTask, Group[g].GrNr, Group[g].Len,
                 (unsigned long long) Group[g].MinID);
      fflush(stdout);
      MPI_Barrier(MPI_COMM_WORLD);
    }
  if(ThisTask == 0)
    printf("driver finished\n");
  fflush(stdout);
  MPI_Finalize();
  return 0;
}
