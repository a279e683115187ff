/* The stellar-physics step: which active stars release mass and metals this
 * step and which reach the age of their type II supernovae, gathered into
 * the chain of active stars; then the passes that work on that chain, in a
 * fixed order: star smoothing lengths, host virial temperatures, feedback
 * weights, feedback and enrichment. */
#include <cmath>
#include <cstdio>

#include <mpi.h>

#include "../allvars.h"
#include "../proto.h"
#include "velta_vars.h"
#include "velta_yields.h"

struct stellarphysicsdata *StellarPhysics;
int FirstActiveStar = -1, *NextActiveStar;
int LocalNActiveStars, TotalNActiveStars;

namespace {

constexpr int CPU_MISC = 29;
constexpr int ENDRUN_TVIR_MODE = -1234;
constexpr int ENDRUN_ENRICHMENT_INTERVAL = 2801;

/* solar masses per internal mass unit, formed at the first step */
double mass_to_solarmasses;
bool mass_to_solarmasses_set = false;

/* type II supernovae per solar mass formed, formed at the first call */
double SNII_Specific_SNe;
bool specific_SNe_set = false;

/* length of star i's current step in Gyr; a star in bin 0 does not step */
double star_step_in_Gyr(int i)
{
  integertime ti_step = P[i].TimeBin ? ((integertime) 1 << P[i].TimeBin) : 0;
  return ti_step * All.Timebase_interval * All.cf_Time_to_cgs / SEC_PER_MEGAYEAR / 1000;
}

/* The enrichment cadence divides a step counter: an interval below 1 would
 * divide by zero (or never enrich). */
void check_enrichment_intervals(void)
{
  if(All.StellarEvolutionTimestepInterval < 1 || All.StellarEvolutionTimestepInterval_2 < 1)
    {
      if(ThisTask == 0)
        {
          printf("StellarEvolutionTimestepInterval=%d and StellarEvolutionTimestepInterval_2=%d must both be at "
                 "least 1\n",
                 All.StellarEvolutionTimestepInterval, All.StellarEvolutionTimestepInterval_2);
          fflush(stdout);
        }
      endrun_collective(ENDRUN_ENRICHMENT_INTERVAL);
    }
}

void set_host_virial_temperatures(void)
{
  switch(All.velta_feedback_tvir)
    {
      case CONSTANT_TVIR:
        velta_stellar_feedback_set_tvir_constant();
        break;
      case VEL_DISP_TVIR:
        velta_stellar_feedback_set_tvir_from_dm_velocity_dispersion();
        break;
      case HALO_MASS_TVIR:
        velta_stellar_feedback_set_tvir_from_halo_mass();
        break;
      default:
        if(ThisTask == 0)
          {
            printf(" error: VeltaStellarFeedbackType is not set: we better stop.\n");
            fflush(stdout);
          }
        endrun_collective(ENDRUN_TVIR_MODE);
    }
}

}  // namespace

void velta_star_isactive(int i)
{
  struct met_particle_data *star = &MetP[P[i].MetID];
  struct stellarphysicsdata *sp = &StellarPhysics[i];

  sp->dostellarphysics = no_stellar_physics;
  sp->age_of_star_in_Gyr = velta_get_elapsed_time(star->StarBirthTime, All.Time, 1);
  sp->age_of_star_in_Gyr_begstep = velta_get_elapsed_time(star->StarBirthTime, star->LastEnrich_aexp, 1);
  double dt_in_Gyr = star_step_in_Gyr(i);

  /* young stars enrich every step; older ones only every so many of their
   * active steps, since their release changes slowly */
  if(sp->age_of_star_in_Gyr_begstep <= All.StellarEvolutionCut_Gyr)
    sp->dostellarphysics = do_enrich;
  else
    {
      star->StellarEvolutionCounter++;
      int interval = sp->age_of_star_in_Gyr_begstep <= All.StellarEvolutionCut_Gyr_2
                         ? All.StellarEvolutionTimestepInterval
                         : All.StellarEvolutionTimestepInterval_2;
      if(star->StellarEvolutionCounter % interval == 0)
        sp->dostellarphysics = do_enrich;
    }

  /* the type II supernovae of a star go off at once, in the step that
   * crosses the delay after its birth */
  double delay_in_Gyr = All.SNII_WindDelay_YR * 1.0e-9;
  double age_begstep = fmax(0.0, sp->age_of_star_in_Gyr - dt_in_Gyr);
  if(age_begstep <= delay_in_Gyr && delay_in_Gyr < sp->age_of_star_in_Gyr)
    sp->dostellarphysics = sp->dostellarphysics == do_enrich ? do_enrich_and_feedback : do_feedback;
}

