/* Particle values that no particle can have: a start from initial
 * conditions (formats 1 to 4, written by tools/make_ics with the value in
 * place) and run mode 3 on a snapshot (the value put in with h5py) must
 * stop while reading, naming the file, the block and the particle's ID (or
 * the header field, which belongs to no particle), before anything is
 * written: no snapshot, no group catalogue.  Data that the run needs and a
 * file lacks stops it the same way, naming the file and the dataset; data
 * it does not use, it does not ask for.  On 1 and 3 tasks. */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "allvars.h"
#include "read_ic_support.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::pair<std::string, std::string>>;

const std::string PYTHON = "/usr/bin/python3";
const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();

std::string endrun_line(int code)
{
  return "endrun called with an error level of " + std::to_string(code) + "\n";
}

/* Entries of dir whose names start with one of the prefixes. */
std::vector<std::string> outputs_in(const std::string &dir, const std::vector<std::string> &prefixes)
{
  std::vector<std::string> found;
  for(const auto &entry : fs::directory_iterator(dir))
    for(const std::string &prefix : prefixes)
      if(entry.path().filename().string().rfind(prefix, 0) == 0)
        found.push_back(entry.path().filename().string());
  return found;
}

/* What the stop must say about the refused value. */
struct Refusal {
  std::string block; /* label and dataset as the message gives them */
  unsigned long long id;
  int type;
  const char *what;
};

/* The stop, and no output of the kinds named by the prefixes in outdir. */
void expect_refusal(const ProcessResult &r, const std::string &file, const Refusal &f, const std::string &outdir,
                    const std::vector<std::string> &outputs)
{
  EXPECT_NE(r.status, 0) << r.output;
  EXPECT_NE(r.output.find(endrun_line(1893)), std::string::npos) << r.output;
  std::string text = "file `" + file + "', block " + f.block + ": particle ID=" + std::to_string(f.id) +
                     " (Type=" + std::to_string(f.type) + ") has the value ";
  size_t at = r.output.find(text);
  ASSERT_NE(at, std::string::npos) << "missing '" << text << "'\n" << r.output;
  std::string rest = r.output.substr(at + text.size(), r.output.find('\n', at) - at - text.size());
  EXPECT_NE(rest.find(f.what), std::string::npos) << rest;
  for(const std::string &name : outputs_in(outdir, outputs))
    ADD_FAILURE() << "written from refused data: " << name;
}

/* Initial conditions of eight gas particles (individual masses) and eight
 * dark-matter particles (mass table) spread through the box. */
SourceSet gas_and_dark_matter(void)
{
  SourceSet set;
  set.time = 0.0078125;
  set.redshift = 1 / set.time - 1;
  set.masstable[1] = 0.8;
  MyIDType id = 1;
  for(int type : {0, 1})
    for(int j = 0; j < 8; j++, id++)
      {
        SourceParticle p;
        p.type = type;
        p.id = id;
        for(int k = 0; k < 3; k++)
          {
            p.pos[k] = fmod(1.7 * id + 4.1 * k + 0.3 * type, 12.5);
            p.vel[k] = 0.5 * id - k;
          }
        p.mass = 0.1 + 0.01 * id;
        set.particles.push_back(p);
      }
  return set;
}

std::vector<SourceBlock> ic_blocks(void)
{
  return {
      {"POS_", "Coordinates", "f4", 3, {0, 1}, [](const SourceParticle &p, int k) { return p.pos[k]; }, nullptr},
      {"VEL_", "Velocity", "f4", 3, {0, 1}, [](const SourceParticle &p, int k) { return p.vel[k]; }, nullptr},
      {"ID__", "ParticleIDs", "u8", 1, {0, 1}, nullptr, [](const SourceParticle &p, int) { return p.id; }},
      {"MASS", "Mass", "f4", 1, {0}, [](const SourceParticle &p, int) { return p.mass; }, nullptr},
      {"ENTR", "Entropy", "f4", 1, {0}, [](const SourceParticle &, int) { return 0.0; }, nullptr},
      {"U___", "InternalEnergy", "f4", 1, {0}, [](const SourceParticle &p, int) { return 100.0 + p.id; }, nullptr},
  };
}

