/* Radiative cooling of the active gas: the net heating rate interpolated
 * element by element in the tables, the implicit update of the specific
 * energy over a particle's step, helium reionisation heat, and the entropy
 * floor of the effective equation of state; gas temperatures from the
 * tables' energy-to-temperature relation.
 *
 * Cooling works in physical cgs units: specific energy in erg/g, hydrogen
 * number density in cm^-3, rates over n_H^2 in erg cm^3 s^-1.  The cf_
 * factors of the current time connect them with code units. */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "../allvars.h"
#include "../proto.h"
#include "velta_cooling.h"

namespace {

/* (3/2) k / (mu m_p) with mu = 4/(1 + 3 x 0.76): erg/g per kelvin of neutral gas */
constexpr double NEUTRAL_ENERGY_PER_KELVIN = 101531256.72605525;
/* mass per particle of the floor's normalisation temperature (g) */
constexpr double EOS_NORM_PARTICLE_MASS = 1.3698607698607697e-24;
constexpr double EIGHT_PI = 25.132741228718345;
/* Compton cooling off the microwave background, per n_e (erg cm^3 s^-1 K^-1 at z = 0) */
constexpr double COMPTON_COEFFICIENT = 5.6369193466775724e-36;

/* implicit solver */
constexpr double EXPLICIT_THRESHOLD = 0.05;
constexpr double BRACKET_START_FACTOR = 1.0488088481701516; /* sqrt(1.1) */
constexpr double BRACKET_FACTOR = 1.1;
constexpr int MAX_BRACKET_STEPS = 150;
constexpr double BISECTION_TOLERANCE = 1e-6;
constexpr int MAX_BISECTION_STEPS = 150;
constexpr int FIRST_PRINTED_BISECTION_STEP = 140;

constexpr int ENDRUN_NO_SOLAR_ABUNDANCE = -12345;
constexpr int ENDRUN_NO_SI_CA_S = -1233;

/* Constants of the equation-of-state floor, formed on its first use. */
struct eos_floor_constants {
  int ready;
  double jeans_thresh_cgs, cool_thresh_cgs;
  double inv_jeans_thresh_cgs, inv_cool_thresh_cgs;
  double p_norm_jeans_cgs, p_norm_cool_cgs;
  double cool_overdens_thresh; /* comoving density in code units */
} Eos;

/* slots of hydrogen and helium in the model's element arrays */
int HydrogenIndex = -1, HeliumIndex = -1;

/* the metal part of the rate: model slots and table positions of silicon,
 * calcium and sulphur, formed on the first evaluation */
int rate_first_call = 0;
int Silicon_SPH_Index = -1, Calcium_SPH_Index = -1, Sulphur_SPH_Index = -1;
int Silicon_CoolHeat_Index = -1, Calcium_CoolHeat_Index = -1, Sulphur_CoolHeat_Index = -1;

void set_eos_floor_constants(void)
{
  Eos.jeans_thresh_cgs = PROTONMASS * All.EOS_Jeans_MinPhysDens_HpCM3 / All.InitAbundance_Hydrogen;
  Eos.cool_thresh_cgs = PROTONMASS * All.EOS_Cool_MinPhysDens_HpCM3 / All.InitAbundance_Hydrogen;
  Eos.inv_jeans_thresh_cgs = 1 / Eos.jeans_thresh_cgs;
  Eos.inv_cool_thresh_cgs = 1 / Eos.cool_thresh_cgs;
  /* the pressure at each threshold: (2/3) rho u of the normalisation temperature */
  Eos.p_norm_jeans_cgs =
      (2.0 / 3) * (BOLTZMANN * All.EOS_Jeans_TempNorm_K / EOS_NORM_PARTICLE_MASS) * Eos.jeans_thresh_cgs;
  Eos.p_norm_cool_cgs = (2.0 / 3) * (BOLTZMANN * All.EOS_Cool_TempNorm_K / EOS_NORM_PARTICLE_MASS) * Eos.cool_thresh_cgs;
  Eos.cool_overdens_thresh =
      All.EOS_Cool_MinOverDens * All.OmegaBaryon * 3 * All.Hubble * All.Hubble / (EIGHT_PI * All.G);
  Eos.ready = 1;
}

/* The floor's entropy at a comoving density rho (code units): the larger
 * of the two polytropic pressures that apply, over rho^(5/3).  Gas without
 * density has no floor. */
double eos_entropy_floor_of_density(double rho)
{
  if(!Eos.ready)
    set_eos_floor_constants();
  if(!(rho > 0))
    return 0;

  const double rho_cgs = rho * All.cf_Density_to_cgs;
  double pressure = 0;

  if(rho_cgs >= Eos.jeans_thresh_cgs && (rho > All.EOS_Jeans_OverDensThresh || All.ComovingIntegrationOn == 0))
    pressure = std::max(pressure, pow(rho_cgs * Eos.inv_jeans_thresh_cgs, All.EOS_Jeans_GammaEffective) *
                                      Eos.p_norm_jeans_cgs * All.cf_cgs_to_Pressure);

  if(rho_cgs >= Eos.cool_thresh_cgs && (rho > Eos.cool_overdens_thresh || All.ComovingIntegrationOn == 0))
    pressure = std::max(pressure, pow(rho_cgs * Eos.inv_cool_thresh_cgs, All.EOS_Cool_GammaEffective) *
                                      Eos.p_norm_cool_cgs * All.cf_cgs_to_Pressure);

  return pressure * pow(rho, -1.6666666666666667);
}

void set_hydrogen_and_helium_slots(void)
{
  if(HydrogenIndex < 0 || HeliumIndex < 0)
    {
      HydrogenIndex = element_index("Hydrogen");
      HeliumIndex = element_index("Helium");
    }
}

/* First evaluation of the metal lines: every table element needs a solar
 * abundance, and calcium and sulphur follow silicon. */
void set_up_metal_cooling(void)
{
  for(int e = 0; e < cooling_N_Elements; e++)
    {
      if(SolarAbundanceNamePointers[e] < 0)
        endrun(ENDRUN_NO_SOLAR_ABUNDANCE);
      cooling_ElementAbundance_SOLARM1[e] = 1 / cooling_SolarAbundances[SolarAbundanceNamePointers[e]];
      if(ElementNamePointers[e] < 0 && ThisTask == 0)
        printf("[bg_cooling] element not found %s\n", cooling_ElementNames[e]);
    }

  Silicon_SPH_Index = element_index("Silicon");
  Calcium_SPH_Index = element_index("Calcium");
  Sulphur_SPH_Index = element_index("Sulphur");
  Silicon_CoolHeat_Index = get_element_index(cooling_ElementNames, cooling_N_Elements, "Silicon");
  Calcium_CoolHeat_Index = get_element_index(cooling_ElementNames, cooling_N_Elements, "Calcium");
  Sulphur_CoolHeat_Index = get_element_index(cooling_ElementNames, cooling_N_Elements, "Sulphur");

  if(Silicon_CoolHeat_Index < 0 || Calcium_CoolHeat_Index < 0 || Sulphur_CoolHeat_Index < 0)
    {
      printf("[bg_cooling] error: did not find Si or Ca or S??\n");
      fflush(stdout);
      endrun(ENDRUN_NO_SI_CA_S);
    }
  fflush(stdout);
}

/* The specific energy (erg/g) of entropy A at the weighted density rho_w (code units). */
double specific_energy_cgs(double entropy, double weighted_density)
{
  return entropy * All.cf_Thermalenergy_to_cgs * pow(weighted_density, 0.6666666666666667) / 0.6666666666666667;
}

double temperature_of_gas_record(const struct sph_particle_data *sph, double mass)
{
  /* a snipshot read back holds no hydrogen and helium fractions to look
   * the temperature up with, but the temperature itself */
  if(RestartFlag == 6)
    return sph->StoredTemperature;

  set_hydrogen_and_helium_slots();

  int z_index;
  float dz;
  get_redshift_index((float) All.cf_redshift, &z_index, &dz);
  /* the fraction belongs to the tables of this redshift only; the run
   * loads them whenever its clock moves, before any output of the time */
  myassert(z_index == loaded_cooling_table_index());

  double x_h = sph->Metals[HydrogenIndex] / mass;
  double y = sph->Metals[HeliumIndex] / mass;
  double u = specific_energy_cgs(sph->Entropy, sph->WeightedDensity);
  double n_h = sph->Density * All.cf_Density_to_cgs * x_h / PROTONMASS;

  return velta_convert_u_to_temp(dz, u, n_h, y);
}

}  // namespace

