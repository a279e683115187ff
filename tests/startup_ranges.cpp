/* The valid ranges of the settings: each value outside its range is found
 * with its key, its value and its range; the legitimate boundary values
 * (a zero that switches a process off, the smallest allowed count) pass. */
#include <gtest/gtest.h>
#include <mpi.h>

#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>

#include "allvars.h"
#include "proto.h"
#include "test_util.h"

namespace {

using Lines = std::vector<std::pair<std::string, std::string>>;

struct global_data_all_processes FixtureSettings;

/* The fields of All that the cases change, found by their key names
 * independently of the parameter reader's table. */
const std::map<std::string, double *> &real_fields(void)
{
  static const std::map<std::string, double *> fields = {
      {"SF_SchmidtLawExponent", &All.SF_SchmidtLawExponent},
      {"SF_SchmidtLawHighDensExponent", &All.SF_SchmidtLawHighDensExponent},
      {"SF_SchmidtLawCoeff_MSUNpYRpKPC2", &All.SF_SchmidtLawCoeff_MSUNpYRpKPC2},
      {"BlackHoleRadiativeEfficiency", &All.BH_Radiative_Efficiency},
      {"MaxSmoothingLengthChange", &All.MaxSmoothingLengthChange},
      {"SNII_MinMass_MSUN", &All.SNII_MinMass_MSUN},
      {"SNII_MaxMass_MSUN", &All.SNII_MaxMass_MSUN},
      {"IMF_MinMass_MSUN", &All.IMF_MinMass_MSUN},
      {"IMF_MaxMass_MSUN", &All.IMF_MaxMass_MSUN},
      {"IMF_Exponent", &All.IMF_Exponent},
      {"SNIa_TimeScale", &All.SNIa_TimeScale},
      {"SNIa_Efficiency", &All.SNIa_Efficiency},
      {"SNII_WindDelay_YR", &All.SNII_WindDelay_YR},
      {"BlackHoleNgbFactor", &All.BlackHoleNgbFactor},
      {"InitAbundance_Hydrogen", &All.InitAbundance_Hydrogen},
      {"InitAbundance_Helium", &All.InitAbundance_Helium},
      {"InitAbundance_Iron", &All.InitAbundance_Iron},
      {"DesNumNgbStar", &All.DesNumNgbStar},
      {"SNII_Delta_T_K", &All.SNII_Delta_T_K},
      {"SeedBlackHoleMass_Msun", &All.SeedBlackHoleMass_Msun},
      {"BlackHoleNumberOfNeighboursToHeat", &All.BlackHoleNumberOfNeighboursToHeat},
      {"CourantFac", &All.CourantFac},
      {"ErrTolIntAccuracy", &All.ErrTolIntAccuracy},
      {"BH_ConstantHeatTemp", &All.BlackHoleConstantHeatTemp},
      {"BH_MinHeatTemp", &All.BlackHoleMinHeatTemp},
      {"BH_MinHeatLimit", &All.BlackHoleMinHeatLimit},
      {"BH_MaxHeatLimit", &All.BlackHoleMaxHeatLimit},
      {"SNII_Energy_ERG", &All.SNII_Energy_ERG},
      {"SNIa_Energy_ERG", &All.SNIa_Energy_ERG},
      {"SNII_Min_Delta_T_K", &All.SNII_Min_Delta_T_K},
      {"EOS_Jeans_MinPhysDens_HpCM3", &All.EOS_Jeans_MinPhysDens_HpCM3},
      {"EOS_Jeans_TempNorm_K", &All.EOS_Jeans_TempNorm_K},
      {"EOS_Cool_TempNorm_K", &All.EOS_Cool_TempNorm_K},
      {"SF_THRESH_MinPhysDens_HpCM3", &All.SF_THRESH_MinPhysDens_HpCM3},
      {"REION_He_ZSigma", &All.REION_He_ZSigma},
      {"REION_H_Heating_EVpH", &All.REION_H_Heating_EVpH},
      {"BlackHoleFeedbackFactor", &All.BlackHoleFeedbackFactor},
      {"BlackHoleAccretionFactor", &All.BlackHoleAccretionFactor},
      {"BH_maxHeatingProbability", &All.BH_maxHeatingProbability},
      {"SNII_Width_logTvir_dex", &All.SNII_Width_logTvir_dex},
      {"SNII_MaxEnergyFraction", &All.SNII_MaxEnergyFraction},
      {"OmegaBaryon", &All.OmegaBaryon},
      {"HubbleParam", &All.HubbleParam},
      {"TimeBetOnTheFlyFoF", &All.TimeBetOnTheFlyFoF},
      {"StellarEvolutionCut_Gyr", &All.StellarEvolutionCut_Gyr},
      {"StellarEvolutionCut_Gyr_2", &All.StellarEvolutionCut_Gyr_2},
      {"BufferSize", &All.BufferSize},
      {"MaxNumNgbDeviation", &All.MaxNumNgbDeviation},
      {"DesNumNgbYoungStar", &All.DesNumNgbYoungStar},
      {"SNII_Delta_T_Divided_By_T_Vir", &All.SNII_Delta_T_Divided_By_T_Vir},
      {"SNII_Max_Delta_T_K", &All.SNII_Max_Delta_T_K},
      {"SNII_normalisation_Delta_T_K", &All.SNII_normalisation_Delta_T_K},
      {"BH_MaxHeatTemp", &All.BlackHoleMaxHeatTemp},
      {"TimeLimitCPU", &All.TimeLimitCPU},
      {"TimeOfFirstSnapshot", &All.TimeOfFirstSnapshot},
      {"TimeBegin", &All.TimeBegin},
      {"TimeMax", &All.TimeMax},
      {"Omega0", &All.Omega0},
      {"massDMpart", &All.massDMpart},
      {"SofteningGas", &All.SofteningGas},
      {"SofteningHalo", &All.SofteningHalo},
      {"SofteningBulge", &All.SofteningBulge},
      {"SofteningStars", &All.SofteningStars},
      {"SofteningBndry", &All.SofteningBndry},
      {"SofteningGasMaxPhys", &All.SofteningGasMaxPhys},
      {"SofteningBndryMaxPhys", &All.SofteningBndryMaxPhys},
  };
  return fields;
}

const std::map<std::string, int *> &int_fields(void)
{
  static const std::map<std::string, int *> fields = {
      {"DesNumNgb", &All.DesNumNgb},
      {"Generations", &All.Generations},
      {"MetDepCoolingOn", &All.MetDepCoolingOn},
      {"ComovingIntegrationOn", &All.ComovingIntegrationOn},
      {"DesLinkNgb", &All.DesLinkNgb},
      {"TypeOfTimestepCriterion", &All.TypeOfTimestepCriterion},
      {"CoolingOn", &All.CoolingOn},
      {"StarformationOn", &All.StarformationOn},
  };
  return fields;
}

const std::map<std::string, char *> &string_fields(void)
{
  static const std::map<std::string, char *> fields = {
      {"BH_feedback_mode", All.velta_blackhole_feedback_mode},
      {"stellar_feedback_DeltaT", All.velta_stellar_feedback_DeltaT},
      {"stellar_feedback_tvir", All.velta_stellar_feedback_tvir},
      {"IMF_Model", All.IMF_Model},
  };
  return fields;
}

void apply(const Lines &settings)
{
  for(const auto &kv : settings)
    {
      if(real_fields().count(kv.first))
        *real_fields().at(kv.first) = strtod(kv.second.c_str(), nullptr);
      else if(int_fields().count(kv.first))
        *int_fields().at(kv.first) = (int) strtol(kv.second.c_str(), nullptr, 10);
      else if(string_fields().count(kv.first))
        snprintf(string_fields().at(kv.first), MAXLEN_PARAM_STRING, "%s", kv.second.c_str());
      else
        FAIL() << "the test knows no field for " << kv.first;
    }
}

class ParameterRanges : public ::testing::Test {
 protected:
  /* The fixture's settings, read through the parameter reader, which
   * itself checks the ranges: the fixture must pass. */
  static void SetUpTestSuite()
  {
    std::string dir = "ranges_np" + std::to_string(NTask);
    if(ThisTask == 0)
      {
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir + "/out");
        write_parameter_file(dir + "/param.txt", fixture_parameters(dir + "/out"));
      }
    MPI_Barrier(MPI_COMM_WORLD);
    read_parameter_file((dir + "/param.txt").c_str());
    FixtureSettings = All;
  }

