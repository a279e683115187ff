/* Timestep criteria and bin assignment: at the start of every step the
 * active particles get new power-of-two steps from the physical criteria,
 * under the rules that keep the integer timeline synchronised; the mesh
 * step follows the displacement limit. */
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include <mpi.h>

#include "../allvars.h"
#include "../export_import.h"
#include "../proto.h"
#include "../sph_pair.h"
#include "velta_vars.h"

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

  /* the limiter can only matter when the occupied bins span more than two */
  if(All.HighestOccupiedTimeBin - All.LowestOccupiedTimeBin > 2)
    timestep_limiter();
  else if(ThisTask == 0)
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

      /* h grows as exp(DivVel t / 3); the factor limits its change in
       * either way of writing it, 1/f being the same limit as f */
      if(sph->DivVel > 0)
        {
          double dt_hsml = fabs(log(All.MaxSmoothingLengthChange)) * 3.0 / sph->DivVel;
          if(All.ComovingIntegrationOn)
            dt_hsml *= All.cf_a2inv;
          if(dt_hsml < dt)
            dt = dt_hsml;
        }
    }

  /* A black hole may grow by at most a quarter of its mass in one step, and
   * its reservoir may fill within one step by no more than the energy that
   * heats the wanted neighbours at the largest heating probability. */
  if(P[p].Type == PARTTYPE_BH)
    {
      struct bh_particle_data *bh = &BHP[P[p].BHID];
      if(bh->BH_Mass > 0 && bh->BH_Mdot > 0)
        {
          double dt_growth = 0.25 * bh->BH_Mass / bh->BH_Mdot;
          if(dt_growth < dt)
            dt = dt_growth;

          double delta_t = velta_bh_feedback_temperature(bh->BH_Mass, bh->HostHalo.Tvir_Mass, bh->BH_Mdot);
          /* gas of the baryon share of a dark-matter particle */
          double m_gas = All.DMParticleMass * All.OmegaBaryon / All.Omega0;
          double dt_heat = delta_t * temp_to_u_cgs_primordial() * (All.DesNumNgb * All.BlackHoleNgbFactor * m_gas) /
                           (All.BH_Radiative_Efficiency * All.BlackHoleFeedbackFactor * C * C * bh->BH_Mdot) *
                           All.BH_maxHeatingProbability;
          if(dt_heat < dt)
            dt = dt_heat;
        }
    }

  dt *= All.cf_hubble_a;
  if(dt > All.MaxSizeTimestep)
    dt = All.MaxSizeTimestep;
  if(dt > dt_displacement)
    dt = dt_displacement;
  if(dt < All.MinSizeTimestep)
    dt = All.MinSizeTimestep;

  /* A step longer than the whole timeline (a short run, or a restart from
   * a snapshot near its end, under a larger MaxSizeTimestep) is the longest
   * one the timeline has.  The cast of a tick count beyond the int range
   * (or of a NaN) would be undefined; a NaN still fails the range check
   * below. */
  double ticks = dt / All.Timebase_interval;
  if(ticks >= TIMELINE_TICKS)
    ticks = TIMELINE_TICKS - 1;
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

/* ------------------------------------------------------------------------ */
/* the neighbour timestep limiter                                            */

namespace {

/* A limiting target sent to the tasks that hold part of its sphere. */
struct dtlimiter_in {
  MyDouble Pos[3];
  MyFloat Hsml;
  int NodeList[EXPORT_NODE_SLOTS];
  short int TimeBin;
};
static_assert(sizeof(struct dtlimiter_in) == 72 && offsetof(struct dtlimiter_in, NodeList) == 32 &&
                  offsetof(struct dtlimiter_in, TimeBin) == 64,
              "dtlimiter_in is the 72-byte wire record");

/* bytes per export: the record, its data_index and its data_nodelist */
constexpr double DTLIMITER_BYTES_PER_EXPORT = sizeof(struct dtlimiter_in) + 44;
constexpr int TAG_DTLIMITER = 35;

int NTouched;

/* 1 for the particles woken by this call of the limiter.  They may land in
 * a bin that is active now without being active particles of this step:
 * their first half kick is already done. */
unsigned char *DtLimiterWoken;

/* The kick factors of [t0, t1] for either order of the two ticks. */
kick_factors signed_kick_factors(integertime t0, integertime t1)
{
  if(t1 >= t0)
    return get_kick_factors(t0, t1);
  kick_factors f = get_kick_factors(t1, t0);
  f.gravkick = -f.gravkick;
  f.hydrokick = -f.hydrokick;
  f.entr = -f.entr;
  return f;
}

}  // namespace

/* Gives woken particle j, kicked so far to tick t_kicked, the kicks up to
 * t_kicked_new: the first half of its new step.  A neighbour woken early
 * in its old step is kicked back.  The velocity change enters dp like that
 * of any other kick, so that the tree nodes learn of it.  Only the
 * short-range and hydrodynamic accelerations: the mesh force reaches every
 * particle through the mesh kicks, whatever its own step. */
void limiter_kick(int j, integertime t_kicked, integertime t_kicked_new)
{
  kick_factors f = signed_kick_factors(t_kicked, t_kicked_new);
  struct sph_particle_data *sph = &SphP[j];

  for(int k = 0; k < 3; k++)
    {
      double dv = P[j].GravAccel[k] * f.gravkick + sph->HydroAccel[k] * f.hydrokick;
      P[j].Vel[k] += dv;
      P[j].dp[k] += dv * P[j].Mass;
    }

  /* A kick back takes away what the first half kick added.  That kick never
   * more than halved the entropy, so taking back a cooling kick must not
   * more than double it. */
  double entropy = sph->Entropy + sph->DtEntropy * f.entr;
  if(f.entr < 0 && entropy > 2 * sph->Entropy)
    entropy = 2 * sph->Entropy;
  sph->Entropy = entropy;

  check_particle_for_temperature_minimum(j);

  sph->EntropyPred = sph->Entropy;
  sph->EntropyVarPred = pow(sph->Entropy, 0.6);
}

