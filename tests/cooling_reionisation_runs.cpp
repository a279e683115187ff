/* The reionisation heats through the whole program.  A uniform gas lattice
 * at rest in an expanding box, without radiative cooling (CoolingOn 0),
 * crosses the hydrogen reionisation redshift and then the Gaussian of the
 * helium heat; between the heats each particle keeps its entropy, so
 * u a^2 stays.  In the snapshots (read back with h5py) every particle's
 * u a^2 has risen by the hydrogen heat times a^2 of the injection step (the
 * run names its redshift) and then by the helium heat times the mean a^2
 * over the helium Gaussian: all gas heated at once holds the stated heat,
 * whatever the neighbour number, and the helium heat follows its own key
 * without radiative cooling.  On 1 and 3 tasks. */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>

#include "test_util.h"

namespace {

using Lines = std::vector<std::pair<std::string, std::string>>;

const std::string PYTHON = "/usr/bin/python3";

constexpr double EV_PER_PROTON_MASS = 1.60217646e-12 / 1.6726e-24 / 1e10; /* in (km/s)^2 */
constexpr double H_HEAT_EV = 2.0, HE_HEAT_EV = 1.5;
/* the helium Gaussian lies below the snapshot between the heats, and ends
 * five widths above the end of the run */
constexpr double Z_BEGIN = 9.1, Z_H = 9, Z_BETWEEN = 8.95, Z_HE = 8.7, SIGMA_HE = 0.05, Z_END = 8.45;
constexpr int N_SIDE = 8;
constexpr double BOX = 12.5, OMEGA0 = 0.307; /* the gas holds all matter */
constexpr double U_START = 0.01; /* (km/s)^2, about 1 K */

/* Per snapshot: its expansion factor and the smallest and largest u a^2 of
 * the gas, from InternalEnergy and from Entropy and Density (the lattice's
 * weighted density is its density). */
const char *READBACK = R"PY(
import glob, sys
import h5py
import numpy as np
for path in sorted(glob.glob(sys.argv[1] + "/snapshot_*/*.hdf5")):
    with h5py.File(path, "r") as f:
        a = float(f["Header"].attrs["Time"])
        g = f["PartType0"]
        u = g["InternalEnergy"][:].astype(np.float64) * a * a
        entropy = g["Entropy"][:].astype(np.float64)
        rho = g["Density"][:].astype(np.float64)
    ue = entropy * (rho / a**3) ** (2.0 / 3) / (2.0 / 3) * a * a
    print("time %.12g n %d u %.10g %.10g ue %.10g %.10g" % (a, len(u), u.min(), u.max(), ue.min(), ue.max()))
)PY";

/* the mean of a^2 over the helium Gaussian in redshift */
double helium_mean_a2(void)
{
  const int n = 20000;
  const double lo = Z_HE - 8 * SIGMA_HE, hi = Z_HE + 8 * SIGMA_HE, dz = (hi - lo) / n;
  double sum = 0;
  for(int k = 0; k < n; k++)
    {
      double z = lo + (k + 0.5) * dz;
      double weight = exp(-0.5 * pow((z - Z_HE) / SIGMA_HE, 2)) / (sqrt(2 * M_PI) * SIGMA_HE);
      sum += weight * dz / ((1 + z) * (1 + z));
    }
  return sum;
}

struct ReionisationCase {
  int ntask;
  int desnumngb;
};

TEST(ReionisationRuns, LatticeAtRestHoldsTheStatedHeatsWithoutRadiativeCooling)
{
  const ReionisationCase cases[] = {{1, 58}, {3, 100}};
  for(const ReionisationCase &c : cases)
    {
      SCOPED_TRACE("tasks " + std::to_string(c.ntask) + ", DesNumNgb " + std::to_string(c.desnumngb));
      std::string dir = make_scratch_dir("reion_" + std::to_string(c.ntask) + "_" + std::to_string(c.desnumngb));
      std::filesystem::create_directories(dir + "/output");

      const double a_begin = 1 / (1 + Z_BEGIN), a_between = 1 / (1 + Z_BETWEEN), a_end = 1 / (1 + Z_END);
      Lines lines = fixture_parameters("output");
      const std::pair<const char *, std::string> settings[] = {
          {"InitCondFile", "ics"},
          {"ICFormat", "3"},
          {"NumFilesPerSnapshot", "1"},
          {"TimeBegin", exact_number(a_begin)},
          {"TimeMax", exact_number(a_end)},
          {"MaxSizeTimestep", "0.005"},
          {"OutputListOn", "1"},
          {"OutputListFilename", dir + "/output_times.txt"},
          {"CoolingOn", "0"},
          {"StarformationOn", "0"},
          {"MinGasTemp", "0"},
          {"InitGasTemp", "0"},
          {"DesNumNgb", std::to_string(c.desnumngb)},
          {"REION_H_ZCenter", std::to_string(Z_H)},
          {"REION_H_Heating_EVpH", std::to_string(H_HEAT_EV)},
          {"REION_He_ZCenter", std::to_string(Z_HE)},
          {"REION_He_ZSigma", std::to_string(SIGMA_HE)},
          {"REION_He_Heating_EVpH", std::to_string(HE_HEAT_EV)}};
      for(const auto &kv : settings)
        set_parameter(lines, kv.first, kv.second);
      write_parameter_file(dir + "/param.txt", lines);
      write_file(dir + "/output_times.txt", exact_number(a_between) + "\n");

      const double mass = box_particle_mass(BOX, OMEGA0, N_SIDE * N_SIDE * N_SIDE);
      ProcessResult made = make_ics_from_description(
          MAKE_ICS, dir, lattice_description(0, N_SIDE, BOX, a_begin, OMEGA0, mass, false, U_START), "3");
      ASSERT_EQ(made.status, 0) << made.errors;

      ProcessResult r = run_mpi(c.ntask, {PCX_EXECUTABLE, "param.txt"}, dir);
      ASSERT_EQ(r.status, 0) << output_tail(r.output);

      std::smatch m;
      ASSERT_TRUE(std::regex_search(r.output, m, std::regex(R"(Velta hydrogen reionization: Redshift = (\S+),)")))
          << output_tail(r.output);
      const double a_h = 1 / (1 + std::stod(m[1]));

      ProcessResult back = run_process({PYTHON, "-c", READBACK, dir + "/output"});
      ASSERT_EQ(back.status, 0) << back.errors;

      const double heat_h = H_HEAT_EV * EV_PER_PROTON_MASS, heat_he = HE_HEAT_EV * EV_PER_PROTON_MASS;
      const double after_h = U_START * a_begin * a_begin + heat_h * a_h * a_h;
      const double after_he = after_h + heat_he * helium_mean_a2();

      std::istringstream in(back.output);
      int snapshots = 0;
      for(std::string line; std::getline(in, line); snapshots++)
        {
          ASSERT_TRUE(std::regex_match(line, m, std::regex(R"(time (\S+) n (\d+) u (\S+) (\S+) ue (\S+) (\S+))")))
              << line;
          double a = std::stod(m[1]);
          EXPECT_EQ(std::stoi(m[2]), N_SIDE * N_SIDE * N_SIDE) << line;
          double expected = a < 0.5 * (a_between + a_end) ? after_h : after_he;
          for(int k = 3; k <= 6; k++)
            EXPECT_NEAR(std::stod(m[k]) / expected, 1, 0.01) << line << "\nexpected u a^2 " << expected;
        }
      EXPECT_EQ(snapshots, 2) << back.output;
    }
}

}  // namespace