  void SetUp() override { All = FixtureSettings; }
  void TearDown() override { All = FixtureSettings; }
};

struct RangeCase {
  Lines settings;   /* the last one is the key that is refused */
  int errors;       /* 0: the settings pass */
  int code = 0;     /* the stop code of an older check that the range keeps */
  const char *line = nullptr; /* a line of that older check */
};

std::string label_of(const Lines &settings)
{
  std::string s;
  for(const auto &kv : settings)
    s += kv.first + "=" + kv.second + " ";
  return s;
}

void expect_case(const RangeCase &c)
{
  SCOPED_TRACE(label_of(c.settings));
  apply(c.settings);
  std::string report;
  int code = 12345;
  int n = find_parameter_range_errors(&report, &code);
  EXPECT_EQ(n, c.errors) << report;
  if(c.errors == 0)
    {
      EXPECT_TRUE(report.empty()) << report;
      return;
    }
  EXPECT_EQ(code, c.code) << report;
  const std::string &key = c.settings.back().first;
  EXPECT_NE(report.find(key), std::string::npos) << report;
  EXPECT_TRUE(report.find(" is outside its valid range ") != std::string::npos ||
              report.find(" sum to ") != std::string::npos)
      << report;
  if(c.line)
    {
      EXPECT_NE(report.find(c.line), std::string::npos) << report;
    }
}

