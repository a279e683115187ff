/* Drives the neighbour searches, the timestep limiter and the node drift
 * into their stops; the mode is named on the command line:
 *   table-<search>    an export table without room for one record (13004,
 *                     13003, 13005 for the rollback searches)
 *   pseudo-<search>   a search of an imported record that meets a pseudo
 *                     particle (12312, 23131, 123192)
 *   limiter           the limiter with an export table without room (12998)
 *   drift             a node whose pending kick is older than the node
 *                     (the assertion stop)
 * Run on two tasks; in a mode without a stop it prints "driver finished". */
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <mpi.h>

#include "allvars.h"
#include "proto.h"

namespace {

void settings(void)
{
  All.MaxMemSize = 256;
  mymalloc_init();
  All.BoxSize = 100;
  boxSize = All.BoxSize;
  boxHalf = 0.5 * All.BoxSize;
  All.ComovingIntegrationOn = 0;
  All.Timebase_interval = 1e-3;
  All.Ti_Current = 0;
  All.PartAllocFactor = 1.5;
  All.TopNodeAllocFactor = 0.008;
  All.TreeAllocFactor = 0.7;
  All.HighestActiveTimeBin = All.HighestOccupiedTimeBin = 10;
  All.PM_Ti_begstep = All.PM_Ti_endstep = -1;
  GrNr = -1;
  for(int t = 0; t < PARTTYPE_COUNT; t++)
    All.ForceSoftening[t] = 0.1;
  for(int b = 0; b < NTIMEBINS; b++)
    TimeBinActive[b] = 1;
  std::mt19937 rng(99);
  for(int i = 0; i < RANDOM_TABLE_LENGTH; i++)
    RndTable[i] = (rng() % 100000) / 100000.0;
}

/* n uniform gas and dark-matter particles over the tasks, all in bin 2 */
void load(int n)
{
  All.MaxPart = All.MaxPartSph = n + 100;
  All.MaxPartMet = All.MaxPartBH = 1;
  allocate_memory();
  NumPart = N_gas = N_stars = N_BHs = Stars_converted = 0;

  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> uni(0.0, 100.0);
  long long ngas = 0;
  for(int pass = 0; pass < 2; pass++)
    for(int j = 0; j < n; j++)
      {
        double pos[3];
        for(int k = 0; k < 3; k++)
          pos[k] = uni(rng);
        int type = j % 2 == 0 ? PARTTYPE_GAS : PARTTYPE_DM;
        if((type == PARTTYPE_GAS) != (pass == 0))
          continue;
        ngas += type == PARTTYPE_GAS;
        if(j % NTask != ThisTask)
          continue;
        int i = NumPart++;
        memset(&P[i], 0, sizeof P[i]);
        P[i].ID = 1 + (MyIDType) j;
        P[i].Type = type;
        P[i].Mass = 1;
        P[i].TimeBin = 2;
        P[i].Hsml = 5;
        P[i].GrNr = GRNR_NONE;
        for(int k = 0; k < 3; k++)
          P[i].Pos[k] = pos[k];
        if(type == PARTTYPE_GAS)
          {
            memset(&SphP[i], 0, sizeof SphP[i]);
            SphP[i].Entropy = 1;
            N_gas++;
          }
      }
  All.TotNumPart = n;
  All.TotN_gas = ngas;
  All.TotN_stars = All.TotBHs = 0;

  domain_Decomposition(1, 0);
  force_treebuild(NumPart, nullptr);
  reconstruct_timebins();
}

/* a pseudo particle of this task's tree, -1 when there is none */
int some_pseudo_particle(void)
{
  for(int k = 0; k < NTopleaves; k++)
    if(DomainTask[k] != ThisTask)
      return All.MaxPart + MaxNodes + k;
  return -1;
}

/* one search, named by its function, called on task 0 */
int search(const std::string &name, int start, int mode)
{
  MyDouble centre[3] = {50, 50, 50};
  double hsml = 80; /* every top leaf of the other task lies within reach */
  int nexport = 0;
  std::vector<int> list(NumPart);
  Ngblist = list.data();

  if(name == "variable-threads")
    return ngb_treefind_variable_threads(centre, hsml, 0, &start, mode, Exportflag, Exportnodecount, Exportindex,
                                         list.data());
  if(name == "variable")
    return ngb_treefind_variable(centre, hsml, 0, &start, mode, &nexport, Send_count);
  if(name == "pairs")
    return ngb_treefind_pairs(centre, hsml, 0, &start, mode, &nexport, Send_count);
  if(name == "fof-primary")
    return ngb_treefind_fof_primary(centre, hsml, 0, &start, mode, &nexport, Send_count, 1 << PARTTYPE_DM);
  if(name == "fof-nearest")
    return ngb_treefind_fof_nearest(centre, hsml, 0, &start, mode, &nexport, Send_count, 1 << PARTTYPE_DM);
  printf("unknown search %s\n", name.c_str());
  return -2;
}

}  // namespace

int main(int argc, char **argv)
{
  MPI_Init(&argc, &argv);
  set_task_numbers();
  if(argc < 2)
    {
      printf("usage: ngb_stop_driver <mode>\n");
      MPI_Abort(MPI_COMM_WORLD, 2);
    }
  std::string mode = argv[1];
  settings();
  load(400);

  /* export tables without room for one record */
  All.BufferSize = 1e-6;
  All.BunchSize = 0;
  std::vector<data_index> table(1);
  std::vector<data_nodelist> nodes(1);
  DataIndexTable = table.data();
  DataNodeList = nodes.data();
  Nexport = 0;
  for(int t = 0; t < NTask; t++)
    {
      Exportflag[t] = -1;
      Send_count[t] = 0;
    }

  if(mode.rfind("table-", 0) == 0)
    {
      if(ThisTask == 0)
        printf("search returned %d\n", search(mode.substr(6), All.MaxPart, 0));
    }
  else if(mode.rfind("pseudo-", 0) == 0)
    {
      int pseudo = some_pseudo_particle();
      if(ThisTask == 0 && pseudo >= 0)
        printf("search returned %d\n", search(mode.substr(7), pseudo, 1));
    }
  else if(mode == "limiter")
    timestep_limiter();
  else if(mode == "drift")
    {
      if(ThisTask == 0)
        {
          int no = All.MaxPart;
          Nodes[no].u.d.bitflags |= BITFLAG_KICKED;
          Extnodes[no].Ti_lastkicked = Nodes[no].Ti_current + 5;
          force_drift_node(no, Nodes[no].Ti_current + 10);
        }
    }

  MPI_Barrier(MPI_COMM_WORLD);
  if(ThisTask == 0)
    printf("driver finished\n");
  fflush(stdout);
  MPI_Finalize();
  return 0;
}
