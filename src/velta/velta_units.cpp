/* Model units: the galaxy-formation model states its thresholds in hydrogen
 * atoms per cm^3, kelvin and solar masses per year and kpc^2; here they become
 * internal quantities.  Also the initial gas particle mass and the formulas
 * that relate virial temperature, velocity dispersion and halo mass. */
#include <cmath>
#include <cstdio>

#include <mpi.h>

#include "../allvars.h"
#include "../proto.h"
#include "velta_vars.h"

namespace {

/* mu m_p / (1.5 k) for neutral primordial gas (mu = 4 / (1 + 3 * 0.752)):
 * kelvin per erg/g of specific thermal energy */
constexpr double NEUTRAL_TEMP_PER_ENERGY = 9.921782117688423e-09;

/* mu m_p / (3 k) for fully ionised primordial gas (mu = 4 / 6.76) */
constexpr double IONISED_TEMP_PER_VELDISP2 = 2.3894469360350225e-09;

/* one square parsec per solar mass, in cm^2/g */
constexpr double PC2_PER_MSUN_CGS = 4787.0330415706385;

/* A hydrogen number density in cm^-3 as an internal physical mass density
 * (internal densities carry h^2). */
double physical_density_from_hydrogen_number(double n_HpCM3)
{
  return PROTONMASS * n_HpCM3 / All.InitAbundance_Hydrogen / (All.HubbleParam * All.HubbleParam * All.UnitDensity_in_cgs);
}

/* An overdensity as an internal density: x times the mean baryon density. */
double density_from_baryon_overdensity(double x)
{
  return All.OmegaBaryon * x * 3 * All.Hubble * All.Hubble / (25.132741228718345 * All.G);
}

}  // namespace

void set_velta_units(void)
{
  All.PhysDensThresh = physical_density_from_hydrogen_number(All.SF_THRESH_MinPhysDens_HpCM3);
  All.MaxPhysDensThresh = physical_density_from_hydrogen_number(All.SF_THRESH_MaxPhysDens_HpCM3);
  All.SF_THRESH_MetDepSFThreshNorm = physical_density_from_hydrogen_number(All.SF_THRESH_MetDepSFThreshNorm_HpCM3);
  All.SF_THRESH_MetDepSFThreshMaxThresh =
      physical_density_from_hydrogen_number(All.SF_THRESH_MetDepSFThreshMaxThresh_HpCM3);
  All.PhysHighDensThresh = physical_density_from_hydrogen_number(All.SF_SchmidtLawHighDensThresh_HpCM3);
  All.EOS_PhysDensNorm = physical_density_from_hydrogen_number(All.EOS_NormPhysDens_HpCM3);
  All.EOS_Jeans_PhysDensThresh = physical_density_from_hydrogen_number(All.EOS_Jeans_MinPhysDens_HpCM3);
  All.EOS_Cool_PhysDensThresh = physical_density_from_hydrogen_number(All.EOS_Cool_MinPhysDens_HpCM3);

  All.OverDensThresh = density_from_baryon_overdensity(All.SF_THRESH_MinOverDens);
  All.EOS_Jeans_OverDensThresh = density_from_baryon_overdensity(All.EOS_Jeans_MinOverDens);
  All.EOS_Cool_OverDensThresh = density_from_baryon_overdensity(All.EOS_Cool_MinOverDens);

  /* the norms are specific thermal energies in erg/g, 3 k T / (2 mu m_p) */
  All.EOS_Jeans_EnergyNorm_ERG = All.EOS_Jeans_TempNorm_K / NEUTRAL_TEMP_PER_ENERGY;
  if(ThisTask == 0)
    printf("EOS normalisation temperature is  %e K, converted to internal energy %e\n", All.EOS_Jeans_TempNorm_K,
           All.EOS_Jeans_EnergyNorm_ERG);

  All.EOS_Cool_EnergyNorm_ERG = All.EOS_Cool_TempNorm_K / NEUTRAL_TEMP_PER_ENERGY;
  if(ThisTask == 0)
    printf("Cooling EOS normalisation temp is  %e K, converted to internal energy %e\n", All.EOS_Cool_TempNorm_K,
           All.EOS_Cool_EnergyNorm_ERG);

  /* The law Sigma_SFR = A Sigma_gas^n is stated for Sigma_SFR in Msun/yr/kpc^2
   * and Sigma_gas in Msun/pc^2; rescaling A keeps its form for g/s/cm^2 and
   * g/cm^2 (3.155e13 is a year in seconds times 1e6 pc^2 per kpc^2). */
  double n = All.SF_SchmidtLawExponent;
  All.SF_SchmidtLawCoeff_GpSpCM2 = pow(PC2_PER_MSUN_CGS, n - 1) * All.SF_SchmidtLawCoeff_MSUNpYRpKPC2 / 3.155e13;

  /* Above PhysHighDensThresh the law steepens; the coefficient is chosen so
   * that both laws give the same rate there.  The rate depends on the gas
   * pressure through (gamma P / G)^((n-1)/2), with P the pressure of the
   * effective equation of state at the threshold. */
  double pressure_thresh = 2.0 / 3 * All.EOS_PhysDensNorm *
                           (All.EOS_Jeans_EnergyNorm_ERG * All.UnitMass_in_g / All.UnitEnergy_in_cgs) *
                           pow(All.PhysHighDensThresh / All.EOS_PhysDensNorm, All.EOS_Jeans_GammaEffective) *
                           All.UnitPressure_in_cgs;
  double gamma_p_over_g = pressure_thresh * All.HubbleParam * All.HubbleParam * 1.6666666666666667 / GRAVITY;
  All.SF_SchmidtLawCoeffHighDens_GpSpCM2 = All.SF_SchmidtLawCoeff_GpSpCM2 * pow(gamma_p_over_g, (n - 1) / 2) /
                                           pow(gamma_p_over_g, (All.SF_SchmidtLawHighDensExponent - 1) / 2);
}

