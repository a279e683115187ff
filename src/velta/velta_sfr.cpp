/* Star formation.  Gas that is dense enough for its metallicity and sits
 * close to the entropy floor of the effective equation of state forms stars
 * at the rate of a pressure law, the Kennicutt-Schmidt surface-density law
 * rewritten for a self-gravitating disc (Sigma_g = sqrt(gamma P / G)).  The
 * mass expected in new stars over a step turns into a star stochastically:
 * a gas particle gives birth to up to Generations - 1 star particles of a
 * fixed share of its mass and turns into a star whole at the last event.
 * How many stars it has spawned is kept in the highest bits of the low 32
 * bits of its ID, so that a spawned star keeps a unique ID. */
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <mpi.h>

#include "../allvars.h"
#include "../proto.h"
#include "velta_cooling.h"
#include "velta_vars.h"

namespace {

constexpr int CPU_MISC = 29;
constexpr int CPU_SFR = 47;

constexpr int ENDRUN_NO_ROOM_FOR_SPAWN = 8888;
constexpr int ENDRUN_NO_ROOM_FOR_STAR_RECORD = 8889;
constexpr int ENDRUN_GENERATION_OVERFLOW = 8887;

/* internal mass per second to solar masses per year: 3.155e7 / 1.989e33 */
constexpr double MASS_PER_S_TO_MSUN_PER_YR = 1.5862242332830567e-26;
/* 1.5 k / (1.22 m_p) in erg/g/K: the specific energy of neutral gas per kelvin */
constexpr double U_PER_K_NEUTRAL = 101490660.46187049;
/* 1 Msun/pc^2 in g/cm^2 is 1/4787.03...: the surface-density law, stated in
 * Msun/yr/kpc^2 for Sigma in Msun/pc^2, becomes a rate per unit surface
 * density in 1/s for Sigma in g/cm^2 with this factor to the power n-1 and
 * the seconds of a megayear (a kpc^2 is 1e6 pc^2) */
constexpr double KS_SURFACE_DENSITY_UNIT = 4787.0330415706385;

constexpr int SFR_LOG_INTERVAL = 10;

/* the log's header line is written at the first call in the process */
bool first_call = true;

/* formed at the first use of the law in the process */
bool constants_formed = false;
double KS_norm_cgs, KS_norm_HighDens_cgs, KSHighDens_thres_cgs, MaxPhysDensThresh_cgs, sfr_unit_conv;

void form_constants(void)
{
  double n = All.SF_SchmidtLawExponent;
  double n_high = All.SF_SchmidtLawHighDensExponent;

  KS_norm_cgs = All.SF_SchmidtLawCoeff_MSUNpYRpKPC2 * pow(KS_SURFACE_DENSITY_UNIT, n - 1) / SEC_PER_MEGAYEAR;
  MaxPhysDensThresh_cgs = PROTONMASS * All.SF_THRESH_MaxPhysDens_HpCM3 / All.InitAbundance_Hydrogen;
  KSHighDens_thres_cgs = PROTONMASS * All.SF_SchmidtLawHighDensThresh_HpCM3 / All.InitAbundance_Hydrogen;

  /* the high-density law joins the low-density one on the equation of
   * state at the threshold density */
  double P_norm = (PROTONMASS * All.EOS_NormPhysDens_HpCM3 / All.InitAbundance_Hydrogen) * 0.6666666666666667 *
                  All.EOS_Jeans_TempNorm_K * U_PER_K_NEUTRAL;
  double P_thresh = P_norm * pow(All.SF_SchmidtLawHighDensThresh_HpCM3 / All.EOS_NormPhysDens_HpCM3,
                                 All.EOS_Jeans_GammaEffective);
  KS_norm_HighDens_cgs = KS_norm_cgs / pow(P_thresh * 1.6666666666666667 / GRAVITY, (n_high - n) * 0.5);

  sfr_unit_conv = All.UnitMass_in_g / All.HubbleParam * MASS_PER_S_TO_MSUN_PER_YR;
}

/* The constants of the law, and how far above the floor gas may lie and
 * still form stars. */
void prepare_star_formation_law(void)
{
  if(!constants_formed)
    {
      constants_formed = true;
      form_constants();
    }
  All.SF_Entropy_Margin = pow(10.0, All.SF_THRESH_TempMargin_DEX);
}

/* The gas mass per unit time (internal mass per second) that the pressure
 * law turns into stars out of gas particle i in its present state. */
double pressure_law_mass_rate(int i)
{
  double pressure_cgs = get_pressure(i) * All.cf_Pressure_to_cgs;
  double rho_cgs = SphP[i].Density * All.cf_Density_to_cgs;

  bool high_density = rho_cgs > KSHighDens_thres_cgs;
  double exponent = high_density ? All.SF_SchmidtLawHighDensExponent : All.SF_SchmidtLawExponent;
  double norm = high_density ? KS_norm_HighDens_cgs : KS_norm_cgs;

  /* gas per unit time and mass: A Sigma_g^(n-1) with Sigma_g = sqrt(gamma P / G) */
  return norm * pow(1.6666666666666667 * pressure_cgs / GRAVITY, (exponent - 1) * 0.5) * P[i].Mass;
}

/* the spawn generation of gas particle i, unchecked */
unsigned long long generation_of_id(MyIDType id, int nbits)
{
  if(nbits == 0)
    return 0;
  return id >> (32 - nbits);
}

[[noreturn]] void stop_generation_overflow(int i, int nbits)
{
  printf("Task=%d: gas particle ID=%llu has spawn generation %llu, but Generations=%d allows at most %d "
         "(its ID must stay below 2^%d)\n",
         ThisTask, (unsigned long long) P[i].ID, generation_of_id(P[i].ID, nbits), All.Generations,
         All.Generations - 1, 32 - nbits);
  fflush(stdout);
  endrun(ENDRUN_GENERATION_OVERFLOW);
}

/* the star records are full: the next star would overwrite memory */
void check_star_record_room(void)
{
  if(N_stars >= All.MaxPartMet)
    {
      printf("On Task=%d with N_stars=%d we try to form a star. Sorry, no space left...(All.MaxPartMet=%d)\n",
             ThisTask, N_stars, All.MaxPartMet);
      fflush(stdout);
      endrun(ENDRUN_NO_ROOM_FOR_STAR_RECORD);
    }
}

/* Links new particle j into the time-bin list of its parent i, right
 * behind it, and at the head of the active chain. */
void link_spawned_particle(int i, int j)
{
  int bin = P[j].TimeBin;

  NextActiveParticle[j] = FirstActiveParticle;
  FirstActiveParticle = j;
  NumForceUpdate++;

  TimeBinCount[bin]++;
  PrevInTimeBin[j] = i;
  NextInTimeBin[j] = NextInTimeBin[i];
  if(NextInTimeBin[i] >= 0)
    PrevInTimeBin[NextInTimeBin[i]] = j;
  NextInTimeBin[i] = j;
  if(LastInTimeBin[bin] == i)
    LastInTimeBin[bin] = j;
}

}  // namespace