/* ---- Equation-of-state floor and temperatures ---- */

double velta_get_eos_entropy_floor(int i)
{
  return eos_entropy_floor_of_density(SphP[i].Density);
}

double velta_get_temperature(int i)
{
  return temperature_of_gas_record(&SphP[i], P[i].Mass);
}

double velta_get_temperature_lumtrak_so(int k, int i)
{
  return temperature_of_gas_record(&SphP[k], P[i].Mass);
}

/* Below the first energy node the temperature is proportional to the
 * energy; above the last node it stays at the last node's. */
double velta_convert_u_to_temp(float d_z, double u, double inn_h, double inHe)
{
  int h, n, e;
  float f_he, f_n, f_e;
  get_index_1d(cooling_HeFrac, cooling_N_He, inHe, &h, &f_he);
  get_index_1d(cooling_nH, cooling_N_nH, log10(inn_h), &n, &f_n);
  get_index_1d(cooling_Therm, cooling_N_Temp, log10(u), &e, &f_e);

  float log_t = interpol_4d(cooling_ThermalToTemp, 0, 1, h, h + 1, n, n + 1, e, e + 1, d_z, f_he, f_n, f_e);
  float temp = (float) pow(10.0, (double) log_t);

  if(e == 0 && f_e == 0)
    temp = (float) (temp * u / pow(10.0, (double) cooling_Therm[0]));

  return temp;
}