/* Settings of a run that ends right after its first step and writes a
 * snapshot at its start. */
Lines run_settings(const std::string &dir)
{
  fs::create_directories(dir + "/out");
  Lines lines = fixture_parameters(dir + "/out/");
  set_parameter(lines, "TimeMax", "0.00781251");
  set_parameter(lines, "MaxSizeTimestep", "2.5e-7");
  set_parameter(lines, "OutputListOn", "1");
  set_parameter(lines, "OutputListFilename", dir + "/snapshot_times.txt");
  set_parameter(lines, "NumFilesPerSnapshot", "1");
  write_file(dir + "/snapshot_times.txt", "0.0078125\n");
  return lines;
}

/* The parameter file of a start from initial conditions "ics" of the
 * format in dir; the description of the files takes the box and the
 * cosmology from All.  Returns the base name of the files. */
std::string prepare_ic_run(const std::string &dir, int format)
{
  Lines lines = run_settings(dir);
  std::string base = dir + "/ics";
  set_parameter(lines, "InitCondFile", base);
  set_parameter(lines, "ICFormat", std::to_string(format));
  write_parameter_file(dir + "/param.txt", lines);

  All.BoxSize = std::stod(parameter_value(lines, "BoxSize"));
  All.Omega0 = std::stod(parameter_value(lines, "Omega0"));
  All.OmegaLambda = std::stod(parameter_value(lines, "OmegaLambda"));
  All.OmegaBaryon = std::stod(parameter_value(lines, "OmegaBaryon"));
  All.HubbleParam = std::stod(parameter_value(lines, "HubbleParam"));
  return base;
}

TEST(RefusedValues, StartFromInitialConditionsStopsBeforeAnyOutput)
{
  struct IcCase {
    const char *name;
    int format, ntask;
    const char *dataset;
    MyIDType id;
    int component;
    double value;
    Refusal refusal;
  };
  const IcCase cases[] = {
      {"nan_gas_mass", 1, 1, "Mass", 3, 0, NaN, {"'MASS' (\"Mass\")", 3, 0, "not a finite number"}},
      {"inf_velocity", 2, 3, "Velocity", 14, 1, Inf, {"'VEL ' (\"Velocity\", component 1)", 14, 1, "not a finite number"}},
      {"nan_internal_energy", 3, 3, "InternalEnergy", 7, 0, NaN, {"'U   ' (\"InternalEnergy\")", 7, 0, "not a finite number"}},
      {"negative_gas_mass", 3, 1, "Mass", 8, 0, -0.5, {"'MASS' (\"Mass\")", 8, 0, "a negative mass"}},
      {"negative_internal_energy", 2, 3, "InternalEnergy", 6, 0, -50,
       {"'U   ' (\"InternalEnergy\")", 6, 0, "a negative internal energy"}},
      {"negative_internal_energy_hdf5", 3, 1, "InternalEnergy", 2, 0, -1e-3,
       {"'U   ' (\"InternalEnergy\")", 2, 0, "a negative internal energy"}},
      {"nan_position", 1, 3, "Coordinates", 10, 2, NaN, {"'POS ' (\"Coordinates\", component 2)", 10, 1, "not a finite number"}},
  };

  for(const IcCase &c : cases)
    {
      SCOPED_TRACE(c.name);
      std::string dir = make_scratch_dir(std::string("refused_ic_") + c.name);
      std::string base = prepare_ic_run(dir, c.format);
      std::vector<SourceBlock> blocks = ic_blocks();
      for(SourceBlock &b : blocks)
        if(b.name == c.dataset)
          {
            auto intact = b.real;
            b.real = [&c, intact](const SourceParticle &p, int k) {
              return p.id == c.id && k == c.component ? c.value : intact(p, k);
            };
          }
      write_particle_files(dir, gas_and_dark_matter(), blocks, {"--format", std::to_string(c.format), "--out", base});

      ProcessResult r = run_mpi(c.ntask, {PCX_EXECUTABLE, "param.txt"}, dir);
      expect_refusal(r, c.format == 3 ? base + ".hdf5" : base, c.refusal, dir + "/out", {"snapshot_", "groups_"});
    }
}

