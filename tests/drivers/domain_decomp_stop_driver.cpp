/* Drives the domain decomposition into its stops, named on the command
 * line.  Run on 2 tasks. */
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <mpi.h>

#include "allvars.h"
#include "domain.h"
#include "proto.h"

namespace {

void settings(int maxpart, int maxsph, int maxmet, int maxbh)
{
  All.BoxSize = 100;
  All.ComovingIntegrationOn = 0;
  All.Timebase_interval = 1e-3;
  All.Ti_Current = 0;
  All.PartAllocFactor = 1.2;
  All.TopNodeAllocFactor = 0.008;
  All.TreeAllocFactor = 0.7;
  All.HighestActiveTimeBin = All.HighestOccupiedTimeBin = 10;
  GrNr = -1;
  All.MaxPart = maxpart;
  All.MaxPartSph = maxsph;
  All.MaxPartMet = maxmet;
  All.MaxPartBH = maxbh;
  allocate_memory();
  NumPart = N_gas = N_stars = N_BHs = Stars_converted = 0;
}

/* appends a particle with its star or black-hole record; gas must come first */
void add(int type, double x, double y, double z)
{
  int i = NumPart++;
  memset(&P[i], 0, sizeof P[i]);
  P[i].ID = 1 + i + 100000 * ThisTask;
  P[i].Type = type;
  P[i].Mass = 1;
  P[i].TimeBin = 10;
  P[i].GrNr = GRNR_NONE;
  P[i].Pos[0] = x;
  P[i].Pos[1] = y;
  P[i].Pos[2] = z;
  if(type == PARTTYPE_GAS)
    memset(&SphP[N_gas++], 0, sizeof(sph_particle_data));
  if(type == PARTTYPE_STAR)
    {
      memset(&MetP[N_stars], 0, sizeof(met_particle_data));
      MetP[N_stars].PID = i;
      P[i].MetID = N_stars++;
    }
  if(type == PARTTYPE_BH)
    {
      memset(&BHP[N_BHs], 0, sizeof(bh_particle_data));
      BHP[N_BHs].PID = i;
      P[i].BHID = N_BHs++;
    }
}

void add_scattered(int n, unsigned seed)
{
  for(int k = 0; k < n; k++)
    {
      unsigned h = seed * 2654435761u + k * 40503u;
      add(PARTTYPE_DM, fmod(h * 0.37, 100.0), fmod(h * 0.011, 100.0), fmod(k * 7.3, 100.0));
    }
}

void set_totals(void)
{
  long long local[4] = {NumPart, N_gas, N_stars, N_BHs}, tot[4];
  MPI_Allreduce(local, tot, 4, MPI_LONG_LONG, MPI_SUM, MPI_COMM_WORLD);
  All.TotNumPart = tot[0];
  All.TotN_gas = tot[1];
  All.TotN_stars = tot[2];
  All.TotBHs = (int) tot[3];
}

/* A top-level tree of the root and its eight daughters, leaf k owned by
 * task k % NTask, and the working arrays of one exchange step, so that an
 * exchange can be run by hand with chosen particles. */
std::vector<local_topnode_data> hand_tree(9);
std::vector<int> hand_leaf_task(8);
std::vector<peanokey> hand_keys;
std::vector<int> hand_counts;

void hand_made_division(void)
{
  memset(hand_tree.data(), 0, hand_tree.size() * sizeof(local_topnode_data));
  hand_tree[0].Size = (peanokey) 1 << 63;
  hand_tree[0].Daughter = 1;
  for(int k = 0; k < 8; k++)
    {
      hand_tree[1 + k].Size = (peanokey) 1 << 60;
      hand_tree[1 + k].StartKey = (peanokey) k << 60;
      hand_tree[1 + k].Daughter = -1;
      hand_tree[1 + k].Leaf = k;
      hand_leaf_task[k] = k % NTask;
    }
  topNodes = hand_tree.data();
  DomainTask = hand_leaf_task.data();
  NTopnodes = 9;
  NTopleaves = 8;

  hand_keys.assign(All.MaxPart, 0);
  Key = hand_keys.data();
  hand_counts.assign(16 * NTask, 0);
  int **arrays[] = {&toGo,     &toGoSph,     &toGoStars,    &toGoBHs,    &toGet,        &toGetSph,
                    &toGetStars, &toGetBHs,  &list_NumPart, &list_N_gas, &list_N_stars, &list_N_BHs};
  for(size_t a = 0; a < sizeof arrays / sizeof arrays[0]; a++)
    *arrays[a] = hand_counts.data() + a * NTask;
}

/* The record arrays with exactly their capacity, outside the arena, so
 * that a write past one is seen by the address checker. */
std::vector<particle_data> exact_p;
std::vector<sph_particle_data> exact_sph;
std::vector<met_particle_data> exact_met;
std::vector<bh_particle_data> exact_bh;

void exact_arrays(void)
{
  exact_p.resize(All.MaxPart);
  exact_sph.resize(All.MaxPartSph);
  exact_met.resize(All.MaxPartMet);
  exact_bh.resize(All.MaxPartBH);
  P = exact_p.data();
  SphP = exact_sph.data();
  MetP = exact_met.data();
  BHP = exact_bh.data();
}

/* particle i goes to leaf 0, which task 0 owns */
void send_to_task0(int i)
{
  Key[i] = 0;
}

void run_exchange_by_hand(void)
{
  domain_mark_particles();
  domain_countToGo((size_t) 1 << 30);
  domain_exchange();
}

}  // namespace