/* ---- Cooling rate ---- */

int set_cooling_SolarAbundances(const double *element_abundance, double *cooling_element_abundance)
{
  for(int e = 0; e < cooling_N_Elements; e++)
    {
      if((e == Calcium_CoolHeat_Index && Calcium_SPH_Index < 0) || (e == Sulphur_CoolHeat_Index && Sulphur_SPH_Index < 0))
        /* untracked, taken with silicon's ratio to solar */
        cooling_element_abundance[e] =
            Silicon_SPH_Index >= 0
                ? element_abundance[Silicon_SPH_Index] * cooling_ElementAbundance_SOLARM1[Silicon_CoolHeat_Index]
                : 0;
      else if(ElementNamePointers[e] >= 0)
        cooling_element_abundance[e] = element_abundance[ElementNamePointers[e]] * cooling_ElementAbundance_SOLARM1[e];
      else
        /* an element the model does not follow has no abundance to scale by */
        cooling_element_abundance[e] = 0;
    }
  return 0;
}

double VeltaCoolingRate(double u, float n_h, double z, float d_z, const double *particle_Z)
{
  const float temp = (float) velta_convert_u_to_temp(d_z, u, n_h, Hefrac);

  int t, h, n;
  float f_t, f_he, f_n;
  get_index_1d(cooling_Temp, cooling_N_Temp, log10((double) temp), &t, &f_t);
  get_index_1d(cooling_HeFrac, cooling_N_He, Hefrac, &h, &f_he);
  get_index_1d(cooling_nH, cooling_N_nH, log10((double) n_h), &n, &f_n);

  double lambda =
      interpol_4d(cooling_HplusHeNetHeating, 0, 1, h, h + 1, n, n + 1, t, t + 1, d_z, f_he, f_n, f_t);
  double ne_over_nh =
      interpol_4d(cooling_HplusHeElectronAbundance, 0, 1, h, h + 1, n, n + 1, t, t + 1, d_z, f_he, f_n, f_t);

  /* the special tables, in use at these redshifts, leave out the inverse
   * Compton cooling off the microwave background */
  if(z > cooling_Redshifts[cooling_N_Redshifts - 1] || z > All.REION_H_ZCenter)
    {
      double zp1 = 1 + z;
      lambda -= COMPTON_COEFFICIENT * zp1 * zp1 * zp1 * zp1 * (temp - T_CMB0 * zp1) * ne_over_nh / n_h;
    }

  if(All.MetDepCoolingOn != 1)
    return lambda;

  if(!rate_first_call)
    {
      rate_first_call = 1;
      set_up_metal_cooling();
    }
  set_cooling_SolarAbundances(particle_Z, cooling_ElementAbundance_SOLAR);

  /* the metal tables hold solar gas; lines scale with the abundance and with
   * the electrons of this gas over those of solar gas */
  double ne_solar = interpol_3d(cooling_SolarElectronAbundance, 0, n, t, d_z, f_n, f_t);
  for(int e = 0; e < cooling_N_Elements; e++)
    if(cooling_ElementAbundance_SOLAR[e] > 0)
      {
        double lambda_e =
            interpol_4d(cooling_MetalsNetHeating, 0, 1, e, e, n, n + 1, t, t + 1, d_z, 0, f_n, f_t);
        lambda += lambda_e * ne_over_nh / ne_solar * cooling_ElementAbundance_SOLAR[e];
      }

  return lambda;
}

