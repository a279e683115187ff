/* Conversion factors of the current time and the Hubble rate, at a = 1 and
 * a = 0.5, in comoving and in ordinary runs. */
#include <gtest/gtest.h>

#include <cmath>

#include "allvars.h"
#include "proto.h"

namespace {

/* Mpc/h, 1e10 Msun/h, km/s */
constexpr double unit_length = 3.085678e24, unit_mass = 1.989e43, unit_velocity = 1e5;
constexpr double h = 0.6777, omega0 = 0.307, omega_lambda = 0.693;

void set_background(int comoving, double a)
{
  All.UnitLength_in_cm = unit_length;
  All.UnitMass_in_g = unit_mass;
  All.UnitVelocity_in_cm_per_s = unit_velocity;
  All.GravityConstantInternal = 0;
  All.HubbleParam = h;
  All.Omega0 = omega0;
  All.OmegaLambda = omega_lambda;
  All.ComovingIntegrationOn = comoving;
  set_units();
  All.Time = a;
  set_cosmo_factors_for_current_time();
}

void expect_rel(double value, double expected)
{
  EXPECT_NEAR(value, expected, 1e-12 * fabs(expected));
}

TEST(CosmoFactors, ComovingAtTwoExpansionFactors)
{
  const double unit_density = unit_mass / (unit_length * unit_length * unit_length);
  for(double a : {1.0, 0.5})
    {
      SCOPED_TRACE(a);
      set_background(1, a);
      /* E(z) of a flat background with matter and vacuum energy */
      double ez = sqrt(omega0 / (a * a * a) + (1 - omega0 - omega_lambda) / (a * a) + omega_lambda);
      double h_of_a_cgs = 100 * h * 1e5 / 3.085678e24 * ez; /* 100 h km/s/Mpc in 1/s */

      expect_rel(All.cf_atime, a);
      expect_rel(All.cf_a2inv, 1 / (a * a));
      expect_rel(All.cf_a3inv, 1 / (a * a * a));
      expect_rel(All.cf_afac1, a * a);
      expect_rel(All.cf_afac2, 1 / (a * a * a));
      expect_rel(All.cf_afac3, 1 / a);
      expect_rel(All.cf_redshift, 1 / a - 1);
      expect_rel(All.cf_Ez, ez);
      expect_rel(hubble_function(a), All.Hubble * ez);
      expect_rel(All.cf_hubble_a, All.Hubble * ez);
      EXPECT_NEAR(All.cf_Hz, h_of_a_cgs, 1e-6 * h_of_a_cgs);
      /* comoving h^2-scaled density, (a^-1 v)^2 for energies, both for pressure */
      expect_rel(All.cf_Density_to_cgs, h * h * unit_density / (a * a * a));
      expect_rel(All.cf_Thermalenergy_to_cgs, unit_velocity * unit_velocity / (a * a));
      expect_rel(All.cf_Pressure_to_cgs, h * h * unit_density * unit_velocity * unit_velocity / pow(a, 5));
      expect_rel(All.cf_cgs_to_Pressure * All.cf_Pressure_to_cgs, 1.0);
      /* an interval d ln a lasts d ln a / H(a) seconds */
      EXPECT_NEAR(All.cf_Time_to_cgs, 1 / h_of_a_cgs, 1e-6 / h_of_a_cgs);
      expect_rel(All.cf_Time_to_cgs * All.cf_Hz, 1.0);
    }
  EXPECT_EQ(All.cf_redshift, 1.0);
}

TEST(CosmoFactors, OrdinaryRunHasNoExpansion)
{
  set_background(0, 0.5);
  for(double f : {All.cf_atime, All.cf_a2inv, All.cf_a3inv, All.cf_afac1, All.cf_afac2, All.cf_afac3,
                  All.cf_hubble_a, All.cf_Ez, All.cf_Hz})
    EXPECT_EQ(f, 1.0);
  EXPECT_EQ(All.cf_redshift, 0.0);
  const double unit_density = unit_mass / (unit_length * unit_length * unit_length);
  expect_rel(All.cf_Density_to_cgs, h * h * unit_density);
  expect_rel(All.cf_Thermalenergy_to_cgs, unit_velocity * unit_velocity);
  expect_rel(All.cf_Time_to_cgs, unit_length / unit_velocity / h);
}

}  // namespace
