/* Timestep criteria and bin assignment: at the start of every step the
 * active particles get new power-of-two steps from the physical criteria,
 * under the rules that keep the integer timeline synchronised; the mesh
 * step follows the displacement limit. */
#include <cmath>
#include <cstdio>

#include <mpi.h>

#include "../allvars.h"
#include "../proto.h"

namespace {

constexpr int CPU_MISC = 29;
constexpr int CPU_KICKS = 21;

/* The largest step that keeps the rms displacement of the dark matter below a
 * fraction of its mean spacing, in the timeline variable.  0 until the first
 * step of the process has computed it. */
double dt_displacement = 0;

integertime step_of_bin(int bin)
{
  return bin ? ((integertime) 1 << bin) : 0;
}

int log2_of_power_of_two(integertime step)
{
  int bin = 0;
  while(step > 1)
    {
      step >>= 1;
      bin++;
    }
  return bin;
}

void find_dt_displacement_constraint(void)
{
  /* turns a comoving length over a peculiar velocity into a step in ln a */
  double hfac = All.cf_atime * All.cf_hubble_a * All.cf_atime;

  dt_displacement = All.MaxSizeTimestep;
  if(!All.ComovingIntegrationOn)
    return;

  double v2_sum[PARTTYPE_COUNT] = {0}, min_mass[PARTTYPE_COUNT];
  int count[PARTTYPE_COUNT] = {0};
  for(int type = 0; type < PARTTYPE_COUNT; type++)
    min_mass[type] = 1.0e30;

  for(int i = 0; i < NumPart; i++)
    {
      int type = P[i].Type;
      myassert(type >= 0 && type < PARTTYPE_COUNT);
      v2_sum[type] += P[i].Vel[0] * P[i].Vel[0] + P[i].Vel[1] * P[i].Vel[1] + P[i].Vel[2] * P[i].Vel[2];
      if(P[i].Mass > 0 && P[i].Mass < min_mass[type])
        min_mass[type] = P[i].Mass;
      count[type]++;
    }

  double v2_sum_all[PARTTYPE_COUNT], min_mass_all[PARTTYPE_COUNT];
  long long count_all[PARTTYPE_COUNT];
  MPI_Allreduce(v2_sum, v2_sum_all, PARTTYPE_COUNT, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
  MPI_Allreduce(min_mass, min_mass_all, PARTTYPE_COUNT, MPI_DOUBLE, MPI_MIN, MPI_COMM_WORLD);
  sumup_large_ints(PARTTYPE_COUNT, count, count_all);

  for(int type = 0; type < PARTTYPE_COUNT; type++)
    if(count_all[type] > 0 && ThisTask == 0)
      printf("type=%d  minmass=%g aexp=%g sqrt(<p^2>)=%g \n", type, min_mass_all[type], All.Time,
             sqrt(v2_sum_all[type] / count_all[type]));

  /* Only the high-resolution dark matter limits the step: it sets the mesh
   * resolution that the displacement must not outrun. */
  const int type = PARTTYPE_DM;
  if(count_all[type] > 0)
    {
      double rho_dm = (All.Omega0 - All.OmegaBaryon) * 3 * All.Hubble * All.Hubble / (25.132741228718345 * All.G);
      double dmean = cbrt(min_mass_all[type] / rho_dm);
      double vrms = sqrt(v2_sum_all[type] / count_all[type]);

      /* a split scale of 0 means that no high-resolution mesh has been
       * placed, so there is no mesh scale to stay below */
      double scale = dmean;
      if(All.Asmth[1] > 0 && All.Asmth[1] < scale)
        scale = All.Asmth[1];
      double dlogmax = hfac * All.MaxRMSDisplacementFac * scale / vrms;

      if(ThisTask == 0)
        printf("type=%d  dmean=%g asmth=%g minmass=%g a=%g  sqrt(<p^2>)=%g  dlogmax=%g\n", type, dmean, All.Asmth[1],
               min_mass_all[type], All.Time, vrms, dlogmax);

      if(dlogmax < dt_displacement)
        dt_displacement = dlogmax;
    }

  if(ThisTask == 0)
    printf("displacement time constraint: %g  (%g)\n", dt_displacement, All.MaxSizeTimestep);
}

[[noreturn]] void report_zero_timestep(int p, integertime ti_step, double dt, double dt_courant, double ac)
{
  printf("\nError 4: A timestep of size zero was assigned on the integer timeline!\nWe better stop.\n"
         "Task=%d Part-ID=%llu dt=%g dtc=%g dtv=%g dtdis=%g tibase=%g ti_step=%d ac=%g xyz=(%g|%g|%g) "
         "tree=(%g|%g|%g)\n\n",
         ThisTask, (unsigned long long) P[p].ID, dt, dt_courant, dt, dt_displacement, All.Timebase_interval, ti_step,
         ac, P[p].Pos[0], P[p].Pos[1], P[p].Pos[2], P[p].GravAccel[0], P[p].GravAccel[1], P[p].GravAccel[2]);
  printf("pm_force=(%g|%g|%g)\n", P[p].GravPM[0], P[p].GravPM[1], P[p].GravPM[2]);
  if(P[p].Type == PARTTYPE_GAS)
    {
      struct sph_particle_data *sph = &SphP[p];
      printf("hydro-frc=(%g|%g|%g) dens=%g entopy=%g entropypred=%g pressure=%g vel=(%g,%g,%g), hsml=%g\n",
             sph->HydroAccel[0], sph->HydroAccel[1], sph->HydroAccel[2], sph->Density, sph->Entropy,
             sph->EntropyPred, sph->Pressure, sph->VelPred[0], sph->VelPred[1], sph->VelPred[2], P[p].Hsml);
    }
  fflush(stdout);
  endrun(818);
}

/* The next mesh step: as long as the displacement limit allows, but it may
 * only grow into a bin that is active now, so that it ends on a
 * synchronisation point. */
void find_next_pm_step(void)
{
  double ratio = dt_displacement / All.Timebase_interval;
  integertime pm_step = 0;
  if(ratio >= 1)
    {
      pm_step = TIMELINE_TICKS;
      while(pm_step > ratio)
        pm_step >>= 1;
    }

  integertime old_step = All.PM_Ti_endstep - All.PM_Ti_begstep;
  if(pm_step > old_step)
    {
      if(pm_step == 1 || old_step == 1)
        terminate_assertion("time-step of integer size 1 not allowed\n", __func__, __FILE__, __LINE__);
      int bin = log2_of_power_of_two(pm_step);
      int bin_old = old_step ? log2_of_power_of_two(old_step) : 0;
      while(!TimeBinActive[bin] && bin > bin_old)
        bin--;
      pm_step = step_of_bin(bin);
    }

  if(All.Ti_Current == TIMELINE_TICKS)
    pm_step = 0;

  All.PM_Ti_begstep = All.PM_Ti_endstep;
  All.PM_Ti_endstep = All.PM_Ti_endstep + pm_step;
}

/* A task without particles offers the highest bin, which never lowers the
 * minimum of the tasks that have some. */
void find_lowest_occupied_timebin(void)
{
  int lowest = NTIMEBINS - 1;
  for(int bin = 0; bin < NTIMEBINS; bin++)
    if(TimeBinCount[bin] > 0)
      {
        lowest = bin;
        break;
      }
  MPI_Allreduce(&lowest, &All.LowestOccupiedTimeBin, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
}

}  // namespace

void find_timesteps(void)
{
  CPU_Step[CPU_MISC] += measure_time();

  if(All.HighestActiveTimeBin == All.HighestOccupiedTimeBin || dt_displacement == 0)
    find_dt_displacement_constraint();

  for(int i = FirstActiveParticle; i >= 0; i = NextActiveParticle[i])
    {
      integertime ti_step = get_timestep(i);
      int bin = find_new_timebin(i, ti_step);
      int bin_old = P[i].TimeBin;

      if(bin != bin_old)
        timebin_move_particle(i, bin_old, bin);

      /* the new step starts where the completed one ended, at Ti_Current */
      P[i].Ti_begstep += step_of_bin(bin_old);
    }

  if(All.Ti_Current == All.PM_Ti_endstep)
    find_next_pm_step();

  find_lowest_occupied_timebin();

  /* The neighbour timestep limiter, which wakes the neighbours of gas with
   * much shorter steps, joins here with the neighbour searches; it is needed
   * only when the occupied bins span more than two. */
  if(All.HighestOccupiedTimeBin - All.LowestOccupiedTimeBin <= 2 && ThisTask == 0)
    printf("Skip time-step limiter: HighestOccupiedTimeBin=%d, LowestOccupiedTimeBin=%d\n",
           All.HighestOccupiedTimeBin, All.LowestOccupiedTimeBin);

  CPU_Step[CPU_KICKS] += measure_time();
}

/* The step particle p asks for, in ticks.  The criteria work in physical
 * time; the result is turned into the timeline variable (ln a when
 * comoving) with the Hubble rate. */
integertime get_timestep(int p)
{
  double a[3];
  for(int k = 0; k < 3; k++)
    {
      a[k] = All.cf_a2inv * P[p].GravAccel[k] + All.cf_a2inv * P[p].GravPM[k];
      if(P[p].Type == PARTTYPE_GAS)
        a[k] += All.cf_afac2 * SphP[p].HydroAccel[k];
    }
  double ac = sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
  if(ac == 0)
    ac = 1.0e-30;

  if(All.TypeOfTimestepCriterion != 0)
    {
      fprintf(stderr, "\n !!!2@@@!!! \n");
      endrun(888);
    }

  /* gas that is denser than its softening resolves is held to its own
   * smoothing scale */
  double softening = All.SofteningTable[P[p].Type];
  if(P[p].Type == PARTTYPE_GAS && P[p].Hsml / 2.8 < All.SofteningTable[0])
    softening = P[p].Hsml / 2.8;
  double dt = sqrt(2 * All.ErrTolIntAccuracy * All.cf_atime * softening / ac);

  double dt_courant = 0;
  if(P[p].Type == PARTTYPE_GAS)
    {
      struct sph_particle_data *sph = &SphP[p];
      if(All.ComovingIntegrationOn)
        dt_courant = 2 * All.CourantFac * All.Time * P[p].Hsml / (sph->MaxSignalVel * All.cf_afac3);
      else
        dt_courant = 2 * All.CourantFac * P[p].Hsml / sph->MaxSignalVel;
      if(dt_courant < dt)
        dt = dt_courant;

      if(sph->DivVel > 0)
        {
          double dt_hsml = log(All.MaxSmoothingLengthChange) * 3.0 / sph->DivVel;
          if(All.ComovingIntegrationOn)
            dt_hsml *= All.cf_a2inv;
          if(dt_hsml < dt)
            dt = dt_hsml;
        }
    }

  /* A black hole may grow by at most a quarter of its mass in one step.  The
   * heating criterion of the black-hole feedback joins here with that
   * feedback. */
  if(P[p].Type == PARTTYPE_BH)
    {
      struct bh_particle_data *bh = &BHP[P[p].BHID];
      if(bh->BH_Mass > 0 && bh->BH_Mdot > 0)
        {
          double dt_growth = 0.25 * bh->BH_Mass / bh->BH_Mdot;
          if(dt_growth < dt)
            dt = dt_growth;
        }
    }

  dt *= All.cf_hubble_a;
  if(dt > All.MaxSizeTimestep)
    dt = All.MaxSizeTimestep;
  if(dt > dt_displacement)
    dt = dt_displacement;
  if(dt < All.MinSizeTimestep)
    dt = All.MinSizeTimestep;

  /* The cast of a tick count beyond the int range (or of a NaN) would be
   * undefined; the clamped value still fails the range check below. */
  double ticks = dt / All.Timebase_interval;
  if(!(ticks < 2147483647.0))
    ticks = 2147483647.0;
  if(ticks < -2147483648.0)
    ticks = -2147483648.0;
  integertime ti_step = (integertime) ticks;

  if(ti_step < 1 || ti_step >= TIMELINE_TICKS)
    report_zero_timestep(p, ti_step, dt, dt_courant, ac);

  return ti_step;
}

/* The bin of the largest power of two not above ti_step (1 to 2^29 - 1). */
int get_timestep_bin(integertime ti_step)
{
  integertime step = TIMELINE_TICKS;
  while(step > ti_step)
    step >>= 1;

  if(step == 1)
    terminate_assertion("time-step of integer size 1 not allowed\n", __func__, __FILE__, __LINE__);

  return log2_of_power_of_two(step);
}

/* The bin particle p moves to for a requested step of ti_step ticks.  A
 * particle may only rise into a bin that is active now, since only then does
 * its new step start on a tick that the bin's steps share. */
int find_new_timebin(int p, integertime ti_step)
{
  int bin = get_timestep_bin(ti_step);
  int bin_old = P[p].TimeBin;

  /* a gas particle steps at most four times longer than its shortest
   * neighbour, or the neighbour's kicks would not be answered in time */
  if(P[p].Type == PARTTYPE_GAS && bin > SphP[p].MinTimeBin + 2)
    bin = SphP[p].MinTimeBin + 2;

  if(bin > bin_old)
    while(!TimeBinActive[bin] && bin > bin_old)
      bin--;

  if(All.Ti_Current >= TIMELINE_TICKS)
    bin = 0;
  if(step_of_bin(bin) > TIMELINE_TICKS - All.Ti_Current)
    terminate_assertion("we are beyond the end of the timeline", __func__, __FILE__, __LINE__);

  return bin;
}

/* Moves particle p from the list, counts and sums of bin_old to the tail of
 * those of bin_new. */
void timebin_move_particle(int p, int bin_old, int bin_new)
{
  TimeBinCount[bin_old]--;
  if(P[p].Type == PARTTYPE_GAS)
    {
      TimeBinCountSph[bin_old]--;
      TimeBinSfr[bin_old] -= SphP[p].Sfr;
      TimeBinSfr[bin_new] += SphP[p].Sfr;
    }
  if(P[p].Type == PARTTYPE_BH)
    {
      struct bh_particle_data *bh = &BHP[P[p].BHID];
      TimeBin_BH_mass[bin_old] -= bh->BH_Mass;
      TimeBin_BH_dynamicalmass[bin_old] -= P[p].Mass;
      TimeBin_BH_Mdot[bin_old] -= bh->BH_Mdot;
      TimeBin_BH_mass[bin_new] += bh->BH_Mass;
      TimeBin_BH_dynamicalmass[bin_new] += P[p].Mass;
      TimeBin_BH_Mdot[bin_new] += bh->BH_Mdot;
      if(bh->BH_Mass > 0)
        {
          TimeBin_BH_Medd[bin_old] -= bh->BH_Mdot / bh->BH_Mass;
          TimeBin_BH_Medd[bin_new] += bh->BH_Mdot / bh->BH_Mass;
        }
    }

  int prev = PrevInTimeBin[p];
  int next = NextInTimeBin[p];
  if(FirstInTimeBin[bin_old] == p)
    FirstInTimeBin[bin_old] = next;
  if(LastInTimeBin[bin_old] == p)
    LastInTimeBin[bin_old] = prev;
  if(prev >= 0)
    NextInTimeBin[prev] = next;
  if(next >= 0)
    PrevInTimeBin[next] = prev;

  if(FirstInTimeBin[bin_new] < 0)
    {
      FirstInTimeBin[bin_new] = LastInTimeBin[bin_new] = p;
      PrevInTimeBin[p] = NextInTimeBin[p] = -1;
    }
  else
    {
      NextInTimeBin[LastInTimeBin[bin_new]] = p;
      PrevInTimeBin[p] = LastInTimeBin[bin_new];
      NextInTimeBin[p] = -1;
      LastInTimeBin[bin_new] = p;
    }

  TimeBinCount[bin_new]++;
  if(P[p].Type == PARTTYPE_GAS)
    TimeBinCountSph[bin_new]++;
  P[p].TimeBin = bin_new;
}

/* The length, in the timeline variable, of the step that gas particle i is
 * completing.  A step cut short by the limiter or by the synchronisation of
 * heated gas is measured from its saved start. */
double velta_get_SPHparticle_elapsed_time(int i)
{
  if(SphP[i].FlagFeedbackDtLimiter & 2)
    return (All.Ti_Current - SphP[i].Ti_begstep) * All.Timebase_interval;
  return step_of_bin(P[i].TimeBin) * All.Timebase_interval;
}