/* A mass-table entry of a header is the mass of every particle of its
 * type: a negative or infinite one stops the reading of the file that
 * holds it, on every task that reads the file.  A zero entry (individual
 * masses) is read as always. */
TEST(RefusedValues, MassTableOfAHeaderStopsBeforeAnyOutput)
{
  struct HeaderCase {
    const char *name;
    int format, ntask, type;
    double value;
    const char *value_text, *what;
  };
  const HeaderCase cases[] = {
      {"negative_dm_mass", 1, 3, 1, -0.8, "-0.8", "a negative mass"},
      {"negative_dm_mass_hdf5", 3, 1, 1, -0.8, "-0.8", "a negative mass"},
      {"infinite_dm_mass", 2, 1, 1, Inf, "inf", "not a finite number"},
  };
  for(const HeaderCase &c : cases)
    {
      SCOPED_TRACE(c.name);
      std::string dir = make_scratch_dir(std::string("refused_header_") + c.name);
      std::string base = prepare_ic_run(dir, c.format);

      SourceSet set = gas_and_dark_matter();
      set.masstable[c.type] = c.value;
      write_particle_files(dir, set, ic_blocks(), {"--format", std::to_string(c.format), "--out", base});

      ProcessResult r = run_mpi(c.ntask, {PCX_EXECUTABLE, "param.txt"}, dir);
      EXPECT_NE(r.status, 0) << r.output;
      EXPECT_NE(r.output.find(endrun_line(1893)), std::string::npos) << output_tail(r.output);
      std::string file = c.format == 3 ? base + ".hdf5" : base;
      std::string line = "file `" + file + "', header field MassTable[" + std::to_string(c.type) +
                         "] (the mass of every particle of type " + std::to_string(c.type) + ") has the value " +
                         c.value_text + ", " + c.what + "; the particle data cannot be used.\n";
      EXPECT_NE(r.output.find(line), std::string::npos) << "missing '" << line << "'\n" << output_tail(r.output);
      for(const std::string &name : outputs_in(dir + "/out", {"snapshot_", "groups_"}))
        ADD_FAILURE() << "written from refused data: " << name;
    }
}

/* A description of make_ics without the block of the given label. */
std::string without_block(const std::string &description, const std::string &label)
{
  size_t from = description.find("block " + label + " ");
  if(from == std::string::npos)
    throw std::runtime_error("no block " + label);
  size_t to = description.find("block ", from + 6);
  return description.substr(0, from) + (to == std::string::npos ? "" : description.substr(to));
}

/* The InternalEnergy of every gas particle in the first snapshot of dir/out. */
const char *FIRST_ENERGIES = R"PY(
import glob, sys
import h5py
path = sorted(glob.glob(sys.argv[1] + "/snapshot_000_*/*.hdf5"))[0]
with h5py.File(path, "r") as f:
    u = f["PartType0/InternalEnergy"][:]
print("gas %d lowest %.9g highest %.9g" % (len(u), u.min(), u.max()))
)PY";

/* A start needs the positions, velocities and IDs of its particles, the
 * masses of the types without a mass-table entry and the internal energies
 * of gas: initial conditions of gas alone at rest, in HDF5 as most
 * generators write them, start and run with the internal energies of the
 * file although they hold no entropies; without the data a start needs
 * the run stops naming the file and the dataset, before any output. */
