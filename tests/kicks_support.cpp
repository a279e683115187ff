#include "gather_util.h"
#include "kicks_support.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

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
  All.MaxSizeTimestep = comoving ? 0.16 : 0.01;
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
  /* black holes: the reservoir criterion of the heating (at 1e8 K) is a
   * little shorter than the growth criterion */
  All.velta_bh_feedback_mode = CONSTANT;
  All.BlackHoleConstantHeatTemp = 1e8;
  All.BlackHoleNgbFactor = 1;
  All.MassTable[1] = 0.048;
  All.DMParticleMass = All.MassTable[1]; /* as the start-up forms it from a table of this mass */
  All.BH_Radiative_Efficiency = 0.1;
  All.BlackHoleFeedbackFactor = 0.15;
  All.BH_maxHeatingProbability = 0.3;
  All.HighestActiveTimeBin = All.HighestOccupiedTimeBin = All.LowestOccupiedTimeBin = 0;

  /* the decomposition, the tree and the export loop of the limiter */
  boxSize = All.BoxSize;
  boxHalf = 0.5 * All.BoxSize;
  inverse_boxSize = 1.0 / All.BoxSize;
  All.PartAllocFactor = 1.5;
  All.TopNodeAllocFactor = 0.008;
  All.TreeAllocFactor = 0.7;
  All.BufferSize = 16;
  All.TreeDomainUpdateFrequency = 0.1;
  for(int k = 0; k < 6; k++)
    All.LevelToTimeBin[k] = 0;
  GrNr = -1;
}

void kicks_test_storage(int capacity)
{
  static bool taken = false;
  if(taken)
    return;
  taken = true;
  All.MaxMemSize = 256;
  mymalloc_init();
  All.MaxPart = All.MaxPartSph = All.MaxPartMet = All.MaxPartBH = capacity;
  allocate_memory();
}

