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

/* The complete valid parameter file of the tests, as key/value lines in key
 * order, with OutputDir set to outdir. */
std::vector<std::pair<std::string, std::string>> fixture_parameters(const std::string &outdir);

/* Writes a parameter file from key/value lines; a line whose value is empty is
 * written as the key alone. */
void write_parameter_file(const std::string &path, const std::vector<std::pair<std::string, std::string>> &lines);

/* Replaces the value of key in lines (which must contain it). */
void set_parameter(std::vector<std::pair<std::string, std::string>> &lines, const std::string &key,
                   const std::string &value);

#endif