TEST(RefusedValues, InitialConditionsNeedOnlyWhatAStartUses)
{
  const int n = 5;
  const double box = 1, mass = 0.5, u = 3000;
  const std::string gas = lattice_description(0, n, box, 0, 0, mass, true, u);

  std::string dir = make_scratch_dir("needed_without_entropies");
  fs::create_directories(dir + "/out");
  Lines lines = gas_test_problem_parameters("out");
  set_parameter(lines, "InitCondFile", "ics");
  write_parameter_file(dir + "/param.txt", lines);
  ProcessResult made = make_ics_from_description(MAKE_ICS, dir, without_block(gas, "ENTR"), "3");
  ASSERT_EQ(made.status, 0) << made.errors;
  ProcessResult r = run_mpi(3, {PCX_EXECUTABLE, "param.txt"}, dir);
  ASSERT_EQ(r.status, 0) << output_tail(r.output) << r.errors;
  ProcessResult energies = run_process({PYTHON, "-c", FIRST_ENERGIES, dir + "/out"});
  ASSERT_EQ(energies.status, 0) << energies.errors;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(energies.output, m, std::regex(R"(gas (\d+) lowest (\S+) highest (\S+))")))
      << energies.output;
  EXPECT_EQ(std::stoi(m[1]), n * n * n);
  EXPECT_NEAR(std::stod(m[2]), u, 1e-5 * u) << "the gas runs with the energies of its file";
  EXPECT_NEAR(std::stod(m[3]), u, 1e-5 * u) << "the gas runs with the energies of its file";

  struct MissingCase {
    const char *name, *label;
    int ntask;
    std::string line;
  };
  const MissingCase cases[] = {
      {"masses", "MASS", 3,
       "holds no \"PartType0/Mass\" for its 125 particles of type 0, whose mass-table entry is 0; run mode 0 needs "
       "it, the particle data cannot be used.\n"},
      {"internal_energies", "U___", 1,
       "holds no \"PartType0/InternalEnergy\" for its 125 particles of type 0; run mode 0 needs it, the particle "
       "data cannot be used.\n"},
  };
  for(const MissingCase &c : cases)
    {
      SCOPED_TRACE(c.name);
      std::string dir = make_scratch_dir(std::string("needed_without_") + c.name);
      fs::create_directories(dir + "/out");
      write_parameter_file(dir + "/param.txt", lines);
      ProcessResult made = make_ics_from_description(MAKE_ICS, dir, without_block(gas, c.label), "3");
      ASSERT_EQ(made.status, 0) << made.errors;

      ProcessResult r = run_mpi(c.ntask, {PCX_EXECUTABLE, "param.txt"}, dir);
      EXPECT_NE(r.status, 0) << r.output;
      EXPECT_NE(r.output.find(endrun_line(1893)), std::string::npos) << output_tail(r.output);
      std::string line = "Task=0: file `ics.hdf5' " + c.line;
      EXPECT_NE(r.output.find(line), std::string::npos) << "missing '" << line << "'\n" << output_tail(r.output);
      for(const std::string &name : outputs_in(dir + "/out", {"snapshot_", "groups_"}))
        ADD_FAILURE() << "written without the data a start needs: " << name;
    }
}

/* A zoom-cluster file of eight high-resolution and eight low-resolution
 * particles in the box, in the run's units and of the run's mean density
 * (half of the mass in each resolution), with VALUE in place of value
 * COLUMN of particle ID (x y z vx vy vz, and m for low resolution; IDs count
 * from 1 through the file).  The header gives the high-resolution mass
 * times high_res_sign. */
