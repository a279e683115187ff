/* Runs the main loop over a small particle set laid down here in place of
 * the reading of initial conditions; the main-loop tests start it with a
 * parameter file and a scenario and read what it prints and the logs.
 *
 *   run_loop_driver <parameter file> <scenario> [<number>]
 *
 * The loop runs with the gravitational constant set to zero, so that the
 * tree and the mesh are exercised on every step while every force they
 * give vanishes and nothing but the test moves the particles between bins.
 *
 * Scenarios: "pinned" (six gas particles held in bins 26, 27 and 28 by
 * their signal velocities, which no step changes while there is no
 * hydrodynamics), "forcefree" (six particles without forces, stepping
 * MaxSizeTimestep), "rescale <TimeMax>" (the pinned set resumed with a later
 * TimeMax), "badtotal" (the pinned set with a wrong particle total),
 * "rescale_bin1", "rescale_smaller", "outputtime <ti>" and "outputlist
 * <file>" (single calls that stop the run). */
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gsl/gsl_rng.h>
#include <mpi.h>

#include "allvars.h"
#include "proto.h"
#include "velta/velta_cooling.h"
#include "velta/velta_vars.h"

namespace {

const int NGLOBAL = 6;
const int PINNED_BINS[NGLOBAL] = {26, 27, 28, 28, 27, 26};

/* What the preparation of a run sets up, without reading particles. */
void prepare_settings(const char *paramfile)
{
  read_parameter_file(paramfile);
  mymalloc_init();
  set_units();
  velta_init_chemistry();
  All.G = 0;
  All.TopNodeAllocFactor = 0.008;
  All.TreeAllocFactor = 0.7;
  random_generator = gsl_rng_alloc(gsl_rng_ranlxd1);
  gsl_rng_set(random_generator, 42);
  set_random_numbers();
  GrNr = -1;

  All.Time = All.TimeBegin;
  All.Ti_Current = 0;
  if(All.ComovingIntegrationOn)
    All.Timebase_interval = (log(All.TimeMax) - log(All.TimeBegin)) / TIMELINE_TICKS;
  else
    All.Timebase_interval = (All.TimeMax - All.TimeBegin) / TIMELINE_TICKS;
  set_cosmo_factors_for_current_time();
  velta_init_cool();
  load_cooling_tables_for_current_time();
  set_softenings();
  long_range_init();

  All.NumCurrentTiStep = 0;
  All.SnapshotFileCount = All.SmallSnapshotFileCount = 0;
  All.TimeLastStatistics = All.TimeBegin - All.TimeBetStatistics;
  All.PM_Ti_begstep = All.PM_Ti_endstep = 0;

  /* The particles lie far apart, each alone in its kernel: the kernel count
   * of a lone particle is 4 pi/3 x 21/(2 pi) = 14, which the density pass
   * accepts as it is, so the smoothing lengths stay as set.  The subhalo
   * finder of every snapshot counts whole neighbours and needs exactly
   * DesNumNgb of them, so that is all NGLOBAL particles, and the deviation
   * reaches from there to the lone kernel count of 14. */
  All.DesNumNgb = NGLOBAL;
  All.MaxNumNgbDeviation = 14 - NGLOBAL + 1;
  /* no energy floor: the pinned particles' energies are tiny; nor
   * cooling, a minimum temperature or the floor of the effective equation
   * of state, which would move them */
  All.MinEgySpec = 0;
  All.CoolingOn = 2;
  All.MinGasTemp = 0;
  All.EOS_Jeans_MinPhysDens_HpCM3 = All.EOS_Cool_MinPhysDens_HpCM3 = 1e30;
}

/* Particle g goes to task g mod NTask, at rest on a line: gas for the
 * pinned scenarios, dark matter for the force-free one. */
void make_particles(bool gas)
{
  /* room for the decomposition, which keeps a margin below capacity */
  All.MaxPart = 4 * NGLOBAL;
  All.MaxPartSph = gas ? 4 * NGLOBAL : 0;
  All.MaxPartMet = All.MaxPartBH = 0;
  allocate_memory();

  NumPart = N_gas = N_stars = N_BHs = 0;
  for(int g = 0; g < NGLOBAL; g++)
    if(g % NTask == ThisTask)
      {
        int i = NumPart++;
        P[i] = particle_data{};
        P[i].Type = gas ? PARTTYPE_GAS : PARTTYPE_DM;
        P[i].ID = g + 1;
        P[i].Mass = 1 + g;
        P[i].Pos[0] = 1 + g;
        P[i].Vel[1] = 1e-9 * (g + 1);
        P[i].GrNr = GRNR_NONE;
        if(gas)
          {
            /* a smoothing length above the softening, so that the
             * softening of the gravity step is the type's own */
            SphP[i] = sph_particle_data{};
            P[i].Hsml = 4 * All.SofteningTable[PARTTYPE_GAS];
            SphP[i].MaxSignalVel = 1e-30;
            SphP[i].MinTimeBin = NTIMEBINS; /* no neighbour holds it back */
            N_gas++;
          }
      }
  All.TotNumPart = NGLOBAL;
  All.TotN_gas = gas ? NGLOBAL : 0;
  All.TotN_stars = 0;
  All.TotBHs = 0;

  for(int b = 0; b < NTIMEBINS; b++)
    TimeBinActive[b] = 1;
}

/* A signal velocity whose Courant step is 1.5 steps of the bin, so that
 * the timestep criterion puts the particle into that bin. */
void pin_to_bins(void)
{
  for(int i = 0; i < NumPart; i++)
    {
      int g = (int) P[i].ID - 1;
      double dt = 1.5 * ((integertime) 1 << PINNED_BINS[g]) * All.Timebase_interval;
      double vsig = 2 * All.CourantFac * P[i].Hsml / dt;
      SphP[i].MaxSignalVel = vsig;
      /* Alone in its kernel, a particle's signal velocity after the force
       * pass is its own sound speed, sqrt(gamma A rho^(gamma-1)) with the
       * kernel's self term as its (weighted) density: the entropy that
       * gives vsig keeps it there for the whole run. */
      double rho = P[i].Mass * 3.342253804929802 / pow(P[i].Hsml, 3);
      SphP[i].Entropy = SphP[i].EntropyPred = vsig * vsig / (GAMMA * pow(rho, GAMMA - 1));
      SphP[i].EntropyVarPred = pow(SphP[i].Entropy, 0.6);
    }
}

void report(void)
{
  if(ThisTask != 0)
    return;
  for(const due_output_record &rec : DueOutputs)
    printf("due output num=%d mode=%d ti=%d dumpflag=%d\n", rec.num, rec.mode, rec.ti, rec.dumpflag);
  printf("final tick %d time %.17g steps %d\n", All.Ti_Current, All.Time, All.NumCurrentTiStep);
  fflush(stdout);
}

}  // namespace