/* The values that the model's formulas cannot take, each with a legitimate
 * value at or next to the boundary. */
TEST_F(ParameterRanges, ValuesOutsideAndOnTheBoundaries)
{
  const RangeCase cases[] = {
      /* star formation: the exponent sets a rate that grows with pressure;
       * the coefficient only multiplies it, so 0 switches it off */
      {{{"SF_SchmidtLawExponent", "0"}}, 1},
      {{{"SF_SchmidtLawExponent", "-1.4"}}, 1},
      {{{"SF_SchmidtLawExponent", "1"}}, 0},
      {{{"SF_SchmidtLawHighDensExponent", "0"}}, 1},
      {{{"SF_SchmidtLawCoeff_MSUNpYRpKPC2", "-1e-4"}}, 1},
      {{{"SF_SchmidtLawCoeff_MSUNpYRpKPC2", "0"}}, 0},
      {{{"SF_THRESH_MinPhysDens_HpCM3", "0"}}, 1},
      /* black holes */
      {{{"BlackHoleRadiativeEfficiency", "0"}}, 1},
      {{{"BlackHoleRadiativeEfficiency", "-0.1"}}, 1},
      {{{"BlackHoleRadiativeEfficiency", "1"}}, 1},
      {{{"BlackHoleRadiativeEfficiency", "0.999"}}, 0},
      {{{"BlackHoleRadiativeEfficiency", "1e-4"}}, 0},
      {{{"BlackHoleNgbFactor", "0"}}, 1},
      {{{"BlackHoleNgbFactor", "0.25"}}, 0},
      {{{"SeedBlackHoleMass_Msun", "0"}}, 1},
      {{{"SeedBlackHoleMass_Msun", "1"}}, 0},
      {{{"BlackHoleNumberOfNeighboursToHeat", "0"}}, 1},
      {{{"BlackHoleNumberOfNeighboursToHeat", "0.5"}}, 0},
      {{{"BH_ConstantHeatTemp", "0"}}, 1},
      {{{"BH_ConstantHeatTemp", "1"}}, 0},
      {{{"BlackHoleFeedbackFactor", "1.5"}}, 1},
      {{{"BlackHoleFeedbackFactor", "0"}}, 0},
      {{{"BlackHoleAccretionFactor", "-1"}}, 1},
      {{{"BlackHoleAccretionFactor", "0"}}, 0},
      {{{"BH_maxHeatingProbability", "0"}}, 1},
      {{{"BH_maxHeatingProbability", "1"}}, 0},
      /* the heating temperature rises from the minimum to the maximum
       * between the limits: equal limits make a step; constant heating
       * does not use them */
      {{{"BH_feedback_mode", "mass"}, {"BH_MaxHeatLimit", "9e4"}},
       1,
       -34,
       " invalid value for BlackHoleMinHeatLimit or BlackHoleMaxHeatLimit.\n"},
      {{{"BH_feedback_mode", "mass"}, {"BH_MaxHeatLimit", "1e5"}}, 0},
      {{{"BH_feedback_mode", "constant"}, {"BH_MaxHeatLimit", "9e4"}}, 0},
      /* each mode reads its own heating temperatures */
      {{{"BH_feedback_mode", "mdot"}, {"BH_ConstantHeatTemp", "0"}}, 0},
      {{{"BH_feedback_mode", "constant"}, {"BH_MinHeatTemp", "0"}, {"BH_MaxHeatTemp", "0"}}, 0},
      {{{"BH_feedback_mode", "tvir"}, {"BH_MaxHeatTemp", "0"}}, 2},
      {{{"BH_feedback_mode", "mass"}, {"BH_MinHeatTemp", "-1"}}, 1},
      {{{"BH_feedback_mode", "tvir"}, {"BH_MinHeatTemp", "2e9"}},
       1,
       -33,
       " invalid value for BlackHoleMinHeatTemp or BlackHoleMaxHeatTemp.\n"},
      /* IMF and supernovae */
      {{{"SNII_MaxMass_MSUN", "5"}}, 1},
      {{{"SNII_MaxMass_MSUN", "6"}}, 1},
      {{{"SNII_MaxMass_MSUN", "6.01"}}, 0},
      {{{"SNII_MinMass_MSUN", "0"}}, 1},
      {{{"SNII_MinMass_MSUN", "0.1"}}, 0},
      {{{"IMF_MaxMass_MSUN", "0.05"}}, 1},
      {{{"IMF_MinMass_MSUN", "0"}}, 1},
      {{{"IMF_MinMass_MSUN", "0.01"}}, 0},
      {{{"IMF_Model", "PowerLaw"}, {"IMF_Exponent", "-0.5"}}, 1, -1, "imf_exponent is supposed to be > 0\n"},
      {{{"IMF_Model", "PowerLaw"}, {"IMF_Exponent", "0"}}, 0},
      {{{"IMF_Model", "Chabrier"}, {"IMF_Exponent", "-0.5"}}, 0},
      {{{"SNIa_TimeScale", "0"}}, 1},
      {{{"SNIa_TimeScale", "1e-3"}}, 0},
      {{{"SNIa_Efficiency", "0.0004"}}, 1, 555, "PLEASE UPDATE VALUE OF SNIa_Efficiency to 0.0005\n"},
      {{{"SNII_WindDelay_YR", "-1e6"}}, 1},
      {{{"SNII_WindDelay_YR", "0"}}, 0},
      {{{"SNII_Delta_T_K", "0"}}, 1},
      {{{"SNII_Delta_T_K", "1"}}, 0},
      {{{"SNII_Energy_ERG", "-1e51"}}, 1},
      {{{"SNII_Energy_ERG", "nan"}}, 1},
      {{{"SNII_Energy_ERG", "inf"}}, 1},
      {{{"SNII_Energy_ERG", "0"}}, 0},
      {{{"SNIa_Energy_ERG", "0"}}, 0},
      {{{"SNII_Width_logTvir_dex", "0"}}, 1},
      {{{"SNII_MaxEnergyFraction", "0.2"}}, 1},
      {{{"SNII_MaxEnergyFraction", "0.3"}}, 0},
      {{{"stellar_feedback_DeltaT", "rho"}, {"SNII_Min_Delta_T_K", "2e9"}},
       1,
       -36,
       " invalid value for SNII_Min_Delta_T_K or SNII_Max_Delta_T_K.\n"},
      {{{"stellar_feedback_DeltaT", "rho"}, {"SNII_Min_Delta_T_K", "0"}}, 1},
      {{{"stellar_feedback_DeltaT", "constant"}, {"SNII_Min_Delta_T_K", "2e9"}}, 0},
      /* each mode of the supernova heating temperature reads its own keys */
      {{{"stellar_feedback_DeltaT", "constant"},
        {"SNII_Delta_T_Divided_By_T_Vir", "0"},
        {"SNII_Min_Delta_T_K", "0"},
        {"SNII_Max_Delta_T_K", "0"},
        {"SNII_normalisation_Delta_T_K", "0"}},
       0},
      {{{"stellar_feedback_DeltaT", "halo"},
        {"SNII_Delta_T_Divided_By_T_Vir", "0"},
        {"SNII_normalisation_Delta_T_K", "0"}},
       0},
      {{{"stellar_feedback_DeltaT", "tvir"}, {"SNII_Delta_T_Divided_By_T_Vir", "0"}}, 1},
      {{{"stellar_feedback_DeltaT", "rho"}, {"SNII_normalisation_Delta_T_K", "0"}}, 1},
      {{{"DesNumNgbStar", "0"}}, 1},
      /* a star's band below its deviation is a matter of the particles */
      {{{"DesNumNgbStar", "1"}}, 0},
      {{{"StellarEvolutionCut_Gyr", "-0.5"}}, 1, -35, "StellarEvolutionCut_Gyr must be >= 0\n"},
      {{{"StellarEvolutionCut_Gyr", "1.0"}}, 0},
      {{{"StellarEvolutionCut_Gyr_2", "0.05"}}, 1, -36, "has to be bigger than StellarEvolutionCut_Gyr !\n"},
      /* abundances: hydrogen divides the density thresholds; the nine
       * mass fractions sum to at most 1 */
      {{{"InitAbundance_Hydrogen", "0"}}, 1},
      {{{"InitAbundance_Hydrogen", "1"}, {"InitAbundance_Helium", "0"}}, 0},
      {{{"InitAbundance_Helium", "1.2"}}, 2},
      {{{"InitAbundance_Iron", "0.1"}}, 1},
      /* equation-of-state floor and reionisation */
      {{{"EOS_Jeans_MinPhysDens_HpCM3", "0"}}, 1},
      {{{"EOS_Jeans_TempNorm_K", "0"}}, 1},
      {{{"EOS_Cool_TempNorm_K", "0"}}, 0},
      {{{"REION_He_ZSigma", "0"}}, 1},
      {{{"REION_H_Heating_EVpH", "0"}}, 0},
      /* SPH, time steps and the finder */
      {{{"MaxSmoothingLengthChange", "0"}}, 1},
      {{{"MaxSmoothingLengthChange", "-2"}}, 1},
      {{{"MaxSmoothingLengthChange", "1"}}, 1},
      {{{"MaxSmoothingLengthChange", "0.26"}}, 0},
      {{{"MaxSmoothingLengthChange", "1.01"}}, 0},
      /* a gas particle counts its own weight of 14: the band of the
       * target must reach it; the tolerance must be positive */
      {{{"DesNumNgb", "0"}}, 1, 0, "includes its own kernel weight of 14"},
      {{{"DesNumNgb", "-5"}}, 1},
      {{{"DesNumNgb", "8"}}, 1},
      {{{"DesNumNgb", "12"}}, 1},
      {{{"DesNumNgb", "13"}}, 0},
      {{{"MaxNumNgbDeviation", "0.999"}, {"DesNumNgb", "13"}}, 1},
      {{{"MaxNumNgbDeviation", "2"}, {"DesNumNgb", "12"}}, 0},
      {{{"MaxNumNgbDeviation", "0"}}, 1},
      {{{"MaxNumNgbDeviation", "-1"}}, 1},
      {{{"CourantFac", "0"}}, 1},
      {{{"CourantFac", "1e-3"}}, 0},
      {{{"ErrTolIntAccuracy", "0"}}, 1},
      {{{"ErrTolIntAccuracy", "1e-4"}}, 0},
      {{{"Generations", "0"}}, 1},
      {{{"Generations", "1"}}, 0},
      {{{"DesLinkNgb", "33"}}, 1, 0, "DesLinkNgb must lie between 1 and the minimum group length 32.\n"},
      {{{"TypeOfTimestepCriterion", "3"}}, 1, 0, "The specified timestep criterion\nis not valid\n"},
      {{{"TypeOfTimestepCriterion", "-1"}}, 0},
      {{{"BufferSize", "2048"}}, 1, 0, "BufferSize must be positive and below 2048 MB"},
      /* a switch that some code paths test for exactly 1 */
      {{{"MetDepCoolingOn", "2"}}, 1},
      /* 0 runs without radiative cooling */
      {{{"CoolingOn", "0"}}, 0},
      {{{"CoolingOn", "2"}}, 1},
      /* keys that take any value take it finite */
      {{{"TimeLimitCPU", "inf"}}, 1},
      {{{"TimeLimitCPU", "-1"}}, 0},
      {{{"TimeOfFirstSnapshot", "-inf"}}, 1},
      {{{"TimeOfFirstSnapshot", "nan"}}, 1},
      {{{"TimeMax", "inf"}}, 2},
      /* cosmology and the spacing of the group finding */
      {{{"OmegaBaryon", "0.5"}}, 1},
      {{{"OmegaBaryon", "0"}}, 0},
      /* the expansion divides by the matter density; a test problem of
       * gas alone (its dark matter decided with the particles) does not */
      {{{"OmegaBaryon", "0"}, {"Omega0", "0"}}, 1},
      {{{"ComovingIntegrationOn", "0"}, {"OmegaBaryon", "0"}, {"Omega0", "0"}}, 0},
      {{{"ComovingIntegrationOn", "0"}, {"OmegaBaryon", "0"}, {"Omega0", "-0.1"}}, 2},
      /* the density-dependent supernova heating divides by the dark
       * matter's share */
      {{{"stellar_feedback_DeltaT", "rho"}, {"OmegaBaryon", "0.3"}, {"Omega0", "0.3"}}, 1},
      {{{"stellar_feedback_DeltaT", "rho"}, {"OmegaBaryon", "0.3"}, {"Omega0", "0.31"}}, 0},
      {{{"stellar_feedback_DeltaT", "constant"}, {"OmegaBaryon", "0.3"}, {"Omega0", "0.3"}}, 0},
      /* the timeline of a fresh start runs from TimeBegin to TimeMax, in
       * ln a for comoving runs */
      {{{"TimeMax", "0.0078125"}}, 1},
      {{{"TimeMax", "0.005"}}, 1},
      {{{"TimeMax", "0.00781251"}}, 0},
      {{{"TimeBegin", "0"}}, 1},
      {{{"ComovingIntegrationOn", "0"}, {"TimeBegin", "0"}}, 0},
      {{{"HubbleParam", "0"}}, 1},
      {{{"ComovingIntegrationOn", "1"}, {"TimeBetOnTheFlyFoF", "1"}}, 1},
      {{{"ComovingIntegrationOn", "0"}, {"TimeBetOnTheFlyFoF", "0.5"}}, 0},
  };
  for(const RangeCase &c : cases)
    {
      All = FixtureSettings;
      expect_case(c);
    }
}

