/* The parameter file as the program sees it: broken files stop every task
 * with the right lines and a failure status, a valid one leaves the
 * used-values echo in both places. */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include "test_util.h"

namespace {

using Lines = std::vector<std::pair<std::string, std::string>>;

// The runs start in the scratch directory, so this bare name is how every expected message quotes
// the file, as in "Error in file param.txt:".
const char *const PARFILE = "param.txt";

// Writes the parameter file into dir and starts the program with only the relative name. No
// initial conditions are written, so only runs that stop during start-up can be checked with it.
ProcessResult run_with(const std::string &dir, const Lines &lines, int ntask = 2)
{
  write_parameter_file(dir + "/" + PARFILE, lines);
  return run_mpi(ntask, {PCX_EXECUTABLE, PARFILE}, dir);
}

/* A run that gets past start-up: it reads a small lattice as its initial
 * conditions (and ends after a few steps with short_run_parameters). */
ProcessResult run_from_ics(const std::string &dir, const Lines &lines, int ntask = 2)
{
  // The fixture's initial conditions are built from the same lines the program will read, so the
  // settings and the particle file agree.
  write_fixture_ics(MAKE_ICS, dir, lines);
  return run_with(dir, lines, ntask);
}

std::string prepared_dir(const std::string &name)
{
  std::string dir = make_scratch_dir(name);
  // The tests set OutputDir to "output" and look for output/parameters-usedvalues, so the
  // directory has to exist before the run.
  std::filesystem::create_directories(dir + "/output");
  return dir;
}

// Takes the lines by value and returns the copy, with every entry of that key removed by
// erase-remove. A key that is absent leaves the lines unchanged.
Lines without(Lines lines, const std::string &key)
{
  lines.erase(std::remove_if(lines.begin(), lines.end(), [&](const auto &kv) { return kv.first == key; }),
              lines.end());
  return lines;
}

/* The text used to echo a value: "%-35s" followed by the value. */
std::string echo_line(const std::string &tag, const std::string &value)
{
  // The tag is padded to at least 35 columns; a longer tag is followed directly by the value. For
  // example, echo_line("BoxSize", "12.5") is "BoxSize", 28 spaces, then "12.5". Text past 399
  // characters is cut off by snprintf.
  char buf[400];
  snprintf(buf, sizeof buf, "%-35s%s", tag.c_str(), value.c_str());
  return buf;
}

// The run must succeed even with a leading "%" comment line that repeats BoxSize. A repeated live
// BoxSize would stop the run with a "multiple defined" error.
TEST(ParameterFile, ValidFileStartsAndEchoesEveryValueInFileOrder)
{
  std::string dir = prepared_dir("valid");
  Lines lines = short_run_parameters("output");
  /* a comment line, a line with a third word and blanks around a value */
  lines.insert(lines.begin(), {"%BoxSize", "99"});
  // Only the first word of a value is read, so the trailing words must not cause an error.
  set_parameter(lines, "DesNumNgb", "48   and-a-comment");
  set_parameter(lines, "MaxNumNgbDeviation", "1.5");
  // Tabs and spaces around the value must be stripped, leaving "1".
  set_parameter(lines, "NumFilesPerSnapshot", "\t 1 \t");
  set_parameter(lines, "OutputDir", "output");
  ProcessResult r = run_from_ics(dir, lines);

  // ASSERT stops here, because the echo checks below mean nothing if start-up failed.
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(has_lines(r.output, "\nThis is P-Corvex, version 3.0.\n")) << r.output;
  EXPECT_TRUE(has_lines(r.output, "\nRunning on 2 MPI tasks.\n")) << r.output;
  EXPECT_TRUE(has_lines(r.output, "\nCode was compiled with settings:\n        PERIODIC\n")) << r.output;
  EXPECT_TRUE(has_lines(r.output, "        QJ_FREE_FILENUM\nsvn version:exported\n\n")) << r.output;
  EXPECT_NE(r.output.find("Obtaining parameters from file 'param.txt':\n"), std::string::npos);
  EXPECT_TRUE(has_lines(r.output, "\nHubble (internal units) = 100\n")) << r.output;
  EXPECT_NE(r.output.find("G (internal units) = 43.0071\n"), std::string::npos);
  EXPECT_EQ(r.output.find("Error"), std::string::npos) << r.output;

  // The echo is written next to the parameter file, under its name plus "-usedvalues".
  std::string used = read_file(dir + "/param.txt-usedvalues");
  std::ostringstream expected;
  for(const auto &kv : lines)
    {
      // Comment lines are not echoed, so they are left out of the expected text.
      if(kv.first[0] == '%')
        continue;
      // Cutting at the first space gives "48" for DesNumNgb, but "\t" for the tab-padded value.
      // That is why the three edited keys are overridden to the text the program is expected to
      // echo.
      std::string value = kv.second.substr(0, kv.second.find(' '));
      if(kv.first == "DesNumNgb")
        value = "48";
      if(kv.first == "MaxNumNgbDeviation")
        value = "1.5";
      if(kv.first == "NumFilesPerSnapshot")
        value = "1";
      /* reals are echoed with %g */
      char *end;
      double x = strtod(value.c_str(), &end);
      // A value strtod does not consume wholly, such as a file name, is a string key and is echoed
      // verbatim. RunLabel counts as a string even if its value looks numeric.
      bool is_string_key = *end != 0 || kv.first == "RunLabel";
      char buf[64];
      // Only values written with '.', 'e' or 'E' are reformatted. For example, "1e-4" becomes
      // "0.0001" under %g.
      if(!is_string_key && value.find_first_of(".eE") != std::string::npos)
        {
          snprintf(buf, sizeof buf, "%g", x);
          value = buf;
        }
      expected << echo_line(kv.first, value) << "\n";
    }
  std::string exp = expected.str();
  /* integer keys with a plain integer value print the same text as %g */
  EXPECT_EQ(std::count(used.begin(), used.end(), '\n'), 210);
  EXPECT_EQ(used, exp);
  // The copy in the output directory must match the one beside the parameter file byte for byte.
  EXPECT_EQ(read_file(dir + "/output/parameters-usedvalues"), used);
}

TEST(ParameterFile, OutputDirWithFinalSlashIsKept)
{
  std::string dir = prepared_dir("slashdir");
  // A trailing slash must not be doubled when the file name is appended, and it is echoed as
  // given.
  Lines lines = short_run_parameters("output/");
  ProcessResult r = run_from_ics(dir, lines);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(std::filesystem::exists(dir + "/output/parameters-usedvalues"));
  EXPECT_NE(r.output.find(echo_line("OutputDir", "output/") + "\n"), std::string::npos);
}

// A table row: edit changes the fixture's parameters, every expected line must appear in the
// output, and no absent string may appear. The name doubles as the scratch directory and the trace
// label.
struct BrokenCase {
  const char *name;
  void (*edit)(Lines &);
  std::vector<std::string> expected_lines;
  std::vector<std::string> absent_lines;
};

const BrokenCase broken_cases[] = {
    {"key_without_value",
     [](Lines &l) { set_parameter(l, "BoxSize", ""); },
     {"Error. I miss a value for tag 'BoxSize' in parameter file 'param.txt'.\n"},
     {}},
    {"duplicate_key_keeps_first",
     [](Lines &l) { l.push_back({"BoxSize", "3"}); },
     {"Error in file param.txt:   Tag 'BoxSize' not allowed or multiple defined.\n",
      echo_line("BoxSize", "12.5") + "\n"},
     {echo_line("BoxSize", "3") + "\n"}},
    {"lowercase_key",
     [](Lines &l) {
       // Tags are case-sensitive. The renamed line is refused as unknown, and BoxSize is then
       // reported as missing.
       for(auto &kv : l)
         if(kv.first == "BoxSize")
           kv.first = "boxsize";
     },
     {"Error in file param.txt:   Tag 'boxsize' not allowed or multiple defined.\n",
      "Error. I miss a value for tag 'BoxSize' in parameter file 'param.txt'.\n"},
     {}},
    {"unknown_key",
     [](Lines &l) { l.push_back({"NoSuchKey", "1"}); },
     {"Error in file param.txt:   Tag 'NoSuchKey' not allowed or multiple defined.\n"},
     {}},
    {"missing_keys_in_table_order",
     [](Lines &l) { l = without(without(without(l, "ExtraOutputListFilename"), "Omega0"), "InitCondFile"); },
     {"Error. I miss a value for tag 'InitCondFile' in parameter file 'param.txt'.\n"
      "Error. I miss a value for tag 'Omega0' in parameter file 'param.txt'.\n"
      "Error. I miss a value for tag 'ExtraOutputListFilename' in parameter file 'param.txt'.\n"},
     {}},
    {"overlong_string_value",
     [](Lines &l) { set_parameter(l, "SnapshotFileBase", std::string(100, 's')); },
     {"Error in file param.txt:   Value of tag 'SnapshotFileBase' is longer than 99 characters.\n"},
     {"I miss a value for tag 'SnapshotFileBase'"}},
    /* a value must be wholly a number of its key's type: the leading
     * number of a decimal comma would be a rate 6600 times too high */
    {"numbers_with_trailing_text",
     [](Lines &l) {
       set_parameter(l, "SF_SchmidtLawCoeff_MSUNpYRpKPC2", "1,515e-4");
       set_parameter(l, "ErrTolIntAccuracy", "0.025abc");
       // An exponent marker without digits. Its leading "1" must not be taken as the value.
       set_parameter(l, "CourantFac", "1e");
       // A second dot after a valid prefix.
       set_parameter(l, "BoxSize", "12.5.");
     },
     {"Error in file param.txt:   Value '1,515e-4' of tag 'SF_SchmidtLawCoeff_MSUNpYRpKPC2' is not a number.\n",
      "Error in file param.txt:   Value '0.025abc' of tag 'ErrTolIntAccuracy' is not a number.\n",
      "Error in file param.txt:   Value '1e' of tag 'CourantFac' is not a number.\n",
      "Error in file param.txt:   Value '12.5.' of tag 'BoxSize' is not a number.\n"},
     {"I miss a value for tag", echo_line("SF_SchmidtLawCoeff_MSUNpYRpKPC2", "1") + "\n",
      echo_line("CourantFac", "1") + "\n"}},
    {"integers_that_are_not",
     [](Lines &l) {
       // Equal to 48 in value, but not written as an integer.
       set_parameter(l, "DesNumNgb", "4.8e1");
       set_parameter(l, "DesLinkNgb", "20x");
       // One more than the largest 32-bit unsigned value, so it fits in no 32-bit integer.
       set_parameter(l, "MaxMemSize", "4294967296");
       // The expected lines show that the appended value "one" is the one checked, and the absent
       // lines show no missing-value report for the tag.
       set_parameter(l, "OutputListOn", "");
       l.push_back({"OutputListOn", "one"});
     },
     {"Error in file param.txt:   Value '4.8e1' of tag 'DesNumNgb' is not a 32-bit integer.\n",
      "Error in file param.txt:   Value '20x' of tag 'DesLinkNgb' is not a 32-bit integer.\n",
      "Error in file param.txt:   Value '4294967296' of tag 'MaxMemSize' is not a 32-bit integer.\n",
      "Error in file param.txt:   Value 'one' of tag 'OutputListOn' is not a 32-bit integer.\n"},
     {"I miss a value for tag", echo_line("DesNumNgb", "4") + "\n"}},
    {"output_list_missing",
     [](Lines &l) {
       set_parameter(l, "OutputListOn", "1");
       // No such file is written into the scratch directory.
       set_parameter(l, "OutputListFilename", "no_such_list.txt");
     },
     {"can't read output list in file 'no_such_list.txt'\n"},
     {}},
    {"lists_not_read_after_an_error",
     [](Lines &l) {
       set_parameter(l, "OutputListOn", "1");
       set_parameter(l, "OutputListFilename", "no_such_list.txt");
       // With an unknown tag in the file, the output list is never opened, so its read error must
       // not appear.
       l.push_back({"NoSuchKey", "1"});
     },
     {"Tag 'NoSuchKey' not allowed"},
     {"can't read output list"}},
};

TEST(ParameterFile, BrokenFilesStopEveryTaskWithTheirLines)
{
  for(const BrokenCase &c : broken_cases)
    {
      SCOPED_TRACE(c.name);
      std::string dir = prepared_dir(c.name);
      // fixture_parameters is used and no initial conditions are written, because every case must
      // stop before any particles are read.
      Lines lines = fixture_parameters("output");
      c.edit(lines);
      ProcessResult r = run_with(dir, lines);
      EXPECT_NE(r.status, 0) << r.output;
      for(const std::string &s : c.expected_lines)
        EXPECT_TRUE(has_lines(r.output, s)) << r.output;
      for(const std::string &s : c.absent_lines)
        EXPECT_EQ(r.output.find(s), std::string::npos) << "unexpected: " << s;
      /* nothing after the parameter file runs */
      EXPECT_EQ(r.output.find("Hubble (internal units)"), std::string::npos);
      // Start-up refusals end the run without going through the "endrun called" path.
      EXPECT_EQ(r.output.find("endrun called"), std::string::npos);
    }
}

TEST(ParameterFile, MissingFileReportsEveryKey)
{
  std::string dir = prepared_dir("missingfile");
  // Without a file, every tag is reported missing, 210 in all, naming the file as given.
  ProcessResult r = run_mpi(2, {PCX_EXECUTABLE, "nofile.txt"}, dir);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.output.find("Parameter file nofile.txt not found.\n"), std::string::npos);
  EXPECT_EQ(count_occurrences(r.output, "Error. I miss a value for tag '"), 210);
  EXPECT_NE(r.output.find("Error. I miss a value for tag 'InitCondFile' in parameter file 'nofile.txt'.\n"),
            std::string::npos);
}

