/* Helpers shared by the tests: running a program as a child process and
 * writing small fixture files. */
#ifndef PCX_TEST_UTIL_H
#define PCX_TEST_UTIL_H

#include <map>
#include <string>
#include <vector>

struct ProcessResult {
  int status;         /* exit status, or 128 + signal number */
  std::string output; /* standard output */
  std::string errors; /* standard error, kept apart so that it cannot split lines of the output */
};

/* Runs argv[0] (searched in PATH) with the given arguments in directory dir. */
ProcessResult run_process(const std::vector<std::string> &argv, const std::string &dir = ".");

/* Runs a program on ntask MPI tasks. */
ProcessResult run_mpi(int ntask, const std::vector<std::string> &argv, const std::string &dir = ".");

/* Number of non-overlapping occurrences of needle in haystack. */
int count_occurrences(const std::string &haystack, const std::string &needle);

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &content);

/* The absolute path of the scratch directory called name (short, so that
 * file names built from it fit the settings' 99 characters). */
std::string scratch_dir_path(const std::string &name);

/* A fresh empty scratch directory; returns its absolute path. */
std::string make_scratch_dir(const std::string &name);

/* The directory (ending in "/") of the cooling tables of the tests, made by
 * tools/make_cooling_tables with its default settings on first use. */
std::string fixture_cooling_tables(void);

/* The complete valid parameter file of the tests, as key/value lines in key
 * order, with OutputDir set to outdir, YieldTablePath to the synthetic
 * yield tables that the build generates (tools/make_yield_tables) and
 * CoolTablePath to the fixture's cooling tables. */
std::vector<std::pair<std::string, std::string>> fixture_parameters(const std::string &outdir);

/* The fixture's parameters for a run that ends a few steps after its start
 * (TimeMax just after TimeBegin), with OutputDir set to outdir. */
std::vector<std::pair<std::string, std::string>> short_run_parameters(const std::string &outdir);

/* Writes a parameter file from key/value lines; a line whose value is empty is
 * written as the key alone. */
void write_parameter_file(const std::string &path, const std::vector<std::pair<std::string, std::string>> &lines);

/* Replaces the value of key in lines (which must contain it). */
void set_parameter(std::vector<std::pair<std::string, std::string>> &lines, const std::string &key,
                   const std::string &value);

/* The value of key in lines up to its first blank (lines must contain it). */
std::string parameter_value(const std::vector<std::pair<std::string, std::string>> &lines, const std::string &key);

/* Writes the initial conditions that the run of lines in directory dir
 * reads: a perturbed lattice of n^3 dark-matter particles at rest, made by
 * the generator make_ics (its path given) as InitCondFile (relative to dir)
 * in ICFormat 1, 2 or 3, in the box, cosmology, units and starting time of
 * lines. */
void write_fixture_ics(const std::string &make_ics, const std::string &dir,
                       const std::vector<std::pair<std::string, std::string>> &lines, int n = 4);

#endif