int velta_generation_bits(void)
{
  if(All.Generations <= 1)
    return 0;
  int nbits = 1;
  while((1 << nbits) < All.Generations)
    nbits++;
  return nbits;
}

/* The generation bits sit below bit 32 of every gas ID: an ID that already
 * reaches into them would be read as a spawn generation, and a spawn would
 * then overflow into the bits above, giving two particles one ID. */
void velta_check_generation_ids(void)
{
  int nbits = velta_generation_bits();
  if(nbits == 0)
    return;

  for(int i = 0; i < NumPart; i++)
    if(P[i].Type == PARTTYPE_GAS && generation_of_id(P[i].ID, nbits) >= (unsigned long long) All.Generations)
      stop_generation_overflow(i, nbits);
}

double velta_get_metallicity_dependent_sf_threshold(int i)
{
  double z = SphP[i].Metallicity;
  if(z > 0)
    return fmin(All.SF_THRESH_MetDepSFThreshMaxThresh,
                All.SF_THRESH_MetDepSFThreshNorm * pow(z / 0.002, All.SF_THRESH_MetDepSFThreshSlope));
  return All.SF_THRESH_MetDepSFThreshMaxThresh;
}

int velta_get_eos_flag(int i)
{
  const struct sph_particle_data *gas = &SphP[i];

  if(All.ComovingIntegrationOn && !(gas->Density > All.OverDensThresh))
    return 0;
  if(gas->Density * All.cf_a3inv < velta_get_metallicity_dependent_sf_threshold(i))
    return 0;
  return gas->Entropy < velta_get_eos_entropy_floor(i) * All.SF_Entropy_Margin ? 1 : 0;
}

