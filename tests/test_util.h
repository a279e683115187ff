/* Helpers shared by the tests: running a program as a child process and
 * writing small fixture files. */
#ifndef PCX_TEST_UTIL_H
#define PCX_TEST_UTIL_H

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <random>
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

/* Whether the output of a run holds the lines of text in their order, each
 * within one line of the output.  The launcher keeps the lines of each task
 * in order but may put another task's lines between any two of them, so
 * only the order is required, not that the lines follow each other.  A part
 * of text that follows a newline must begin its output line, one that comes
 * before a newline must end it; blank lines of text are not looked for.
 * The failure names the first line not found and the text. */
::testing::AssertionResult has_lines(const std::string &output, const std::string &text);

/* The number of lines of output that are `line` as a whole: a line is
 * counted on its own, not with the newline before it, since the launcher
 * may put another task's line before any line of a task. */
int count_lines(const std::string &output, const std::string &line);

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &content);

/* The absolute path of the scratch directory called name (short, so that
 * file names built from it fit the settings' 99 characters), under a root of
 * the running ctest entry's own. */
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

/* The fixture's parameters for a test problem of gas alone without
 * expansion, as such problems are written: no cosmology (Omega0 0), no
 * radiative cooling (CoolingOn 0), no star formation, and zeros for what
 * only dark matter and black holes read; a box of side 1 from time 0 to
 * 0.002 in steps of at most 0.0005, a snapshot every 0.001, with OutputDir
 * set to outdir. */
std::vector<std::pair<std::string, std::string>> gas_test_problem_parameters(const std::string &outdir);

/* Sets lines for star formation from every gas particle at its first
 * step: thresholds at zero and a largest density so low that all gas on
 * the floor forms stars with certainty, each event spawning a star of a
 * quarter of the particle's first mass (four generations), with room for
 * the stars. */
void set_all_gas_forms_stars(std::vector<std::pair<std::string, std::string>> &lines);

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
 * lines; split over `files` numbered files where that is more than 1. */
void write_fixture_ics(const std::string &make_ics, const std::string &dir,
                       const std::vector<std::pair<std::string, std::string>> &lines, int n = 4, int files = 1);

/* A fresh scratch directory called name that holds a short run of the
 * fixture: "param.txt" (short_run_parameters with OutputDir "output", which
 * exists, and the settings changed) and its initial conditions, made by
 * make_ics.  Returns the directory. */
std::string prepare_short_run(const std::string &make_ics, const std::string &name,
                              const std::vector<std::pair<std::string, std::string>> &settings = {});

/* The run tests: small runs whose snapshots the run modes of the program
 * read again.  Their initial conditions are text descriptions turned into
 * files by the generator make_ics, in Mpc/h, 1e10 Msun/h and km/s, with
 * the fixture's cosmology. */

/* x with 17 significant digits, which read back give x again: times in
 * parameter files and output lists. */
std::string exact_number(double x);

/* The last 4000 characters of text: the end of a program's output, for a
 * failure message. */
std::string output_tail(const std::string &text);

/* The one directory in dir whose name begins with prefix.  Where there is
 * none or more than one, a failure of the calling test, and a path that
 * does not exist. */
std::string only_directory(const std::string &dir, const std::string &prefix);

/* G and the Hubble constant H0 = 100 h km/s/Mpc in the units of the
 * descriptions. */
double description_gravity(void);
double description_hubble(void);

/* The mass of each of n equal particles that fill a cubic box of side box
 * at the mean matter density of omega0. */
double box_particle_mass(double box, double omega0, double n);

/* A clump of the descriptions: its centre and number of particles. */
struct DescriptionClump {
  double centre[3];
  int n;
};

/* Positions in a box of side box: nbackground uniform ones, then for each
 * clump its particles scattered about its centre with the Gaussian
 * dispersion sigma along each axis and wrapped into the box, all drawn from
 * rng in that order. */
std::vector<std::array<double, 3>> clumps_in_background(std::mt19937_64 &rng, double box, double sigma,
                                                        int nbackground,
                                                        const std::vector<DescriptionClump> &clumps);

/* The text description of dark matter alone (type 1) at expansion factor
 * time in a box of side box and the fixture's cosmology with omega0: one
 * mass for all (the mass-table entry, or a mass block when
 * individual_masses), positions, velocities (the file's variable, peculiar
 * velocity / sqrt(a); at rest where vel is null) and IDs. */
std::string dark_matter_description(double time, double box, double omega0, double mass,
                                    const std::vector<std::array<double, 3>> &pos,
                                    const std::vector<std::array<double, 3>> *vel,
                                    const std::vector<unsigned long long> &ids, bool individual_masses = false);

/* The text description of n^3 particles of one type (0 gas or 1 dark
 * matter) at rest at the cell centres of a box of side box, at expansion
 * factor (or time) `time`, each of mass `mass`: one mass-table entry, or a
 * mass block when individual_masses, in which the particles alternate
 * between (1 - mass_spread) and (1 + mass_spread) times mass (the mean is
 * mass for even n).  Gas carries the specific energy u (and the entropy
 * block of zeros that gas in HDF5 files must have).  IDs count from 1; the
 * header names omega0 and no baryons. */
std::string lattice_description(int type, int n, double box, double time, double omega0, double mass,
                                bool individual_masses, double u = 0, double mass_spread = 0);

/* Writes description as dir/ics.txt and turns it, with the generator
 * make_ics (its path given), into the initial conditions dir/ics in
 * ICFormat format. */
ProcessResult make_ics_from_description(const std::string &make_ics, const std::string &dir,
                                        const std::string &description, const std::string &format);

/* The fixture's parameters for a run in dir from the initial conditions
 * dir/ics (ICFormat icformat) between a_begin and a_end, writing HDF5
 * group catalogues (FoFFormat 3) and snapshots at the times `snapshots`
 * (listed in dir/snapshot_times.txt) and, where `snipshots` is not empty,
 * snipshots at theirs (dir/snipshot_times.txt).  The outputs go to
 * dir/out, made here. */
std::vector<std::pair<std::string, std::string>> listed_output_parameters(const std::string &dir,
                                                                          const std::string &icformat, double a_begin,
                                                                          double a_end,
                                                                          const std::vector<double> &snapshots,
                                                                          const std::vector<double> &snipshots = {});

/* A run on 2 tasks in dir that writes only its snapshot 0, at its start
 * a_snap, of the box of the text description, for the run modes that
 * follow: initial conditions made by make_ics (its path given; ICFormat
 * 3), the listed-output parameters with the end one part in a million
 * after a_snap, steps of at most 2.5e-7 and a stop file, so that the run
 * ends after its first step; then the given settings.  params receives the
 * parameters, written as dir/param.txt.  The result of make_ics where it
 * failed, else the run's. */
ProcessResult write_start_snapshot(const std::string &make_ics, const std::string &dir,
                                   const std::string &description, double a_snap,
                                   std::vector<std::pair<std::string, std::string>> &params,
                                   const std::vector<std::pair<std::string, std::string>> &settings = {});

/* Run mode 3 of the program on ntask tasks with dir/param_file (whose
 * OutputDir is dir/out) on snapshot num, after removing the catalogue and
 * group-particle directories that the run wrote for that snapshot, so
 * that those left are run mode 3's. */
ProcessResult catalogues_of_snapshot(int ntask, const std::string &dir, const std::string &param_file, int num);

#endif