int main(int argc, char **argv)
{
  MPI_Init(&argc, &argv);
  set_task_numbers();
  std::string what = argc > 1 ? argv[1] : "";

  All.MaxMemSize = 64;
  mymalloc_init();

  if(what == "memory_bound")
    {
      /* nine particles in ten at one point: whichever task owns that point
       * gets them all, beyond its ceiling */
      settings(700, 10, 10, 10);
      for(int k = 0; k < 450; k++)
        add(PARTTYPE_DM, 31.5, 42.25, 77.0);
      add_scattered(50, ThisTask + 1);
    }
  else if(what == "bad_type" || what == "star_cross" || what == "bh_cross")
    {
      settings(100, 10, 10, 10);
      add(PARTTYPE_STAR, 1, 2, 3);
      add(PARTTYPE_BH, 4, 5, 6);
      add_scattered(20, ThisTask + 1);
      if(ThisTask == NTask - 1)
        {
          if(what == "bad_type")
            P[5].Type = 7;
          else if(what == "star_cross")
            MetP[0].PID = 3;
          else
            P[1].BHID = 4;
        }
    }
  else if(what == "no_particles")
    settings(100, 10, 10, 10);
  else if(what == "group_count")
    {
      settings(100, 10, 10, 10);
      add_scattered(30, ThisTask + 1);
      for(int i = 0; i < 10; i++)
        P[i].GrNr = 3;
      GrNr = 3;
      NumPartGroup = ThisTask == 0 ? 9 : 10;
    }
  else if(what == "converted_unmatched")
    {
      /* two of the three gas places hold stars, but only one is counted */
      settings(100, 10, 10, 10);
      add(PARTTYPE_GAS, 1, 1, 1);
      add(PARTTYPE_GAS, 2, 2, 2);
      add(PARTTYPE_GAS, 3, 3, 3);
      add_scattered(20, ThisTask + 1);
      for(int i : {0, 2})
        {
          P[i].Type = PARTTYPE_STAR;
          MetP[N_stars].PID = i;
          P[i].MetID = N_stars++;
        }
      Stars_converted = 1;
    }
  else if(what == "star_capacity" || what == "particle_capacity" || what == "gas_capacity")
    {
      /* task 1 sends task 0 four particles of a kind that task 0 has room
       * for only three more of */
      int type = what == "star_capacity" ? PARTTYPE_STAR : what == "gas_capacity" ? PARTTYPE_GAS : PARTTYPE_DM;
      if(ThisTask == 0)
        {
          if(what == "particle_capacity")
            settings(4, 4, 4, 4);
          else
            settings(10, 4, 4, 4);
          exact_arrays();
          hand_made_division();
          add(type, 1, 1, 1);
          send_to_task0(0);
        }
      else
        {
          settings(10, 10, 10, 10);
          hand_made_division();
          for(int k = 0; k < 4; k++)
            {
              add(type, 1, 1, 1);
              send_to_task0(k);
            }
        }
      set_totals();
      run_exchange_by_hand();
      printf("exchanged\n");
      MPI_Finalize();
      return 0;
    }
  else
    {
      printf("unknown case '%s'\n", what.c_str());
      endrun(2);
    }

  set_totals();
  domain_Decomposition(0, 0);

  printf("no stop\n");
  MPI_Finalize();
  return 0;
}