/* Helium reionisation is spread over redshift as a Gaussian; this is its
 * share of the total heat while the redshift falls from z - dz to z. */
double velta_helium_reionization_extraheat(double z, double dz)
{
  if(All.ComovingIntegrationOn != 1)
    return 0;
  double zc = All.REION_He_ZCenter;
  double s = 1.4142135623730951 * All.REION_He_ZSigma;
  return 0.5 * All.REION_He_Heating_ERGpG * (erf((z - dz - zc) / s) - erf((z - zc) / s));
}

/* ---- Energy update ---- */

/* The new specific energy after a step of dt seconds: explicit when the
 * change is small, otherwise the root of
 *   f(u) = u - u_old - E_He - R(u) ratefact dt,
 * bracketed by geometric steps and refined by bisection. */
double VeltaDoCooling(double u_old, double rho, double dt, double dz, double inz, float d_z, const double *particle_Z)
{
  set_hydrogen_and_helium_slots();

  const float x_h = (float) particle_Z[HydrogenIndex];
  Hefrac = (float) (particle_Z[HeliumIndex] / (x_h + particle_Z[HeliumIndex]));
  const float n_h = (float) (x_h * rho / PROTONMASS);
  const double ratefact = n_h * x_h / PROTONMASS;
  const double helium_heat = velta_helium_reionization_extraheat(inz, dz);

  auto rate = [&](double u) { return VeltaCoolingRate(u, n_h, inz, d_z, particle_Z); };
  auto residual = [&](double u) { return u - u_old - helium_heat - rate(u) * ratefact * dt; };

  double lambda = rate(u_old);
  if(dt > 0)
    lambda += helium_heat / (dt * ratefact);
  double du = lambda * ratefact * dt;

  if(EXPLICIT_THRESHOLD * u_old > fabs(du))
    return u_old + du;

  double u_lower = u_old, u_upper = u_old;
  if(du > 0)
    {
      u_upper = u_old * BRACKET_START_FACTOR;
      u_lower = u_old / BRACKET_START_FACTOR;
      int steps = 0;
      while(residual(u_upper) < 0 && steps < MAX_BRACKET_STEPS)
        {
          u_upper *= BRACKET_FACTOR;
          u_lower *= BRACKET_FACTOR;
          steps++;
        }
      if(steps == MAX_BRACKET_STEPS)
        printf("Problem with cooling finding upper bound\n");
    }
  else if(du < 0)
    {
      u_lower = u_old / BRACKET_START_FACTOR;
      u_upper = u_old * BRACKET_START_FACTOR;
      int steps = 0;
      while(residual(u_lower) > 0 && steps < MAX_BRACKET_STEPS)
        {
          u_upper /= BRACKET_FACTOR;
          u_lower /= BRACKET_FACTOR;
          steps++;
        }
      if(steps == MAX_BRACKET_STEPS)
        printf("Problem with cooling finding lower bound\n");
    }

  double u;
  int step = 0;
  do
    {
      u = 0.5 * (u_lower + u_upper);
      if(residual(u) > 0)
        u_upper = u;
      else
        u_lower = u;
      step++;
      if(step >= FIRST_PRINTED_BISECTION_STEP)
        printf("u = %g\n", u);
    }
  while(fabs((u_upper - u_lower) / u) > BISECTION_TOLERANCE && step < MAX_BISECTION_STEPS);

  if(fabs((u_upper - u_lower) / u) > BISECTION_TOLERANCE)
    printf("failed to converge in VeltaDoCooling()\n");

  return u;
}