int main(int argc, char **argv)
{
  MPI_Init(&argc, &argv);
  set_task_numbers();
  if(argc < 3)
    {
      printf("usage: run_loop_driver <parameter file> <scenario> [<number>]\n");
      MPI_Finalize();
      return 2;
    }
  std::string scenario = argv[2];
  WallclockTime = second();

  prepare_settings(argv[1]);
  make_particles(scenario != "forcefree");

  if(scenario == "outputlist")
    {
      if(ThisTask == 0)
        read_outputlist(argv[3]);
      printf("no stop\n");
      MPI_Finalize();
      return 0;
    }

  if(scenario == "outputtime")
    {
      find_next_outputtime(atoi(argv[3]));
      printf("no stop\n");
      MPI_Finalize();
      return 0;
    }

  if(scenario == "rescale_bin1" || scenario == "rescale_smaller")
    {
      if(scenario == "rescale_bin1" && NumPart > 0 && ThisTask == NTask - 1)
        P[NumPart - 1].TimeBin = 1;
      readjust_timebase(All.TimeMax, scenario == "rescale_bin1" ? 2 * All.TimeMax : 0.5 * All.TimeMax);
      printf("no stop\n");
      MPI_Finalize();
      return 0;
    }

  if(scenario == "rescale")
    {
      /* resumed at tick 0 with a later end: the timeline is stretched before
       * the lists and tables are built */
      RestartFlag = 1;
      readjust_timebase(All.TimeMax, atof(argv[3]));
      /* the high-resolution region is part of what a resume reads */
      pm_init_regionsize();
    }

  if(scenario != "forcefree")
    pin_to_bins();

  complete_startup();

  /* a resume finds the domain and the tree in its restart files */
  if(scenario == "rescale")
    domain_Decomposition(0, 0);

  if(scenario == "badtotal")
    All.TotNumPart = 2; /* the two particles of bin 26 */

  run();
  report();
  close_outputfiles();
  MPI_Finalize();
  return 0;
}