namespace {

/* Cuts the step of gas neighbour j of a target in bin `bin` so that it ends
 * at most s4 = 2^(bin+2) ticks from now.  A particle of this step's active
 * chain has not been kicked yet and only changes its bin; any other one is
 * woken: its step restarts at the last tick t0 + m s4 not after now, and it
 * is kicked to the middle of that new step. */
void limit_neighbour(int j, int bin)
{
  integertime s4 = step_of_bin(bin + 2);
  int n = P[j].TimeBin;

  if(TimeBinActive[n] && !DtLimiterWoken[j])
    {
      if(n > bin + 2)
        timebin_move_particle(j, n, bin + 2);
      return;
    }

  integertime t0 = P[j].Ti_begstep;
  if(t0 + step_of_bin(n) <= All.Ti_Current + s4)
    return;

  /* the start of the step that was cut is what cooling and star formation
   * measure the elapsed time from; a later wake keeps the first one */
  if(!(SphP[j].FlagFeedbackDtLimiter & 2))
    {
      SphP[j].Ti_begstep = t0;
      SphP[j].FlagFeedbackDtLimiter |= 2;
    }

  integertime t_new = t0 + ((All.Ti_Current - t0) / s4) * s4;
  limiter_kick(j, t0 + step_of_bin(n) / 2, t_new + s4 / 2);

  NTouched++;
  P[j].Ti_begstep = t_new;
  DtLimiterWoken[j] = 1;
  timebin_move_particle(j, n, bin + 2);
}

/* One target: the gas within its smoothing length, found from the root for
 * a local target or below the start nodes of an imported one. */
int timestep_limiter_evaluate(int target, int mode, const MyDouble *pos, MyFloat hsml, int bin, const int *nodelist,
                              int *exportflag, int *exportnodecount, int *exportindex, int *ngblist)
{
  auto visit = [&](int j) {
    /* a neighbour on the rim of the sphere is not limited */
    if(nearest_distance2(P[j].Pos, pos) < hsml * hsml)
      limit_neighbour(j, bin);
  };
  return visit_neighbours(ngb_treefind_variable_threads, pos, hsml, target, mode, nodelist, exportflag,
                          exportnodecount, exportindex, ngblist, visit);
}

/* The limiter as a one-way instance of the export/import loop: imported
 * targets limit the importing task's particles and nothing returns. */
struct timestep_limiter_loop {
  typedef dtlimiter_in in_type;
  typedef export_no_result out_type;

  int first_target() { return FirstActiveParticle; }
  int next_target(int i) { return NextActiveParticle[i]; }

  /* only gas with much shorter steps than the longest ones limits */
  int walk_local(int i)
  {
    if(P[i].Type != PARTTYPE_GAS || P[i].TimeBin >= All.HighestOccupiedTimeBin - 2)
      return 0;
    return timestep_limiter_evaluate(i, 0, P[i].Pos, P[i].Hsml, P[i].TimeBin, nullptr, Exportflag, Exportnodecount,
                                     Exportindex, Ngblist);
  }

  void fill_in(dtlimiter_in *in, int i)
  {
    memset(in, 0, sizeof *in);
    for(int k = 0; k < 3; k++)
      in->Pos[k] = P[i].Pos[k];
    in->Hsml = P[i].Hsml;
    in->TimeBin = P[i].TimeBin;
  }

  void walk_imported(const dtlimiter_in *in, int j)
  {
    timestep_limiter_evaluate(j, 1, in->Pos, in->Hsml, in->TimeBin, in->NodeList, Exportflag, Exportnodecount,
                              Exportindex, Ngblist);
  }
};

}  // namespace

/* Every active gas particle in a low bin cuts the steps of its gas
 * neighbours to at most four times its own, so that a neighbour on a long
 * step cannot miss the arrival of a shock. */
void timestep_limiter(void)
{
  if(ThisTask == 0)
    {
      printf("Start time step limiter...\n");
      fflush(stdout);
    }

  DtLimiterWoken = (unsigned char *) mymalloc("DtLimiterWoken", (size_t) NumPart * sizeof(unsigned char));
  memset(DtLimiterWoken, 0, (size_t) NumPart * sizeof(unsigned char));
  Ngblist = (int *) mymalloc("Ngblist", (size_t) NumPart * sizeof(int));

  NTouched = 0;

  struct export_import_settings set = {};
  set.kind = "DtLimiter";
  set.variant = EXPORT_COMPACTING;
  set.counts = EXPORT_COUNTS_ALLTOALL;
  set.tag_records = TAG_DTLIMITER;
  set.tag_results = TAG_DTLIMITER;
  set.divisor = DTLIMITER_BYTES_PER_EXPORT;

  timestep_limiter_loop loop;
  export_import_loop(set, loop);

  long long ntouched = NTouched, NTouchedTot;
  sumup_longs(1, &ntouched, &NTouchedTot);
  if(ThisTask == 0)
    printf("Limited the time-step of %lld inactive particles\n", NTouchedTot);

  myfree(Ngblist);
  myfree(DtLimiterWoken);

  if(ThisTask == 0)
    {
      printf("Time step limiter done.\n");
      fflush(stdout);
    }
}