std::string describe_cluster(const Lines &lines, MyIDType id, int column, double value, double high_res_sign)
{
  double unit_length = std::stod(parameter_value(lines, "UnitLength_in_cm"));
  double unit_mass = std::stod(parameter_value(lines, "UnitMass_in_g"));
  double unit_time = unit_length / std::stod(parameter_value(lines, "UnitVelocity_in_cm_per_s"));
  double g = GRAVITY / pow(unit_length, 3) * unit_mass * pow(unit_time, 2), hubble = HUBBLE * unit_time;
  double total = std::stod(parameter_value(lines, "Omega0")) * 3 * hubble * hubble / (8 * M_PI * g) *
                 pow(std::stod(parameter_value(lines, "BoxSize")), 3);
  double length = unit_length / 3.085678e24, mass = unit_mass / 1.989e43 * 1e10;
  char line[256];
  snprintf(line, sizeof(line), "head_r 3 %.9g\nhead_r 4 %.17g\nhead_r 6 %.17g\nhead_r 17 0.25\n",
           high_res_sign * total / 16, length, mass);
  std::string text = line;
  MyIDType n = 1;
  for(const char *kind : {"highres", "lowres"})
    {
      int nvalues = kind[0] == 'h' ? 6 : 7;
      text += std::string(kind) + " 8\n";
      for(int j = 0; j < 8; j++, n++)
        {
          double v[7] = {fmod(1.7 * n, 12.5), fmod(3.1 * n + 1, 12.5), fmod(0.9 * n + 2, 12.5), 0.5 * n, -0.25 * n, 1,
                         total / 2 * (0.1 + 0.01 * n) / 1.8};
          if(n == id)
            v[column] = value;
          for(int k = 0; k < nvalues; k++)
            {
              snprintf(line, sizeof(line), "%.9g%c", v[k], k + 1 < nvalues ? ' ' : '\n');
              text += line;
            }
        }
    }
  return text;
}

/* Makes DIR a run that starts from the zoom-cluster file DIR/cluster.dat,
 * written by make_ics from describe_cluster(ID, COLUMN, VALUE); returns
 * what make_ics did. */
ProcessResult make_cluster_run(const std::string &dir, MyIDType id, int column, double value, double high_res_sign = 1)
{
  Lines lines = run_settings(dir);
  std::string file = dir + "/cluster.dat";
  set_parameter(lines, "InitCondFile", file);
  set_parameter(lines, "ICFormat", "4");
  write_parameter_file(dir + "/param.txt", lines);
  write_file(dir + "/description.txt", describe_cluster(lines, id, column, value, high_res_sign));
  return run_process({MAKE_ICS, "--format", "4", "--out", file, "--input", dir + "/description.txt"});
}

TEST(RefusedValues, StartFromAZoomClusterFileStopsBeforeAnyOutput)
{
  struct ClusterCase {
    const char *name;
    int ntask;
    MyIDType id;
    int column;
    double value;
    Refusal refusal;
  };
  const ClusterCase cases[] = {
      {"nan_mass", 1, 12, 6, NaN, {"1 (low resolution), mass", 12, 2, "not a finite number"}},
      {"negative_mass", 3, 16, 6, -0.5, {"1 (low resolution), mass", 16, 2, "a negative mass"}},
      {"inf_velocity", 3, 5, 4, Inf, {"0 (high resolution), velocity component 1", 5, 1, "not a finite number"}},
      {"nan_position", 3, 10, 2, NaN, {"1 (low resolution), position component 2", 10, 2, "not a finite number"}},
  };

  for(const ClusterCase &c : cases)
    {
      SCOPED_TRACE(c.name);
      std::string dir = make_scratch_dir(std::string("refused_cluster_") + c.name);
      ProcessResult made = make_cluster_run(dir, c.id, c.column, c.value);
      ASSERT_EQ(made.status, 0) << made.errors;

      ProcessResult r = run_mpi(c.ntask, {PCX_EXECUTABLE, "param.txt"}, dir);
      expect_refusal(r, dir + "/cluster.dat", c.refusal, dir + "/out", {"snapshot_", "groups_"});
    }

  /* the mass of the high-resolution particles is a field of the header */
  {
    std::string dir = make_scratch_dir("refused_cluster_header");
    ProcessResult made = make_cluster_run(dir, 0, 0, 0, -1);
    ASSERT_EQ(made.status, 0) << made.errors;
    ProcessResult r = run_mpi(3, {PCX_EXECUTABLE, "param.txt"}, dir);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.output.find(endrun_line(1893)), std::string::npos) << output_tail(r.output);
    std::string line = "file `" + dir + "/cluster.dat', header field head_r[3] (the mass of every high-resolution "
                       "particle) has the value -";
    EXPECT_NE(r.output.find(line), std::string::npos) << output_tail(r.output);
    EXPECT_NE(r.output.find(", a negative mass; the particle data cannot be used.\n"), std::string::npos);
    for(const std::string &name : outputs_in(dir + "/out", {"snapshot_", "groups_"}))
      ADD_FAILURE() << "written from refused data: " << name;
  }

  /* the same file intact is read through and taken into the run (so few
   * particles go no further than the first density estimate) */
  std::string dir = make_scratch_dir("refused_cluster_intact");
  ProcessResult made = make_cluster_run(dir, 0, 0, 0);
  ASSERT_EQ(made.status, 0) << made.errors;
  ProcessResult r = run_mpi(3, {PCX_EXECUTABLE, "param.txt"}, dir);
  EXPECT_EQ(r.output.find(endrun_line(1893)), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("has the value"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Total number of particles :  16\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("domain decomposition"), std::string::npos) << r.output;
}

