/* The checks of the model's settings at start-up: each bad value stops the
 * run with its own lines and code, the limits themselves pass. */
#include <gtest/gtest.h>

#include <filesystem>

#include "test_util.h"

namespace {

using Lines = std::vector<std::pair<std::string, std::string>>;

// One row of the table: the parameter overrides, the texts the start must print, and the endrun
// level it must end with.
struct CheckCase {
  std::vector<std::pair<std::string, std::string>> settings;
  std::vector<std::string> expected; /* empty: start-up passes */
  // Used only when expected is non-empty; the passing rows put 0 here.
  int code;
};

// The exact endrun line for a level; for example, -27 gives "endrun called with an error level of
// -27\n", which is then looked for as a substring of the whole output.
std::string endrun_line(int code)
{
  return "endrun called with an error level of " + std::to_string(code) + "\n";
}

// Writes a short run named "checks" with the given parameters overridden, then starts the
// executable on 2 tasks in that directory.
ProcessResult start_with(const std::vector<std::pair<std::string, std::string>> &settings)
{
  std::string dir = prepare_short_run(MAKE_ICS, "checks", settings);
  return run_mpi(2, {PCX_EXECUTABLE, "param.txt"}, dir);
}

TEST(StartupChecks, ModelSettingsTable)
{
  // Bad values sit next to values that pass. "Thermal" stops with -27 while "kinetic" starts.
  // SNII_Min_Delta_T_K 2e9 under "rho" stops with -36, while 1e9 starts. The BH limits that stop
  // "tvir" and "mdot" start cleanly under "constant". A cut of 2.0 Gyr stops with -36 against
  // StellarEvolutionCut_Gyr_2, while 0 and 1.0 start.
  const CheckCase cases[] = {
      {{{"SNIa_Efficiency", "0.0004"}},
       {"PLEASE UPDATE VALUE OF SNIa_Efficiency to 0.0005\nSorry about that!  Pellam.\n"},
       555},
      {{{"SNIa_Efficiency", "1.5"}}, {"PLEASE UPDATE VALUE OF SNIa_Efficiency to 0.0005\n"}, 555},
      {{{"stellar_feedback_mode", "Thermal"}},
       {" invalid feedback mode.\n Allowed values are thermal / kinetic \n"},
       -27},
      {{{"stellar_feedback_mode", "kinetic"}}, {}, 0},
      {{{"stellar_feedback_tvir", "vel"}},
       {" invalid feedback virial temperature calculation.\n Allowed values are constant / vel_disp / halo_mass .\n"},
       -28},
      {{{"stellar_feedback_DeltaT", "hot"}},
       {" invalid feedback heating temperature: hot\n allowed values are constant / tvir / halo / rho \n"},
       -29},
      {{{"stellar_feedback_DeltaT", "rho"}, {"SNII_Min_Delta_T_K", "2e9"}},
       {" invalid value for SNII_Min_Delta_T_K or SNII_Max_Delta_T_K.\n"
        " The minimal value must be smaller than the maximal value.\n"},
       -36},
      {{{"stellar_feedback_DeltaT", "rho"}, {"SNII_Min_Delta_T_K", "1e9"}}, {}, 0},
      {{{"SNIa_Model", "efolding"}},
       {"[init]: wrong SNIa model... check your parameter file!\n        valid models are: Efolding\n"},
       -1},
      {{{"BH_feedback_mode", "halo"}},
       {" invalid black hole feedback mode.\n Allowed values are constant / tvir / mass / mdot \n"},
       -31},
      {{{"BH_feedback_mode", "tvir"}, {"BH_MinHeatTemp", "2e9"}},
       {" invalid value for BlackHoleMinHeatTemp or BlackHoleMaxHeatTemp.\n"},
       -33},
      {{{"BH_feedback_mode", "mdot"}, {"BH_MinHeatLimit", "1e8"}},
       {" invalid value for BlackHoleMinHeatLimit or BlackHoleMaxHeatLimit.\n"},
       -34},
      {{{"BH_feedback_mode", "constant"}, {"BH_MinHeatTemp", "2e9"}, {"BH_MinHeatLimit", "1e8"}}, {}, 0},
      {{{"StellarEvolutionCut_Gyr", "-0.5"}},
       {"Invalid value for StellarEvolutionCut_Gyr\nStellarEvolutionCut_Gyr must be >= 0\n"},
       -35},
      {{{"StellarEvolutionCut_Gyr", "2.0"}},
       {"Invalid value for StellarEvolutionCut_Gyr_2\n"
        "StellarEvolutionCut_Gyr_2 has to be bigger than StellarEvolutionCut_Gyr !\n"},
       -36},
      {{{"StellarEvolutionCut_Gyr", "1.0"}}, {}, 0},
      {{{"StellarEvolutionCut_Gyr", "0"}}, {}, 0},
  };

  for(const CheckCase &c : cases)
    {
      // The label names the failing row in any message; for example, "SNIa_Efficiency=0.0004 ".
      std::string label;
      for(const auto &kv : c.settings)
        label += kv.first + "=" + kv.second + " ";
      SCOPED_TRACE(label);
      ProcessResult r = start_with(c.settings);
      // An empty expected list means the start must succeed with status 0 and print no endrun line
      // at all.
      if(c.expected.empty())
        {
          EXPECT_EQ(r.status, 0) << r.output;
          EXPECT_EQ(r.output.find("endrun called"), std::string::npos);
          continue;
        }
      EXPECT_NE(r.status, 0);
      // has_lines matches the lines in order but lets lines of other tasks sit between them, so
      // output from 2 tasks can still match.
      for(const std::string &s : c.expected)
        EXPECT_TRUE(has_lines(r.output, s)) << r.output;
      // The level must match too; for example, both SNIa_Efficiency rows must end with 555.
      EXPECT_NE(r.output.find(endrun_line(c.code)), std::string::npos) << r.output;
    }
}

// With no overrides, the start must pass and name each model it chose. The Jeans mass line is
// matched only up to its value.
TEST(StartupChecks, ValidStartReportsTheModelSelections)
{
  ProcessResult r = start_with({});
  ASSERT_EQ(r.status, 0) << r.output;
  for(const char *s : {" Stellar Feedback mode is THERMAL\n", " Stellar Feedback virial temperature calculation is CONSTANT\n",
                       " Stellar Feedback heating temperature is constant, and equal to 3.162280e+07 [K]\n",
                       "SNIa model: Efolding, set model to 2\n", " Black hole feedback temperature will be CONSTANT\n",
                       "The Jeans mass (assuming a neutral, primordial gas) at the EOS threshold is "})
    EXPECT_NE(r.output.find(s), std::string::npos) << s;
}

TEST(StartupChecks, LeftOverContFileIsRemoved)
{
  // The directory is built by hand so that an empty output/cont is already in place before the run
  // starts; a successful start must delete it.
  std::string dir = make_scratch_dir("cont");
  std::filesystem::create_directories(dir + "/output");
  write_file(dir + "/output/cont", "");
  Lines lines = short_run_parameters("output");
  write_parameter_file(dir + "/param.txt", lines);
  // The initial conditions are made from the same parameter lines as param.txt, so the two agree.
  write_fixture_ics(MAKE_ICS, dir, lines);
  ProcessResult r = run_mpi(2, {PCX_EXECUTABLE, "param.txt"}, dir);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_FALSE(std::filesystem::exists(dir + "/output/cont"));
}

}  // namespace
