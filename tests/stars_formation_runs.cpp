/* A whole run in which all gas forms stars from its first step: thresholds
 * at zero and the largest density so low that every gas particle on the
 * floor forms a star with certainty, in four generations.  Each event
 * spawns a star of a quarter of the particle's first mass, so the last
 * snapshot (read back with h5py) holds star particles with their birth
 * times and initial masses, and sfr.txt records the star formation. */
#include <gtest/gtest.h>

#include <filesystem>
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
  set_parameter(lines, "PartAllocFactor", "4.0");
  set_parameter(lines, "Generations", "4");
  set_parameter(lines, "SF_THRESH_MaxPhysDensOn", "1");
  set_parameter(lines, "SF_THRESH_MaxPhysDens_HpCM3", "1e-12");
  set_parameter(lines, "SF_THRESH_MetDepSFThreshMaxThresh_HpCM3", "1e-12");
  set_parameter(lines, "SF_THRESH_MetDepSFThreshNorm_HpCM3", "1e-12");
  set_parameter(lines, "SF_THRESH_MinOverDens", "0");
  set_parameter(lines, "EOS_Cool_MinOverDens", "0");
  set_parameter(lines, "EOS_Jeans_MinOverDens", "0");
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