TEST(ParameterFile, OutputListsAreReadWithTheirCounts)
{
  std::string dir = prepared_dir("lists");
  // times.txt must yield 4 times, with its comment line and blank line in it. Both the small and
  // the fof output lists report 3, the count of numbers in extra.txt.
  write_file(dir + "/times.txt", "# comment\n0.1 0\n0.2\n\n0.5 2 extra words\n1.0 abc\n");
  write_file(dir + "/extra.txt", "0.3 0.4\n0.6\n");
  Lines lines = short_run_parameters("output");
  set_parameter(lines, "OutputListOn", "1");
  set_parameter(lines, "OutputListFilename", "times.txt");
  set_parameter(lines, "SmallOutputListOn", "1");
  set_parameter(lines, "FoFOutputListOn", "1");
  set_parameter(lines, "ExtraOutputListFilename", "extra.txt");
  ProcessResult r = run_from_ics(dir, lines);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(has_lines(r.output, "\nfound 4 times in output-list.\n")) << r.output;
  EXPECT_TRUE(has_lines(r.output, "\nfound 3 times in small output-list.\n")) << r.output;
  EXPECT_TRUE(has_lines(r.output, "\nfound 3 times in fof output-list.\n")) << r.output;
}

// ntask matters for the NumFilesWrittenInParallel checks, which compare against the number of
// tasks.
struct SettingsCase {
  const char *key;
  const char *value;
  int ntask;
  std::string message; /* empty: the setting passes */
};

