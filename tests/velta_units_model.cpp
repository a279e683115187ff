/* Model units: thresholds and coefficients checked against physical
 * constants, the continuity of the star-formation law at its high-density
 * threshold, element and aperture tables, virial formulas and the initial
 * gas particle mass in every run mode. */
#include <gtest/gtest.h>
#include <mpi.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "allvars.h"
#include "proto.h"
#include "test_util.h"
#include "velta/velta_vars.h"

namespace {

using Lines = std::vector<std::pair<std::string, std::string>>;

/* cgs constants of the model */
constexpr double m_p = 1.6726e-24, k_B = 1.38066e-16, G_cgs = 6.672e-8;
// mu_neutral is the mean molecular weight 4/(1+3X) of neutral gas with X = 0.752, about 1.2285.
constexpr double parsec = 3.085678e18, msun = 1.989e33, year = 3.155e7;
constexpr double mu_neutral = 4 / (1 + 3 * 0.752);
// mu_ionised is the fully ionised weight 4/(8-5Y) with Y = 0.248, about 0.5917; the virial
// temperatures below use it.
constexpr double mu_ionised = 4 / (8 - 5 * 0.248);

// The tolerance scales with |expected|, so an expected value of zero demands an exact match.
void expect_rel(double value, double expected, double tol)
{
  EXPECT_NEAR(value, expected, tol * fabs(expected)) << "relative tolerance " << tol;
}

class VeltaUnitsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite()
  {
    // The directory name carries the task count, so runs with different numbers of tasks use
    // separate directories.
    std::string dir = "velta_units_np" + std::to_string(NTask);
    // Only task 0 creates the directory and parameter file; the barrier keeps every task from
    // reading before the file is written.
    if(ThisTask == 0)
      {
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir + "/out");
        Lines lines = fixture_parameters(dir + "/out");
        write_parameter_file(dir + "/param.txt", lines);
      }
    MPI_Barrier(MPI_COMM_WORLD);
    read_parameter_file((dir + "/param.txt").c_str());
    mymalloc_init();
    set_units();
    set_velta_units();
    velta_init_chemistry();
    velta_initialize_aperturenames();
    // All is snapshotted after the whole start-up chain has run; every test begins from this
    // state.
    fixture = All;
  }

  // Tests overwrite exponents, thresholds, velocities and the mass table in All; restoring the
  // snapshot keeps those changes out of later tests.
  void TearDown() override { All = fixture; }

  static global_data_all_processes fixture;
};

global_data_all_processes VeltaUnitsTest::fixture;

/* An internal density in physical cgs without the h^2 of the internal units. */
double to_physical_cgs(double rho_internal)
{
  // Internal densities carry a factor h^-2, so multiplying by h twice gives physical g/cm^3.
  return rho_internal * All.UnitDensity_in_cgs * All.HubbleParam * All.HubbleParam;
}

TEST_F(VeltaUnitsTest, DensityThresholdsAreHydrogenNumberDensities)
{
  struct {
    double internal, n_HpCM3;
  } cases[] = {
      {All.PhysDensThresh, All.SF_THRESH_MinPhysDens_HpCM3},
      {All.MaxPhysDensThresh, All.SF_THRESH_MaxPhysDens_HpCM3},
      {All.SF_THRESH_MetDepSFThreshNorm, All.SF_THRESH_MetDepSFThreshNorm_HpCM3},
      {All.SF_THRESH_MetDepSFThreshMaxThresh, All.SF_THRESH_MetDepSFThreshMaxThresh_HpCM3},
      {All.PhysHighDensThresh, All.SF_SchmidtLawHighDensThresh_HpCM3},
      {All.EOS_PhysDensNorm, All.EOS_NormPhysDens_HpCM3},
      {All.EOS_Jeans_PhysDensThresh, All.EOS_Jeans_MinPhysDens_HpCM3},
      {All.EOS_Cool_PhysDensThresh, All.EOS_Cool_MinPhysDens_HpCM3},
  };
  for(auto &c : cases)
    {
      ASSERT_GT(c.n_HpCM3, 0);
      /* hydrogen atoms per cm^3 in gas of hydrogen mass fraction X */
      double n_H = to_physical_cgs(c.internal) * All.InitAbundance_Hydrogen / m_p;
      expect_rel(n_H, c.n_HpCM3, 1e-12);
    }
}