/* Mean mass of a gas particle before any star formation.  A start without
 * gas and stars has no such mass; it is then 0.  A restart from the snapshot
 * named by InitCondFile (mode 20) needs it like a restart from a numbered
 * snapshot (mode 2), since the black-hole accretion reads it. */
void velta_calculate_original_gas_mass(void)
{
  if(RestartFlag == 0)
    {
      if(All.MassTable[PARTTYPE_STAR] == 0 && All.MassTable[PARTTYPE_GAS] > 0)
        {
          All.OrigGasMass = All.MassTable[PARTTYPE_GAS];
          /* from here on gas and star masses are carried by the particles */
          All.MassTable[PARTTYPE_GAS] = 0;
          All.MassTable[PARTTYPE_STAR] = 0;
        }
      else
        {
          double mass_local[2] = {0, 0}, mass_total[2]; /* gas and stars, stars */
          for(int i = 0; i < NumPart; i++)
            if(P[i].Type == PARTTYPE_GAS || P[i].Type == PARTTYPE_STAR)
              {
                mass_local[0] += P[i].Mass;
                if(P[i].Type == PARTTYPE_STAR)
                  mass_local[1] += P[i].Mass;
              }
          MPI_Allreduce(mass_local, mass_total, 2, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);

          long long nbaryons = All.TotN_gas + All.TotN_stars;
          All.OrigGasMass = nbaryons > 0 ? mass_total[0] / (double) nbaryons : 0;
          if(All.TotN_stars != 0)
            All.OrigGasMass = All.Generations * mass_total[1] / (double) All.TotN_stars;
        }
    }
  else if(RestartFlag == 2 || RestartFlag == 20)
    {
      double mass_local = 0, mass_total;
      for(int i = 0; i < NumPart; i++)
        if(P[i].Type == PARTTYPE_GAS || P[i].Type == PARTTYPE_STAR || P[i].Type == PARTTYPE_BH)
          mass_local += P[i].Mass;
      MPI_Allreduce(&mass_local, &mass_total, 1, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);

      long long nbaryons = All.TotN_gas + All.TotN_stars;
      All.OrigGasMass = nbaryons > 0 ? mass_total / (double) nbaryons : 0;
    }
  else
    return;

  if(ThisTask == 0)
    printf("original_gas_mass= %g\n", All.OrigGasMass);
}

/* Virial temperature in K of a halo with velocity dispersion sigma in cm/s. */
double velta_compute_tvir_from_veldisp(double HostHaloVelDisp_cgs)
{
  return HostHaloVelDisp_cgs * HostHaloVelDisp_cgs * IONISED_TEMP_PER_VELDISP2;
}

/* Virial temperature in K of a halo of mass M (g) at Hubble rate Hz (1/s):
 * the circular velocity with V^3 = 10 G H M (6.672e-7 is 10 G) put into
 * T = mu m_p V^2 / (3 k). */
double velta_compute_tvir_from_halomass(double HostHaloMass_cgs, double Hz)
{
  return pow(6.672e-7 * Hz * HostHaloMass_cgs, 2.0 / 3) * IONISED_TEMP_PER_VELDISP2;
}

/* Specific thermal energy in erg/g per kelvin of ionised primordial gas,
 * 3 k / (2 mu m_p), fixed at the first call. */
double temp_to_u_cgs_primordial(void)
{
  static const double u_per_kelvin = 209253443.74028456;
  return u_per_kelvin;
}
