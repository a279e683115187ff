/* A whole run in which all gas forms stars from its first step: thresholds
 * at zero and the largest density so low that every gas particle on the
 * floor forms a star with certainty, in four generations.  Each event
 * spawns a star of a quarter of the particle's first mass, so the last
 * snapshot (read back with h5py) holds star particles with their birth
 * times and initial masses, and sfr.txt records the star formation. */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>

#include "test_util.h"

namespace {

using Lines = std::vector<std::pair<std::string, std::string>>;

const std::string PYTHON = "/usr/bin/python3";

/* Prints, for the last snapshot: the number of stars, whether every star's
 * initial mass is a quarter of the first gas mass and its birth lies in
 * the run, whether each star's ID without its generation bits is a gas ID,
 * and the total mass (gas and stars) against the initial gas mass. */
const char *READBACK = R"PY(
import glob, sys
import h5py
import numpy as np
out, a0, a1 = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
snap = sorted(glob.glob(out + "/snapshot_*/*.hdf5"))[-1]
with h5py.File(snap, "r") as f:
    gas, stars = f["PartType0"], f["PartType4"]
    m_gas, id_gas = gas["Mass"][()], gas["ParticleIDs"][()]
    m_star, m_init = stars["Mass"][()], stars["InitialMass"][()]
    birth, id_star = stars["StellarFormationTime"][()], stars["ParticleIDs"][()]
    low = (1 << 30) - 1
    m0 = 4 * m_init.max()
    print("stars", len(id_star), "gas", len(id_gas))
    print("quarter", int(np.allclose(m_init, m0 / 4, rtol=1e-6) and np.allclose(m_star, m_init, rtol=1e-6)))
    print("birth", int(((birth >= a0) & (birth <= a1)).all()))
    print("family", int(np.isin(id_star & low, id_gas & low).all()))
    print("generation", int((id_gas >> 30).max()))
    print("mass", "%.9f" % ((m_gas.sum() + m_star.sum()) / (m0 * len(id_gas))))
)PY";

TEST(StarFormationRuns, AllGasFormsStarsInGenerations)
{
  std::string dir = make_scratch_dir("sf_run");
  std::filesystem::create_directories(dir + "/output");
  Lines lines = short_run_parameters("output");
  set_parameter(lines, "ICFormat", "3");
  set_parameter(lines, "NumFilesPerSnapshot", "1");
  set_all_gas_forms_stars(lines);
  write_parameter_file(dir + "/param.txt", lines);
  write_fixture_ics(MAKE_ICS, dir, lines, 6);

  ProcessResult r = run_mpi(2, {PCX_EXECUTABLE, "param.txt"}, dir);
  ASSERT_EQ(r.status, 0) << r.output << r.errors;
  /* every gas particle spawns at the first step */
  EXPECT_NE(r.output.find("spawned 216 stars, converted 0 gas particles into stars"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find(" velta_calculate_stellar_physics: time = "), std::string::npos) << r.output;

  std::string sfr = read_file(dir + "/output/sfr.txt");
  std::istringstream in(sfr);
  int data_lines = 0;
  double first_formed = -1;
  for(std::string line; std::getline(in, line);)
    {
      if(line.empty() || line[0] == '#')
        continue;
      double t, m_exp, sfr_tot, sfr_act, m_formed;
      ASSERT_EQ(sscanf(line.c_str(), "%lf %lf %lf %lf %lf", &t, &m_exp, &sfr_tot, &sfr_act, &m_formed), 5) << line;
      if(data_lines++ == 0)
        first_formed = m_formed;
    }
  EXPECT_GE(data_lines, 1) << sfr;
  EXPECT_GT(first_formed, 0) << sfr;

  ProcessResult py = run_process({PYTHON, "-c", READBACK, dir + "/output", parameter_value(lines, "TimeBegin"),
                                  parameter_value(lines, "TimeMax")});
  ASSERT_EQ(py.status, 0) << py.errors;
  std::istringstream res(py.output);
  std::string key;
  int nstars = 0, ngas = 0, quarter = 0, birth = 0, family = 0, generation = -1;
  double mass = 0;
  res >> key >> nstars >> key >> ngas >> key >> quarter >> key >> birth >> key >> family >> key >> generation >> key >>
      mass;
  EXPECT_GE(nstars, 216) << py.output;
  EXPECT_EQ(quarter, 1) << py.output;
  EXPECT_EQ(birth, 1) << py.output;
  EXPECT_EQ(family, 1) << py.output;
  EXPECT_GE(generation, 1) << py.output;
  EXPECT_LE(generation, 3) << py.output;
  /* mass moves from gas to stars, none is made or lost */
  EXPECT_NEAR(mass, 216.0 / ngas, 1e-6) << py.output;
}

}  // namespace