TEST_F(VeltaUnitsTest, OverdensitiesAreMultiplesOfTheMeanBaryonDensity)
{
  /* critical density today from H0 = 100 h km/s/Mpc, in g/cm^3 */
  double h0 = HUBBLE * All.HubbleParam;
  // rho_crit = 3 H0^2 / (8 pi G); a threshold overdensity is measured against Omega_b rho_crit.
  double rho_crit = 3 * h0 * h0 / (8 * M_PI * G_cgs);
  struct {
    double internal, overdensity;
  } cases[] = {
      {All.OverDensThresh, All.SF_THRESH_MinOverDens},
      {All.EOS_Jeans_OverDensThresh, All.EOS_Jeans_MinOverDens},
      {All.EOS_Cool_OverDensThresh, All.EOS_Cool_MinOverDens},
  };
  for(auto &c : cases)
    expect_rel(to_physical_cgs(c.internal), c.overdensity * All.OmegaBaryon * rho_crit, 1e-10);
}

TEST_F(VeltaUnitsTest, EquationOfStateNormsAreThermalEnergiesOfNeutralGas)
{
  // The norms are 3 k T / (2 mu m_p) erg/g for the neutral weight, not the ionised one.
  expect_rel(All.EOS_Jeans_EnergyNorm_ERG, 1.5 * k_B * All.EOS_Jeans_TempNorm_K / (mu_neutral * m_p), 1e-12);
  expect_rel(All.EOS_Cool_EnergyNorm_ERG, 1.5 * k_B * All.EOS_Cool_TempNorm_K / (mu_neutral * m_p), 1e-12);
}

/* Sigma_SFR [Msun/yr/kpc^2] = A Sigma_gas^n [Msun/pc^2] evaluated in
 * astronomers' units and in cgs with the converted coefficient. */
TEST_F(VeltaUnitsTest, SchmidtLawGivesTheSameRateInCgs)
{
  // Each exponent needs set_velta_units again, because the cgs coefficient depends on n.
  for(double n : {1.0, 1.4, 2.0})
    {
      All.SF_SchmidtLawExponent = n;
      set_velta_units();
      for(double sigma_msun_pc2 : {1.0, 10.0, 300.0})
        {
          double sfr_astro = All.SF_SchmidtLawCoeff_MSUNpYRpKPC2 * pow(sigma_msun_pc2, n);
          // The rate is converted from Msun/yr/kpc^2 to g/s/cm^2; a kpc is 1e3 parsec.
          double sfr_cgs_expected = sfr_astro * msun / year / (1e3 * parsec * 1e3 * parsec);
          double sigma_cgs = sigma_msun_pc2 * msun / (parsec * parsec);
          expect_rel(All.SF_SchmidtLawCoeff_GpSpCM2 * pow(sigma_cgs, n), sfr_cgs_expected, 1e-9);
        }
    }
  All.SF_SchmidtLawExponent = 1;
  set_velta_units();
  // For n = 1 the conversion reduces to pc^2/(yr kpc^2), so the coefficient is divided by year
  // times 1e6, that is 3.155e13.
  expect_rel(All.SF_SchmidtLawCoeff_GpSpCM2, All.SF_SchmidtLawCoeff_MSUNpYRpKPC2 / 3.155e13, 1e-15);
}

/* The pressure law: the rate per unit gas mass is A (gamma P / G)^((n-1)/2)
 * (up to factors common to both laws); at the threshold the low- and
 * high-density laws must agree, whatever the exponents. */
TEST_F(VeltaUnitsTest, StarFormationLawIsContinuousAtItsHighDensityThreshold)
{
  struct {
    double n_low, n_high, gamma_eff, thresh_HpCM3;
  } cases[] = {
      {1.4, 2.0, 4.0 / 3, 1e3}, {1.4, 1.4, 4.0 / 3, 1e3}, {1.0, 2.0, 1.0, 10}, {1.7, 1.2, 1.5, 1e4}};
  for(auto &c : cases)
    {
      All.SF_SchmidtLawExponent = c.n_low;
      All.SF_SchmidtLawHighDensExponent = c.n_high;
      All.EOS_Jeans_GammaEffective = c.gamma_eff;
      All.SF_SchmidtLawHighDensThresh_HpCM3 = c.thresh_HpCM3;
      set_velta_units();

      /* effective equation of state P = P_norm (n/n_norm)^gamma_eff in physical cgs */
      double rho_norm = m_p * All.EOS_NormPhysDens_HpCM3 / All.InitAbundance_Hydrogen;
      double u_norm = 1.5 * k_B * All.EOS_Jeans_TempNorm_K / (mu_neutral * m_p);
      double pressure =
          (GAMMA - 1) * rho_norm * u_norm * pow(c.thresh_HpCM3 / All.EOS_NormPhysDens_HpCM3, c.gamma_eff);
      // s = gamma P / G is the quantity the per-mass rate depends on through the power (n-1)/2.
      double s = GAMMA * pressure / G_cgs;

      double rate_low = All.SF_SchmidtLawCoeff_GpSpCM2 * pow(s, (c.n_low - 1) / 2);
      double rate_high = All.SF_SchmidtLawCoeffHighDens_GpSpCM2 * pow(s, (c.n_high - 1) / 2);
      // The high-density coefficient must be chosen so that both laws give the same rate at the
      // threshold pressure, whatever n_low, n_high and gamma_eff are.
      expect_rel(rate_high, rate_low, 1e-9);
      // With equal exponents continuity forces equal coefficients.
      if(c.n_low == c.n_high)
        expect_rel(All.SF_SchmidtLawCoeffHighDens_GpSpCM2, All.SF_SchmidtLawCoeff_GpSpCM2, 1e-15);
    }
}