/* The star-formation rate (solar masses per year) of gas particle i in the
 * state it holds now: the pressure law's where the particle passes the
 * star-forming test, else 0.  A step of the run departs from the law only
 * through the length of the step: above SF_THRESH_MaxPhysDens (with
 * SF_THRESH_MaxPhysDensOn) a spawn's mass forms within the step, and no
 * more than the particle's mass ever does. */
double velta_get_star_formation_rate(int i)
{
  prepare_star_formation_law();
  if(!velta_get_eos_flag(i))
    return 0;
  return pressure_law_mass_rate(i) * sfr_unit_conv;
}

double velta_get_Sf_flag(int i, int eos_flag)
{
  double flag = SphP[i].SfFlag;
  if(flag <= 0 && eos_flag)
    flag = All.Time;
  if(flag > 0 && !eos_flag)
    flag = -All.Time;
  return flag;
}

void velta_copy_SphP_to_StarP(int gas_index, int star_index)
{
  const struct sph_particle_data *gas = &SphP[gas_index];
  struct met_particle_data *star = &MetP[star_index];

  /* a record may have belonged to a star removed since: nothing of that
   * one may survive into the new star */
  memset(star, 0, sizeof *star);

  P[gas_index].MetID = star_index;
  star->PID = gas_index;
  star->StarBirthTime = All.Time;
  star->LastEnrich_aexp = All.Time;
  star->StellarEvolutionCounter = 0;
  star->BirthDensity = gas->Density * All.cf_a3inv * All.HubbleParam * All.HubbleParam;
  star->f_E = 0;
  star->SNIaRate = 0;
  star->InitialMass = P[gas_index].Mass;
  star->HostHalo.Tvir_Mass = gas->HostHalo.Tvir_Mass;
  star->MaximumTemperature = gas->MaximumTemperature;
  star->TimeMaximumTemperature = gas->TimeMaximumTemperature;
  star->MetallicityWeightedRedshift = gas->MetallicityWeightedRedshift;
  for(int k = 0; k < BG_NELEMENTS; k++)
    {
      star->Metals[k] = gas->Metals[k];
      star->MetalsSmoothed[k] = gas->MetalsSmoothed[k];
    }
  star->Metallicity = gas->Metallicity;
  star->IronFromSNIa = gas->IronFromSNIa;
  star->MassFromSNIa = gas->MassFromSNIa;
  star->MetalsFromSNIa = gas->MetalsFromSNIa;
  star->MassFromSNII = gas->MassFromSNII;
  star->MetalsFromSNII = gas->MetalsFromSNII;
  star->MassFromAGB = gas->MassFromAGB;
  star->MetalsFromAGB = gas->MetalsFromAGB;
  star->MetallicitySmoothed = gas->MetallicitySmoothed;
  star->IronFromSNIaSmoothed = gas->IronFromSNIaSmoothed;
}

