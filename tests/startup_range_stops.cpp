/* Settings outside their valid ranges stop the program at start-up, on
 * every task, with the key, the value and the range named and a failure
 * status, before units, particles or logs exist; boundary values that
 * switch a process off start and run. */
#include <gtest/gtest.h>

#include <filesystem>

#include "test_util.h"

namespace {

using Lines = std::vector<std::pair<std::string, std::string>>;

struct StopCase {
  Lines settings; /* the last key is the one refused */
  const char *value_text;
  const char *range_text;
  int ntask;
};

/* A refused setting stops the run before its particles are read, so the
 * stop cases go without initial conditions. */
ProcessResult start_with(const std::string &name, const Lines &settings, int ntask, bool with_ics)
{
  std::string dir = make_scratch_dir(name);
  std::filesystem::create_directories(dir + "/output");
  Lines lines = short_run_parameters("output");
  for(const auto &kv : settings)
    set_parameter(lines, kv.first, kv.second);
  write_parameter_file(dir + "/param.txt", lines);
  if(with_ics)
    write_fixture_ics(MAKE_ICS, dir, lines);
  return run_mpi(ntask, {PCX_EXECUTABLE, "param.txt"}, dir);
}

std::string label(const Lines &settings, int ntask)
{
  std::string s;
  for(const auto &kv : settings)
    s += kv.first + "=" + kv.second + " ";
  return s + "on " + std::to_string(ntask);
}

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
      {{{"DesNumNgb", "0"}}, "0", "[1, inf)", 3},
      {{{"DesNumNgb", "-5"}}, "-5", "[1, inf)", 1},
      {{{"CourantFac", "0"}}, "0", "(0, inf)", 3},
      {{{"ErrTolIntAccuracy", "0"}}, "0", "(0, inf)", 1},
      {{{"BH_ConstantHeatTemp", "0"}}, "0", "(0, inf)", 3},
  };
  for(const StopCase &c : cases)
    {
      SCOPED_TRACE(label(c.settings, c.ntask));
      ProcessResult r = start_with("rangestop", c.settings, c.ntask, false);
      EXPECT_NE(r.status, 0) << r.output;
      const std::string line = "Parameter " + c.settings.back().first + " = " + c.value_text +
                               " is outside its valid range " + c.range_text + ".\n";
      /* task 0 reports once, for all tasks */
      EXPECT_EQ(count_occurrences(r.output, line), 1) << r.output;
      /* before the units, and so before any particle or step */
      EXPECT_EQ(r.output.find("Hubble (internal units)"), std::string::npos) << r.output;
      EXPECT_EQ(r.output.find("Sync-Point"), std::string::npos);
      EXPECT_FALSE(std::filesystem::exists(scratch_dir_path("rangestop") + "/output/info.txt"));
    }
}

/* A zero that switches a process off, and the smallest or nearest values
 * allowed, start the run and take it to its end. */
TEST(ParameterRangeStops, BoundaryValuesRun)
{
  const Lines settings = {{"SF_SchmidtLawCoeff_MSUNpYRpKPC2", "0"},
                          {"SNII_Energy_ERG", "0"},
                          {"SNIa_Energy_ERG", "0"},
                          {"SNII_WindDelay_YR", "0"},
                          {"BlackHoleFeedbackFactor", "0"},
                          {"REION_H_Heating_EVpH", "0"},
                          {"EOS_Cool_TempNorm_K", "0"},
                          {"SF_SchmidtLawExponent", "1"},
                          {"BlackHoleRadiativeEfficiency", "0.999"},
                          {"MaxSmoothingLengthChange", "1.01"},
                          {"DesNumNgbStar", "1"},
                          {"BlackHoleNumberOfNeighboursToHeat", "0.5"},
                          {"SNII_MaxMass_MSUN", "6.01"},
                          {"InitAbundance_Hydrogen", "1"},
                          {"InitAbundance_Helium", "0"}};
  for(int ntask : {1, 3})
    {
      SCOPED_TRACE(ntask);
      ProcessResult r = start_with("rangeok", settings, ntask, true);
      EXPECT_EQ(r.status, 0) << r.output;
      EXPECT_EQ(r.output.find("is outside its valid range"), std::string::npos) << r.output;
      EXPECT_NE(r.output.find("Sync-Point"), std::string::npos) << r.output;
    }
}

}  // namespace
