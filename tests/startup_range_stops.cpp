/* Settings outside their valid ranges stop the program at start-up, on
 * every task, with the key, the value and the range named and a failure
 * status: the ranges of the settings alone before units, particles or logs
 * exist, those that depend on the particles (the types the run holds or
 * creates, the mass of its type-1 particles, the time of its snapshot) once the
 * particle files are read, before any density, force or output.  The
 * legitimate runs on the other side of each boundary start and run. */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "test_util.h"

namespace {

using Lines = std::vector<std::pair<std::string, std::string>>;

/* The particles a run starts from. */
enum Particles {
  NO_PARTICLES,          /* a run refused before it reads any */
  DM_MASS_TABLE,         /* the fixture's lattice of dark matter, one mass in the mass table */
  DM_INDIVIDUAL_MASSES,  /* the same lattice with a mass block and no mass-table entry */
  DM_UNEQUAL_MASSES,     /* the same with a mass block of two masses, half and one and a half times the first */
  GAS_ONLY               /* gas alone at rest on a lattice, with the settings of a test problem */
};

/* the gas of GAS_ONLY: 5^3 particles of mass 0.5 (1e10 Msun/h) and about
 * 1.4e5 K in the description's units */
const int GAS_LATTICE = 5;
const double GAS_MASS = 0.5, GAS_U = 3000;


/* Dark matter has the mass of the fixture's cosmology, whatever Omega0
 * the settings give. */
void write_particles(const std::string &dir, Lines &lines, Particles particles)
{
  if(particles == NO_PARTICLES)
    return;
  const std::string omega0 = parameter_value(short_run_parameters("output"), "Omega0");
  if(particles == DM_MASS_TABLE)
    {
      Lines cosmology = lines;
      set_parameter(cosmology, "Omega0", omega0);
      write_fixture_ics(MAKE_ICS, dir, cosmology);
      return;
    }
  const double box = std::stod(parameter_value(lines, "BoxSize"));
  const double time = std::stod(parameter_value(lines, "TimeBegin"));
  std::string description;
  if(particles == DM_INDIVIDUAL_MASSES || particles == DM_UNEQUAL_MASSES)
    description = lattice_description(1, 4, box, time, std::stod(omega0), box_particle_mass(box, std::stod(omega0), 64),
                                      true, 0, particles == DM_UNEQUAL_MASSES ? 0.5 : 0);
  else
    description = lattice_description(0, GAS_LATTICE, box, time, 0, GAS_MASS, true, GAS_U);
  ProcessResult made = make_ics_from_description(MAKE_ICS, dir, description, "3");
  ASSERT_EQ(made.status, 0) << made.errors;
  set_parameter(lines, "InitCondFile", "ics");
}

/* The fixture's short run (or test problem, for gas alone) with the
 * settings (in order) from the particles. */
ProcessResult start_with(const std::string &name, const Lines &settings, int ntask, Particles particles)
{
  std::string dir = make_scratch_dir(name);
  std::filesystem::create_directories(dir + "/output");
  Lines lines = particles == GAS_ONLY ? gas_test_problem_parameters("output") : short_run_parameters("output");
  for(const auto &kv : settings)
    set_parameter(lines, kv.first, kv.second);
  write_particles(dir, lines, particles);
  write_parameter_file(dir + "/param.txt", lines);
  return run_mpi(ntask, {PCX_EXECUTABLE, "param.txt"}, dir);
}

std::string label(const Lines &settings, int ntask)
{
  std::string s;
  for(const auto &kv : settings)
    s += kv.first + "=" + kv.second + " ";
  return s + "on " + std::to_string(ntask);
}

std::string refusal_line(const std::string &key, const std::string &value, const std::string &range)
{
  return "Parameter " + key + " = " + value + " is outside its valid range " + range + ".\n";
}

struct StopCase {
  Lines settings; /* the last key is the one refused */
  const char *value_text;
  const char *range_text;
  int ntask;
};

TEST(ParameterRangeStops, RefusedAtStartUpWithTheKeyNamed)
{
  const StopCase cases[] = {
      {{{"SF_SchmidtLawExponent", "0"}}, "0", "(0, inf)", 1},
      {{{"SF_SchmidtLawExponent", "-1"}}, "-1", "(0, inf)", 3},
      {{{"BlackHoleRadiativeEfficiency", "0"}}, "0", "(0, 1)", 3},
      {{{"BlackHoleRadiativeEfficiency", "-0.1"}}, "-0.1", "(0, 1)", 1},
      {{{"BlackHoleRadiativeEfficiency", "1"}}, "1", "(0, 1)", 3},
      {{{"MaxSmoothingLengthChange", "1"}}, "1", "(0, inf) without 1", 1},
      {{{"MaxSmoothingLengthChange", "0"}}, "0", "(0, inf) without 1", 3},
      {{{"SNII_MaxMass_MSUN", "5"}}, "5", "(SNII_MinMass_MSUN = 6, inf)", 3},
      {{{"IMF_MaxMass_MSUN", "0.05"}}, "0.05", "(IMF_MinMass_MSUN = 0.1, inf)", 1},
      {{{"SNII_MinMass_MSUN", "0"}}, "0", "(0, inf)", 3},
      {{{"IMF_MinMass_MSUN", "0"}}, "0", "(0, inf)", 1},
      {{{"SNIa_TimeScale", "0"}}, "0", "(0, inf)", 3},
      {{{"SNII_WindDelay_YR", "-1e+06"}}, "-1e+06", "[0, inf)", 1},
      {{{"BlackHoleNgbFactor", "0"}}, "0", "(0, inf)", 3},
      {{{"InitAbundance_Hydrogen", "0"}}, "0", "(0, 1]", 1},
      {{{"DesNumNgbStar", "0"}}, "0", "(0, inf)", 3},
      {{{"SNII_Delta_T_K", "0"}}, "0", "(0, inf)", 1},
      {{{"SeedBlackHoleMass_Msun", "0"}}, "0", "(0, inf)", 3},
      {{{"BlackHoleNumberOfNeighboursToHeat", "0"}}, "0", "(0, inf)", 1},
      {{{"CourantFac", "0"}}, "0", "(0, inf)", 3},
      {{{"ErrTolIntAccuracy", "0"}}, "0", "(0, inf)", 1},
      {{{"BH_ConstantHeatTemp", "0"}}, "0", "(0, inf) when BH_feedback_mode is constant", 3},
      {{{"stellar_feedback_DeltaT", "tvir"}, {"SNII_Delta_T_Divided_By_T_Vir", "0"}},
       "0",
       "(0, inf) when stellar_feedback_DeltaT is tvir",
       1},
      /* a gas particle counts its own weight: targets below it are never met */
      {{{"DesNumNgb", "0"}}, "0", "[14 - MaxNumNgbDeviation = 13, inf)", 3},
      {{{"DesNumNgb", "-5"}}, "-5", "[14 - MaxNumNgbDeviation = 13, inf)", 1},
      {{{"DesNumNgb", "8"}}, "8", "[14 - MaxNumNgbDeviation = 13, inf)", 3},
      {{{"MaxNumNgbDeviation", "2"}, {"DesNumNgb", "11"}}, "11", "[14 - MaxNumNgbDeviation = 12, inf)", 1},
      {{{"MaxNumNgbDeviation", "0"}}, "0", "(0, inf)", 3},
      /* no real key takes an infinity */
      {{{"TimeLimitCPU", "inf"}}, "inf", "(-inf, inf)", 1},
      {{{"TimeOfFirstSnapshot", "-inf"}}, "-inf", "(-inf, inf)", 3},
      /* the timeline must run forward from TimeBegin */
      {{{"TimeMax", "0.0078125"}},
       "0.0078125",
       "(TimeBegin = 0.0078125, inf) when the run starts from initial conditions",
       3},
      {{{"TimeMax", "0.005"}}, "0.005", "(TimeBegin = 0.0078125, inf) when the run starts from initial conditions", 1},
      {{{"TimeBegin", "0"}}, "0", "(0, inf) when ComovingIntegrationOn is 1", 1},
      {{{"CoolingOn", "2"}}, "2", "[0, 1]", 3},
  };
  for(const StopCase &c : cases)
    {
      SCOPED_TRACE(label(c.settings, c.ntask));
      ProcessResult r = start_with("rangestop", c.settings, c.ntask, NO_PARTICLES);
      EXPECT_NE(r.status, 0) << r.output;
      /* task 0 reports once, for all tasks */
      EXPECT_EQ(count_occurrences(r.output, refusal_line(c.settings.back().first, c.value_text, c.range_text)), 1)
          << r.output;
      /* before the units, and so before any particle or step */
      EXPECT_EQ(r.output.find("Hubble (internal units)"), std::string::npos) << r.output;
      EXPECT_EQ(r.output.find("Sync-Point"), std::string::npos);
      EXPECT_FALSE(std::filesystem::exists(scratch_dir_path("rangestop") + "/output/info.txt"));
    }
}

/* No real key takes an infinity, whatever the modes chosen: a file with
 * every real key infinite is refused with each of them named.  The real
 * keys are the numeric keys of the fixture that are not integer keys. */
TEST(ParameterRangeStops, EveryRealKeyRefusesInfinities)
{
  const std::set<std::string> integer_keys = {
      "OutputListOn", "PeriodicBoundariesOn", "MaxMemSize", "DesNumNgb", "DesLinkNgb", "ComovingIntegrationOn",
      "ICFormat", "SnapFormat", "FoFFormat", "NumFilesPerSnapshot", "NumFilesWrittenInParallel", "ResubmitOn",
      "CoolingOn", "StarformationOn", "TypeOfTimestepCriterion", "TypeOfOpeningCriterion", "MetDepCoolingOn",
      "StellarEnergyFeedbackOn", "StellarMetalFeedbackOn", "Generations", "SF_THRESH_MaxPhysDensOn",
      "AGB_MassTransferOn", "AGB_EnergyTransferOn", "StellarEvol_FeedbackOn", "SNIa_MassTransferOn",
      "SNIa_EnergyTransferOn", "SNIa_EnergyTransferStochastic", "SNII_MassTransferOn",
      "StellarEvolutionTimestepInterval", "StellarEvolutionTimestepInterval_2", "SNII_EnergyTransferOn",
      "SNII_WindIsotropicOn", "SmallOutputListOn", "SmallOutputTar", "FoFOutputListOn"};
  ASSERT_EQ(integer_keys.size(), 35u);
  for(const char *infinity : {"inf", "-inf"})
    {
      SCOPED_TRACE(infinity);
      Lines lines = short_run_parameters("output");
      std::vector<std::string> real_keys;
      for(auto &kv : lines)
        {
          char *end;
          strtod(kv.second.c_str(), &end);
          if(*end != '\0' || integer_keys.count(kv.first))
            continue;
          real_keys.push_back(kv.first);
          kv.second = infinity;
        }
      ASSERT_EQ(real_keys.size(), 152u);
      Lines settings(lines.begin(), lines.end());
      ProcessResult r = start_with("rangestop_inf", settings, 2, NO_PARTICLES);
      EXPECT_NE(r.status, 0);
      for(const std::string &key : real_keys)
        EXPECT_NE(r.output.find("Parameter " + key + " = " + infinity + " is outside its valid range "),
                  std::string::npos)
            << key;
      EXPECT_EQ(r.output.find("Hubble (internal units)"), std::string::npos);
    }
}

/* Settings that only the particles make unusable: the run reads its
 * particle files, then stops with the key named before its first density
 * pass, force or output. */
TEST(ParameterRangeStops, RefusedOnceTheParticlesAreRead)
{
  struct ParticleStop {
    Lines settings; /* the last key is the one refused */
    Particles particles;
    const char *value_text;
    const char *range_text;
    int ntask;
  };
  const ParticleStop cases[] = {
      /* each dark-matter particle gets its gas twin */
      {{{"SofteningGas", "0"}}, DM_MASS_TABLE, "0", "(0, inf) when the run holds gas", 3},
      {{{"SofteningGas", "-0"}}, DM_MASS_TABLE, "-0", "(0, inf) when the run holds gas", 1},
      {{{"SofteningGasMaxPhys", "0"}},
       DM_MASS_TABLE,
       "0",
       "(0, inf) when ComovingIntegrationOn is 1 and the run holds gas",
       3},
      {{{"SofteningHalo", "0"}}, DM_MASS_TABLE, "0", "(0, inf) when the run holds particles of type 1", 1},
      /* gas forms stars, and black holes are seeded in its groups */
      {{{"SofteningStars", "0"}}, DM_MASS_TABLE, "0", "(0, inf) when the run holds or forms stars", 3},
      {{{"SofteningBndry", "0"}}, DM_MASS_TABLE, "0", "(0, inf) when the run holds or seeds black holes", 1},
      {{{"SofteningBndryMaxPhys", "0"}},
       DM_MASS_TABLE,
       "0",
       "(0, inf) when ComovingIntegrationOn is 1 and the run holds or seeds black holes",
       3},
      /* a star's band that an empty kernel does not fall below */
      {{{"DesNumNgbStar", "1"}},
       DM_MASS_TABLE,
       "1",
       "(MaxNumNgbDeviation = 1, inf) when the run holds or forms stars",
       3},
      /* type-1 particles of different masses: seeding and heating take the
       * dark-matter mass from massDMpart */
      {{{"massDMpart", "0"}},
       DM_UNEQUAL_MASSES,
       "0",
       "(0, inf) when the type-1 particles share no mass and a step of the run needs the mass of one (black holes, "
       "stellar_feedback_DeltaT rho or tvir, stellar_feedback_tvir vel_disp)",
       3},
      /* the gas twins and the linking length take fractions of Omega0 */
      {{{"ComovingIntegrationOn", "0"}, {"OmegaBaryon", "0"}, {"Omega0", "0"}},
       DM_MASS_TABLE,
       "0",
       "(0, inf) when the run holds particles of type 1",
       1},
  };
  for(const ParticleStop &c : cases)
    {
      SCOPED_TRACE(label(c.settings, c.ntask));
      ProcessResult r = start_with("particlestop", c.settings, c.ntask, c.particles);
      EXPECT_NE(r.status, 0) << r.output;
      EXPECT_EQ(count_occurrences(r.output, refusal_line(c.settings.back().first, c.value_text, c.range_text)), 1)
          << output_tail(r.output);
      EXPECT_NE(r.output.find("reading file `"), std::string::npos);
      EXPECT_EQ(r.output.find("Converting u -> entropy"), std::string::npos);
      EXPECT_EQ(r.output.find("Sync-Point"), std::string::npos);
      EXPECT_EQ(r.output.find("endrun called"), std::string::npos) << output_tail(r.output);
      for(const auto &entry : std::filesystem::directory_iterator(scratch_dir_path("particlestop") + "/output"))
        EXPECT_NE(entry.path().filename().string().rfind("snapshot_", 0), 0u) << entry.path();
    }
}

/* A restart from a snapshot begins at the snapshot's time, which TimeMax
 * must exceed; the group finders on the same snapshot run no timeline.  A
 * massDMpart that contradicts the mass of the snapshot's type-1 particles
 * stops the restart, whose seeding would read it, but not the group
 * finders, which seed nothing. */
TEST(ParameterRangeStops, RestartFromASnapshotBeforeTimeMax)
{
  const double a_snap = 0.0078125, box = 12.5, omega0 = 0.307;
  std::string dir = make_scratch_dir("rangestop_snapshot");
  Lines params;
  ProcessResult run = write_start_snapshot(
      MAKE_ICS, dir, lattice_description(1, 4, box, a_snap, omega0, box_particle_mass(box, omega0, 64), false), a_snap,
      params);
  ASSERT_EQ(run.status, 0) << output_tail(run.output);

  /* a valid timeline as the parameter file states it, ending before the
   * snapshot */
  set_parameter(params, "TimeBegin", exact_number(0.998 * a_snap));
  set_parameter(params, "TimeMax", exact_number(0.999 * a_snap));
  set_parameter(params, "massDMpart", "0.1");
  write_parameter_file(dir + "/param.txt", params);
  char contradiction[300];
  snprintf(contradiction, sizeof contradiction, "Parameter massDMpart = 0.1 contradicts the mass %g that every type-1 ",
           box_particle_mass(box, omega0, 64) * (1 - 0.0482519 / omega0));

  ProcessResult restart = run_mpi(2, {PCX_EXECUTABLE, "param.txt", "2", "0"}, dir);
  EXPECT_NE(restart.status, 0);
  EXPECT_EQ(count_occurrences(restart.output,
                              refusal_line("TimeMax", "0.00780469",
                                           "(TimeBegin = 0.0078125, inf) when the run restarts from a snapshot "
                                           "(TimeBegin is the snapshot's time)")),
            1)
      << output_tail(restart.output);
  EXPECT_EQ(count_occurrences(restart.output, contradiction), 1) << output_tail(restart.output);
  EXPECT_EQ(restart.output.find("Sync-Point"), std::string::npos);

  std::filesystem::remove_all(only_directory(dir + "/out", "groups_000"));
  ProcessResult groups = run_mpi(2, {PCX_EXECUTABLE, "param.txt", "3", "0"}, dir);
  EXPECT_EQ(groups.status, 0) << output_tail(groups.output);
  EXPECT_EQ(groups.output.find("is outside its valid range"), std::string::npos);
  EXPECT_EQ(groups.output.find("contradicts"), std::string::npos);
  only_directory(dir + "/out", "groups_000");
}

/* The legitimate runs on the other side of the boundaries start and take
 * a few steps: zeros that switch a process off, the smallest values
 * allowed, keys that the chosen modes or the particles never read. */
TEST(ParameterRangeStops, LegitimateRunsStartAndRun)
{
  struct RunCase {
    const char *name;
    Lines settings;
    Particles particles;
    int ntask;
  };
  const RunCase cases[] = {
      {"boundaries",
       {{"SF_SchmidtLawCoeff_MSUNpYRpKPC2", "0"},
        {"SNII_Energy_ERG", "0"},
        {"SNIa_Energy_ERG", "0"},
        {"SNII_WindDelay_YR", "0"},
        {"BlackHoleFeedbackFactor", "0"},
        {"REION_H_Heating_EVpH", "0"},
        {"EOS_Cool_TempNorm_K", "0"},
        {"SF_SchmidtLawExponent", "1"},
        {"BlackHoleRadiativeEfficiency", "0.999"},
        {"MaxSmoothingLengthChange", "1.01"},
        {"BlackHoleNumberOfNeighboursToHeat", "0.5"},
        {"SNII_MaxMass_MSUN", "6.01"},
        {"InitAbundance_Hydrogen", "1"},
        {"InitAbundance_Helium", "0"}},
       DM_MASS_TABLE,
       3},
      /* the smallest neighbour targets that the iterations reach */
      {"smallest_targets",
       {{"DesNumNgb", "13"}, {"DesNumNgbStar", "1.01"}, {"DesNumNgbYoungStar", "1.01"}},
       DM_MASS_TABLE,
       1},
      {"no_radiative_cooling", {{"CoolingOn", "0"}}, DM_MASS_TABLE, 3},
      /* a run shorter than MaxSizeTimestep: the quiet particles take the
       * longest step of the timeline */
      {"steps_longer_than_the_run", {{"TimeMax", "0.00785"}}, DM_MASS_TABLE, 2},
      /* the files give the type-1 mass, in the table or in a block */
      {"mass_table_without_massDMpart", {{"massDMpart", "0"}}, DM_MASS_TABLE, 1},
      {"mass_block_without_massDMpart", {{"massDMpart", "0"}}, DM_INDIVIDUAL_MASSES, 3},
      /* massDMpart stands for type-1 particles of different masses; one
       * that states the mass of the particles (after the split, to the
       * precision of the block) agrees with them */
      {"unequal_masses_with_massDMpart", {{"massDMpart", "0.1"}}, DM_UNEQUAL_MASSES, 2},
      {"massDMpart_of_the_particles",
       {{"massDMpart", exact_number(box_particle_mass(12.5, 0.307, 64) * (1 - 0.0482519 / 0.307))}},
       DM_INDIVIDUAL_MASSES,
       1},
      /* keys of the modes not chosen */
      {"unused_mode_keys",
       {{"stellar_feedback_DeltaT", "constant"},
        {"SNII_Delta_T_Divided_By_T_Vir", "0"},
        {"SNII_Min_Delta_T_K", "0"},
        {"SNII_Max_Delta_T_K", "0"},
        {"SNII_normalisation_Delta_T_K", "0"},
        {"BH_feedback_mode", "constant"},
        {"BH_MinHeatTemp", "0"},
        {"BH_MaxHeatTemp", "0"}},
       DM_MASS_TABLE,
       3},
      {"equal_heating_limits",
       {{"BH_feedback_mode", "mass"},
        {"BH_ConstantHeatTemp", "0"},
        {"BH_MinHeatLimit", "1e6"},
        {"BH_MaxHeatLimit", "1e6"}},
       DM_MASS_TABLE,
       1},
      /* softenings of types that the run can never hold */
      {"absent_types",
       {{"SofteningDisk", "0"},
        {"SofteningBulge", "0"},
        {"SofteningDiskMaxPhys", "0"},
        {"SofteningBulgeMaxPhys", "-0"},
        {"StarformationOn", "0"},
        {"SofteningStars", "0"},
        {"SofteningStarsMaxPhys", "0"}},
       DM_MASS_TABLE,
       3},
      /* gas alone, without expansion: no matter density, no radiative
       * cooling, no dark matter and no black holes to seed */
      {"gas_test_problem", {}, GAS_ONLY, 2},
  };
  for(const RunCase &c : cases)
    {
      SCOPED_TRACE(c.name);
      ProcessResult r = start_with(std::string("rangeok_") + c.name, c.settings, c.ntask, c.particles);
      EXPECT_EQ(r.status, 0) << output_tail(r.output);
      EXPECT_EQ(r.output.find("is outside its valid range"), std::string::npos) << r.output;
      EXPECT_GE(count_occurrences(r.output, "Sync-Point"), 3) << output_tail(r.output);
      EXPECT_EQ(r.output.find("endrun called"), std::string::npos);
    }
}

}  // namespace
