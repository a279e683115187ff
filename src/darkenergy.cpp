/* The expansion history of the background and the conversion factors of
 * the current time that every physics routine reads. */
#include <cmath>

#include "allvars.h"
#include "proto.h"

/* Hubble rate at expansion factor a, in internal units. */
double hubble_function(double a)
{
  return All.Hubble * sqrt(All.Omega0 / (a * a * a) + (1 - All.Omega0 - All.OmegaLambda) / (a * a) + All.OmegaLambda);
}

/* Refreshes every cf_ factor from All.Time.  Internal densities and
 * pressures carry h^2 and are comoving, velocities are comoving too; the
 * factors take them to physical cgs values at the current time. */
void set_cosmo_factors_for_current_time(void)
{
  if(All.ComovingIntegrationOn)
    {
      double a = All.Time;
      All.cf_a2inv = 1 / (a * a);
      All.cf_a3inv = 1 / (a * a * a);
      All.cf_atime = a;
      All.cf_afac1 = pow(a, 2);
      All.cf_afac2 = 1 / pow(a, 3);
      All.cf_afac3 = pow(a, -1);
      All.cf_hubble_a = hubble_function(a);
      All.cf_Ez = All.cf_hubble_a / All.Hubble;
      All.cf_redshift = 1 / All.cf_atime - 1;
      All.cf_Hz = HUBBLE * All.HubbleParam * All.cf_Ez;
    }
  else
    {
      All.cf_atime = 1;
      All.cf_a2inv = 1;
      All.cf_a3inv = 1;
      All.cf_afac1 = 1;
      All.cf_afac2 = 1;
      All.cf_afac3 = 1;
      All.cf_hubble_a = 1;
      All.cf_Ez = 1;
      All.cf_Hz = 1;
      All.cf_redshift = 0;
    }

  double h = All.HubbleParam;
  double unit_density_cgs = All.UnitMass_in_g / pow(All.UnitLength_in_cm, 3);
  double unit_velocity2 = All.UnitVelocity_in_cm_per_s * All.UnitVelocity_in_cm_per_s;

  All.cf_Density_to_cgs = h * All.cf_a3inv * h * unit_density_cgs;
  All.cf_Thermalenergy_to_cgs = pow(All.cf_atime, -2) * unit_velocity2;
  All.cf_Pressure_to_cgs = h * pow(All.cf_atime, -5) * h * unit_density_cgs * unit_velocity2;
  All.cf_cgs_to_Pressure = 1 / All.cf_Pressure_to_cgs;
  /* an interval of the timeline variable (ln a in comoving runs) in seconds */
  All.cf_Time_to_cgs = All.UnitTime_in_s / (h * All.cf_hubble_a);
}
