/* The integer timeline: the per-bin lists of particles with their counts and
 * sums, the chain of active particles, and the cosmological drift and kick
 * factors of an interval of ticks, read from three tables of integrals over
 * the expansion factor. */
#include <cmath>
#include <cstdio>

#include <gsl/gsl_errno.h>
#include <gsl/gsl_integration.h>

#include "allvars.h"
#include "proto.h"

namespace {

constexpr size_t INTEGRATION_WORKSPACE = 100000;

double logTimeBegin, logTimeMax;

/* The last interval asked of a factor function and its value: the kicks walk
 * the active particles bin by bin, and one bin shares one interval. */
struct factor_cache {
  integertime time0 = -1, time1 = -1;
  double value = 0;
};

factor_cache DriftCache, GravKickCache, HydroKickCache;

/* Integral of a table's integrand from TimeBegin up to tick t.  Entry i
 * holds the integral up to table position i + 1; below position 2 the
 * integral is a straight line from 0 with the slope of the first entry, and
 * beyond the last entry it is extrapolated from the last two. */
double integral_up_to_tick(const double *table, integertime t)
{
  double u = 0;
  if(logTimeMax > logTimeBegin)
    u = ((logTimeBegin + t * All.Timebase_interval) - logTimeBegin) / (logTimeMax - logTimeBegin) *
        DRIFT_TABLE_LENGTH;

  int i = (int) u;
  if(i >= DRIFT_TABLE_LENGTH)
    return table[DRIFT_TABLE_LENGTH - 2] +
           (table[DRIFT_TABLE_LENGTH - 1] - table[DRIFT_TABLE_LENGTH - 2]) * (u - (DRIFT_TABLE_LENGTH - 1));
  if(i <= 1)
    return u * table[0];
  return table[i - 1] + (table[i] - table[i - 1]) * (u - i);
}

double factor_from_table(const double *table, factor_cache &cache, integertime time0, integertime time1)
{
  if(time0 == cache.time0 && time1 == cache.time1)
    return cache.value;

  double value = integral_up_to_tick(table, time1) - integral_up_to_tick(table, time0);
  cache.time0 = time0;
  cache.time1 = time1;
  cache.value = value;
  return value;
}

}  // namespace

/* Positions change by v dt / a^2 for the velocity variable v = a^2 dx/dt. */
double drift_integ(double a, void *param)
{
  (void) param;
  double h = hubble_function(a);
  return 1 / (h * a * a * a);
}

double gravkick_integ(double a, void *param)
{
  (void) param;
  double h = hubble_function(a);
  return 1 / (h * a * a);
}

/* The pressure force of adiabatic gas scales with a^(3 (gamma - 1)). */
double hydrokick_integ(double a, void *param)
{
  (void) param;
  double h = hubble_function(a);
  return 1 / (pow(a, 3 * GAMMA_MINUS1) * h * a);
}

void init_drift_table(void)
{
  /* A failed subinterval split only lowers the accuracy of an entry; the
   * library must not abort the run for it. */
  gsl_error_handler_t *old_handler = gsl_set_error_handler_off();

  logTimeBegin = log(All.TimeBegin);
  logTimeMax = log(All.TimeMax);

  gsl_integration_workspace *workspace = gsl_integration_workspace_alloc(INTEGRATION_WORKSPACE);

  gsl_function integrands[3];
  integrands[0].function = &drift_integ;
  integrands[1].function = &gravkick_integ;
  integrands[2].function = &hydrokick_integ;
  double *tables[3] = {DriftTable, GravKickTable, HydroKickTable};

  double a_begin = exp(logTimeBegin);
  for(int i = 0; i < DRIFT_TABLE_LENGTH; i++)
    {
      double a_end = exp(logTimeBegin + ((logTimeMax - logTimeBegin) / DRIFT_TABLE_LENGTH) * (i + 1));
      for(int k = 0; k < 3; k++)
        {
          integrands[k].params = nullptr;
          double result, abserr;
          gsl_integration_qag(&integrands[k], a_begin, a_end, 0, 1.0e-8, INTEGRATION_WORKSPACE, GSL_INTEG_GAUSS41,
                              workspace, &result, &abserr);
          tables[k][i] = result;
        }
    }

  gsl_integration_workspace_free(workspace);
  gsl_set_error_handler(old_handler);

  /* values cached from earlier tables would no longer match */
  DriftCache = GravKickCache = HydroKickCache = factor_cache();
}