/* Puts VALUE into row ROW (column COLUMN, -1 for a one-dimensional dataset)
 * of DATASET in the HDF5 file FILE and prints the ID of that row's
 * particle. */
const char *DAMAGE = R"PY(
import sys
import h5py
import numpy as np
path, dataset, row, column, value = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
with h5py.File(path, "r+") as f:
    d = f[dataset]
    if column < 0:
        d[row] = value
    else:
        v = d[row]
        v[column] = value
        d[row] = v
    print(f[dataset.split("/")[0] + "/ParticleIDs"][row])
)PY";

/* Removes DATASET from the HDF5 file FILE and prints the number of
 * particles of its type in the file. */
const char *REMOVE = R"PY(
import sys
import h5py
path, dataset = sys.argv[1], sys.argv[2]
with h5py.File(path, "r+") as f:
    del f[dataset]
    print(f[dataset.split("/")[0] + "/ParticleIDs"].shape[0])
)PY";

TEST(RefusedValues, GroupFindingOnASnapshotStopsBeforeAnyCatalogue)
{
  std::string dir = make_scratch_dir("refused_snapshot");
  Lines lines = run_settings(dir);
  set_parameter(lines, "ICFormat", "3");
  set_parameter(lines, "FoFFormat", "3");
  write_parameter_file(dir + "/param.txt", lines);
  write_fixture_ics(MAKE_ICS, dir, lines, 6);
  write_file(dir + "/out/stop", "");

  /* the snapshot at the start of a run; its catalogues go */
  ProcessResult run = run_mpi(2, {PCX_EXECUTABLE, "param.txt"}, dir);
  ASSERT_EQ(run.status, 0) << run.output << run.errors;
  std::string snapdir, snapfile;
  for(const auto &entry : fs::directory_iterator(dir + "/out"))
    {
      std::string name = entry.path().filename().string();
      if(name.rfind("snapshot_000", 0) == 0)
        snapdir = entry.path().string();
      else if(name.rfind("groups_", 0) == 0 || name.rfind("particledata_", 0) == 0)
        fs::remove_all(entry.path());
    }
  ASSERT_FALSE(snapdir.empty()) << run.output;
  for(const auto &entry : fs::directory_iterator(snapdir))
    snapfile = entry.path().filename().string();
  ASSERT_EQ(snapfile.substr(snapfile.size() - 5), ".hdf5");
  fs::copy(snapdir, dir + "/intact", fs::copy_options::recursive);

  struct SnapshotCase {
    const char *name;
    int ntask;
    const char *dataset;
    int row, column;
    const char *value;
    const char *block;
    int type;
    const char *what;
  };
  const SnapshotCase cases[] = {
      {"nan_gas_mass", 1, "PartType0/Mass", 5, -1, "nan", "'MASS' (\"Mass\")", 0, "not a finite number"},
      {"inf_velocity", 3, "PartType1/Velocity", 7, 2, "inf", "'VEL ' (\"Velocity\", component 2)", 1,
       "not a finite number"},
      {"nan_entropy", 3, "PartType0/Entropy", 3, -1, "nan", "'ENTR' (\"Entropy\")", 0, "not a finite number"},
      {"inf_density", 1, "PartType0/Density", 11, -1, "-inf", "'RHO ' (\"Density\")", 0, "not a finite number"},
      {"inf_smoothing_length", 3, "PartType0/SmoothingLength", 200, -1, "inf", "'HSML' (\"SmoothingLength\")", 0,
       "not a finite number"},
      {"nan_iron", 3, "PartType0/ElementAbundance/Iron", 2, -1, "nan", "'EMe ' (\"ElementAbundance/Iron\")", 0,
       "not a finite number"},
      {"negative_gas_mass", 3, "PartType0/Mass", 100, -1, "-1e-3", "'MASS' (\"Mass\")", 0, "a negative mass"},
      {"negative_entropy", 2, "PartType0/Entropy", 9, -1, "-2", "'ENTR' (\"Entropy\")", 0, "a negative entropy"},
      {"negative_internal_energy", 3, "PartType0/InternalEnergy", 4, -1, "-5", "'U   ' (\"InternalEnergy\")", 0,
       "a negative internal energy"},
  };

  for(const SnapshotCase &c : cases)
    {
      SCOPED_TRACE(c.name);
      fs::remove_all(snapdir);
      fs::copy(dir + "/intact", snapdir, fs::copy_options::recursive);
      ProcessResult damage = run_process({PYTHON, "-c", DAMAGE, snapdir + "/" + snapfile, c.dataset,
                                          std::to_string(c.row), std::to_string(c.column), c.value});
      ASSERT_EQ(damage.status, 0) << damage.errors;
      unsigned long long id = std::stoull(damage.output);

      ProcessResult r = run_mpi(c.ntask, {PCX_EXECUTABLE, "param.txt", "3", "0"}, dir);
      std::string text = ": file `";
      size_t at = r.output.find(text);
      ASSERT_NE(at, std::string::npos) << r.output;
      /* the reader names the file by the path it opened */
      std::string file = r.output.substr(at + text.size(), r.output.find('\'', at) - at - text.size());
      EXPECT_EQ(fs::path(file).filename().string(), snapfile);
      expect_refusal(r, file, {c.block, id, c.type, c.what}, dir + "/out", {"groups_", "particledata_"});
    }

  /* data the catalogues read and the snapshot lacks */
  struct MissingCase {
    const char *dataset;
    int ntask;
  };
  const MissingCase missing[] = {{"PartType0/Entropy", 3}, {"PartType0/ElementAbundance/Iron", 1}};
  for(const MissingCase &c : missing)
    {
      SCOPED_TRACE(c.dataset);
      fs::remove_all(snapdir);
      fs::copy(dir + "/intact", snapdir, fs::copy_options::recursive);
      ProcessResult removed = run_process({PYTHON, "-c", REMOVE, snapdir + "/" + snapfile, c.dataset});
      ASSERT_EQ(removed.status, 0) << removed.errors;

      ProcessResult r = run_mpi(c.ntask, {PCX_EXECUTABLE, "param.txt", "3", "0"}, dir);
      EXPECT_NE(r.status, 0) << r.output;
      EXPECT_NE(r.output.find(endrun_line(1893)), std::string::npos) << output_tail(r.output);
      std::string count = removed.output.substr(0, removed.output.find('\n'));
      std::string line = snapfile + "' holds no \"" + c.dataset + "\" for its " + count +
                         " particles of type 0; run mode 3 needs it, the particle data cannot be used.\n";
      EXPECT_NE(r.output.find(line), std::string::npos) << "missing '" << line << "'\n" << output_tail(r.output);
      for(const std::string &name : outputs_in(dir + "/out", {"groups_", "particledata_"}))
        ADD_FAILURE() << "written without the data the catalogues need: " << name;
    }
}

}  // namespace
