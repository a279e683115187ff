#include "kicks_support.h"

#include <cmath>
#include <random>

#include <mpi.h>

#include "proto.h"

void kicks_test_settings(bool comoving)
{
  All.ComovingIntegrationOn = comoving ? 1 : 0;
  All.BoxSize = 10000;
  All.HubbleParam = 0.7;
  All.UnitLength_in_cm = 3.085678e21;
  All.UnitMass_in_g = 1.989e43;
  All.UnitVelocity_in_cm_per_s = 1e5;
  All.UnitTime_in_s = All.UnitLength_in_cm / All.UnitVelocity_in_cm_per_s;
  All.G = GRAVITY / pow(All.UnitLength_in_cm, 3) * All.UnitMass_in_g * pow(All.UnitTime_in_s, 2);
  All.Hubble = HUBBLE * All.UnitTime_in_s;
  All.Omega0 = 0.3;
  All.OmegaLambda = 0.7;
  All.OmegaBaryon = 0.05;

  if(comoving)
    {
      All.TimeBegin = 0.1;
      All.TimeMax = 1.0;
      All.Timebase_interval = (log(All.TimeMax) - log(All.TimeBegin)) / TIMELINE_TICKS;
    }
  else
    {
      All.TimeBegin = 0;
      All.TimeMax = 1.0;
      All.Timebase_interval = (All.TimeMax - All.TimeBegin) / TIMELINE_TICKS;
    }
  All.Time = All.TimeBegin;
  All.Ti_Current = 0;
  set_cosmo_factors_for_current_time();
  if(comoving)
    init_drift_table();

  All.ErrTolIntAccuracy = 0.025;
  All.CourantFac = 0.1;
  All.MaxSmoothingLengthChange = 2.0;
  All.MaxSizeTimestep = 0.01;
  All.MinSizeTimestep = 0;
  All.MaxRMSDisplacementFac = 0.25;
  All.TypeOfTimestepCriterion = 0;
  All.SofteningGas = All.SofteningHalo = All.SofteningDisk = 0.01;
  All.SofteningBulge = All.SofteningStars = All.SofteningBndry = 0.01;
  All.SofteningGasMaxPhys = All.SofteningHaloMaxPhys = All.SofteningDiskMaxPhys = 0.01;
  All.SofteningBulgeMaxPhys = All.SofteningStarsMaxPhys = All.SofteningBndryMaxPhys = 0.01;
  All.MinGasHsmlFractional = 0.5;
  set_softenings();
  All.MinEgySpec = 0;
  All.Asmth[0] = 2.0;
  All.Asmth[1] = comoving ? 50.0 : 0;
  All.DesNumNgb = 48;
  All.HighestActiveTimeBin = All.HighestOccupiedTimeBin = All.LowestOccupiedTimeBin = 0;
}

void kicks_test_storage(int capacity)
{
  static bool taken = false;
  if(taken)
    return;
  taken = true;
  All.MaxMemSize = 256;
  mymalloc_init();
  All.MaxPart = All.MaxPartSph = All.MaxPartBH = capacity;
  All.MaxPartMet = 0;
  allocate_memory();
}

initial_particle kicks_initial_particle(int g, bool zero_force)
{
  static const int types[6] = {PARTTYPE_GAS,  PARTTYPE_DM, PARTTYPE_DM,
                               PARTTYPE_STAR, PARTTYPE_BH, PARTTYPE_LOWRES_NEAR};
  std::mt19937 rng(1234567u + 7919u * (unsigned) g);
  std::uniform_real_distribution<double> uniform(0, 1);
  auto log_uniform = [&](double lo, double hi) { return lo * pow(hi / lo, uniform(rng)); };
  bool comoving = All.ComovingIntegrationOn;

  initial_particle q{};
  q.id = 1000 + 3 * (MyIDType) g;
  q.type = types[g % 6];
  q.mass = 1 + uniform(rng);
  for(int k = 0; k < 3; k++)
    {
      q.pos[k] = All.BoxSize * (0.25 + 0.5 * uniform(rng));
      q.vel[k] = 2 * uniform(rng) - 1;
    }

  if(!zero_force)
    {
      /* magnitudes that put the gravity criterion anywhere from bin 15 to
       * the largest step */
      double mag = comoving ? log_uniform(0.02, 80) : log_uniform(5, 5e4);
      double z = 2 * uniform(rng) - 1, phi = 2 * PI * uniform(rng);
      double r = sqrt(1 - z * z);
      q.grav[0] = mag * r * cos(phi);
      q.grav[1] = mag * r * sin(phi);
      q.grav[2] = mag * z;
      for(int k = 0; k < 3; k++)
        {
          q.pm[k] = 2 * uniform(rng) - 1;
          if(q.type == PARTTYPE_GAS)
            q.hydro[k] = 4 * uniform(rng) - 2;
        }
    }

  if(q.type == PARTTYPE_GAS)
    {
      q.entropy = 1 + uniform(rng);
      q.dtentropy = 0.5 * uniform(rng);
      q.density = 1 + uniform(rng);
      q.hsml = 0.05;
      q.maxsignalvel = comoving ? log_uniform(0.01, 1) : log_uniform(1, 100);
    }
  else
    q.hsml = 0.05;

  if(q.type == PARTTYPE_BH)
    {
      q.bh_mass = 1e-3;
      q.bh_mdot = uniform(rng) < 0.3 ? 0 : log_uniform(0.025, 2.5);
    }
  return q;
}