TEST(ParameterFile, BuildSettingChecks)
{
  // "4" on 4 tasks passes although the message says "smaller", so a count equal to the task count
  // is allowed, while "8" on 4 is refused. BufferSize refuses both 0 and 2048.
  const SettingsCase cases[] = {
      {"NumFilesWrittenInParallel", "0", 2, "NumFilesWrittenInParallel MUST be a power of 2\n"},
      {"NumFilesWrittenInParallel", "3", 4, "NumFilesWrittenInParallel MUST be a power of 2\n"},
      {"NumFilesWrittenInParallel", "8", 4, "NumFilesWrittenInParallel MUST be smaller than number of processors\n"},
      {"NumFilesWrittenInParallel", "4", 4, ""},
      {"NumFilesWrittenInParallel", "1", 1, ""},
      {"PeriodicBoundariesOn", "0", 2,
       "Code was compiled with periodic boundary conditions switched on.\n"
       "You must set `PeriodicBoundariesOn=1', or recompile the code.\n"},
      /* without radiative cooling */
      {"CoolingOn", "0", 2, ""},
      {"TypeOfTimestepCriterion", "3", 2, "The specified timestep criterion\nis not valid\n"},
      {"BufferSize", "2048", 2, "BufferSize must be positive and below 2048 MB"},
      {"BufferSize", "0", 2, "BufferSize must be positive and below 2048 MB"},
      {"StellarEvolutionTimestepInterval", "0", 2, "StellarEvolutionTimestepInterval and"},
      {"StellarEvolutionTimestepInterval_2", "-3", 2, "StellarEvolutionTimestepInterval and"},
      {"FoFFormat", "4", 2, "Unsupported File-Format\nFoFFormat must be 1 or 2 (binary) or 3 (HDF5).\n"},
      {"DesLinkNgb", "33", 2, "DesLinkNgb must lie between 1 and the minimum group length 32.\n"},
      {"DesLinkNgb", "0", 1, "DesLinkNgb must lie between 1 and the minimum group length 32.\n"},
  };
  for(const SettingsCase &c : cases)
    {
      SCOPED_TRACE(std::string(c.key) + "=" + c.value + " on " + std::to_string(c.ntask));
      // The cases share one directory name; the loop recreates it for every run.
      std::string dir = prepared_dir("settings");
      Lines lines = short_run_parameters("output");
      set_parameter(lines, c.key, c.value);
      ProcessResult r = run_from_ics(dir, lines, c.ntask);
      if(c.message.empty())
        {
          EXPECT_EQ(r.status, 0) << r.output;
        }
      else
        {
          EXPECT_NE(r.status, 0);
          /* the message once, counted by its first line */
          EXPECT_TRUE(has_lines(r.output, c.message)) << r.output;
          size_t end = c.message.find('\n');
          // The first line is taken including its newline. A message with no newline, such as the
          // BufferSize one, is counted whole.
          std::string first = end == std::string::npos ? c.message : c.message.substr(0, end + 1);
          // Exactly one copy, not one per task.
          EXPECT_EQ(count_occurrences(r.output, first), 1) << r.output;
          EXPECT_EQ(r.output.find("Hubble (internal units)"), std::string::npos);
        }
    }

  /* -1 passes the start-up checks, but the timestep criterion of the first
   * step knows only 0 */
  std::string dir = prepared_dir("settings");
  Lines lines = short_run_parameters("output");
  set_parameter(lines, "TypeOfTimestepCriterion", "-1");
  // Unlike the table cases, this run passes start-up and reads its particles before it is stopped.
  ProcessResult r = run_from_ics(dir, lines, 2);
  EXPECT_NE(r.output.find("Hubble (internal units)"), std::string::npos) << r.output;
  // The refusal comes from endrun with level 888, after the units line has appeared.
  EXPECT_NE(r.output.find("endrun called with an error level of 888"), std::string::npos) << r.output;
}