namespace {

/* Initial conditions of a fresh start that already hold stars: a jittered
 * lattice of n^3 dark-matter particles and a clump of 48 more, which the
 * group finder links into a group (the start adds the gas to both), and
 * eight star particles of different masses in the clump.  The file has no
 * star fields, so the stars start with the zeroed records of a fresh start:
 * no initial mass, no birth time, no metals. */
std::string box_with_stars(const Lines &lines, int n)
{
  const double box = std::stod(parameter_value(lines, "BoxSize"));
  const double omega0 = std::stod(parameter_value(lines, "Omega0"));
  const double unit_time = std::stod(parameter_value(lines, "UnitLength_in_cm")) /
                           std::stod(parameter_value(lines, "UnitVelocity_in_cm_per_s"));
  const double g = 6.672e-8 * std::stod(parameter_value(lines, "UnitMass_in_g")) * unit_time * unit_time /
                   pow(std::stod(parameter_value(lines, "UnitLength_in_cm")), 3);
  const double hubble = 3.2407789e-18 * unit_time;
  const int nclump = 48, nstars = 8, ndm = n * n * n + nclump;
  const double m = omega0 * 3 * hubble * hubble / (8 * M_PI * g) * box * box * box / ndm;

  std::mt19937_64 rng(20261215);
  std::uniform_real_distribution<double> jitter(-0.2, 0.2);
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::vector<std::array<double, 3>> pos;
  for(int i = 0; i < n * n * n; i++)
    {
      const int cell[3] = {i / (n * n), (i / n) % n, i % n};
      std::array<double, 3> x;
      for(int k = 0; k < 3; k++)
        x[k] = fmod((cell[k] + 0.5 + jitter(rng)) * box / n + box, box);
      pos.push_back(x);
    }
  /* the clump, across a face of the box; the stars in its middle */
  const double centre[3] = {0.1 * box, 0.4 * box, 0.6 * box};
  for(int i = 0; i < nclump + nstars; i++)
    {
      const double sigma = (i < nclump ? 0.12 : 0.05) * box / n;
      std::array<double, 3> x;
      for(int k = 0; k < 3; k++)
        x[k] = fmod(centre[k] + sigma * gauss(rng) + box, box);
      pos.push_back(x);
    }

  std::ostringstream d;
  d.precision(12);
  d << "time " << parameter_value(lines, "TimeBegin") << "\nbox " << box << "\nomega0 " << omega0
    << "\nomegalambda " << parameter_value(lines, "OmegaLambda") << "\nomegabaryon "
    << parameter_value(lines, "OmegaBaryon") << "\nhubble " << parameter_value(lines, "HubbleParam")
    << "\nflag_ic_info 0\nmasstable 0 0 0 0 0 0\ncounts 0 " << ndm << " 0 0 " << nstars << " 0\n";
  d << "block POS_ Coordinates f4 3 1,4\n";
  for(const auto &x : pos)
    d << x[0] << " " << x[1] << " " << x[2] << "\n";
  d << "block VEL_ Velocity f4 3 1,4\n";
  for(size_t i = 0; i < pos.size(); i++)
    d << "0 0 0\n";
  d << "block ID__ ParticleIDs u8 1 1,4\n";
  for(size_t i = 0; i < pos.size(); i++)
    d << i + 1 << "\n";
  d << "block MASS Mass f4 1 1,4\n";
  for(int i = 0; i < ndm; i++)
    d << m << "\n";
  for(int s = 0; s < nstars; s++)
    d << m * (0.05 + 0.01 * s) << "\n";
  return d.str();
}

/* For the initial conditions and the last snapshot: the number of stars
 * and of those from the file, whether every star mass is finite and
 * positive, the largest relative change of the mass of a star of the file
 * (matched by ID), the number of gas masses and of values of star fields
 * that are not finite, the total mass of the snapshot over that of the
 * file, and for the group and subhalo catalogues of that snapshot the
 * stellar mass in groups and the number of values that are not finite. */
const char *STARS_READBACK = R"PY(
import glob, sys
import h5py
import numpy as np
ics, out = sys.argv[1], sys.argv[2]
snap = sorted(glob.glob(out + "/snapshot_*/*.hdf5"))[-1]
with h5py.File(ics, "r") as f:
    m0 = sum(f["PartType%d/Mass" % t][()].astype(np.float64).sum() for t in (1, 4))
    id0, ms0 = f["PartType4/ParticleIDs"][()], f["PartType4/Mass"][()].astype(np.float64)
with h5py.File(snap, "r") as f:
    m1 = sum(f[g]["Mass"][()].astype(np.float64).sum() for g in f if g.startswith("PartType"))
    ids, ms = f["PartType4/ParticleIDs"][()], f["PartType4/Mass"][()].astype(np.float64)
    gas_bad = int((~np.isfinite(f["PartType0/Mass"][()])).sum())
    star_fields = []
    f["PartType4"].visititems(lambda name, d: star_fields.append(d[()]) if isinstance(d, h5py.Dataset) else None)
    star_bad = sum(int((~np.isfinite(v.astype(np.float64))).sum()) for v in star_fields)
first = dict(zip(2 * id0, ms0))  # a fresh start doubles the IDs of the file
kept = [i in first for i in ids]
print("stars", len(ids), sum(kept))
print("finite_positive", int(np.all(np.isfinite(ms)) and np.all(ms > 0)))
print("star_change", "%.3e" % max([abs(m / first[i] - 1) for i, m in zip(ids, ms) if i in first] + [1.0] * (not any(kept))))
print("gas_bad", gas_bad)
print("star_bad", star_bad)
print("total", "%.9f" % (m1 / m0))
star_mass_in_groups, cat_bad = 0.0, 0
def check(name, d):
    global cat_bad
    if isinstance(d, h5py.Dataset) and d.dtype.kind == "f":
        cat_bad += int((~np.isfinite(d[()])).sum())
for cat in glob.glob(snap.split("/snapshot_")[0] + "/groups_" + snap.split("/snapshot_")[1].split("/")[0] + "/*.hdf5"):
    with h5py.File(cat, "r") as f:
        f.visititems(check)
        if "group_tab" in cat and "FOF/Stars/Mass" in f:
            star_mass_in_groups += f["FOF/Stars/Mass"][()].sum()
print("groups", "%.6e" % star_mass_in_groups, cat_bad)
)PY";