/* The cooling step of the active gas: the energy each particle would reach
 * over its step with the hydrodynamic entropy rate now in DtEntropy, cooled
 * and heated over the same step, becomes the new entropy rate, which the
 * second half kick applies.  Neither the old nor the new entropy counts
 * below the floor of the effective equation of state. */
void velta_cooling(void)
{
  static int first_call = 0;
  if(!first_call && All.CoolingOn == 1)
    {
      first_call = 1;
      set_hydrogen_and_helium_slots();
    }

  set_cosmo_factors_for_current_time();
  const double u_min = All.MinGasTemp * NEUTRAL_ENERGY_PER_KELVIN;
  const double inv_thermal_to_cgs = 1 / All.cf_Thermalenergy_to_cgs;
  const double z = All.cf_redshift;

  int z_index;
  float d_z;
  get_redshift_index((float) z, &z_index, &d_z);
  LoadCoolingTables(z_index);

  for(int i = FirstActiveParticle; i >= 0; i = NextActiveParticle[i])
    {
      if(P[i].Type != PARTTYPE_GAS || !(P[i].Mass > 0))
        continue;

      /* gas that no density pass has reached has no specific energy: its
       * entropy rate would come out infinite */
      if(!(SphP[i].Density > 0) || !(SphP[i].WeightedDensity > 0))
        continue;

      const double dt = velta_get_SPHparticle_elapsed_time(i);
      const double dt_cgs = dt * All.cf_Time_to_cgs;
      const double dz = -dt / All.cf_atime;

      const float inv_mass = (float) (1 / P[i].Mass);
      double particle_Z[BG_NELEMENTS];
      for(int k = 0; k < BG_NELEMENTS; k++)
        particle_Z[k] = SphP[i].MetalsSmoothed[k] * inv_mass;

      const double rho_cgs = SphP[i].Density * All.cf_Density_to_cgs;
      const double u0 =
          std::max(u_min, specific_energy_cgs(SphP[i].Entropy + dt * SphP[i].DtEntropy, SphP[i].WeightedDensity));

      /* the helium reionisation heat follows its own key: without
       * radiative cooling it still reaches the gas (with cooling the
       * solve takes it in) */
      double u = u0 + velta_helium_reionization_extraheat(z, dz);
      if(All.CoolingOn == 1)
        u = VeltaDoCooling(u0, rho_cgs, dt_cgs, dz, z, d_z, particle_Z);
      u = std::max(u_min, u);

      if(P[i].TimeBin == 0 || dt <= 0)
        continue;

      double entropy_new =
          u * 0.6666666666666667 / pow(SphP[i].WeightedDensity, 0.6666666666666667) * inv_thermal_to_cgs;
      double entropy_floor = eos_entropy_floor_of_density(SphP[i].Density);
      SphP[i].DtEntropy =
          (std::max(entropy_floor, entropy_new) - std::max(entropy_floor, SphP[i].Entropy)) / dt;
    }

  CPU_Step[46] += measure_time();
}
