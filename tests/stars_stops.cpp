/* The stops of the stellar model with their messages and codes, tables that
 * do not match what the reader expects, and the start-up of a whole run that
 * reads the generated tables and writes the stellar-evolution files. */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <string>
#include <vector>

#include <hdf5.h>

#include "test_util.h"

namespace {

using Lines = std::vector<std::pair<std::string, std::string>>;

const std::string tables = std::string(PCX_BINARY_DIR) + "/yieldtables";
const std::string make_yield_tables = std::string(PCX_BINARY_DIR) + "/make_yield_tables";

// Passes when the run failed with a nonzero status and the text lacks "no stop". Each message must
// appear, checked by has_lines. The endrun line must carry exactly this code: the trailing newline
// keeps code 1 from matching a line that reads "error level of 10".
void expect_stop(const ProcessResult &r, const std::vector<std::string> &messages, int code)
{
  EXPECT_NE(r.status, 0) << r.output;
  // The control run in the first test ends with status 0 and prints "no stop", so finding it here
  // means the run went past the point that should have stopped it.
  EXPECT_EQ(r.output.find("no stop"), std::string::npos) << r.output;
  for(const std::string &m : messages)
    EXPECT_TRUE(has_lines(r.output, m)) << r.output;
  EXPECT_NE(r.output.find("endrun called with an error level of " + std::to_string(code) + "\n"), std::string::npos)
      << r.output;
}

/* The first line of text with its end (the whole of text if it has one
 * line): a message of several lines is counted by the line that names its
 * fault, since another task's line may stand between its lines. */
std::string first_line(const std::string &text)
{
  size_t end = text.find('\n');
  // For "a\nb" this returns "a\n" with its newline, so a later count matches the whole line rather
  // than a prefix of a longer one.
  return end == std::string::npos ? text : text.substr(0, end + 1);
}

/* A parameter file in a fresh directory, with the outputs in it (absolute
 * paths, so that the driver can run from anywhere); returns the directory. */
std::string setup(const std::string &name, const Lines &changes, const std::string &yield_dir = "")
{
  std::string dir = make_scratch_dir(name);
  std::filesystem::create_directories(dir + "/output");
  // The output prefix ends in a slash, and the changes are applied on top of the fixture values,
  // so a test overrides only what it names.
  Lines lines = fixture_parameters(dir + "/output/");
  for(const auto &kv : changes)
    set_parameter(lines, kv.first, kv.second);
  // An empty yield_dir keeps whatever YieldTablePath the fixture gave.
  if(!yield_dir.empty())
    set_parameter(lines, "YieldTablePath", yield_dir);
  write_parameter_file(dir + "/param.txt", lines);
  return dir;
}

// dir holds param.txt, what is passed to the driver as its third argument to pick the case to run,
// and ntask is the MPI task count.
struct DriverRun {
  std::string dir, what;
  int ntask;
};

/* Every stop costs the seconds of an MPI abort: the runs of a test start
 * together (from the current directory, which no run changes) and are
 * collected in order. */
std::vector<ProcessResult> run_drivers(const std::vector<DriverRun> &runs)
{
  std::vector<std::future<ProcessResult>> pending;
  for(const DriverRun &r : runs)
    pending.push_back(std::async(std::launch::async, [r] {
      return run_mpi(r.ntask, {DRIVER, r.dir + "/param.txt", r.what}, ".");
    }));
  std::vector<ProcessResult> results;
  // get() is called in the order of runs, so results[k] always belongs to runs[k]. It also
  // rethrows anything the thread threw.
  for(auto &p : pending)
    results.push_back(p.get());
  return results;
}

/* ---- editing a copy of the generated tables ---- */

std::string copy_of_tables(const std::string &dir)
{
  // The files come from the generated tables directory. copy_file with default options fails if a
  // target already exists, so the directory must not yet hold them.
  std::string copy = dir + "/tables";
  std::filesystem::create_directories(copy);
  for(const char *f : {"SNIa.hdf5", "SNII.hdf5", "AGB.hdf5", "Lifetimes.hdf5"})
    std::filesystem::copy_file(tables + "/" + f, copy + "/" + f);
  return copy;
}

// Deletes the dataset if its link exists, then writes a new one with the given type and shape. A
// null data pointer leaves the dataset deleted, and type and dims are then unused, as in the
// missing_lifetimes case.
void replace_dataset(const std::string &file, const std::string &dataset, hid_t type, const std::vector<hsize_t> &dims,
                     const void *data)
{
  hid_t f = H5Fopen(file.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
  // ASSERT in a void helper returns from the helper only. The calling test goes on, with the
  // failure recorded.
  ASSERT_GE(f, 0) << file;
  // A negative result from H5Lexists, an error, is treated like an absent link, and nothing is
  // deleted.
  if(H5Lexists(f, dataset.c_str(), H5P_DEFAULT) > 0)
    H5Ldelete(f, dataset.c_str(), H5P_DEFAULT);
  if(data)
    {
      hid_t space = H5Screate_simple(dims.size(), dims.data(), nullptr);
      hid_t d = H5Dcreate2(f, dataset.c_str(), type, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
      H5Dwrite(d, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, data);
      H5Dclose(d);
      H5Sclose(space);
    }
  H5Fclose(f);
}

// Writes the strings as a one-dimensional dataset of variable-length strings. ptrs points into
// strings, which must outlive the write.
void replace_strings(const std::string &file, const std::string &dataset, const std::vector<std::string> &strings)
{
  std::vector<const char *> ptrs;
  for(const std::string &s : strings)
    ptrs.push_back(s.c_str());
  hid_t type = H5Tcopy(H5T_C_S1);
  // Variable size makes the dataset hold one char pointer per element. This is the form the reader
  // demands, as the names_type case shows.
  H5Tset_size(type, H5T_VARIABLE);
  replace_dataset(file, dataset, type, {strings.size()}, ptrs.data());
  H5Tclose(type);
}

/* Rewrites the values of a dataset in place, same shape, after edit. */
void edit_doubles(const std::string &file, const std::string &dataset,
                  const std::function<void(std::vector<double> &)> &edit)
{
  hid_t f = H5Fopen(file.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
  ASSERT_GE(f, 0) << file;
  hid_t d = H5Dopen2(f, dataset.c_str(), H5P_DEFAULT);
  ASSERT_GE(d, 0) << dataset;
  hid_t space = H5Dget_space(d);
  // The whole dataset is read flat, converted to native double. The editor indexes it row-major:
  // in a table with rows of 8, v[4 * 8 + 2] is index (4, 2).
  std::vector<double> v((size_t) H5Sget_simple_extent_npoints(space));
  H5Sclose(space);
  H5Dread(d, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, v.data());
  edit(v);
  H5Dwrite(d, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, v.data());
  H5Dclose(d);
  H5Fclose(f);
}

// Eleven names in table order. long_name replaces index 8, "Sulphur".
const std::vector<std::string> species = {"Hydrogen", "Helium",    "Carbon",  "Nitrogen", "Oxygen", "Neon",
                                          "Magnesium", "Silicon", "Sulphur", "Calcium",  "Iron"};

/* ---- tests ---- */

TEST(StarsStops, StopsOfTheReleaseAndTheLifetimes)
{
  const struct {
    const char *what;
    std::vector<std::string> messages;
    int code;
  } cases[] = {
      {"imf_mode", {"invalid mode in integrate_imf = 4\n"}, -1},
      {"not_flat", {"[velta_get_elapsed_time] wrong mode = 1, universe is not flat!!!"}, 666},
      {"lifetime_mode", {"stellar lifetimes not defined\n"}, -1},
      {"snia_mode", {"SNIa mode not defined yet 1\n"}, 4},
      {"dying_order", {"[stellar_evolution] well, this should not happen, really "}, 911},
      {"get_type", {"Wrong particle type in get_particle_metal_content!\n"}, 779},
      {"set_type", {"Wrong particle type in set_particle_metal_content!\n"}, 777},
      {"too_much",
       {"[set_particle_metal_content()] Released star mass > star mass: id=4711, m_released=",
        "InitialMass 1.000000e-03\n", "Mass fraction of     Hydrogen=", "Smoothed mass fraction of     Hydrogen=0.750000\n",
        "StarBirthTime 0.000000e+00\nGasDensity 0.000000e+00\n"},
       666},
  };
  std::vector<DriverRun> runs;
  // Each case runs one task with unchanged parameters; only the what argument selects which stop
  // the driver reaches.
  for(const auto &c : cases)
    runs.push_back({setup(std::string("stars_stop_") + c.what, {}), c.what, 1});
  // The control run is appended last, so results.back() is its result, and the loop below, bounded
  // by std::size(cases), never checks it as a stop.
  runs.push_back({setup("stars_stop_none", {}), "startup", 1});
  std::vector<ProcessResult> results = run_drivers(runs);
  for(size_t k = 0; k < std::size(cases); k++)
    {
      SCOPED_TRACE(cases[k].what);
      expect_stop(results[k], cases[k].messages, cases[k].code);
    }
  EXPECT_EQ(results.back().status, 0) << results.back().output;
  EXPECT_NE(results.back().output.find("no stop"), std::string::npos) << results.back().output;
}

TEST(StarsStops, SettingsOfTheImfAndTheYields)
{
  const struct {
    const char *name;
    Lines changes;
    std::vector<std::string> messages;
    int code;
    int ntask;
  } cases[] = {
      {"lifetime_model",
       {{"IMF_LifetimeModel", "PM"}},
       {"[init]: wrong lifetime model... check your parameter file!\n        valid models are: PM93, MM89, P98\n"},
       -1,
       1},
      {"imf_model",
       {{"IMF_Model", "Salpeter"}},
       {"[init_imf]: wrong IMF model... check your parameter file!\n            valid models are: PowerLaw and "
        "Chabrier\n"},
       -1,
       1},
      {"imf_exponent", {{"IMF_Model", "PowerLaw"}, {"IMF_Exponent", "-0.5"}}, {"imf_exponent is supposed to be > 0"}, -1, 1},
      {"no_tables",
       {{"YieldTablePath", "no/such/dir"}},
       {"[read_yield_tables()]: unable to open file no/such/dir/SNIa.hdf5\n"},
       101,
       1},
      /* task 0 reports, every task stops */
      {"snii_factor",
       {{"SNII_Factor_Oxygen", "200"}},
       {"Not conserving mass! Your type II scale factors are probably too high"},
       -2,
       2},
  };
  std::vector<DriverRun> runs;
  for(const auto &c : cases)
    runs.push_back({setup(std::string("stars_settings_") + c.name, c.changes), "startup", c.ntask});
  std::vector<ProcessResult> results = run_drivers(runs);
  for(size_t k = 0; k < std::size(cases); k++)
    {
      SCOPED_TRACE(cases[k].name);
      expect_stop(results[k], cases[k].messages, cases[k].code);
      // Exactly one copy of the message's first line: the fault is reported once however many
      // tasks run.
      EXPECT_EQ(count_occurrences(results[k].output, first_line(cases[k].messages[0])), 1);
    }
}

TEST(StarsStops, SpeciesMissingFromTheTables)
{
  const struct {
    const char *omit;
    std::string message;
    int code; /* 0: the run goes on */
  } cases[] = {
      {"SNIa:Iron", "SNIa: element not found Iron\n", -2},
      {"SNII:Neon", "SNII: element not found Neon\n", -2},
      {"AGB:Neon", "AGB: element not found: Neon\n", 0},
  };
  std::vector<DriverRun> runs;
  for(const auto &c : cases)
    {
      std::string name = std::string("stars_species_") + c.omit;
      // Only the first colon is replaced: "SNIa:Iron" gives the directory name
      // "stars_species_SNIa_Iron".
      name[name.find(':')] = '_';
      // The yield path points into the run's own directory. The tables there are made fresh below
      // rather than copied.
      std::string dir = setup(name, {}, scratch_dir_path(name) + "/tables");
      std::filesystem::create_directories(dir + "/tables");
      // The generator writes complete tables with the one species left out. A failure here ends
      // the test before any run starts.
      ProcessResult made = run_process({make_yield_tables, "--out", dir + "/tables", "--omit", c.omit});
      ASSERT_EQ(made.status, 0) << made.errors;
      runs.push_back({dir, "startup", 2});
    }
  std::vector<ProcessResult> results = run_drivers(runs);
  for(size_t k = 0; k < std::size(cases); k++)
    {
      SCOPED_TRACE(cases[k].omit);
      const ProcessResult &r = results[k];
      EXPECT_EQ(count_occurrences(r.output, cases[k].message), 1) << r.output;
      // A nonzero code means the missing species stops the run. A zero code means the AGB warning
      // is printed once and the run still reaches "no stop".
      if(cases[k].code)
        expect_stop(r, {}, cases[k].code);
      else
        EXPECT_NE(r.output.find("no stop"), std::string::npos) << r.output;
    }
}

/* Tables that do not have the stated layout stop the run at reading, with
 * the file and the dataset named, instead of filling the tables with
 * whatever the library leaves in the buffers. */
TEST(StarsStops, TablesThatDoNotMatchTheirCounts)
{
  // Seven values where the reader expects eight, one per mass.
  const std::vector<double> seven(7, 1.0);
  const struct {
    const char *name;
    std::function<void(const std::string &)> damage;
    std::string message;
  } cases[] = {
      {"short_ejecta",
       [&](const std::string &t) {
         replace_dataset(t + "/SNII.hdf5", "/Yields/SNII_Z0.0040/Ejected_mass", H5T_NATIVE_DOUBLE, {7}, seven.data());
       },
       "SNII.hdf5: dataset '/Yields/SNII_Z0.0040/Ejected_mass' has shape (7), expected (8)\n"},
      {"yield_shape",
       [&](const std::string &t) {
         std::vector<double> v(8 * 11, 0.0);
         // An 8 x 11 table where the reader expects 11 x 9: species by mass, as the message
         // states.
         replace_dataset(t + "/AGB.hdf5", "/Yields/AGB_Z0.0040/Yield", H5T_NATIVE_DOUBLE, {8, 11}, v.data());
       },
       "AGB.hdf5: dataset '/Yields/AGB_Z0.0040/Yield' has shape (8 x 11), expected (11 x 9)\n"},
      {"long_name",
       [&](const std::string &t) {
         std::vector<std::string> names = species;
         // "SulphurAndSomething1" has 20 characters, one past the limit of 19 the message names.
         names[8] = "SulphurAndSomething1";
         replace_strings(t + "/AGB.hdf5", "Species_names", names);
       },
       "AGB.hdf5: species name 'SulphurAndSomething1' must have 1 to 19 characters\n"},
      {"slash_group",
       [&](const std::string &t) {
         // The second group name contains a slash, so it could reach a group outside /Yields.
         replace_strings(t + "/SNII.hdf5", "Yield_names", {"SNII_Z0.0000", "../Yields", "SNII_Z0.0200", "SNII_Z0.0500"});
       },
       "SNII.hdf5: yield group name '../Yields' must be non-empty and without '/'\n"},
      {"missing_lifetimes",
       [&](const std::string &t) { replace_dataset(t + "/Lifetimes.hdf5", "Lifetimes", 0, {}, nullptr); },
       "Lifetimes.hdf5: dataset 'Lifetimes' is missing\n"},
      {"missing_group",
       [&](const std::string &t) {
         // The name list includes AGB_Z0.0191, and the reader builds the path
         // /Yields/AGB_Z0.0191/Yield from it. The message shows that dataset is not in the file.
         replace_strings(t + "/AGB.hdf5", "Yield_names", {"AGB_Z0.0004", "AGB_Z0.0040", "AGB_Z0.0191"});
       },
       "AGB.hdf5: dataset '/Yields/AGB_Z0.0191/Yield' is missing\n"},
      {"masses_order",
       [&](const std::string &t) {
         // 40 followed by 30 breaks the rule that masses increase, though all of them are
         // positive.
         std::vector<double> m = {6, 8, 12, 20, 40, 30, 60, 100};
         replace_dataset(t + "/SNII.hdf5", "Masses", H5T_NATIVE_DOUBLE, {8}, m.data());
       },
       "SNII.hdf5: dataset 'Masses' must be positive and increasing\n"},
      {"names_type",
       [&](const std::string &t) {
         std::vector<double> v(11, 0.0);
         // Numbers stored where the names should be variable-length strings.
         replace_dataset(t + "/SNIa.hdf5", "Species_names", H5T_NATIVE_DOUBLE, {11}, v.data());
       },
       "SNIa.hdf5: dataset 'Species_names' does not hold variable-length strings\n"},
  };
  std::vector<DriverRun> runs;
  std::vector<std::string> copies;
  for(const auto &c : cases)
    {
      std::string name = std::string("stars_table_") + c.name;
      // The damage and the expected message both use this path, so it must be the same directory
      // that copy_of_tables(dir) fills on the next lines.
      std::string copy = scratch_dir_path(name) + "/tables";
      std::string dir = setup(name, {}, copy);
      copy_of_tables(dir);
      c.damage(copy);
      runs.push_back({dir, "startup", 1});
      copies.push_back(copy);
    }
  std::vector<ProcessResult> results = run_drivers(runs);
  for(size_t k = 0; k < std::size(cases); k++)
    {
      SCOPED_TRACE(cases[k].name);
      // Every layout fault stops with code 102, after a line naming the file within the copy.
      expect_stop(results[k], {"[read_yield_tables()]: file " + copies[k] + "/", cases[k].message}, 102);
    }
}

/* Values that the stellar model cannot use stop the run at reading, with
 * the file, the dataset and the first bad index (species before mass,
 * metallicity before mass), instead of ending in a crash or in non-finite
 * particle masses much later.  Net yields may be negative; ejected masses
 * may not, and lifetimes (held as log10) must be positive. */
TEST(StarsStops, TablesWithValuesThatCannotBeUsed)
{
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char *name;
    const char *file;
    const char *dataset;
    std::function<void(std::vector<double> &)> edit;
    std::string message;
  } cases[] = {
      {"snii_yield", "SNII.hdf5", "/Yields/SNII_Z0.0040/Yield", [&](std::vector<double> &v) { v[4 * 8 + 2] = nan; },
       "holds nan at index (4, 2); every value must be a finite number\n"},
      {"snii_ejecta", "SNII.hdf5", "/Yields/SNII_Z0.0200/Ejected_mass", [&](std::vector<double> &v) { v[3] = nan; },
       "holds nan at index (3); every value must be a finite number\n"},
      {"snia_yield", "SNIa.hdf5", "Yield", [&](std::vector<double> &v) { v[10] = nan; },
       "holds nan at index (10); every value must be a finite number\n"},
      {"agb_yield", "AGB.hdf5", "/Yields/AGB_Z0.0004/Yield", [&](std::vector<double> &v) { v[0] = nan; },
       "holds nan at index (0, 0); every value must be a finite number\n"},
      {"agb_negative_ejecta", "AGB.hdf5", "/Yields/AGB_Z0.0040/Ejected_mass", [](std::vector<double> &v) { v[1] = -0.25; },
       "holds -0.25 at index (1); no value may be negative\n"},
      {"lifetimes_zero", "Lifetimes.hdf5", "Lifetimes", [](std::vector<double> &v) { std::fill(v.begin(), v.end(), 0.0); },
       "holds 0 at index (0, 0); every value must be positive\n"},
      {"lifetime_nan", "Lifetimes.hdf5", "Lifetimes", [&](std::vector<double> &v) { v[2 * 14 + 5] = nan; },
       "holds nan at index (2, 5); every value must be a finite number\n"},
      {"metallicity_inf", "SNII.hdf5", "Metallicities",
       [](std::vector<double> &v) { v[3] = std::numeric_limits<double>::infinity(); },
       "holds inf at index (3); every value must be a finite number\n"},
  };
  std::vector<DriverRun> runs;
  std::vector<std::string> copies;
  for(const auto &c : cases)
    {
      std::string name = std::string("stars_value_") + c.name;
      std::string copy = scratch_dir_path(name) + "/tables";
      std::string dir = setup(name, {}, copy);
      copy_of_tables(dir);
      edit_doubles(copy + "/" + c.file, c.dataset, c.edit);
      runs.push_back({dir, "startup", 2});
      copies.push_back(copy);
    }
  std::vector<ProcessResult> results = run_drivers(runs);
  for(size_t k = 0; k < std::size(cases); k++)
    {
      SCOPED_TRACE(cases[k].name);
      const ProcessResult &r = results[k];
      // The full line joins the path, the file, the dataset and the case's message. For
      // snii_ejecta it reads "...SNII.hdf5: dataset '/Yields/SNII_Z0.0200/Ejected_mass' holds nan
      // at index (3); ...". Every value fault ends with code 103.
      expect_stop(r,
                  {"[read_yield_tables()]: file " + copies[k] + "/" + cases[k].file + ": dataset '" +
                   cases[k].dataset + "' " + cases[k].message},
                  103);
      // No "signal" in either stream means the stop came from the checks in the reader, not from a
      // crash.
      EXPECT_EQ((r.output + r.errors).find("signal"), std::string::npos) << r.errors;
    }
}

/* A whole run reads the generated tables at start-up, prints its IMF and
 * feedback summary once, and writes the four stellar-evolution files. */
TEST(StarsStops, StartUpOfARunWritesTheStellarEvolutionFiles)
{
  const char *files[] = {"StellarEvolutionIa.txt", "StellarEvolutionII.txt", "StellarEvolutionAGB.txt",
                         "StellarEvolutionTotal.txt"};
  // One task and three tasks. Each summary line must still be printed only once.
  for(int ntask : {1, 3})
    {
      SCOPED_TRACE(ntask);
      std::string dir = make_scratch_dir("stars_startup");
      std::filesystem::create_directories(dir + "/output");
      // "output" is relative, because the executable runs with dir as its current directory.
      Lines lines = short_run_parameters("output");
      write_parameter_file(dir + "/param.txt", lines);
      write_fixture_ics(MAKE_ICS, dir, lines);
      ProcessResult r = run_mpi(ntask, {PCX_EXECUTABLE, "param.txt"}, dir);
      ASSERT_EQ(r.status, 0) << r.output;

      const std::string expected[] = {
          "SNIa model: Efolding, set model to 2\n",
          "Setting lifetime model to PM93\n",
          "IMF normalization norm=",
          "IMF initialized.\n",
          "Computing yield for Hydrogen\t index=0\n",
          "Computing yield for Iron\t index=8\n",
          "Computing ejecta\n",
          "Yields initialized.\n",
          " feedback parameters: for your IMF, the number of SNe if type II per solar mass formed = ",
          " Using 100 percent of SNII energy, DeltaT = 1.000000e+06 corresponds to a wind speed of ",
          " Using 100 percent of SNII energy, DeltaT = 1.000000e+07 corresponds to a wind speed of ",
          " using 100 percent of SNII energy, DeltaT = 1.000000e+08 corresponds to a wind speed of ",
          " Using 100 percent of SNII energy, DeltaT = 3.162280e+07 corresponds to a wind speed of ",
          " Black hole feedback temperature will be",
          "[stellar_evolution] Test of normalisation of mass function. Ntot = ",
      };
      // pos moves to where each line was found, so every line must start at or after the previous
      // one. A line that is missing leaves pos where it was, so one absence does not hide the
      // later checks.
      size_t pos = 0;
      for(const std::string &s : expected)
        {
          size_t found = r.output.find(s, pos);
          EXPECT_NE(found, std::string::npos) << "missing or out of order: " << s << "\n" << r.output;
          EXPECT_EQ(count_occurrences(r.output, s), 1) << s;
          if(found != std::string::npos)
            pos = found;
        }
      for(const char *f : files)
        {
          std::string text = read_file(dir + "/output/" + f);
          // Each of the four files must hold exactly 132 newline characters.
          EXPECT_EQ(count_occurrences(text, "\n"), 132) << f;
        }
    }
}

}  // namespace