/* The ranges that depend on the particles: the types the run holds (or
 * creates: stars when star formation is on, black holes seeded in groups
 * of type-1 particles with gas), the mass the type-1 particles share and
 * the run mode. */
struct ParticleCase {
  Lines settings; /* the last one is the key that is refused */
  std::array<long long, PARTTYPE_COUNT> totals;
  int errors;
  int restart_flag = 0;
  double dm_common_mass = 0.5; /* 0: the type-1 particles share no mass */
};

TEST_F(ParameterRanges, RangesThatDependOnTheParticles)
{
  using T = std::array<long long, PARTTYPE_COUNT>;
  const T gas_dm = {64, 64, 0, 0, 0, 0}, gas = {64, 0, 0, 0, 0, 0}, dm = {0, 64, 0, 0, 0, 0};
  const T gas_stars = {64, 0, 0, 0, 8, 0}, dm_stars = {0, 64, 0, 0, 8, 0}, gas_bh = {64, 0, 0, 0, 0, 2};
  const ParticleCase cases[] = {
      /* the fixture's settings pass with every type present */
      {{}, {64, 64, 64, 64, 64, 64}, 0},
      /* softenings of the types held or created, in comoving runs also
       * their physical maxima */
      {{{"SofteningGas", "0"}}, gas, 1},
      {{{"SofteningGas", "-0"}}, gas, 1},
      {{{"SofteningGas", "0"}}, dm, 0},
      {{{"SofteningHalo", "0"}}, dm, 1},
      {{{"SofteningHalo", "0"}}, gas, 0},
      {{{"SofteningBulge", "0"}}, gas_dm, 0},
      {{{"SofteningBulge", "0"}}, {0, 64, 0, 8, 0, 0}, 1},
      {{{"SofteningStars", "0"}}, gas, 1},
      {{{"StarformationOn", "0"}, {"SofteningStars", "0"}}, gas, 0},
      {{{"StarformationOn", "0"}, {"SofteningStars", "0"}}, dm_stars, 1},
      {{{"SofteningStars", "0"}}, gas, 0, 3}, /* the finder's modes form no stars */
      {{{"SofteningBndry", "0"}}, gas_dm, 1},
      {{{"SofteningBndry", "0"}}, gas, 0},
      {{{"SofteningBndry", "0"}}, gas_dm, 0, 3},
      {{{"SofteningBndry", "0"}}, gas_bh, 1, 3},
      {{{"SofteningGasMaxPhys", "0"}}, gas, 1},
      {{{"ComovingIntegrationOn", "0"}, {"SofteningGasMaxPhys", "0"}}, gas, 0},
      {{{"SofteningBndryMaxPhys", "0"}}, gas_dm, 1},
      /* the mass of one dark-matter particle for seeding and heating: the
       * one the type-1 particles share, else massDMpart, which the steps
       * that read it need, and which must not contradict a shared mass */
      {{{"massDMpart", "0"}}, gas_dm, 1, 0, 0},
      {{{"massDMpart", "0"}}, gas_dm, 0},
      {{{"massDMpart", "0.5"}}, gas_dm, 0},
      {{{"massDMpart", "0.500004"}}, gas_dm, 0},
      {{{"massDMpart", "0.49999"}}, gas_dm, 1},
      {{{"massDMpart", "0.1"}}, gas_dm, 1},
      {{{"massDMpart", "0.1"}}, gas_dm, 1, 2},
      {{{"massDMpart", "0.1"}}, gas_dm, 0, 3},
      {{{"massDMpart", "0.1"}}, dm, 0},
      {{{"massDMpart", "0"}}, gas, 0, 0, 0},
      {{{"massDMpart", "0"}}, gas_bh, 1, 0, 0},
      {{{"massDMpart", "0"}}, gas_bh, 0, 3, 0},
      {{{"massDMpart", "0"}}, dm_stars, 0, 0, 0},
      /* the heating temperatures of stars that read it */
      {{{"stellar_feedback_DeltaT", "rho"}, {"massDMpart", "0"}}, gas, 1, 0, 0},
      {{{"stellar_feedback_DeltaT", "tvir"}, {"massDMpart", "0"}}, gas, 1, 0, 0},
      {{{"stellar_feedback_tvir", "vel_disp"}, {"massDMpart", "0"}}, gas, 1, 0, 0},
      {{{"stellar_feedback_DeltaT", "halo"}, {"massDMpart", "0"}}, gas, 0, 0, 0},
      {{{"StarformationOn", "0"}, {"stellar_feedback_DeltaT", "rho"}, {"massDMpart", "0"}}, gas, 0, 0, 0},
      {{{"stellar_feedback_DeltaT", "rho"}, {"massDMpart", "0.1"}}, dm_stars, 1},
      {{{"stellar_feedback_DeltaT", "rho"}, {"massDMpart", "0"}}, dm_stars, 0},
      {{{"stellar_feedback_DeltaT", "constant"}, {"massDMpart", "0.1"}}, dm_stars, 0},
      /* the linking length and the gas twins of type-1 particles */
      {{{"ComovingIntegrationOn", "0"}, {"OmegaBaryon", "0"}, {"Omega0", "0"}}, gas, 0},
      /* (type-1 particles with gas seed black holes, too) */
      {{{"ComovingIntegrationOn", "0"}, {"OmegaBaryon", "0"}, {"Omega0", "0"}}, gas_dm, 2},
      /* the heating step of black holes takes the gas share of the matter */
      {{{"ComovingIntegrationOn", "0"}, {"OmegaBaryon", "0"}, {"Omega0", "0"}}, gas_bh, 1},
      /* stars grow an empty kernel only when it counts as too few */
      {{{"DesNumNgbStar", "1"}}, gas, 1},
      {{{"DesNumNgbYoungStar", "0.5"}}, gas_stars, 1},
      {{{"DesNumNgbStar", "1.5"}, {"DesNumNgbYoungStar", "1.01"}}, gas, 0},
      {{{"StarformationOn", "0"}, {"DesNumNgbStar", "1"}}, gas, 0},
      /* so do black holes, whose band is DesNumNgb +- 4 BlackHoleNgbFactor */
      {{{"MaxNumNgbDeviation", "10"}, {"DesNumNgb", "4"}}, gas_dm, 1},
      {{{"MaxNumNgbDeviation", "10"}, {"DesNumNgb", "4"}}, gas, 0},
      {{{"MaxNumNgbDeviation", "10"}, {"DesNumNgb", "5"}}, gas_dm, 0},
      /* a restart from a snapshot begins at the snapshot's time; the
       * finder's modes run no timeline */
      {{{"TimeBegin", "0.5"}, {"TimeMax", "0.5"}}, gas_dm, 1, 2},
      {{{"TimeBegin", "0.5"}, {"TimeMax", "0.4"}}, gas_dm, 1, 20},
      {{{"TimeBegin", "0.5"}, {"TimeMax", "0.4"}}, gas_dm, 0, 3},
      {{{"TimeBegin", "0.5"}, {"TimeMax", "0.50001"}}, gas_dm, 0, 2},
  };
  const int restart_flag = RestartFlag;
  for(const ParticleCase &c : cases)
    {
      All = FixtureSettings;
      apply(c.settings);
      All.DMCommonMass = c.dm_common_mass;
      RestartFlag = c.restart_flag;
      std::string label = label_of(c.settings) + "mode " + std::to_string(c.restart_flag) + " types";
      for(long long n : c.totals)
        label += " " + std::to_string(n);
      SCOPED_TRACE(label);
      std::string report;
      int code = 12345;
      int n = find_parameter_range_errors(&report, &code, c.totals.data());
      RestartFlag = restart_flag;
      EXPECT_EQ(n, c.errors) << report;
      EXPECT_EQ(code, 0);
      if(c.errors > 0)
        {
          EXPECT_NE(report.find("Parameter " + c.settings.back().first + " = "), std::string::npos) << report;
          EXPECT_TRUE(report.find(" when ") != std::string::npos ||
                      report.find(" contradicts the mass ") != std::string::npos)
              << report;
        }
      /* and none of them is checked with the settings alone */
      if(!c.settings.empty() && c.settings.back().first.rfind("Softening", 0) == 0)
        {
          EXPECT_EQ(find_parameter_range_errors(&report, &code), 0) << report;
        }
    }
}

