/* The same particles written with the type-1 mass in the header's mass
 * table and in a mass block make the same run: the steps that need the
 * mass of one dark-matter particle (black-hole seeding and heating steps,
 * the density-dependent and the virial supernova heating temperatures)
 * take it from the particles either way.  Two clumps of dark matter with
 * their gas twins form stars at once, whose supernovae go off in the next
 * step, and seed black holes at the first group pass; the snapshots,
 * catalogues and logs of the two runs agree to the stored precision.  A
 * massDMpart that contradicts the particles' mass is refused with both
 * values named. */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

using Lines = std::vector<std::pair<std::string, std::string>>;

const std::string PYTHON = "/usr/bin/python3";

const double A_BEGIN = 0.5, A_END = 0.502;
const double OMEGA0 = 0.307, OMEGA_BARYON = 0.0482519, HUBBLE_PARAM = 0.6777;
/* a power of two: the single-precision mass block holds it exactly as the
 * double-precision mass table does */
const double M_DM = 0.0078125;
const int NBACKGROUND = 40;
const std::vector<DescriptionClump> CLUMPS = {{{0.15, 0.2, 0.25}, 60}, {{0.35, 0.4, 0.3}, 60}};
const double CLUMP_SIGMA = 0.01;

/* the box that the particles fill at the mean matter density */
double box_side(void)
{
  double n = NBACKGROUND;
  for(const DescriptionClump &c : CLUMPS)
    n += c.n;
  return cbrt(n * M_DM / box_particle_mass(1.0, OMEGA0, 1.0));
}

/* the mass of a type-1 particle once its gas twin has taken its share */
double dm_mass_after_split(void)
{
  return M_DM * (1 - OMEGA_BARYON / OMEGA0);
}

std::string description(bool individual_masses)
{
  std::mt19937_64 rng(5611);
  std::vector<std::array<double, 3>> pos = clumps_in_background(rng, box_side(), CLUMP_SIGMA, NBACKGROUND, CLUMPS);
  std::vector<unsigned long long> ids;
  for(size_t i = 0; i < pos.size(); i++)
    ids.push_back(i + 1);
  return dark_matter_description(A_BEGIN, box_side(), OMEGA0, M_DM, pos, nullptr, ids, individual_masses);
}

/* A short run of two steps: all gas forms stars in the first, and their
 * type II supernovae go off in the second; the group pass at the start
 * seeds a black hole in each clump. */
Lines run_parameters(const std::string &dir)
{
  Lines params = listed_output_parameters(dir, "3", A_BEGIN, A_END, {A_END});
  /* the snapshot of the list comes before the last step, the final one
   * after it: the subhalo finder (flag 2 leaves it out) runs for the final
   * one only */
  write_file(dir + "/snapshot_times.txt", exact_number(A_END) + " 2\n");
  set_parameter(params, "BoxSize", exact_number(box_side()));
  set_parameter(params, "MaxSizeTimestep", "0.0025");
  set_all_gas_forms_stars(params);
  set_parameter(params, "SNII_WindDelay_YR", "0");
  set_parameter(params, "TimeBetOnTheFlyFoF", "1.5");
  /* the dark-matter share of a group of 26 type-1 particles: each clump
   * seeds */
  set_parameter(params, "MinFoFMassForNewSeed_Msun", "2e9");
  return params;
}

struct BoxRun {
  ProcessResult result;
  std::string dir;
};

BoxRun run_box(const std::string &name, bool individual_masses, const Lines &settings)
{
  BoxRun run;
  run.dir = make_scratch_dir(name);
  ProcessResult ics = make_ics_from_description(MAKE_ICS, run.dir, description(individual_masses), "3");
  EXPECT_EQ(ics.status, 0) << ics.errors;
  Lines params = run_parameters(run.dir);
  for(const auto &kv : settings)
    set_parameter(params, kv.first, kv.second);
  write_parameter_file(run.dir + "/param.txt", params);
  run.result = run_mpi(2, {PCX_EXECUTABLE, "param.txt"}, run.dir);
  return run;
}

/* For two output directories: every dataset of the last snapshots (the
 * type-1 masses from the mass table where there is no mass block),
 * matched by particle ID, and every dataset of the group catalogues of
 * both runs, with the largest relative difference and where it is; then
 * for the first the number of stars and black holes and the smallest
 * birth density of a star in g/cm^3. */
const char *COMPARE = R"PY(
import glob, sys
import h5py
import numpy as np

def last_snapshot(out):
    return sorted(glob.glob(out + "/snapshot_*/*.hdf5"))[-1]