TEST(CommandLine, UsageTextWithoutParameterFile)
{
  // Only the executable is given, with no parameter file and no working directory.
  ProcessResult r = run_mpi(2, {PCX_EXECUTABLE});
  EXPECT_NE(r.status, 0);
  const std::string usage =
      "Parameters are missing.\n"
      "Call with <ParameterFile> [<RestartFlag>] [<RestartSnapNum>] [<RestartSnipNum>]\n"
      "\n"
      "   RestartFlag    Action\n"
      "       0          Read iniial conditions and start simulation\n"
      "       1          Read restart files and resume simulation\n"
      "       2          Restart from specified snapshot dump and continue simulation\n"
      "       3          Run FOF and optionally LUMTRAK if enabled\n"
      "       4          Convert snapshot file to different format\n"
      "       5          Calculate power spectrum and two-point function\n"
      "       6          Run FOF and optionally LUMTRAK on a snipshot if enabled\n"
      "\n";
  EXPECT_TRUE(has_lines(r.output, usage)) << r.output;
  // The usage text is printed once, although two tasks run.
  EXPECT_EQ(count_occurrences(r.output, "Call with <ParameterFile> [<RestartFlag>] [<RestartSnapNum>] "
                                        "[<RestartSnipNum>]\n"),
            1)
      << r.output;
}

TEST(CommandLine, OverlongParameterFileNameIsRefused)
{
  // 120 characters is more than the 99 the message allows.
  ProcessResult r = run_mpi(1, {PCX_EXECUTABLE, std::string(120, 'p')});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.output.find("is too long (at most 99 characters)"), std::string::npos) << r.output;
}

}  // namespace