/* The ejecta of type Ia supernovae carry the specific energy v^2/2. */
TEST_F(VeltaUnitsTest, EjectaEnergyIsHalfTheSquaredEjectaSpeed)
{
  for(double v_kms : {1000.0, 3000.0})
    {
      All.SNIa_EjectaVelocity_KMpS = v_kms;
      // The ejecta energy is set in velta_init_chemistry, not in set_velta_units, so that is the
      // call rerun here.
      velta_init_chemistry();
      // Multiplying by 1e5 turns km/s into cm/s; dividing by the velocity unit gives the internal
      // speed that EjectaInternalEnergy is compared in.
      double v = v_kms * 1e5 / All.UnitVelocity_in_cm_per_s;
      expect_rel(All.EjectaInternalEnergy, 0.5 * v * v, 1e-12);
    }
}

TEST_F(VeltaUnitsTest, VirialFormulas)
{
  // Worked value: sigma = 1e7 cm/s gives 0.5917 * 1.6726e-24 * 1e14 / (3 * 1.38066e-16), about
  // 2.39e5 K.
  expect_rel(velta_compute_tvir_from_veldisp(1e7), 2.39e5, 1e-3);
  for(double sigma : {1e6, 3e7})
    expect_rel(velta_compute_tvir_from_veldisp(sigma), mu_ionised * m_p * sigma * sigma / (3 * k_B), 1e-12);

  for(double mass : {1e10 * msun, 1e13 * msun})
    for(double hz : {2.2e-18, 1e-17})
      {
        // The circular speed follows from v^3 = 10 G H(z) M, and the temperature is then taken
        // from v as from a dispersion.
        double v_circ = cbrt(10 * G_cgs * hz * mass);
        expect_rel(velta_compute_tvir_from_halomass(mass, hz), mu_ionised * m_p * v_circ * v_circ / (3 * k_B), 1e-12);
      }

  expect_rel(temp_to_u_cgs_primordial(), 1.5 * k_B / (mu_ionised * m_p), 1e-12);
  // Two calls must return the identical value, not merely close ones.
  EXPECT_EQ(temp_to_u_cgs_primordial(), temp_to_u_cgs_primordial());
}

TEST_F(VeltaUnitsTest, ElementAndApertureTables)
{
  const char *elements[] = {"Hydrogen", "Helium", "Carbon", "Nitrogen", "Oxygen",
                            "Neon",     "Magnesium", "Silicon", "Iron"};
  for(int k = 0; k < BG_NELEMENTS; k++)
    {
      EXPECT_STREQ(ElementNames[k], elements[k]);
      // Name lookup is exact and case-sensitive: "iron" and "helium" are not found, and unknown or
      // empty names give -1.
      EXPECT_EQ(element_index(elements[k]), k);
      EXPECT_EQ(element_present(elements[k]), 0);
    }
  EXPECT_EQ(element_index("iron"), -1);
  EXPECT_EQ(element_index("Sulphur"), -1);
  EXPECT_EQ(element_index(""), -1);
  EXPECT_EQ(element_present("Helium"), 0);
  EXPECT_EQ(element_present("helium"), -1);

  const char *table[] = {"Carbon", "Iron", "Oxygen"};
  // The count bounds the search: with 2 entries "Oxygen" at index 2 is out of reach, and with 0
  // nothing is found.
  EXPECT_EQ(get_element_index(table, 3, "Oxygen"), 2);
  EXPECT_EQ(get_element_index(table, 2, "Oxygen"), -1);
  EXPECT_EQ(get_element_index(table, 0, "Carbon"), -1);

  const char *apertures[] = {"001kpc", "003kpc", "005kpc", "010kpc", "020kpc",
                             "030kpc", "040kpc", "050kpc", "070kpc", "100kpc"};
  for(int k = 0; k < NUM_APERTURES; k++)
    EXPECT_STREQ(ApertureNames[k], apertures[k]);
}

/* The global particle set of the gas-mass cases; task r holds the indices
 * i with i % NTask == r. */