def particles(path):
    fields = {}
    with h5py.File(path, "r") as f:
        table = f["Header"].attrs["MassTable"]
        for g in f:
            if not g.startswith("PartType"):
                continue
            t = int(g[8:])
            order = np.argsort(f[g]["ParticleIDs"][()])
            names = []
            f[g].visit(lambda n: names.append(n) if isinstance(f[g][n], h5py.Dataset) else None)
            for n in names:
                fields[(t, n)] = f[g][n][()][order]
            if (t, "Mass") not in fields:
                fields[(t, "Mass")] = np.full(len(order), table[t])
            if t == 4:
                d = f[g]["BirthDensity"]
                fields["birth_cgs"] = d[()] * d.attrs["CGSConversionFactor"]
    return fields

def catalogues(out):
    fields = {}
    for path in sorted(glob.glob(out + "/groups_*/*.hdf5")):
        key = path.split("/")[-2] + "/" + path.split("/")[-1]
        with h5py.File(path, "r") as f:
            f.visititems(lambda n, d: fields.__setitem__((key, n), d[()]) if isinstance(d, h5py.Dataset) else None)
    return fields

# 1e30 stands for values that cannot be compared (a count, an ID, a shape)
def differences(a, b):
    print("keys", int(sorted(a, key=str) == sorted(b, key=str)), len(a))
    worst, where = 0.0, "none"
    for k in set(a) & set(b):
        x, y = np.asarray(a[k]), np.asarray(b[k])
        if x.shape != y.shape:
            worst, where = 1e30, str(k)
            continue
        if x.dtype.kind in "fc":
            x, y = x.astype(np.float64), y.astype(np.float64)
            scale = np.maximum(np.abs(x), np.abs(y))
            d = np.abs(x - y) / np.where(scale > 0, scale, 1)
            d = float(d.max()) if d.size else 0.0
        else:
            d = 0.0 if np.array_equal(x, y) else 1e30
        if d > worst:
            worst, where = d, str(k)
    print("worst", "%.3e" % worst, where.replace(" ", ""))

table, block = sys.argv[1], sys.argv[2]
p = particles(last_snapshot(table))
differences(p, particles(last_snapshot(block)))
differences(catalogues(table), catalogues(block))
print("stars", len(p.get((4, "ParticleIDs"), [])), "bhs", len(p.get((5, "ParticleIDs"), [])))
print("birth", "%.9e" % p["birth_cgs"].min())
)PY";

struct Comparison {
  int snapshot_keys = 0, catalogue_keys = 0, nstars = 0, nbhs = 0;
  double snapshot_worst = 1, catalogue_worst = 1, smallest_birth_density = 0;
  std::string text;
};

Comparison compare(const std::string &table_out, const std::string &block_out)
{
  Comparison c;
  ProcessResult py = run_process({PYTHON, "-c", COMPARE, table_out, block_out});
  EXPECT_EQ(py.status, 0) << py.errors;
  c.text = py.output;
  std::istringstream in(py.output);
  std::string key, where;
  int n;
  in >> key >> c.snapshot_keys >> n >> key >> c.snapshot_worst >> where;
  in >> key >> c.catalogue_keys >> n >> key >> c.catalogue_worst >> where;
  in >> key >> c.nstars >> key >> c.nbhs >> key >> c.smallest_birth_density;
  return c;
}

/* the line of a run's output that begins with prefix, or "" */
std::string line_starting(const std::string &output, const std::string &prefix)
{
  std::istringstream in(output);
  for(std::string line; std::getline(in, line);)
    if(line.rfind(prefix, 0) == 0)
      return line;
  return "";
}

/* the supernovae of the whole run, from the log's injected_SNe column */
double injected_supernovae(const std::string &log)
{
  std::istringstream in(log);
  double total = 0;
  for(std::string line; std::getline(in, line);)
    {
      double a, dt, injected, received;
      if(sscanf(line.c_str(), "%lf %lf %lf %lf", &a, &dt, &injected, &received) == 4)
        total += injected;
    }
  return total;
}

struct HeatingCase {
  const char *name;
  Lines settings;
  /* massDMpart of the run from the mass block: 0, or the particles' mass */
  bool block_states_mass;
};

