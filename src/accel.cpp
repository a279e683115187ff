/* The main loop's drivers of the forces of a step and of the
 * galaxy-formation model that follows the second half kick.  Each driver
 * decides what is due and calls the physics in a fixed order. */
#include <cmath>
#include <cstdio>

#include "allvars.h"
#include "proto.h"
#include "velta/velta_cooling.h"
#include "velta/velta_vars.h"

/* The tree force, repeated with a smaller export table while the import
 * arrays of a pass do not fit (gravity_tree ends the run itself after too
 * many attempts). */
static void gravity_tree_with_retries(void)
{
  for(int iter = 0; gravity_tree(iter) < 0; iter++)
    ;
}

/* Gravity of the active particles: the mesh force on mesh steps, then the
 * tree force.  What the step did before is charged to the misc slot, so
 * that the force phases are timed on their own. */
void compute_grav_accelerations(void)
{
  CPU_Step[29] += measure_time();

  if(ThisTask == 0)
    {
      printf("Start gravity force computation...\n");
      fflush(stdout);
    }

  if(All.PM_Ti_endstep == All.Ti_Current)
    {
      long_range_force();
      CPU_Step[23] += measure_time();
    }

  gravity_tree_with_retries();

  /* the relative opening criterion needs the accelerations of a first
   * computation before it can be trusted */
  if(All.TypeOfOpeningCriterion == 1 && All.Ti_Current == 0)
    gravity_tree_with_retries();

  if(All.Ti_Current == 0 && RestartFlag == 0 && header.flag_ic_info == 2)
    second_order_ics();

  if(ThisTask == 0)
    {
      printf("gravity force computation done.\n");
      fflush(stdout);
    }
}

/* SPH density and smoothing lengths of the active gas; a run without gas
 * has nothing to smooth. */
void compute_densities(void)
{
  if(All.TotN_gas > 0)
    {
      if(ThisTask == 0)
        {
          printf("Start density computation...\n");
          fflush(stdout);
        }
      density();
    }
}

/* Hydrodynamic accelerations and entropy rates of the active gas, repeated
 * with a smaller export table while the import arrays do not fit
 * (hydro_force ends the run itself after too many attempts). */
void compute_hydro_accelerations(void)
{
  if(All.TotN_gas > 0)
    {
      if(ThisTask == 0)
        {
          printf("Start hydro-force computation...\n");
          fflush(stdout);
        }
      force_update_hmax();
      for(int iter = 0; hydro_force(iter) < 0; iter++)
        ;
      if(ThisTask == 0)
        {
          printf("hydro force computation done.\n");
          fflush(stdout);
        }
    }
}

/* Galaxy physics that depends on the time alone.  This model has none; the
 * main loop and the initial-condition reader call the hook all the same. */
void velta_set_non_standard_physics_for_current_time(void)
{
}

/* The star-forming state of the active gas as it leaves the step, and the
 * highest temperature that gas reached while not forming stars (gas on the
 * equation of state has no meaningful temperature). */
void velta_compute_extra_arrays(void)
{
  for(int i = FirstActiveParticle; i >= 0; i = NextActiveParticle[i])
    if(P[i].Type == PARTTYPE_GAS)
      {
        struct sph_particle_data *gas = &SphP[i];
        gas->SfFlag = velta_get_Sf_flag(i, velta_get_eos_flag(i));
        if(gas->SfFlag <= 0)
          {
            double temperature = velta_get_temperature(i);
            if(temperature > gas->MaximumTemperature)
              {
                gas->MaximumTemperature = temperature;
                gas->TimeMaximumTemperature = All.Time;
              }
          }
      }
}

/* The galaxy-formation step after the second half kick. */
void velta_calculate_non_standard_physics(void)
{
  /* the heat that the step gives gas is settled together before the heated
   * gas warns its neighbours */
  ferdano_energy_injection_begin();

  velta_hydrogen_reionization_extraheat();

  if(ThisTask == 0)
    {
      printf("Doing velta star formation... ");
      fflush(stdout);
    }
  velta_sfr();
  if(ThisTask == 0)
    {
      printf("done\n");
      fflush(stdout);
    }

  /* The limiter's mark of a gas particle belongs to the step just ended:
   * cleared after star formation, before stellar feedback can set it anew. */
  for(int i = FirstActiveParticle; i >= 0; i = NextActiveParticle[i])
    if(P[i].Type == PARTTYPE_GAS)
      SphP[i].FlagFeedbackDtLimiter &= ~2;

  velta_calculate_stellar_physics();

  /* black holes grow, merge, move and heat after the stars have acted */
  velta_blackhole();

  ferdano_energy_injection_end();

  /* gas heated by feedback warns its neighbours */
  velta_sigvel();

  /* A grid and a sightline file are made at the first step at or after
   * their times.  A time that falls exactly on this step is served now:
   * the next one is searched from just after it. */
  if(All.Time >= All.Ti_nextgridoutput)
    {
      velta_outputgridfile();
      All.Ti_nextgridoutput = find_next_gridoutputtime(nextafter(All.Time, TIME_NEVER));
    }
  if(All.Time >= All.Ti_nextlosoutput)
    {
      velta_outputlosfile();
      All.Ti_nextlosoutput = find_next_losoutputtime(nextafter(All.Time, TIME_NEVER));
    }

  /* A snipshot is made at the first synchronisation point at or after its
   * time; the search for the next one starts after the current tick, so
   * that a time that falls exactly on this point is not made again at the
   * next step. */
  if(All.Ti_Current >= All.Ti_nextsmalloutput)
    {
      output_due(All.SmallSnapshotFileCount++, 1);
      All.Ti_nextsmalloutput = find_next_smalloutputtime(All.Ti_Current + 1);
    }

  velta_compute_extra_arrays();

  if(ThisTask == 0)
    {
      printf("Done velta \n");
      fflush(stdout);
    }
}
