/* Whole cosmological runs of a lattice of dark matter displaced by plane
 * waves in their growing mode (the Zel'dovich solution, exact for a plane
 * wave until shell crossing), with tree and mesh gravity on 2 tasks.
 *
 * One wave along x from z = 127 to z = 15: its amplitude in the snapshots
 * must follow the linear growth factor of the cosmology, and the other two
 * axes must stay unperturbed.
 *
 * Three waves at the box's fundamental mode written by make_ics --wave,
 * from z = 127 to z = 0: the power spectrum that run mode 5 measures at the
 * fundamental mode of the first and the last snapshot must have grown by
 * the square of the linear growth factor.
 *
 * A pancake of gas in an Einstein-de Sitter box up to shortly before its
 * caustic, by the program with the build's mesh and with another one (twice
 * as many cells per side in the test build): the energy log's potential and
 * kinetic energies must keep the ratio of the growing mode on both. */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <hdf5.h>

#include "box_util.h"
#include "config.h"
#include "test_util.h"

namespace {

constexpr double UNIT_LENGTH_CM = 3.085678e24;
constexpr double UNIT_MASS_G = 1.989e43;
constexpr double UNIT_VELOCITY_CMPS = 1e5;
constexpr double HUBBLE_INTERNAL = 100.0; /* H0 in km/s per Mpc/h */
constexpr int LATTICE = 12;

struct Cosmology {
  double omega0, omegalambda, box, a_start;
};

double hubble(const Cosmology &c, double a)
{
  return HUBBLE_INTERNAL * std::sqrt(c.omega0 / (a * a * a) + (1 - c.omega0 - c.omegalambda) / (a * a) + c.omegalambda);
}

/* The growing mode, D(a) proportional to H(a) times the integral of
 * (a H)^-3 from 0 to a (Simpson's rule in a). */
double growth(const Cosmology &c, double a)
{
  const int steps = 20000;
  double sum = 0, h = a / steps;
  for(int n = 0; n <= steps; n++)
    {
      double x = n * h;
      double v = x > 0 ? 1 / std::pow(x * hubble(c, x), 3) : 0;
      sum += v * (n == 0 || n == steps ? 1 : (n % 2 ? 4 : 2));
    }
  return hubble(c, a) * sum * h / 3;
}

double growth_rate(const Cosmology &c, double a)
{
  double eps = 1e-4;
  return (std::log(growth(c, a * (1 + eps))) - std::log(growth(c, a * (1 - eps)))) / (std::log(1 + eps) - std::log(1 - eps));
}

double critical_density(void)
{
  double unit_time_s = UNIT_LENGTH_CM / UNIT_VELOCITY_CMPS;
  double g_internal = 6.672e-8 * UNIT_MASS_G * unit_time_s * unit_time_s / std::pow(UNIT_LENGTH_CM, 3);
  return 3 * HUBBLE_INTERNAL * HUBBLE_INTERNAL / (8 * M_PI * g_internal);
}

/* lattice position of the particle with initial-condition ID id in a
 * lattice of n^3 */
void lattice_point(unsigned long long id, double spacing, double q[3], unsigned long long n = LATTICE)
{
  unsigned long long index = id - 1;
  q[2] = (index % n + 0.5) * spacing;
  q[1] = ((index / n) % n + 0.5) * spacing;
  q[0] = (index / n / n + 0.5) * spacing;
}

/* make_ics description of the displaced lattice: x = q + A sin(2 pi q_x / L)
 * along x, velocities of the growing mode (file velocities are
 * sqrt(a) dx/dt); dark matter, or gas (type 0) whose energies InitGasTemp
 * sets */
std::string zeldovich_description(const Cosmology &c, double amplitude, int lattice = LATTICE, int type = 1)
{
  std::ostringstream d;
  d.precision(10);
  int n = lattice * lattice * lattice;
  double spacing = c.box / lattice;
  double mass = c.omega0 * critical_density() * c.box * c.box * c.box / n;
  double velfac = std::sqrt(c.a_start) * hubble(c, c.a_start) * growth_rate(c, c.a_start);

  d << "time " << c.a_start << "\nbox " << c.box << "\nomega0 " << c.omega0 << "\nomegalambda " << c.omegalambda
    << "\nomegabaryon 0.0482519\nhubble 0.6777\nflag_ic_info 0\n";
  d << "masstable";
  for(int t = 0; t < 6; t++)
    d << " " << (t == type ? mass : 0);
  d << "\ncounts";
  for(int t = 0; t < 6; t++)
    d << " " << (t == type ? n : 0);
  d << "\n";
  std::ostringstream pos, vel, ids;
  pos.precision(10);
  vel.precision(10);
  for(unsigned long long id = 1; id <= (unsigned long long) n; id++)
    {
      double q[3];
      lattice_point(id, spacing, q, lattice);
      double psi = amplitude * std::sin(2 * M_PI * q[0] / c.box);
      double x = std::fmod(q[0] + psi + c.box, c.box);
      pos << x << " " << q[1] << " " << q[2] << "\n";
      vel << velfac * psi << " 0 0\n";
      ids << id << "\n";
    }
  d << "block POS_ Coordinates f4 3 " << type << "\n" << pos.str();
  d << "block VEL_ Velocity f4 3 " << type << "\n" << vel.str();
  d << "block ID__ ParticleIDs u8 1 " << type << "\n" << ids.str();
  if(type == 0)
    {
      d << "block ENTR Entropy f4 1 0\n";
      for(int i = 0; i < n; i++)
        d << "0\n";
      d << "block U___ InternalEnergy f4 1 0\n";
      for(int i = 0; i < n; i++)
        d << "0\n";
    }
  return d.str();
}

struct Snapshot {
  double time;
  std::vector<double> pos, vel;
  std::vector<unsigned long long> ids;
};

/* Time, dark-matter coordinates and IDs of a one-file HDF5 snapshot, and
 * the velocities when asked for. */
Snapshot read_snapshot(const std::string &fname, bool velocities = false)
{
  Snapshot s;
  hid_t file = H5Fopen(fname.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  EXPECT_GE(file, 0) << fname;
  hid_t header = H5Gopen2(file, "/Header", H5P_DEFAULT);
  hid_t attr = H5Aopen(header, "Time", H5P_DEFAULT);
  H5Aread(attr, H5T_NATIVE_DOUBLE, &s.time);
  H5Aclose(attr);
  H5Gclose(header);

  hid_t coords = H5Dopen2(file, "/PartType1/Coordinates", H5P_DEFAULT);
  hid_t space = H5Dget_space(coords);
  hsize_t dims[2] = {0, 0};
  H5Sget_simple_extent_dims(space, dims, nullptr);
  s.pos.resize(dims[0] * 3);
  H5Dread(coords, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, s.pos.data());
  H5Sclose(space);
  H5Dclose(coords);

  if(velocities)
    {
      hid_t vel = H5Dopen2(file, "/PartType1/Velocity", H5P_DEFAULT);
      s.vel.resize(dims[0] * 3);
      H5Dread(vel, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, s.vel.data());
      H5Dclose(vel);
    }

  hid_t idset = H5Dopen2(file, "/PartType1/ParticleIDs", H5P_DEFAULT);
  s.ids.resize(dims[0]);
  H5Dread(idset, H5T_NATIVE_ULLONG, H5S_ALL, H5S_ALL, H5P_DEFAULT, s.ids.data());
  H5Dclose(idset);
  H5Fclose(file);
  return s;
}

/* A dataset of a one-file HDF5 snapshot as doubles (n rows of `columns`). */
std::vector<double> read_dataset(const std::string &fname, const std::string &name, int columns)
{
  std::vector<double> out;
  hid_t file = H5Fopen(fname.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  EXPECT_GE(file, 0) << fname;
  hid_t set = H5Dopen2(file, name.c_str(), H5P_DEFAULT);
  EXPECT_GE(set, 0) << fname << ": " << name;
  if(set >= 0)
    {
      hid_t space = H5Dget_space(set);
      hsize_t dims[2] = {0, 0};
      H5Sget_simple_extent_dims(space, dims, nullptr);
      out.resize(dims[0] * columns);
      H5Dread(set, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, out.data());
      H5Sclose(space);
      H5Dclose(set);
    }
  H5Fclose(file);
  return out;
}

/* The Fourier amplitude of the displacement along each axis at the wave's
 * wave number; the run doubles the IDs of the initial conditions. */
void mode_amplitudes(const Snapshot &s, double box, double amp[3])
{
  double spacing = box / LATTICE;
  amp[0] = amp[1] = amp[2] = 0;
  for(size_t i = 0; i < s.ids.size(); i++)
    {
      double q[3];
      lattice_point(s.ids[i] / 2, spacing, q);
      double w = std::sin(2 * M_PI * q[0] / box);
      for(int k = 0; k < 3; k++)
        {
          double d = nearest_image_by_rounding(s.pos[3 * i + k] - q[k], box);
          amp[k] += d * w;
        }
    }
  for(int k = 0; k < 3; k++)
    amp[k] *= 2.0 / (double) s.ids.size();
}

/* The initial conditions of a text description, made by make_ics in dir
 * (dir/ics.hdf5), and the fixture's parameters for a run from them between
 * a_begin and a_end into dir/out (made here), one file per snapshot at
 * regular times. */
std::vector<std::pair<std::string, std::string>> description_run(const std::string &dir,
                                                                 const std::string &description, double a_begin,
                                                                 double a_end)
{
  ProcessResult ics = make_ics_from_description(MAKE_ICS, dir, description, "3");
  EXPECT_EQ(ics.status, 0) << ics.errors;
  auto params = fixture_parameters(dir + "/out");
  set_parameter(params, "InitCondFile", dir + "/ics");
  set_parameter(params, "ICFormat", "3");
  set_parameter(params, "NumFilesPerSnapshot", "1");
  set_parameter(params, "TimeBegin", exact_number(a_begin));
  set_parameter(params, "TimeMax", exact_number(a_end));
  set_parameter(params, "OutputListOn", "0");
  std::filesystem::create_directories(dir + "/out");
  return params;
}

TEST(GravityRun, PlaneWaveGrowsWithTheLinearGrowthFactor)
{
  std::string dir = make_scratch_dir("gravity_zeldovich");
  Cosmology c = {0.307, 0.693, 12.5, 0.0078125};
  const double amplitude = 0.01 * c.box / (2 * M_PI); /* displacement gradient 0.01 at the start */

  auto params = description_run(dir, zeldovich_description(c, amplitude), c.a_start, 0.0625);
  set_parameter(params, "TimeOfFirstSnapshot", "0.015625");
  set_parameter(params, "TimeBetSnapshot", "2.0");
  write_parameter_file(dir + "/param.txt", params);

  ProcessResult run = run_mpi(2, {PCX_EXECUTABLE, "param.txt"}, dir);
  ASSERT_EQ(run.status, 0) << run.output.substr(run.output.size() > 3000 ? run.output.size() - 3000 : 0);

  std::map<double, Snapshot> snapshots;
  for(const auto &entry : std::filesystem::recursive_directory_iterator(dir + "/out"))
    {
      std::string name = entry.path().filename().string();
      if(name.rfind("snap", 0) == 0 && entry.path().extension() == ".hdf5")
        {
          Snapshot s = read_snapshot(entry.path().string());
          snapshots[s.time] = s;
        }
    }
  ASSERT_GE(snapshots.size(), 3u);

  double d_start = growth(c, c.a_start);
  for(const auto &kv : snapshots)
    {
      double a = kv.first;
      double amp[3];
      mode_amplitudes(kv.second, c.box, amp);
      double expected = amplitude * growth(c, a) / d_start;
      printf("a = %g: amplitude %g, linear theory %g (ratio %g), transverse %g %g\n", a, amp[0], expected,
             amp[0] / expected, amp[1], amp[2]);
      EXPECT_NEAR(amp[0] / expected, 1.0, 0.02) << "a = " << a;
      EXPECT_LT(std::fabs(amp[1]), 0.01 * std::fabs(amp[0])) << "a = " << a;
      EXPECT_LT(std::fabs(amp[2]), 0.01 * std::fabs(amp[0])) << "a = " << a;
    }
  EXPECT_GT(snapshots.rbegin()->first, 0.06);

  std::filesystem::remove_all(dir);
}

/* The fundamental mode as run mode 5 writes it: of the two estimates in
 * "powerspec_<num>.txt" (folded first, then unfolded), each four header
 * lines (time, number of bins, mass, particles) and one line per bin
 * "k Delta^2 shot-limit P modes ...", the lowest bin with modes of the
 * unfolded estimate. */
struct Fundamental {
  double time = 0, k = 0, power = 0;
  bool found = false;
};

Fundamental read_fundamental(const std::string &fname)
{
  Fundamental f;
  std::istringstream in(read_file(fname));
  for(int estimate = 0; estimate < 2; estimate++)
    {
      double time, mass;
      int bins;
      std::string particles, line;
      if(!(in >> time >> bins >> mass >> particles))
        return f;
      std::getline(in, line);
      for(int b = 0; b < bins && std::getline(in, line); b++)
        {
          std::istringstream row(line);
          double k, delta, shot, power, modes;
          if(!(row >> k >> delta >> shot >> power >> modes))
            return f;
          if(estimate == 1 && modes > 0 && !f.found)
            f = {time, k, power, true};
        }
    }
  return f;
}

TEST(GravityRun, PowerSpectrumOfGrowingModeBoxGrowsWithTheLinearGrowthFactor)
{
  std::string dir = make_scratch_dir("gravity_power_growth");
  const Cosmology c = {0.307, 0.693, 12.5, 0.0078125};
  const double a_end = 1.0;
  const int n = 8;
  /* density contrast of each wave at the start; about 0.2 at a = 1, where
   * the Zel'dovich density of a plane wave falls short of the linear one by
   * 1 - J1(x) 2/x ~ x^2/8, 0.5 % in amplitude, 1 % in power */
  const double contrast = 0.002;
  const double k_fundamental = 2 * M_PI / c.box;

  auto params = fixture_parameters(dir + "/out");
  auto fixture = [&](const char *key) { return parameter_value(params, key); };
  auto number = [](double x) {
    char text[32];
    snprintf(text, sizeof(text), "%.17g", x);
    return std::string(text);
  };
  ProcessResult ics = run_process(
      {MAKE_ICS, "--format", "3", "--out", dir + "/ics", "--lattice", std::to_string(n), "--wave", number(contrast),
       "--box", number(c.box), "--time", number(c.a_start), "--omega0", number(c.omega0), "--omegalambda",
       number(c.omegalambda), "--omegabaryon", fixture("OmegaBaryon"), "--hubble", fixture("HubbleParam"),
       "--unit-length", fixture("UnitLength_in_cm"), "--unit-mass", fixture("UnitMass_in_g"), "--unit-velocity",
       fixture("UnitVelocity_in_cm_per_s")});
  ASSERT_EQ(ics.status, 0) << ics.errors;

  /* the initial conditions: each coordinate displaced by its axis' wave,
   * velocities sqrt(a) H f times the displacement of the growing mode */
  {
    Snapshot s = read_snapshot(dir + "/ics.hdf5", true);
    ASSERT_EQ(s.ids.size(), (size_t) (n * n * n));
    double velfac = std::sqrt(c.a_start) * hubble(c, c.a_start) * growth_rate(c, c.a_start);
    double worst_pos = 0, worst_vel = 0, max_vel = 0;
    for(size_t i = 0; i < s.ids.size(); i++)
      {
        double q[3];
        lattice_point(s.ids[i], c.box / n, q, n);
        for(int d = 0; d < 3; d++)
          {
            double psi = contrast / k_fundamental * std::sin(k_fundamental * q[d]);
            double dx = s.pos[3 * i + d] - q[d];
            dx -= c.box * std::round(dx / c.box);
            worst_pos = std::max(worst_pos, std::fabs(dx - psi));
            worst_vel = std::max(worst_vel, std::fabs(s.vel[3 * i + d] - velfac * psi));
            max_vel = std::max(max_vel, std::fabs(velfac * psi));
          }
      }
    EXPECT_LT(worst_pos, 1e-6 * c.box) << "displacements of the growing mode";
    EXPECT_LT(worst_vel, 1e-5 * max_vel) << "velocities of the growing mode";
  }

  /* snapshot 0 at the start, the last one at the end */
  write_file(dir + "/times.txt", "0.0078125\n0.125\n1.0\n");
  const int last = 2;
  set_parameter(params, "InitCondFile", dir + "/ics");
  set_parameter(params, "ICFormat", "3");
  set_parameter(params, "NumFilesPerSnapshot", "1");
  set_parameter(params, "TimeBegin", "0.0078125");
  set_parameter(params, "TimeMax", "1.0");
  set_parameter(params, "OutputListOn", "1");
  set_parameter(params, "OutputListFilename", dir + "/times.txt");
  write_parameter_file(dir + "/param.txt", params);
  std::filesystem::create_directories(dir + "/out");

  ProcessResult run = run_mpi(2, {PCX_EXECUTABLE, "param.txt"}, dir);
  ASSERT_EQ(run.status, 0) << run.output.substr(run.output.size() > 3000 ? run.output.size() - 3000 : 0);

  auto power_spectrum = [&](int ntask, int num) {
    ProcessResult mode5 = run_mpi(ntask, {PCX_EXECUTABLE, "param.txt", "5", std::to_string(num)}, dir);
    EXPECT_EQ(mode5.status, 0) << mode5.output.substr(mode5.output.size() > 3000 ? mode5.output.size() - 3000 : 0);
    char name[32];
    snprintf(name, sizeof(name), "/out/powerspec_%03d.txt", num);
    Fundamental f = read_fundamental(dir + name);
    EXPECT_TRUE(f.found) << name;
    return f;
  };
  Fundamental start = power_spectrum(2, 0);
  Fundamental end = power_spectrum(2, last);
  ASSERT_TRUE(start.found && end.found);

  EXPECT_NEAR(start.time, c.a_start, 1e-6 * c.a_start);
  EXPECT_NEAR(end.time, a_end, 1e-6);
  EXPECT_NEAR(start.k / k_fundamental, 1.0, 0.01);
  EXPECT_NEAR(end.k / k_fundamental, 1.0, 0.01);

  /* A cosine wave of density contrast A holds (A/2)^2 of power in each of
   * its two modes.  The mesh deposit also folds the lattice's harmonics
   * next to the mesh's own wave numbers back onto the fundamental, which
   * costs a little under 2 % here: 4 % is allowed. */
  EXPECT_NEAR(start.power / (contrast * contrast / 4), 1.0, 0.04) << "initial power " << start.power;

  /* Nonlinearity (-1 %), the lattice's own discreteness and time
   * integration shift the ratio by about a percent in all; 3 % is allowed.
   * Initial velocities 5 % short of the growing mode's leave it only 98 %
   * of the initial amplitude and fail this; particles started at rest keep
   * 3/5 of it, a ratio of 0.36. */
  double linear = std::pow(growth(c, a_end) / growth(c, c.a_start), 2);
  double measured = end.power / start.power;
  printf("power at k = %g: %g at a = %g, %g at a = %g; growth %g, linear theory %g (ratio %g)\n", end.k,
         start.power, start.time, end.power, end.time, measured, linear, measured / linear);
  EXPECT_NEAR(measured / linear, 1.0, 0.03);

  /* the measurement does not depend on the number of tasks that make it */
  for(int ntask : {1, 3})
    {
      Fundamental other = power_spectrum(ntask, last);
      EXPECT_NEAR(other.power / end.power, 1.0, 1e-5) << ntask << " tasks";
    }

  /* The gas twins evolved adiabatically alongside: in the last snapshot
   * every density, entropy and smoothing length is positive and finite,
   * and the gas is denser where the dark matter is, counted independently
   * as dark-matter particles within the median smoothing length of each
   * gas particle. */
  std::string last_snapshot;
  for(const auto &entry : std::filesystem::recursive_directory_iterator(dir + "/out"))
    if(entry.path().extension() == ".hdf5" && entry.path().filename().string().rfind("snap", 0) == 0 &&
       entry.path().string().find("_002") != std::string::npos)
      last_snapshot = entry.path().string();
  ASSERT_FALSE(last_snapshot.empty());
  std::vector<double> gas_pos = read_dataset(last_snapshot, "/PartType0/Coordinates", 3);
  std::vector<double> rho = read_dataset(last_snapshot, "/PartType0/Density", 1);
  std::vector<double> entropy = read_dataset(last_snapshot, "/PartType0/Entropy", 1);
  std::vector<double> hsml = read_dataset(last_snapshot, "/PartType0/SmoothingLength", 1);
  std::vector<double> dm_pos = read_snapshot(last_snapshot).pos;
  ASSERT_EQ(rho.size(), (size_t) (n * n * n));
  ASSERT_EQ(gas_pos.size(), 3 * rho.size());
  ASSERT_EQ(entropy.size(), rho.size());
  ASSERT_EQ(hsml.size(), rho.size());
  for(size_t i = 0; i < rho.size(); i++)
    {
      EXPECT_TRUE(std::isfinite(rho[i]) && rho[i] > 0) << "gas density " << rho[i];
      EXPECT_TRUE(std::isfinite(entropy[i]) && entropy[i] > 0) << "gas entropy " << entropy[i];
      EXPECT_TRUE(std::isfinite(hsml[i]) && hsml[i] > 0) << "smoothing length " << hsml[i];
    }
  std::vector<double> sorted_h = hsml;
  std::sort(sorted_h.begin(), sorted_h.end());
  const double radius = sorted_h[sorted_h.size() / 2];
  std::vector<double> counts(rho.size(), 0);
  for(size_t i = 0; i < rho.size(); i++)
    for(size_t j = 0; j < dm_pos.size() / 3; j++)
      {
        double r2 = 0;
        for(int d = 0; d < 3; d++)
          {
            double dx = gas_pos[3 * i + d] - dm_pos[3 * j + d];
            dx -= c.box * std::round(dx / c.box);
            r2 += dx * dx;
          }
        if(r2 < radius * radius)
          counts[i]++;
      }
  double mc = 0, mr = 0;
  for(size_t i = 0; i < rho.size(); i++)
    {
      mc += counts[i] / rho.size();
      mr += rho[i] / rho.size();
    }
  double scc = 0, srr = 0, scr = 0;
  for(size_t i = 0; i < rho.size(); i++)
    {
      scc += (counts[i] - mc) * (counts[i] - mc);
      srr += (rho[i] - mr) * (rho[i] - mr);
      scr += (counts[i] - mc) * (rho[i] - mr);
    }
  double correlation = scr / std::sqrt(scc * srr);
  /* mean gas density where the dark matter is densest and where it is
   * sparsest (a quarter of the gas each) */
  std::vector<size_t> order(rho.size());
  for(size_t i = 0; i < order.size(); i++)
    order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return counts[a] < counts[b]; });
  double sparse = 0, dense = 0;
  size_t quarter = order.size() / 4;
  for(size_t k = 0; k < quarter; k++)
    {
      sparse += rho[order[k]] / quarter;
      dense += rho[order[order.size() - 1 - k]] / quarter;
    }
  printf("last snapshot: gas density against dark-matter count within %g: correlation %g, mean density %g where "
         "the dark matter is densest, %g where it is sparsest\n",
         radius, correlation, dense, sparse);
  EXPECT_GT(correlation, 0.8);
  EXPECT_GT(dense, 1.4 * sparse);

  std::filesystem::remove_all(dir);
}

/* The energy log of a pancake: one wave along x through a lattice of cold
 * gas that fills an Einstein-de Sitter box, from a displacement gradient of
 * 0.2 at a = 0.1 to 0.7 at a = 0.35 (the caustic forms at a = 0.5).  The
 * Zel'dovich solution is exact for a plane wave until shell crossing:
 * velocities a H psi and the force of Poisson's equation,
 * 4 pi G rho_mean psi, both proportional to the displacement, so that the
 * potential energy W and the kinetic energy K of the growing mode keep
 * W/K = -3/2 (W/K = -(3/2) Omega_m(a) / f(a)^2 in general).  The
 * self-energy term of the periodic potential takes out the energy of the
 * lattice itself (gas alone: no twins that would form a second lattice),
 * so that W is the energy of the displacements.
 *
 * The same run by the program built with another periodic mesh (twice as
 * many cells per side in the test build) must log the same W.  When the potential kept what the
 * split of the force leaves behind, -(4 pi G rho_mean r_s^2 +
 * G m / (sqrt(pi) r_s)) for every particle with r_s the mesh's split scale,
 * W/K was -6.6 at the start and -2.0 at the end with the 32 cells per side
 * of the test build, -4.2 and -1.75 with 64, and the W of the two meshes
 * differed by 1.6 times the W of the displacements at the start.
 *
 * What the mesh still leaves in W: the lattice planes lie on mesh nodes,
 * and the finer mesh, whose cells are a quarter of a lattice spacing,
 * resolves the lattice's own first harmonic, which the division by the
 * cloud-in-cell window over-corrects for masses that sit on nodes:
 * -0.021 G m / d for every particle, 0.9 % of W at the start (a lattice at
 * every other node of the coarser mesh has no harmonic within its reach). */
struct EnergyLine {
  double time, potential, kinetic;
};

std::vector<EnergyLine> pancake_energy_log(const std::string &executable, const std::string &name,
                                           const std::string &expected_pmgrid)
{
  std::string dir = make_scratch_dir(name);
  const Cosmology c = {1.0, 0.0, 12.5, 0.1};
  const int lattice = 16;
  const double gradient = 0.2, a_end = 0.35;
  const double amplitude = gradient * c.box / (2 * M_PI);

  auto params = description_run(dir, zeldovich_description(c, amplitude, lattice, 0), c.a_start, a_end);
  set_parameter(params, "Omega0", "1.0");
  set_parameter(params, "OmegaLambda", "0.0");
  set_parameter(params, "CoolingOn", "0");
  set_parameter(params, "StarformationOn", "0");
  set_parameter(params, "REION_H_Heating_EVpH", "0");
  set_parameter(params, "REION_He_Heating_EVpH", "0");
  set_parameter(params, "MaxSizeTimestep", "0.025");
  set_parameter(params, "TimeBetStatistics", "0.025");
  set_parameter(params, "TimeOfFirstSnapshot", "2.0");
  set_parameter(params, "TimeBetSnapshot", "2.0");
  write_parameter_file(dir + "/param.txt", params);

  std::vector<EnergyLine> lines;
  ProcessResult run = run_mpi(3, {executable, "param.txt"}, dir);
  EXPECT_EQ(run.status, 0) << output_tail(run.output);
  EXPECT_NE(run.output.find("        PMGRID=" + expected_pmgrid + "\n"), std::string::npos) << "the build's mesh";
  if(run.status != 0)
    return lines;

  std::istringstream log(read_file(dir + "/out/energy.txt"));
  std::string text;
  while(std::getline(log, text))
    {
      std::istringstream cols(text);
      EnergyLine e;
      double thermal;
      EXPECT_TRUE(cols >> e.time >> thermal >> e.potential >> e.kinetic) << text;
      lines.push_back(e);
      printf("%s: a = %g, displacement gradient %g, W = %g, K = %g, W/K = %g\n", name.c_str(), e.time,
             gradient * e.time / c.a_start, e.potential, e.kinetic, e.potential / e.kinetic);
    }
  std::filesystem::remove_all(dir);
  return lines;
}

TEST(GravityRun, PancakeEnergyLogHoldsTheVirialRatioOfTheGrowingModeOnEitherMesh)
{
  std::vector<EnergyLine> own = pancake_energy_log(PCX_EXECUTABLE, "gravity_pancake", std::to_string(PMGRID));
  std::vector<EnergyLine> other = pancake_energy_log(PCX_EXECUTABLE_OTHER_MESH, "gravity_pancake_other_mesh",
                                                     std::to_string(OTHER_PMGRID));
  ASSERT_GE(own.size(), 9u);
  ASSERT_EQ(other.size(), own.size());
  /* the first step writes a line, although 0.1 - 0.025 rounds so that 0.1
   * lies just short of one interval after it */
  EXPECT_EQ(own[0].time, 0.1);

  for(size_t n = 0; n < own.size(); n++)
    {
      EXPECT_NEAR(own[n].potential / own[n].kinetic, -1.5, 0.045) << "a = " << own[n].time;
      EXPECT_NEAR(other[n].potential / other[n].kinetic, -1.5, 0.045) << "a = " << other[n].time;
      /* the lines are written at the first step at or after their times,
       * and W grows in proportion to a: compared at the same a */
      double other_at_own_time = other[n].potential * own[n].time / other[n].time;
      EXPECT_NEAR(other_at_own_time / own[n].potential, 1.0, 0.015) << "a = " << own[n].time;
    }
}

}  // namespace