TEST(DarkMatterMass, MassTableAndMassBlockGiveTheSameRun)
{
  /* the density-dependent heating temperature lies above its minimum of
   * 3e5 K for every star of the clumps; the virial one is 100 times the
   * virial temperature of 32 dark-matter particles, 1.5e6 K, or of the
   * host's dark-matter velocity dispersion, whose search starts at the
   * radius that the mass of one dark-matter particle sets */
  const HeatingCase cases[] = {
      {"rho",
       {{"stellar_feedback_DeltaT", "rho"},
        {"SNII_Min_Delta_T_K", "3e5"},
        {"SNII_normalisation_Delta_T_K", "3e7"},
        {"SNII_exponent_Delta_T", "0.25"}},
       true},
      {"tvir",
       {{"stellar_feedback_DeltaT", "tvir"}, {"stellar_feedback_tvir", "constant"}, {"SNII_Delta_T_Divided_By_T_Vir", "100"}},
       false},
      {"vel_disp",
       {{"stellar_feedback_DeltaT", "tvir"}, {"stellar_feedback_tvir", "vel_disp"}, {"SNII_Delta_T_Divided_By_T_Vir", "100"}},
       false},
  };
  for(const HeatingCase &c : cases)
    {
      SCOPED_TRACE(c.name);
      Lines block_settings = c.settings;
      if(c.block_states_mass)
        block_settings.emplace_back("massDMpart", exact_number(dm_mass_after_split()));
      BoxRun table = run_box(std::string("dmmass_table_") + c.name, false, c.settings);
      BoxRun block = run_box(std::string("dmmass_block_") + c.name, true, block_settings);
      ASSERT_EQ(table.result.status, 0) << output_tail(table.result.output) << table.result.errors;
      ASSERT_EQ(block.result.status, 0) << output_tail(block.result.output) << block.result.errors;

      Comparison cmp = compare(table.dir + "/out", block.dir + "/out");
      EXPECT_EQ(cmp.snapshot_keys, 1) << cmp.text;
      EXPECT_EQ(cmp.catalogue_keys, 1) << cmp.text;
      /* single precision: one unit in the last place (the type-1 masses:
       * the table holds a double, the block its rounding) */
      EXPECT_LE(cmp.snapshot_worst, 1.2e-7) << cmp.text;
      EXPECT_LE(cmp.catalogue_worst, 1.2e-7) << cmp.text;

      /* the logs of the supernovae, the star formation and the black holes */
      for(const char *log : {"stellar_feedback.txt", "sfr.txt", "velta_blackholes.txt", "blackholes.txt"})
        EXPECT_EQ(read_file(table.dir + "/out/" + log), read_file(block.dir + "/out/" + log)) << log;

      /* what the two runs compared: stars whose supernovae went off, and a
       * black hole seeded in each clump */
      EXPECT_GT(cmp.nstars, 100) << cmp.text;
      EXPECT_GT(injected_supernovae(read_file(table.dir + "/out/stellar_feedback.txt")), 0);
      std::string seeded = line_starting(table.result.output, "Making ");
      EXPECT_EQ(seeded, "Making 2 new black hole particles") << output_tail(table.result.output);
      EXPECT_EQ(line_starting(block.result.output, "Making "), seeded);
      EXPECT_EQ(cmp.nbhs, 2) << cmp.text;
      if(std::string(c.name) == "rho")
        {
          /* the normalisation of a gas particle of the mean baryon mass,
           * fb / (1 - fb) times the dark-matter mass after the split */
          const double fb = OMEGA_BARYON / OMEGA0;
          const double gas_mass_g = fb / (1 - fb) * dm_mass_after_split() * 1.989e43 / HUBBLE_PARAM;
          const double norm = 3e7 * 0.10133485975456108 * cbrt(gas_mass_g / 1.3923e38);
          std::string line = line_starting(table.result.output, "velta_get_Feedback_DeltaT(): Tmin=");
          EXPECT_EQ(line_starting(block.result.output, "velta_get_Feedback_DeltaT(): Tmin="), line);
          size_t at = line.find("actual_norm= ");
          ASSERT_NE(at, std::string::npos) << output_tail(table.result.output);
          EXPECT_NEAR(std::stod(line.substr(at + 13)), norm, 1e-6 * norm) << line;
          /* the heating temperature of the star born at the lowest density,
           * n_H^0.25 times the normalisation, is above the minimum */
          double n_h = cmp.smallest_birth_density * 0.76 / 1.6726e-24;
          EXPECT_GT(norm * pow(n_h, 0.25), 3e5) << cmp.text;
        }
    }
}

/* A massDMpart that is neither 0 nor the mass the type-1 particles hold
 * stops the run once the particle files are read, whether they give the
 * mass in the mass table or in a mass block, naming both values. */
TEST(DarkMatterMass, ContradictingMassDMpartIsRefused)
{
  char expected[400];
  snprintf(expected, sizeof expected,
           "Parameter massDMpart = 0.1 contradicts the mass %g that every type-1 particle of the run holds (after "
           "the gas twins of initial conditions took their share): it must be 0, to take the particles' mass, or "
           "that mass.\n",
           dm_mass_after_split());
  for(bool individual_masses : {false, true})
    {
      SCOPED_TRACE(individual_masses ? "mass block" : "mass table");
      BoxRun run = run_box("dmmass_refused", individual_masses, {{"massDMpart", "0.1"}});
      EXPECT_NE(run.result.status, 0);
      EXPECT_EQ(count_occurrences(run.result.output, expected), 1) << output_tail(run.result.output);
      EXPECT_NE(run.result.output.find("reading done."), std::string::npos);
      EXPECT_EQ(run.result.output.find("Sync-Point"), std::string::npos);
      EXPECT_EQ(run.result.output.find("endrun called"), std::string::npos) << output_tail(run.result.output);
    }
}

}  // namespace