namespace {

void store_particle(int i, const initial_particle &q)
{
  P[i] = particle_data{};
  P[i].ID = q.id;
  P[i].Type = q.type;
  P[i].Mass = q.mass;
  P[i].Hsml = q.hsml;
  for(int k = 0; k < 3; k++)
    {
      P[i].Pos[k] = q.pos[k];
      P[i].Vel[k] = q.vel[k];
      P[i].GravAccel[k] = q.grav[k];
      P[i].GravPM[k] = q.pm[k];
    }
  if(q.type == PARTTYPE_GAS)
    {
      SphP[i] = sph_particle_data{};
      SphP[i].Entropy = SphP[i].EntropyPred = q.entropy;
      SphP[i].DtEntropy = q.dtentropy;
      SphP[i].Density = SphP[i].WeightedDensity = q.density;
      SphP[i].MaxSignalVel = q.maxsignalvel;
      SphP[i].MinTimeBin = 1000;
      for(int k = 0; k < 3; k++)
        {
          SphP[i].HydroAccel[k] = q.hydro[k];
          SphP[i].VelPred[k] = q.vel[k];
        }
      SphP[i].EntropyVarPred = pow(q.entropy, 0.6);
      SphP[i].Pressure = get_pressure(i);
    }
  if(q.type == PARTTYPE_BH)
    {
      BHP[N_BHs] = bh_particle_data{};
      BHP[N_BHs].PID = i;
      BHP[N_BHs].BH_Mass = q.bh_mass;
      BHP[N_BHs].BH_Mdot = q.bh_mdot;
      P[i].BHID = N_BHs;
      N_BHs++;
    }
}

}  // namespace

void kicks_make_particles(int nglobal)
{
  NumPart = N_gas = N_BHs = N_stars = 0;
  /* the gas block comes first */
  for(int pass = 0; pass < 2; pass++)
    for(int g = ThisTask; g < nglobal; g += NTask)
      {
        initial_particle q = kicks_initial_particle(g, g % 4 == 3);
        if((q.type == PARTTYPE_GAS) != (pass == 0))
          continue;
        store_particle(NumPart, q);
        NumPart++;
        if(pass == 0)
          N_gas++;
      }
}

void kicks_start_timeline(void)
{
  All.Ti_Current = 0;
  All.Time = All.TimeBegin;
  set_cosmo_factors_for_current_time();
  for(int i = 0; i < NumPart; i++)
    {
      P[i].TimeBin = 0;
      P[i].Ti_begstep = P[i].Ti_current = 0;
    }
  for(int bin = 0; bin < NTIMEBINS; bin++)
    TimeBinActive[bin] = 1;
  reconstruct_timebins();
  All.PM_Ti_begstep = All.PM_Ti_endstep = 0;
  All.HighestActiveTimeBin = All.HighestOccupiedTimeBin = 0;
}

void kicks_next_sync_point(void)
{
  integertime ti_next_local = TIMELINE_TICKS;
  int highest_occupied_local = 0;
  for(int bin = 0; bin < NTIMEBINS; bin++)
    if(TimeBinCount[bin] > 0)
      {
        integertime step = bin ? ((integertime) 1 << bin) : 0;
        integertime candidate = bin ? step * (All.Ti_Current / step + 1) : All.Ti_Current;
        if(candidate < ti_next_local)
          ti_next_local = candidate;
        if(bin >= 1)
          highest_occupied_local = bin;
      }
  integertime ti_next;
  MPI_Allreduce(&ti_next_local, &ti_next, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);

  All.Ti_Current = ti_next;
  if(All.ComovingIntegrationOn)
    All.Time = All.TimeBegin * exp(All.Ti_Current * All.Timebase_interval);
  else
    All.Time = All.TimeBegin + All.Ti_Current * All.Timebase_interval;
  set_cosmo_factors_for_current_time();

  int highest_active_local = 0;
  NumForceUpdate = 0;
  for(int bin = 0; bin < NTIMEBINS; bin++)
    {
      TimeBinActive[bin] = bin == 0 || All.Ti_Current % ((integertime) 1 << bin) == 0;
      if(TimeBinActive[bin])
        {
          NumForceUpdate += TimeBinCount[bin];
          if(TimeBinCount[bin] > 0)
            highest_active_local = bin;
        }
    }
  sumup_large_ints(1, &NumForceUpdate, &GlobNumForceUpdate);
  MPI_Allreduce(&highest_active_local, &All.HighestActiveTimeBin, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
  MPI_Allreduce(&highest_occupied_local, &All.HighestOccupiedTimeBin, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);

  make_list_of_active_particles();
  for(int bin = 0; bin < NTIMEBINS; bin++)
    if(TimeBinActive[bin])
      for(int i = FirstInTimeBin[bin]; i >= 0; i = NextInTimeBin[i])
        drift_particle(i, All.Ti_Current);
}

int kicks_evolve_until(integertime ti_stop)
{
  int steps = 0;
  do
    {
      find_timesteps();
      do_first_halfstep_kick();
      kicks_next_sync_point();
      do_second_halfstep_kick();
      steps++;
    }
  while(!(All.Ti_Current >= ti_stop && All.Ti_Current == All.PM_Ti_endstep &&
          All.HighestActiveTimeBin == All.HighestOccupiedTimeBin));
  return steps;
}