/* A fresh start from initial conditions with stars runs several steps in
 * which the stars enrich: their records hold no initial mass, so they
 * release nothing, and every star keeps its mass from the file. */
TEST(StarFormationRuns, StarsOfTheInitialConditionsKeepTheirMass)
{
  for(int ntask : {1, 3})
    {
      SCOPED_TRACE("tasks " + std::to_string(ntask));
      std::string dir = make_scratch_dir("sf_icstars" + std::to_string(ntask));
      std::filesystem::create_directories(dir + "/output");
      std::filesystem::create_directories(dir + "/ics");
      Lines lines = short_run_parameters("output");
      set_parameter(lines, "ICFormat", "3");
      set_parameter(lines, "NumFilesPerSnapshot", "1");
      /* about five steps */
      set_parameter(lines, "TimeMax", "0.00801");
      write_parameter_file(dir + "/param.txt", lines);
      write_file(dir + "/ics.txt", box_with_stars(lines, 6));
      ProcessResult ics = run_process({MAKE_ICS, "--format", "3", "--out", dir + "/" + parameter_value(lines, "InitCondFile"),
                                       "--input", dir + "/ics.txt"});
      ASSERT_EQ(ics.status, 0) << ics.errors;

      ProcessResult r = run_mpi(ntask, {PCX_EXECUTABLE, "param.txt"}, dir);
      ASSERT_EQ(r.status, 0) << r.output.substr(r.output.size() > 4000 ? r.output.size() - 4000 : 0) << r.errors;
      /* the stars enriched in more than one step */
      EXPECT_GE(count_occurrences(r.output, "Start enrichment..."), 3) << r.output;

      ProcessResult py = run_process(
          {PYTHON, "-c", STARS_READBACK, dir + "/" + parameter_value(lines, "InitCondFile") + ".hdf5", dir + "/output"});
      ASSERT_EQ(py.status, 0) << py.errors;
      std::istringstream res(py.output);
      std::string key;
      int nstars = 0, ic_stars = 0, finite = 0, gas_bad = -1, star_bad = -1;
      double change = 1, total = 0, star_mass_in_groups = 0;
      int cat_bad = -1;
      res >> key >> nstars >> ic_stars >> key >> finite >> key >> change >> key >> gas_bad >> key >> star_bad >> key >> total >> key >> star_mass_in_groups >> cat_bad;
      EXPECT_EQ(ic_stars, 8) << py.output;
      EXPECT_GE(nstars, 8) << py.output;
      EXPECT_EQ(finite, 1) << py.output;
      EXPECT_LT(change, 1e-6) << py.output;
      EXPECT_EQ(gas_bad, 0) << py.output;
      /* unknown birth abundances are written as 0, not as 0/0 */
      EXPECT_EQ(star_bad, 0) << py.output;
      /* gas is split from the dark matter and enrichment only moves mass */
      EXPECT_NEAR(total, 1.0, 1e-6) << py.output;
      /* the group of the clump holds the stars; stars without initial mass
       * or birth time carry no weight in its averages */
      EXPECT_GT(star_mass_in_groups, 0) << py.output;
      EXPECT_EQ(cat_bad, 0) << py.output;
    }
}

}  // namespace
