/* Drives the local tree and the serial search into their stops, named on
 * the command line:
 *   nodes     a local tree with room for two nodes over spread particles (1)
 *   extent    an extent asked for a count without a list (1121)
 *   missing   a group none of whose particles lie at or after the start (312)
 *   split     a group whose particles are not contiguous (312)
 *   overlap   candidate segments that overlap without nesting (121235513)
 *   nocentre  properties over all tasks of a subhalo no task holds (1219)
 *   fine      a small cold group processed to the end */
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <mpi.h>

#include "allvars.h"
#include "fof.h"
#include "lumtrak.h"
#include "proto.h"

namespace {

std::vector<particle_data> store_p;
std::vector<group_properties> groups;

void settings(void)
{
  All.MaxMemSize = 64;
  mymalloc_init();
  All.BoxSize = 10;
  boxSize = 10;
  boxHalf = 5;
  All.G = 1;
  All.Time = 1;
  All.ComovingIntegrationOn = 0;
  All.Hubble = 0.1;
  All.Omega0 = 0.3;
  All.OmegaLambda = 0.7;
  All.HubbleParam = 0.7;
  All.UnitLength_in_cm = 3.085678e21;
  All.ErrTolThetaLumtrak = 0.7;
  All.DesLinkNgb = 10;
  for(int t = 0; t < PARTTYPE_COUNT; t++)
    {
      All.SofteningTable[t] = 0.01;
      All.ForceSoftening[t] = 0.028;
    }
  std::mt19937 rng(3);
  for(int i = 0; i < RANDOM_TABLE_LENGTH; i++)
    RndTable[i] = (rng() % 100000) / 100000.0;
}

/* n cold particles of group 1 around (5, 5, 5), densest first */
void load(int n)
{
  store_p.assign(n, particle_data());
  P = store_p.data();
  All.MaxPart = n;
  NumPart = n;
  std::mt19937_64 rng(8);
  std::uniform_real_distribution<double> uni(-0.05, 0.05);
  for(int i = 0; i < n; i++)
    {
      P[i].ID = 1 + (MyIDType) i;
      P[i].Type = PARTTYPE_DM;
      P[i].Mass = 1;
      P[i].GrNr = 1;
      P[i].SubNr = GRNR_NONE;
      P[i].origindex = i;
      P[i].DM_Hsml = 0.05;
      P[i].DM_Density = 1000.0 - i;
      double scale = 0.2 + 0.8 * i / n;
      for(int k = 0; k < 3; k++)
        P[i].Pos[k] = 5 + scale * uni(rng);
    }
  groups.assign(1, group_properties());
  Group = groups.data();
  Ngroups = 1;
  Group[0].Len = n;
  Group[0].GrNr = 1;
  for(int k = 0; k < 3; k++)
    Group[0].CM[k] = 5;
  MaxNsubgroups = n / All.DesLinkNgb;
  Nsubgroups = 0;
  SubGroup = (subgroup_properties *) mymalloc("SubGroup", MaxNsubgroups * sizeof(subgroup_properties));
}

}  // namespace

int main(int argc, char **argv)
{
  MPI_Init(&argc, &argv);
  MPI_Comm_rank(MPI_COMM_WORLD, &ThisTask);
  MPI_Comm_size(MPI_COMM_WORLD, &NTask);
  if(argc < 2)
    {
      printf("usage: %s mode\n", argv[0]);
      endrun(1);
    }
  std::string mode = argv[1];
  settings();
  load(40);

  if(mode == "nodes")
    {
      lumtrak_loctree_treeallocate(2, All.MaxPart);
      std::vector<unbind_data> list(NumPart);
      for(int i = 0; i < NumPart; i++)
        list[i].index = i;
      lumtrak_loctree_findExtent(NumPart, list.data());
      lumtrak_loctree_treebuild(NumPart, list.data());
    }
  else if(mode == "extent")
    lumtrak_loctree_findExtent(5, nullptr);
  else if(mode == "missing")
    {
      lumtrak_loctree_treeallocate(100, All.MaxPart);
      Group[0].GrNr = 2;
      lumtrak_process_group_serial(0, 0);
    }
  else if(mode == "split")
    {
      lumtrak_loctree_treeallocate(100, All.MaxPart);
      P[20].GrNr = 3;
      lumtrak_process_group_serial(0, 0);
    }
  else if(mode == "overlap")
    {
      cand_dat cand[2];
      memset(cand, 0, sizeof cand);
      cand[0].rank = 0;
      cand[0].len = 20;
      cand[1].rank = 10;
      cand[1].len = 20;
      lumtrak_serial_number_candidates(cand, 2);
    }
  else if(mode == "nocentre")
    {
      sub_properties sp;
      memset(&sp, 0, sizeof sp);
      velta_lumtrak_determine_sub_halo_properties(nullptr, 0, &sp, 1);
    }
  else if(mode == "fine")
    {
      lumtrak_loctree_treeallocate(200, All.MaxPart);
      lumtrak_process_group_serial(0, 0);
      printf("subhaloes %d of length %d\n", Nsubgroups, Nsubgroups > 0 ? SubGroup[0].Len : 0);
      lumtrak_loctree_treefree();
    }

  printf("driver finished\n");
  fflush(stdout);
  MPI_Finalize();
  return 0;
}
