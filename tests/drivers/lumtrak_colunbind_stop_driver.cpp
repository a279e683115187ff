/* Drives the unbinding of a large group's candidates into its stops, named
 * on the command line:
 *   nocentre  a collective set without members on any task (112; two tasks)
 *   exports   a potential walk with an export table too small for one
 *             record (13001; two tasks)
 *   pastend   a candidate whose particles are not there: the submark scan
 *             runs past the last particle (13213)
 *   foreign   the first marked particle belongs to another candidate (13199)
 *   fine      a small cold set unbound collectively, to the end */
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <mpi.h>

#include "allvars.h"
#include "lumtrak.h"
#include "proto.h"

namespace {

void settings(void)
{
  All.MaxMemSize = 128;
  mymalloc_init();
  All.BoxSize = 100;
  boxSize = 100;
  boxHalf = 50;
  inverse_boxSize = 0.01;
  All.ComovingIntegrationOn = 0;
  All.Time = 1;
  All.G = 1;
  All.Timebase_interval = 1e-3;
  All.Ti_Current = 0;
  All.PartAllocFactor = 1.5;
  All.TopNodeAllocFactor = 0.008;
  All.TreeAllocFactor = 0.7;
  All.BufferSize = 4;
  All.ErrTolThetaLumtrak = 0.5;
  All.DesLinkNgb = 10;
  All.HighestActiveTimeBin = All.HighestOccupiedTimeBin = 10;
  GrNr = -1;
  for(int t = 0; t < PARTTYPE_COUNT; t++)
    {
      All.SofteningTable[t] = 0.01;
      All.ForceSoftening[t] = 0.028;
    }
  for(int b = 0; b < NTIMEBINS; b++)
    TimeBinActive[b] = 1;
  std::mt19937 rng(99);
  for(int i = 0; i < RANDOM_TABLE_LENGTH; i++)
    RndTable[i] = (rng() % 100000) / 100000.0;
}

/* n cold dark-matter particles in a small cube about (50, 50, 50), dealt
 * round-robin to the tasks, decomposed */
void load_decomposed(int n)
{
  All.MaxPart = n + 100;
  All.MaxPartSph = All.MaxPartMet = All.MaxPartBH = 1;
  allocate_memory();
  NumPart = N_gas = N_stars = N_BHs = Stars_converted = 0;

  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> uni(-0.5, 0.5);
  for(int j = 0; j < n; j++)
    {
      double pos[3];
      for(int k = 0; k < 3; k++)
        pos[k] = 50 + uni(rng);
      if(j % NTask != ThisTask)
        continue;
      int i = NumPart++;
      memset(&P[i], 0, sizeof P[i]);
      P[i].ID = 1 + (MyIDType) j;
      P[i].Type = PARTTYPE_DM;
      P[i].Mass = 1;
      P[i].TimeBin = 10;
      P[i].GrNr = GRNR_NONE;
      for(int k = 0; k < 3; k++)
        P[i].Pos[k] = pos[k];
    }
  All.TotNumPart = n;
  All.TotN_gas = All.TotN_stars = All.TotBHs = 0;
  domain_Decomposition(1, 0);
}

/* particles with the given marks, in this order, on this task alone */
void load_marked(const std::vector<int> &marks)
{
  All.MaxPart = (int) marks.size() + 10;
  All.MaxPartSph = All.MaxPartMet = All.MaxPartBH = 1;
  allocate_memory();
  NumPart = (int) marks.size();
  for(int i = 0; i < NumPart; i++)
    {
      memset(&P[i], 0, sizeof P[i]);
      P[i].ID = 1 + (MyIDType) i;
      P[i].Mass = 1;
      P[i].Type = PARTTYPE_DM;
      P[i].submark = marks[i];
      P[i].origintask = ThisTask;
    }
}

}  // namespace

int main(int argc, char **argv)
{
  MPI_Init(&argc, &argv);
  set_task_numbers();
  if(argc < 2)
    {
      printf("usage: %s mode\n", argv[0]);
      endrun(1);
    }
  std::string mode = argv[1];
  settings();

  if(mode == "nocentre" || mode == "exports" || mode == "fine")
    {
      load_decomposed(200);
      std::vector<unbind_data> list(NumPart + 1);
      int num = 0;
      if(mode != "nocentre")
        for(int i = 0; i < NumPart; i++)
          list[num++].index = i;
      if(mode == "exports")
        All.BufferSize = 1e-6;
      int lentype[PARTTYPE_COUNT];
      num = lumtrak_col_unbind(list.data(), num, lentype);
      int total = 0;
      MPI_Allreduce(&num, &total, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
      if(ThisTask == 0)
        printf("bound %d\n", total);
    }
  else if(mode == "pastend" || mode == "foreign")
    {
      load_marked(mode == "pastend" ? std::vector<int>{1, 1, 2} : std::vector<int>{3, 3, 7, 7});
      std::vector<lumtrak_collective::cand_dat> cand(1);
      memset(cand.data(), 0, sizeof(cand[0]));
      cand[0].nsub = 5;
      cand[0].parent = 0;
      lumtrak_collective::candidates = cand.data();
      lumtrak_unbind_independent_ones(1);
    }
  else
    {
      printf("unknown mode %s\n", mode.c_str());
      endrun(1);
    }

  fflush(stdout);
  MPI_Barrier(MPI_COMM_WORLD);
  if(ThisTask == 0)
    printf("driver finished\n");
  MPI_Finalize();
  return 0;
}