namespace {

/* The gas comes in pairs far from each other.  A leader (g % 12 == 0) sits
 * on a site of a 6^3 lattice of spacing BoxSize / 12 in the middle half of
 * the box, shifted by at most a fifth of the spacing; its partner g + 6
 * sits half the smaller smoothing length away in a random direction, so
 * that each lies within the other's sphere and no other gas comes near.
 * Without expansion the partner copies its leader's mass, density,
 * smoothing length, signal speed and accelerations: the two always ask for
 * the same bin, and the limiter, which finds them as neighbours, leaves
 * them alone.  In an expanding background the partner is a quiet one, with
 * weak forces and slow signals, whose step the limiter must cut to four
 * times its leader's (and wake it when it is in the middle of a step). */
void place_gas(int g, initial_particle &q, std::mt19937 &rng)
{
  std::uniform_real_distribution<double> uniform(0, 1);
  int leader = g - g % 12;
  int site = ((leader / 12) * 97) % 216; /* 97 and 216 are coprime */
  int cell[3] = {site % 6, (site / 6) % 6, site / 36};
  double spacing = All.BoxSize / 12;

  std::mt19937 site_rng(7654321u + 104729u * (unsigned) leader);
  double centre[3];
  for(int k = 0; k < 3; k++)
    centre[k] = All.BoxSize / 4 + spacing * (cell[k] + 0.5 + 0.4 * (uniform(site_rng) - 0.5));

  if(g == leader)
    {
      for(int k = 0; k < 3; k++)
        q.pos[k] = centre[k];
      return;
    }

  initial_particle lead = kicks_initial_particle(leader, false);
  if(All.ComovingIntegrationOn)
    {
      /* a quiet neighbour: weak forces and slow signals give it a step far
       * longer than the strong hydrodynamic forces give its leader */
      q.maxsignalvel *= 0.01;
      for(int k = 0; k < 3; k++)
        {
          q.grav[k] *= 1e-3;
          q.hydro[k] *= 1e-3;
        }
    }
  else
    {
      q.mass = lead.mass;
      q.density = lead.density;
      q.hsml = lead.hsml;
      q.maxsignalvel = lead.maxsignalvel;
      for(int k = 0; k < 3; k++)
        {
          q.grav[k] = lead.grav[k];
          q.pm[k] = lead.pm[k];
          q.hydro[k] = lead.hydro[k];
        }
    }
  double z = 2 * uniform(rng) - 1, phi = 2 * PI * uniform(rng);
  double r = sqrt(1 - z * z), d = 0.5 * std::min(q.hsml, lead.hsml);
  double dir[3] = {r * cos(phi), r * sin(phi), z};
  for(int k = 0; k < 3; k++)
    q.pos[k] = lead.pos[k] + d * dir[k];
}

}  // namespace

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
      /* magnitudes that put the gravity criterion anywhere from bin 15
       * (18 comoving, where the steps of the whole set are 16 times longer
       * so that the run from a = 0.1 to 1 takes thousands of steps, not
       * a hundred thousand) to the largest step */
      double weak = comoving ? 1.0 / 256 : 1;
      double mag = comoving ? weak * log_uniform(0.02, 80) : log_uniform(5, 5e4);
      double z = 2 * uniform(rng) - 1, phi = 2 * PI * uniform(rng);
      double r = sqrt(1 - z * z);
      q.grav[0] = mag * r * cos(phi);
      q.grav[1] = mag * r * sin(phi);
      q.grav[2] = mag * z;
      for(int k = 0; k < 3; k++)
        {
          q.pm[k] = weak * (2 * uniform(rng) - 1);
          if(q.type == PARTTYPE_GAS)
            q.hydro[k] = weak * (4 * uniform(rng) - 2);
        }
    }

  if(q.type == PARTTYPE_GAS)
    {
      q.entropy = 1 + uniform(rng);
      q.dtentropy = 0.5 * uniform(rng);
      q.density = 1 + uniform(rng);
      /* the radius that holds DesNumNgb particles of this mass at this
       * density (about 2 kpc); the signal speeds scale with it, so that
       * the Courant steps stay those of a signal of 1 to 100 (1/1600 to
       * 1/16 comoving) crossing 0.05 */
      q.hsml = cbrt(3 * All.DesNumNgb * q.mass / (4 * PI * q.density));
      q.maxsignalvel = (q.hsml / 0.05) * (comoving ? log_uniform(0.01, 1) / 16 : log_uniform(1, 100));
    }
  else
    q.hsml = 0.05;

  if(q.type == PARTTYPE_GAS)
    place_gas(g, q, rng);

  if(q.type == PARTTYPE_BH)
    {
      q.bh_mass = 1e-3;
      q.bh_mdot = uniform(rng) < 0.3 ? 0 : log_uniform(0.025, 2.5) / (comoving ? 16 : 1);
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
  if(q.type == PARTTYPE_STAR)
    {
      MetP[N_stars] = met_particle_data{};
      MetP[N_stars].PID = i;
      P[i].MetID = N_stars;
      N_stars++;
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

/* per global particle index, the same on every task: the momentum already
 * handed to a tree */
std::vector<double> handed_dp;

struct handed_record {
  long long g;
  double dp[3];
};

/* Books the pending momentum of the listed particles as handed over.  The
 * records of all tasks are added on every task, one per particle, so the
 * sums come out the same whichever task held a particle when. */
void hand_over_dp(const std::vector<int> &list)
{
  std::vector<handed_record> mine;
  for(int i : list)
    mine.push_back({(long long) ((P[i].ID - 1000) / 3), {P[i].dp[0], P[i].dp[1], P[i].dp[2]}});

  std::vector<handed_record> all = gather_from_all_tasks(mine);
  for(const handed_record &r : all)
    for(int k = 0; k < 3; k++)
      handed_dp[3 * r.g + k] += r.dp[k];
}

}  // namespace

void kicks_make_particles(int nglobal)
{
  if(nglobal > 12 * 216)
    {
      if(ThisTask == 0)
        printf("kicks_make_particles: the gas pairs have 216 lattice sites, enough for %d particles, not %d\n",
               12 * 216, nglobal);
      MPI_Abort(MPI_COMM_WORLD, 1);
    }

  NumPart = N_gas = N_BHs = N_stars = 0;
  handed_dp.assign(3 * (size_t) nglobal, 0.0);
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

  long long local[4] = {NumPart, N_gas, N_stars, N_BHs}, total[4];
  MPI_Allreduce(local, total, 4, MPI_LONG_LONG, MPI_SUM, MPI_COMM_WORLD);
  All.TotNumPart = total[0];
  All.TotN_gas = total[1];
  All.TotN_stars = total[2];
  All.TotBHs = (int) total[3];

  /* as at the start of a run: every bin active, then the decomposition and
   * the tree that the first step's neighbour searches walk */
  for(int bin = 0; bin < NTIMEBINS; bin++)
    TimeBinActive[bin] = 1;
  reconstruct_timebins();
  kicks_decompose_and_build_tree();
}

void kicks_decompose_and_build_tree(void)
{
  /* The new nodes will move with the particles' velocities as they are
   * now, so the build clears the momentum still pending on the particles:
   * it is booked here as handed over. */
  std::vector<int> list;
  for(int i = 0; i < NumPart; i++)
    if(P[i].dp[0] != 0 || P[i].dp[1] != 0 || P[i].dp[2] != 0)
      list.push_back(i);
  hand_over_dp(list);

  domain_Decomposition(0, 0);
  force_treebuild(NumPart, nullptr);
  TreeReconstructFlag = 0;
}

std::vector<double> kicks_handed_dp(int nglobal)
{
  std::vector<double> all(3 * (size_t) nglobal, 0.0);
  for(size_t n = 0; n < all.size() && n < handed_dp.size(); n++)
    all[n] = handed_dp[n];
  return all;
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

  /* The particles have moved since the tree was built: as in the main
   * loop, a step that moved many of them pays for a new decomposition (which
   * also makes the active chain anew), otherwise the kicks of the active
   * particles go to the tree, which moves its nodes with them. */
  if((double) GlobNumForceUpdate > (double) All.TotNumPart * All.TreeDomainUpdateFrequency)
    kicks_decompose_and_build_tree();
  else
    {
      std::vector<int> list;
      for(int i = FirstActiveParticle; i >= 0; i = NextActiveParticle[i])
        list.push_back(i);
      hand_over_dp(list);
      force_update_tree();
    }
}

void kicks_clear_limiter_marks(void)
{
  for(int i = FirstActiveParticle; i >= 0; i = NextActiveParticle[i])
    if(P[i].Type == PARTTYPE_GAS)
      SphP[i].FlagFeedbackDtLimiter &= ~2;
}

long long kicks_find_timesteps(void)
{
  std::vector<short> marked(N_gas);
  for(int i = 0; i < N_gas; i++)
    marked[i] = SphP[i].FlagFeedbackDtLimiter & 2;

  find_timesteps();

  long long woken = 0, woken_all;
  for(int i = 0; i < N_gas; i++)
    if(!marked[i] && (SphP[i].FlagFeedbackDtLimiter & 2))
      woken++;
  MPI_Allreduce(&woken, &woken_all, 1, MPI_LONG_LONG, MPI_SUM, MPI_COMM_WORLD);
  return woken_all;
}

int kicks_evolve_until(integertime ti_stop, long long *woken)
{
  int steps = 0;
  if(woken)
    *woken = 0;
  do
    {
      long long n = kicks_find_timesteps();
      if(woken)
        *woken += n;
      do_first_halfstep_kick();
      kicks_next_sync_point();
      do_second_halfstep_kick();
      kicks_clear_limiter_marks();
      steps++;
    }
  while(!(All.Ti_Current >= ti_stop && All.Ti_Current == All.PM_Ti_endstep &&
          All.HighestActiveTimeBin == All.HighestOccupiedTimeBin));
  return steps;
}