struct GasMassParticle {
  int type;
  double mass;
};

struct GasMassCase {
  const char *name;
  int run_mode;
  std::vector<GasMassParticle> particles;
  double masstable_gas, masstable_star;
  // Raising TotN_gas past 2^31 checks that the average divides by the full 64-bit count.
  long long extra_gas; /* gas counted in the totals beyond the particles (huge totals) */
  int generations;
  // Cases with stars take the mean star mass times Generations, e.g. 2 over 2 stars times 3 gives
  // 3; gas-only cases take 6 over 3 gas particles.
  double expected; /* worked by hand from the particle list */
  // Only the mass-table case expects MassTable[0] and [4] reset to zero afterwards.
  bool table_cleared;
};

TEST_F(VeltaUnitsTest, OriginalGasMassInEveryRunMode)
{
  const std::vector<GasMassParticle> baryons = {{0, 1.0}, {1, 50.0}, {0, 2.0}, {4, 0.5}, {0, 3.0},
                                                {5, 10.0}, {4, 1.5}, {1, 50.0}, {0, 4.0}};
  /* gas 1+2+3+4 = 10 (4 particles), stars 0.5+1.5 = 2 (2), black hole 10 */
  const std::vector<GasMassParticle> dark_only = {{1, 50.0}, {1, 50.0}, {5, 10.0}};
  const std::vector<GasMassParticle> gas_only = {{0, 1.0}, {0, 2.0}, {1, 50.0}, {0, 3.0}};
  const GasMassCase cases[] = {
      {"mass table gives the gas mass", 0, gas_only, 0.25, 0, 0, 1, 0.25, true},
      {"gas and stars, stars win", 0, baryons, 0, 0, 0, 3, 3 * 2.0 / 2, false},
      {"star mass in the table: individual masses", 0, baryons, 0.25, 0.125, 0, 1, 1 * 2.0 / 2, false},
      {"gas only, individual masses", 0, gas_only, 0, 0, 0, 1, 6.0 / 3, false},
      {"neither gas nor stars", 0, dark_only, 0, 0, 0, 1, 0, false},
      {"gas beyond 2^31 in the totals", 0, gas_only, 0, 0, 3000000000LL, 1, 6.0 / 3000000003.0, false},
      {"restart from a snapshot", 2, baryons, 0, 0, 0, 1, 22.0 / 6, false},
      {"restart from the named snapshot", 20, baryons, 0, 0, 0, 1, 22.0 / 6, false},
      {"restart from a snapshot without baryons", 2, dark_only, 0, 0, 0, 1, 0, false},
      {"resume keeps the stored value", 1, baryons, 0.25, 0, 0, 1, 42.0, false},
  };

  int saved_restartflag = RestartFlag;
  for(const GasMassCase &c : cases)
    {
      SCOPED_TRACE(c.name);
      int ntotal = c.particles.size();
      // One extra slot keeps the allocation non-empty on tasks that receive no particles.
      P = (particle_data *) mymalloc("P", (ntotal + 1) * sizeof(particle_data));
      NumPart = 0;
      long long ngas = 0, nstars = 0;
      for(int i = 0; i < ntotal; i++)
        {
          // Counts are taken over the whole list on every task, so the totals agree on all tasks
          // while each keeps only its own share.
          ngas += c.particles[i].type == 0;
          nstars += c.particles[i].type == 4;
          if(i % NTask == ThisTask)
            {
              P[NumPart] = particle_data{};
              P[NumPart].Type = c.particles[i].type;
              P[NumPart].Mass = c.particles[i].mass;
              NumPart++;
            }
        }
      All.TotN_gas = ngas + c.extra_gas;
      All.TotN_stars = nstars;
      All.Generations = c.generations;
      All.MassTable[0] = c.masstable_gas;
      All.MassTable[4] = c.masstable_star;
      // The value 42 is preset so that the resume mode, which must leave OrigGasMass alone, can be
      // told apart.
      All.OrigGasMass = 42.0;
      RestartFlag = c.run_mode;

      velta_calculate_original_gas_mass();

      expect_rel(All.OrigGasMass, c.expected, 1e-14);
      if(c.table_cleared)
        {
          EXPECT_EQ(All.MassTable[0], 0);
          EXPECT_EQ(All.MassTable[4], 0);
        }
      else
        {
          EXPECT_EQ(All.MassTable[0], c.masstable_gas);
          EXPECT_EQ(All.MassTable[4], c.masstable_star);
        }
      // P is freed and cleared each case so that the next allocation starts empty.
      myfree(P);
      P = nullptr;
      NumPart = 0;
    }
  // RestartFlag is not part of All, so the TearDown restore does not cover it.
  RestartFlag = saved_restartflag;
}

}  // namespace