double velta_get_specific_SNe(int i)
{
  if(!specific_SNe_set)
    {
      SNII_Specific_SNe = integrate_imf(log10(All.SNII_MinMass_MSUN), log10(All.SNII_MaxMass_MSUN), 0, 0);
      specific_SNe_set = true;
    }

  enum stellar_physics_flag flag = StellarPhysics[i].dostellarphysics;
  if(flag == do_feedback || flag == do_enrich_and_feedback)
    return SNII_Specific_SNe;
  return 0;
}

void velta_select_active_stars(void)
{
  if(!mass_to_solarmasses_set)
    {
      mass_to_solarmasses = All.UnitMass_in_g / All.HubbleParam / SOLAR_MASS;
      mass_to_solarmasses_set = true;
      check_enrichment_intervals();
    }

  int *NextActiveStar_reverse = (int *) mymalloc("NextActiveStar_reverse", (size_t) NumPart * sizeof(int));

  /* the chain is built backwards, then turned round, so that it follows
   * the active-particle list */
  int last = -1;
  LocalNActiveStars = 0;
  for(int i = FirstActiveParticle; i >= 0; i = NextActiveParticle[i])
    {
      if(P[i].Type != PARTTYPE_STAR)
        continue;

      velta_star_isactive(i);
      if(StellarPhysics[i].dostellarphysics == no_stellar_physics)
        continue;

      struct met_particle_data *star = &MetP[P[i].MetID];
      star->Num_SNe = velta_get_specific_SNe(i) * star->InitialMass * mass_to_solarmasses;

      NextActiveStar_reverse[i] = last;
      last = i;
      LocalNActiveStars++;
    }

  FirstActiveStar = -1;
  for(int i = last; i >= 0;)
    {
      int before = NextActiveStar_reverse[i];
      NextActiveStar[i] = FirstActiveStar;
      FirstActiveStar = i;
      i = before;
    }

  myfree(NextActiveStar_reverse);
}

void velta_calculate_stellar_physics(void)
{
  CPU_Step[CPU_MISC] += measure_time();

  NextActiveStar = (int *) mymalloc("NextActiveStar", (size_t) NumPart * sizeof(int));
  StellarPhysics =
      (struct stellarphysicsdata *) mymalloc("StellarPhysics", (size_t) NumPart * sizeof(struct stellarphysicsdata));

  velta_select_active_stars();

  MPI_Allreduce(&LocalNActiveStars, &TotalNActiveStars, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
  if(ThisTask == 0)
    {
      printf(" velta_calculate_stellar_physics: time = %f , number of active stars = %d\n", All.Time,
             TotalNActiveStars);
      fflush(stdout);
    }

  if(TotalNActiveStars >= 1)
    {
      velta_star_density();
      set_host_virial_temperatures();

      velta_stellar_feedback_weight(UseMass);
      if(ThisTask == 0)
        {
          printf("Weights are updated\n");
          fflush(stdout);
        }
      velta_stellar_feedback();
      velta_enrich();
    }

  myfree(StellarPhysics);
  myfree(NextActiveStar);
  FirstActiveStar = -1;
}