TEST_F(ParameterRanges, ReportNamesValueAndRange)
{
  apply({{"SNII_MaxMass_MSUN", "5"}});
  std::string report;
  int code;
  ASSERT_EQ(find_parameter_range_errors(&report, &code), 1);
  EXPECT_EQ(report, "Parameter SNII_MaxMass_MSUN = 5 is outside its valid range (SNII_MinMass_MSUN = 6, inf).\n");

  apply({{"SNII_MaxMass_MSUN", "100"}, {"BlackHoleRadiativeEfficiency", "1"}, {"MaxSmoothingLengthChange", "1"},
         {"BH_feedback_mode", "mdot"}, {"BH_MaxHeatLimit", "9e4"}});
  ASSERT_EQ(find_parameter_range_errors(&report, &code), 3);
  EXPECT_EQ(report, "Parameter MaxSmoothingLengthChange = 1 is outside its valid range (0, inf) without 1.\n"
                    "Parameter BH_MaxHeatLimit = 90000 is outside its valid range [BH_MinHeatLimit = 100000, inf) "
                    "when BH_feedback_mode is not constant.\n"
                    " invalid value for BlackHoleMinHeatLimit or BlackHoleMaxHeatLimit.\n"
                    " The minimal value must be smaller than the maximal value.\n"
                    "Parameter BlackHoleRadiativeEfficiency = 1 is outside its valid range (0, 1).\n");
  /* every refusal is reported; the first one's stop code is used */
  EXPECT_EQ(code, 0);

  /* a bound that another key moves names it with its value */
  All = FixtureSettings;
  apply({{"DesNumNgb", "8"}});
  ASSERT_EQ(find_parameter_range_errors(&report, &code), 1);
  EXPECT_EQ(report, "Parameter DesNumNgb = 8 is outside its valid range [14 - MaxNumNgbDeviation = 13, inf).\n"
                    "The neighbour count of a gas particle includes its own kernel weight of 14: DesNumNgb + "
                    "MaxNumNgbDeviation must reach it.\n");

  /* a range of the particles names what makes it apply */
  All = FixtureSettings;
  apply({{"SofteningGas", "0"}, {"massDMpart", "0"}});
  All.DMCommonMass = 0;
  const long long totals[PARTTYPE_COUNT] = {10, 10, 0, 0, 0, 0};
  ASSERT_EQ(find_parameter_range_errors(&report, &code, totals), 2);
  EXPECT_EQ(report, "Parameter SofteningGas = 0 is outside its valid range (0, inf) when the run holds gas.\n"
                    "Parameter massDMpart = 0 is outside its valid range (0, inf) when the type-1 particles share no "
                    "mass and a step of the run needs the mass of one (black holes, stellar_feedback_DeltaT rho or "
                    "tvir, stellar_feedback_tvir vel_disp).\n");

  /* a massDMpart that contradicts the particles names both masses */
  All = FixtureSettings;
  apply({{"massDMpart", "0.1"}});
  All.DMCommonMass = 0.25;
  ASSERT_EQ(find_parameter_range_errors(&report, &code, totals), 1);
  EXPECT_EQ(report, "Parameter massDMpart = 0.1 contradicts the mass 0.25 that every type-1 particle of the run "
                    "holds (after the gas twins of initial conditions took their share): it must be 0, to take the "
                    "particles' mass, or that mass.\n");
  EXPECT_EQ(code, 0);
}

/* Every numeric key of the parameter file has a range (an unbounded one
 * says why in the table); the string keys are checked by their own modes. */
TEST_F(ParameterRanges, EveryNumericKeyHasARange)
{
  ASSERT_EQ(NParameters, 210);
  int numeric = 0;
  for(int k = 0; k < NParameters; k++)
    {
      SCOPED_TRACE(InputPars[k].ParName);
      if(InputPars[k].Type == TypeString)
        EXPECT_EQ(parameter_range_entries(InputPars[k].ParName), 0);
      else
        {
          numeric++;
          EXPECT_GE(parameter_range_entries(InputPars[k].ParName), 1);
        }
    }
  EXPECT_EQ(numeric, 187);
}

}  // namespace