double get_drift_factor(integertime time0, integertime time1)
{
  return factor_from_table(DriftTable, DriftCache, time0, time1);
}

double get_gravkick_factor(integertime time0, integertime time1)
{
  return factor_from_table(GravKickTable, GravKickCache, time0, time1);
}

double get_hydrokick_factor(integertime time0, integertime time1)
{
  return factor_from_table(HydroKickTable, HydroKickCache, time0, time1);
}

/* The chain of active particles visits the active bins from the lowest up,
 * each bin's list from head to tail. */
void make_list_of_active_particles(void)
{
  int prev = -1;
  FirstActiveParticle = -1;

  for(int bin = 0; bin < NTIMEBINS; bin++)
    {
      if(!TimeBinActive[bin])
        continue;
      for(int i = FirstInTimeBin[bin]; i >= 0; i = NextInTimeBin[i])
        {
          if(prev < 0)
            FirstActiveParticle = i;
          else
            NextActiveParticle[prev] = i;
          prev = i;
        }
    }

  if(prev >= 0)
    NextActiveParticle[prev] = -1;
}

/* Rebuilds the bin lists, counts and sums and the active chain from the
 * particles' TimeBin.  Collective: the active count is summed over tasks. */
void reconstruct_timebins(void)
{
  for(int bin = 0; bin < NTIMEBINS; bin++)
    {
      TimeBinCount[bin] = 0;
      TimeBinCountSph[bin] = 0;
      FirstInTimeBin[bin] = -1;
      LastInTimeBin[bin] = -1;
      TimeBinSfr[bin] = 0;
      TimeBin_BH_mass[bin] = 0;
      TimeBin_BH_dynamicalmass[bin] = 0;
      TimeBin_BH_Mdot[bin] = 0;
      TimeBin_BH_Medd[bin] = 0;
    }

  for(int i = 0; i < NumPart; i++)
    {
      int bin = P[i].TimeBin;
      /* a bin outside the table (a done mark left complemented, say) would
       * corrupt the bookkeeping of other bins */
      myassert(bin >= 0 && bin < NTIMEBINS);

      if(TimeBinCount[bin] > 0)
        {
          PrevInTimeBin[i] = LastInTimeBin[bin];
          NextInTimeBin[i] = -1;
          NextInTimeBin[LastInTimeBin[bin]] = i;
          LastInTimeBin[bin] = i;
        }
      else
        {
          FirstInTimeBin[bin] = LastInTimeBin[bin] = i;
          PrevInTimeBin[i] = NextInTimeBin[i] = -1;
        }
      TimeBinCount[bin]++;

      if(P[i].Type == PARTTYPE_GAS)
        {
          TimeBinCountSph[bin]++;
          TimeBinSfr[bin] += SphP[i].Sfr;
        }
      else if(P[i].Type == PARTTYPE_BH)
        {
          myassert(P[i].BHID < (unsigned int) N_BHs);
          struct bh_particle_data *bh = &BHP[P[i].BHID];
          TimeBin_BH_mass[bin] += bh->BH_Mass;
          TimeBin_BH_dynamicalmass[bin] += P[i].Mass;
          TimeBin_BH_Mdot[bin] += bh->BH_Mdot;
          if(bh->BH_Mass > 0)
            TimeBin_BH_Medd[bin] += bh->BH_Mdot / bh->BH_Mass;
        }
    }

  make_list_of_active_particles();

  NumForceUpdate = 0;
  for(int i = FirstActiveParticle; i >= 0; i = NextActiveParticle[i])
    {
      if(i >= NumPart)
        {
          printf("Bummer i=%d\n", i);
          terminate_assertion("inconsistent list", __func__, __FILE__, __LINE__);
        }
      NumForceUpdate++;
    }

  sumup_large_ints(1, &NumForceUpdate, &GlobNumForceUpdate);
}
