/* Hydrogen reionisation heats all gas at once: in the step whose redshift
 * range contains the reionisation redshift, every gas particle receives the
 * same specific energy, once per process. */
#include <cmath>
#include <cstdio>

#include "../allvars.h"
#include "../proto.h"
#include "velta_cooling.h"

void velta_hydrogen_reionization_extraheat(void)
{
  static int energy_injected = 0;

  if(All.ComovingIntegrationOn != 1 || energy_injected)
    return;

  /* the step of the lowest occupied bin is the shortest in use: the
   * threshold must lie between the redshift at its start and now */
  const int bin = All.LowestOccupiedTimeBin;
  const double delta_lna = (bin ? (double) ((integertime) 1 << bin) : 0.0) * All.Timebase_interval;
  const double a_prev = exp(log(All.Time) - delta_lna);
  const double z = 1 / All.Time - 1;
  const double z_prev = z - (1 / All.Time - 1 / a_prev);

  if(!(z <= All.REION_H_ZCenter && All.REION_H_ZCenter < z_prev))
    return;

  if(ThisTask == 0)
    {
      printf("Velta hydrogen reionization: Redshift = %f, injecting extra energy of %e erg g^-1\n", z,
             All.REION_H_Heating_ERGpG);
      fflush(stdout);
    }

  const double energy = All.REION_H_Heating_ERGpG * All.UnitDensity_in_cgs / All.UnitPressure_in_cgs;
  energy_injected = 1;

  printf("[REION %d] deint=%f, energy=%f\n", ThisTask, energy, All.REION_H_Heating_ERGpG);
  fflush(stdout);

  /* every record of the gas block, converted slots included */
  for(int i = 0; i < N_gas; i++)
    ferdano_energy_injection(i, energy);
}