namespace {

/* The element masses and the masses from each channel belong to the whole
 * gas particle: a spawned star takes the share f of them that it takes of
 * the mass, and the parent keeps the rest, so that both keep the parent's
 * abundances and no element is counted twice.  The star's smoothed
 * abundances refer to its initial mass, the spawned mass. */
void share_element_masses_with_spawn(int gas_index, int star_index, double f)
{
  struct sph_particle_data *gas = &SphP[gas_index];
  struct met_particle_data *star = &MetP[star_index];
  for(int k = 0; k < BG_NELEMENTS; k++)
    {
      star->Metals[k] = f * gas->Metals[k];
      gas->Metals[k] -= star->Metals[k];
      star->MetalsSmoothed[k] = f * gas->MetalsSmoothed[k];
      gas->MetalsSmoothed[k] -= star->MetalsSmoothed[k];
    }
  star->MassFromSNIa = f * gas->MassFromSNIa;
  gas->MassFromSNIa -= star->MassFromSNIa;
  star->MassFromSNII = f * gas->MassFromSNII;
  gas->MassFromSNII -= star->MassFromSNII;
  star->MassFromAGB = f * gas->MassFromAGB;
  gas->MassFromAGB -= star->MassFromAGB;
}

}  // namespace

void velta_sfr(void)
{
  if(first_call)
    {
      first_call = false;
      if(ThisTask == 0)
        {
          fprintf(FdSfr, "# aexp  |  SFR*dt (active) [M0]  | SFR (total, end) [M0/yr] | SFR (active) [M0/yr] | "
                         "Stellar mass formed [Corvex]\n");
          fflush(FdSfr);
        }
    }

  prepare_star_formation_law();
  CPU_Step[CPU_MISC] += measure_time();
  set_cosmo_factors_for_current_time();

  for(int bin = 0; bin < NTIMEBINS; bin++)
    if(TimeBinActive[bin])
      TimeBinSfr[bin] = 0;

  int nbits = velta_generation_bits();
  int nspawned = 0, nconverted = 0;
  double mass_expected = 0, mass_formed = 0;

  for(int i = FirstActiveParticle; i >= 0; i = NextActiveParticle[i])
    {
      if(P[i].Type != PARTTYPE_GAS || P[i].Mass <= 0)
        continue;

      struct sph_particle_data *gas = &SphP[i];
      gas->Sfr = 0;

      gas->SfFlag = velta_get_Sf_flag(i, velta_get_eos_flag(i));
      if(gas->SfFlag <= 0)
        continue;

      unsigned long long generation = generation_of_id(P[i].ID, nbits);
      if(generation >= (unsigned long long) All.Generations)
        stop_generation_overflow(i, nbits);
      int g = (int) generation;

      double dt = velta_get_SPHparticle_elapsed_time(i) * All.cf_Time_to_cgs;
      double m_spawn = P[i].Mass / (All.Generations - g);
      double rho_cgs = gas->Density * All.cf_Density_to_cgs;

      double mdot = pressure_law_mass_rate(i);
      double sm = mdot * dt;

      bool above_max_density = rho_cgs >= MaxPhysDensThresh_cgs && All.SF_THRESH_MaxPhysDensOn == 1;
      if(above_max_density)
        {
          sm = m_spawn;
          mdot = sm / dt;
        }

      if(sm > P[i].Mass)
        {
          printf("Mass in new stars greater than particle mass!!! sm = %g\n", sm);
          printf("ID = %ld, entr = %e, dens = %e, pres = %e, dt = %e\n", (long) P[i].ID, gas->Entropy, gas->Density,
                 get_pressure(i) * All.cf_Pressure_to_cgs, dt);
          sm = P[i].Mass;
          mdot = sm / dt;
        }

      mass_expected += sm;
      gas->Sfr = mdot * sfr_unit_conv;
      TimeBinSfr[P[i].TimeBin] += gas->Sfr;

      double prob;
      if(above_max_density)
        {
          prob = 1;
          printf("[SFR] Task = %d, SphP[%d] above max dens threshold\n", ThisTask, i);
          fflush(stdout);
        }
      else
        prob = sm / m_spawn;

      /* the same number for this particle on whichever task holds it */
      double rnd = All.StarformationOn ? get_random_number(P[i].ID + 1) : prob + 1;
      if(!(prob > rnd))
        continue;

      if(g == All.Generations - 1)
        {
          check_star_record_room();
          /* the last generation turns into a star whole; it leaves the gas
           * block at the next compaction */
          velta_copy_SphP_to_StarP(i, N_stars);
          P[i].Type = PARTTYPE_STAR;
          P[i].MetID = N_stars;
          TimeBinCountSph[P[i].TimeBin]--;
          TimeBinSfr[P[i].TimeBin] -= gas->Sfr;
          N_stars++;
          Stars_converted++;
          nconverted++;
          mass_formed += P[i].Mass;
        }
      else
        {
          int j = NumPart + nspawned;
          if(j >= All.MaxPart)
            {
              printf("On Task=%d with NumPart=%d we try to spawn %d particles. Sorry, no space left...(All.MaxPart=%d)\n",
                     ThisTask, NumPart, nspawned, All.MaxPart);
              fflush(stdout);
              endrun(ENDRUN_NO_ROOM_FOR_SPAWN);
            }
          check_star_record_room();

          P[j] = P[i];
          P[j].Type = PARTTYPE_STAR;
          P[j].MetID = N_stars;
          link_spawned_particle(i, j);

          velta_copy_SphP_to_StarP(i, N_stars);
          MetP[N_stars].PID = j;
          MetP[N_stars].InitialMass = m_spawn;
          share_element_masses_with_spawn(i, N_stars, m_spawn / P[i].Mass);

          /* the new star keeps the old ID; the parent moves one generation on */
          P[i].ID += (MyIDType) 1 << (32 - nbits);
          P[j].Mass = m_spawn;
          P[i].Mass -= m_spawn;

          force_add_star_to_tree(i, j);

          nspawned++;
          N_stars++;
          mass_formed += m_spawn;
        }
    }

  int tot_spawned = 0, tot_converted = 0;
  if(All.Generations > 1)
    MPI_Allreduce(&nspawned, &tot_spawned, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
  MPI_Allreduce(&nconverted, &tot_converted, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);

  if(tot_spawned > 0 || tot_converted > 0)
    {
      if(ThisTask == 0)
        {
          printf("\nSFR: time - %f spawned %d stars, converted %d gas particles into stars\n\n", All.Time,
                 tot_spawned, tot_converted);
          fflush(stdout);
        }
      All.TotNumPart += tot_spawned;
      All.TotN_gas -= tot_converted;
      All.TotN_stars += tot_spawned + tot_converted;
      NumPart += nspawned;
    }

  double rate_total = 0;
  for(int bin = 0; bin < NTIMEBINS; bin++)
    if(TimeBinCount[bin])
      rate_total += TimeBinSfr[bin];

  /* the count is kept in the restart files, so that a resumed run logs at
   * the steps of the uninterrupted run */
  if(All.SfrLogCounter == 0)
    {
      double local[3] = {rate_total, mass_expected, mass_formed}, sum[3];
      MPI_Reduce(local, sum, 3, MPI_DOUBLE, MPI_SUM, 0, MPI_COMM_WORLD);
      if(ThisTask == 0)
        {
          double rate_active = 0;
          if(All.TimeStep > 0)
            {
              double dt = All.TimeStep / (All.Time * All.cf_hubble_a);
              rate_active = sum[1] * (All.UnitMass_in_g / SOLAR_MASS) / (dt * All.UnitTime_in_s / SEC_PER_YEAR);
            }
          fprintf(FdSfr, "%g  %g  %g  %g  %g \n", All.Time, sum[1], sum[0], rate_active, sum[2]);
          fflush(FdSfr);
        }
    }
  All.SfrLogCounter = (All.SfrLogCounter + 1) % SFR_LOG_INTERVAL;

  CPU_Step[CPU_SFR] += measure_time();
}
