/* Drives the density pass into its stop and through its start-up clamp;
 * the mode is named on the command line:
 *   noconverge   one particle among swallowed gas (mass 0): its kernel
 *                count stays at the lone particle's 14 below the 48 desired,
 *                however far it grows, so the iteration never ends (1155)
 *   clamp        a comoving run whose first pass raises tiny smoothing
 *                lengths to the minimum, printing at most nine of them
 *   injection    the gas particle of ID 1 asked to take more energy out
 *                than it holds: no entropy describes the result (9271)
 * A mode without a stop prints "driver finished" and the smoothing lengths
 * it ended with. */
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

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
  All.Time = 1;
  All.Timebase_interval = 1e-3;
  All.Ti_Current = 0;
  All.PartAllocFactor = 1.5;
  All.TopNodeAllocFactor = 0.008;
  All.TreeAllocFactor = 0.7;
  All.HighestActiveTimeBin = All.HighestOccupiedTimeBin = 10;
  All.PM_Ti_begstep = All.PM_Ti_endstep = -1;
  All.BufferSize = 16;
  All.DesNumNgb = 48;
  All.MaxNumNgbDeviation = 1;
  All.MinGasHsml = 0.5;
  GrNr = -1;
  for(int t = 0; t < PARTTYPE_COUNT; t++)
    All.ForceSoftening[t] = 0.1;
  for(int b = 0; b < NTIMEBINS; b++)
    TimeBinActive[b] = 1;
}

/* n gas particles (every third one a star in the clamp mode) uniform over
 * the tasks, with smoothing length hsml */
void load(int n, double hsml, bool with_stars)
{
  All.MaxPart = All.MaxPartSph = n + 100;
  All.MaxPartMet = n + 100;
  All.MaxPartBH = 1;
  allocate_memory();
  NumPart = N_gas = N_stars = N_BHs = Stars_converted = 0;

  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> uni(0.0, 100.0);
  long long ngas = 0, nstars = 0;
  for(int pass = 0; pass < 2; pass++)
    for(int j = 0; j < n; j++)
      {
        double pos[3];
        for(int k = 0; k < 3; k++)
          pos[k] = uni(rng);
        int type = with_stars && j % 3 == 2 ? PARTTYPE_STAR : PARTTYPE_GAS;
        if((type == PARTTYPE_GAS) != (pass == 0))
          continue;
        ngas += type == PARTTYPE_GAS;
        nstars += type == PARTTYPE_STAR;
        if(j % NTask != ThisTask)
          continue;
        int i = NumPart++;
        memset(&P[i], 0, sizeof P[i]);
        P[i].ID = 1 + (MyIDType) j;
        P[i].Type = type;
        P[i].Mass = 1;
        P[i].TimeBin = 2;
        P[i].Hsml = hsml;
        P[i].GrNr = GRNR_NONE;
        for(int k = 0; k < 3; k++)
          P[i].Pos[k] = pos[k];
        if(type == PARTTYPE_GAS)
          {
            memset(&SphP[i], 0, sizeof SphP[i]);
            SphP[i].Entropy = SphP[i].EntropyPred = SphP[i].EntropyVarPred = 1;
            N_gas++;
          }
        else
          {
            memset(&MetP[N_stars], 0, sizeof MetP[N_stars]);
            MetP[N_stars].PID = i;
            P[i].MetID = N_stars++;
          }
      }
  All.TotNumPart = n;
  All.TotN_gas = ngas;
  All.TotN_stars = nstars;
  All.TotBHs = 0;

  domain_Decomposition(1, 0);
  force_treebuild(NumPart, nullptr);
  reconstruct_timebins();
}

}  // namespace

int main(int argc, char **argv)
{
  MPI_Init(&argc, &argv);
  set_task_numbers();
  if(argc < 2)
    {
      printf("usage: sph_stop_driver <mode>\n");
      MPI_Abort(MPI_COMM_WORLD, 2);
    }
  std::string mode = argv[1];
  WallclockTime = second();
  settings();

  if(mode == "noconverge")
    {
      load(20, 5, false);
      for(int i = 0; i < NumPart; i++)
        if(P[i].ID != 1)
          P[i].Mass = 0;
      density();
    }
  else if(mode == "clamp")
    {
      All.ComovingIntegrationOn = 1;
      All.Omega0 = 1;
      All.OmegaLambda = 0;
      All.Hubble = 0.1;
      set_cosmo_factors_for_current_time();
      /* lone particles hold 4 pi/3 x 21/(2 pi) = 14 neighbours by the kernel count */
      All.DesNumNgb = 14;
      load(60, 0.01, true);
      density();
      /* a second pass of the process does not clamp again */
      for(int i = 0; i < NumPart; i++)
        if(P[i].Type != PARTTYPE_GAS)
          P[i].Hsml = 0.01;
      density();
      for(int i = 0; i < NumPart; i++)
        if(P[i].Type == PARTTYPE_STAR)
          printf("star hsml %g\n", P[i].Hsml);
    }
  else if(mode == "injection")
    {
      set_cosmo_factors_for_current_time();
      load(20, 5, false);
      for(int i = 0; i < N_gas; i++)
        {
          /* a neighbour share as large as the particle's own */
          SphP[i].WeightedDensity = 2 * P[i].Mass * 3.342253804929802 / pow(P[i].Hsml, 3);
          SphP[i].EntropyVarPred = pow(SphP[i].EntropyPred, 0.6);
        }
      for(int i = 0; i < N_gas; i++)
        {
          double u = SphP[i].EntropyPred * 1.5 * pow(SphP[i].WeightedDensity, 2.0 / 3);
          ferdano_energy_injection(i, P[i].ID == 1 ? -2 * u : u);
        }
      /* the tasks without the particle wait here for the stop */
      MPI_Barrier(MPI_COMM_WORLD);
    }
  else
    {
      printf("unknown mode %s\n", mode.c_str());
      MPI_Abort(MPI_COMM_WORLD, 2);
    }

  printf("driver finished\n");
  fflush(stdout);
  MPI_Finalize();
  return 0;
}
