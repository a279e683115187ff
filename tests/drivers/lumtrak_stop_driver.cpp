/* Drives the subhalo finder's exchanges into their capacity stops, named on
 * the command line.  Run on 2 tasks: task 1 sends everything to task 0,
 * whose arrays have room for exactly what it holds (vectors of exactly
 * their capacity, so that a write past them shows in the sanitizer build).
 * "exchanged" is printed only when an exchange returns. */
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <mpi.h>

#include "allvars.h"
#include "lumtrak.h"
#include "proto.h"

namespace {

std::vector<particle_data> store_p;
std::vector<sph_particle_data> store_sph;
std::vector<met_particle_data> store_met;
std::vector<bh_particle_data> store_bh;

void capacities(int maxpart, int maxsph, int maxmet, int maxbh)
{
  All.MaxPart = maxpart;
  All.MaxPartSph = maxsph;
  All.MaxPartMet = maxmet;
  All.MaxPartBH = maxbh;
  store_p.assign(maxpart, particle_data());
  store_sph.assign(maxsph, sph_particle_data());
  store_met.assign(maxmet, met_particle_data());
  store_bh.assign(maxbh, bh_particle_data());
  P = store_p.data();
  SphP = store_sph.data();
  MetP = store_met.data();
  BHP = store_bh.data();
  NumPart = N_gas = N_stars = N_BHs = 0;
}

/* appends a particle with its record; gas must come first */
void add(int type)
{
  int i = NumPart++;
  memset(&P[i], 0, sizeof P[i]);
  P[i].ID = 1 + i + 100000 * ThisTask;
  P[i].Type = type;
  P[i].Mass = 1;
  P[i].targettask = 0;
  P[i].origintask = 0;
  if(type == PARTTYPE_GAS)
    N_gas++;
  if(type == PARTTYPE_STAR)
    {
      MetP[N_stars].PID = i;
      P[i].MetID = N_stars++;
    }
  if(type == PARTTYPE_BH)
    {
      BHP[N_BHs].PID = i;
      P[i].BHID = N_BHs++;
    }
}

}  // namespace

int main(int argc, char **argv)
{
  MPI_Init(&argc, &argv);
  set_task_numbers();
  std::string what = argc > 1 ? argv[1] : "";
  All.MaxMemSize = 64;
  mymalloc_init();

  /* two particles of each kind on every task; task 0 has room for what
   * arrives of everything but the kind under test */
  int room[4] = {16, 4, 4, 4};
  int kind = what == "particle_capacity" || what == "distribute_capacity" ? 0
             : what == "gas_capacity"                                     ? 1
             : what == "star_capacity"                                    ? 2
                                                                          : 3;
  if(ThisTask == 0)
    room[kind] = kind == 0 ? 8 : 2;
  capacities(room[0], room[1], room[2], room[3]);
  add(PARTTYPE_GAS);
  add(PARTTYPE_GAS);
  add(PARTTYPE_DM);
  add(PARTTYPE_STAR);
  add(PARTTYPE_STAR);
  add(PARTTYPE_BH);
  add(PARTTYPE_BH);
  add(PARTTYPE_DM);
  if(ThisTask == 1 && kind != 0)
    {
      /* only the kind under test leaves, so that only its room runs out */
      int type = kind == 1 ? PARTTYPE_GAS : kind == 2 ? PARTTYPE_STAR : PARTTYPE_BH;
      for(int i = 0; i < NumPart; i++)
        if(P[i].Type != type)
          P[i].targettask = 1;
    }
  else if(ThisTask == 0)
    for(int i = 0; i < NumPart; i++)
      P[i].targettask = 0;

  if(what == "distribute_capacity")
    lumtrak_distribute_particles(1);
  else
    lumtrak_exchange();
  printf("task %d: exchanged\n", ThisTask);
  fflush(stdout);
  MPI_Finalize();
  return 0;
}
