/* The preparation of a run as separate jobs: the stops of init and of its
 * checks, and the particles prepared from initial conditions (mode 0),
 * from a snapshot of the output list (mode 2) and from a snapshot file
 * named in the settings (mode 20), each on 1 and on 3 tasks.  Initial
 * conditions come from tools/make_ics, the snapshot from the snapshot
 * writer; the converted snapshot of mode 4 is read back with the HDF5
 * library directly. */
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

#include "allvars.h"
#include "box_util.h"
#include "read_ic_support.h"
#include "test_util.h"

namespace {

using Lines = std::vector<std::pair<std::string, std::string>>;

constexpr double UNIT_LENGTH_CM = 3.085678e24;
constexpr double UNIT_MASS_G = 1.989e43;
constexpr double UNIT_VELOCITY_CMPS = 1e5;
constexpr double START_TIME = 0.0078125;
constexpr int LATTICE = 6;
constexpr int SNAPNUM = 2; /* the output list's entry at START_TIME */

std::string endrun_line(int code)
{
  return "endrun called with an error level of " + std::to_string(code) + "\n";
}

/* 3 H0^2 / (8 pi G) in Mpc/h, 1e10 Msun/h and km/s, about 27.755. */
double critical_density(void)
{
  double unit_time_s = UNIT_LENGTH_CM / UNIT_VELOCITY_CMPS;
  double g_internal = 6.672e-8 * UNIT_MASS_G * unit_time_s * unit_time_s / pow(UNIT_LENGTH_CM, 3);
  return 3 * 100.0 * 100.0 / (8 * M_PI * g_internal);
}

/* A jittered lattice of dark matter with distinct velocities; the common
 * mass gives the box the Omega0 of the settings. */
SourceSet lattice_set(void)
{
  SourceSet set;
  set.time = START_TIME;
  set.redshift = 1 / START_TIME - 1;
  double ncube = LATTICE * LATTICE * LATTICE;
  set.masstable[1] = All.Omega0 * critical_density() * pow(All.BoxSize, 3) / ncube;
  /* values with few binary digits, which the 32-bit file blocks hold exactly */
  MyIDType id = 1;
  for(int i = 0; i < LATTICE; i++)
    for(int j = 0; j < LATTICE; j++)
      for(int k = 0; k < LATTICE; k++, id++)
        {
          SourceParticle p;
          p.type = 1;
          p.id = id;
          int cell[3] = {i, j, k};
          for(int d = 0; d < 3; d++)
            {
              p.pos[d] = 2.0 * cell[d] + 1 + 0.125 * (int) ((id + 3 * d) % 7);
              p.vel[d] = 0.5 * (int) ((13 * id + 5 * d) % 41) - 10;
            }
          p.mass = set.masstable[1];
          set.particles.push_back(p);
        }
  return set;
}

std::vector<SourceBlock> lattice_blocks(void)
{
  return {
      {"POS_", "Coordinates", "f4", 3, {1}, [](const SourceParticle &p, int k) { return p.pos[k]; }, nullptr},
      {"VEL_", "Velocity", "f4", 3, {1}, [](const SourceParticle &p, int k) { return p.vel[k]; }, nullptr},
      {"ID__", "ParticleIDs", "u8", 1, {1}, nullptr, [](const SourceParticle &p, int) { return p.id; }},
  };
}

struct Dumped {
  MyIDType id;
  int type, timebin;
  double pos[3], vel[3], mass, entropy, hsml, oldacc;
};

struct Dump {
  std::map<std::string, double> state;
  std::vector<Dumped> particles;
};

Dump read_dump(const std::string &path)
{
  Dump d;
  std::istringstream in(read_file(path));
  std::string line;
  std::getline(in, line);
  std::istringstream head(line);
  std::string word;
  head >> word;
  std::string key;
  double value;
  while(head >> key >> value)
    d.state[key] = value;
  Dumped p;
  while(in >> p.id >> p.type >> p.timebin >> p.pos[0] >> p.pos[1] >> p.pos[2] >> p.vel[0] >> p.vel[1] >> p.vel[2] >>
        p.mass >> p.entropy >> p.hsml >> p.oldacc)
    d.particles.push_back(p);
  return d;
}

/* Settings of one job directory: initial conditions in ics/box.hdf5,
 * outputs in out/, the output list holding START_TIME as entry SNAPNUM. */
class Preparation : public testing::Test {
protected:
  std::string dir;
  Lines params;

  void SetUp() override
  {
    dir = make_scratch_dir(std::string("init_runs_") + testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir + "/out");
    std::filesystem::create_directories(dir + "/ics");
    params = fixture_parameters(dir + "/out/");
    set_parameter(params, "InitCondFile", "ics/box");
    set_parameter(params, "ICFormat", "3");
    set_parameter(params, "OutputListOn", "1");
    set_parameter(params, "OutputListFilename", "outputs.txt");
    write_file(dir + "/outputs.txt", "0.5\n0.7\n0.0078125\n");

    /* the description of make_ics reads the cosmology from All */
    All.BoxSize = 12.5;
    All.Omega0 = 0.307;
    All.OmegaLambda = 0.693;
    All.OmegaBaryon = 0.0482519;
    All.HubbleParam = 0.6777;
    write_particle_files(dir, lattice_set(), lattice_blocks(), {"--format", "3", "--out", dir + "/ics/box"});
  }

  void TearDown() override
  {
    if(!HasFailure())
      std::filesystem::remove_all(dir);
  }

  std::string write_params(const std::string &name)
  {
    write_parameter_file(dir + "/" + name, params);
    return name;
  }

  ProcessResult program(int ntask, const std::vector<std::string> &args)
  {
    std::vector<std::string> argv = {PCX_EXECUTABLE};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_mpi(ntask, argv, dir);
  }

  ProcessResult driver(int ntask, const std::vector<std::string> &args)
  {
    std::vector<std::string> argv = {DRIVER};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_mpi(ntask, argv, dir);
  }

  /* mode 0 on ntask tasks in its own output directory, the prepared
   * particles written as snapshot SNAPNUM there */
  Dump fresh_start(int ntask, const std::string &out)
  {
    std::filesystem::create_directories(dir + "/" + out);
    set_parameter(params, "OutputDir", dir + "/" + out + "/");
    std::string pf = write_params(out + ".param");
    ProcessResult r = driver(ntask, {pf, "prepare", "0", "-1", out + ".dump0", std::to_string(SNAPNUM)});
    EXPECT_EQ(r.status, 0) << r.output << r.errors;
    return read_dump(dir + "/" + out + ".dump0");
  }
};

void expect_same_particles(const Dump &a, const Dump &b, double reltol_vel, const std::string &what)
{
  ASSERT_EQ(a.particles.size(), b.particles.size()) << what;
  for(size_t n = 0; n < a.particles.size(); n++)
    {
      const Dumped &p = a.particles[n], &q = b.particles[n];
      ASSERT_EQ(p.id, q.id) << what;
      EXPECT_EQ(p.type, q.type) << what;
      EXPECT_EQ(q.timebin, 0) << what;
      for(int k = 0; k < 3; k++)
        {
          EXPECT_NEAR(p.pos[k], q.pos[k], 1e-12 * All.BoxSize) << what << " id " << p.id;
          EXPECT_NEAR(p.vel[k], q.vel[k], reltol_vel * (1 + fabs(p.vel[k]))) << what << " id " << p.id;
        }
      EXPECT_NEAR(p.mass, q.mass, reltol_vel * p.mass) << what;
      /* entropies come from density sums, whose order depends on the tasks */
      EXPECT_NEAR(p.entropy, q.entropy, std::max(reltol_vel, 1e-12) * fabs(p.entropy)) << what;
    }
}

/* Mode 0: every dark-matter particle of the file is there with its doubled
 * ID and its velocity times a^1.5, and has a gas twin with the next ID, the
 * same velocity and the pair's centre of mass at the file position. */
void expect_particles_of_initial_conditions(const Dump &d, const SourceSet &set)
{
  ASSERT_EQ(d.particles.size(), 2 * set.particles.size());
  std::map<MyIDType, const Dumped *> by_id;
  for(const Dumped &p : d.particles)
    by_id[p.id] = &p;

  double vfac = pow(START_TIME, 1.5);
  double mass_total = 0;
  for(const SourceParticle &s : set.particles)
    {
      ASSERT_TRUE(by_id.count(2 * s.id) && by_id.count(2 * s.id + 1)) << s.id;
      const Dumped &dm = *by_id[2 * s.id], &gas = *by_id[2 * s.id + 1];
      EXPECT_EQ(dm.type, 1);
      EXPECT_EQ(gas.type, 0);
      EXPECT_EQ(dm.timebin, 0);
      EXPECT_EQ(gas.timebin, 0);
      EXPECT_NEAR(dm.mass + gas.mass, s.mass, 1e-12 * s.mass);
      mass_total += dm.mass + gas.mass;
      for(int k = 0; k < 3; k++)
        {
          EXPECT_NEAR(dm.vel[k], s.vel[k] * vfac, 1e-12 * (1 + fabs(s.vel[k])));
          EXPECT_NEAR(gas.vel[k], s.vel[k] * vfac, 1e-12 * (1 + fabs(s.vel[k])));
          double centre = dm.mass * nearest_image_by_rounding(dm.pos[k] - s.pos[k], All.BoxSize) +
                          gas.mass * nearest_image_by_rounding(gas.pos[k] - s.pos[k], All.BoxSize);
          EXPECT_NEAR(centre, 0, 1e-9 * s.mass * All.BoxSize);
          EXPECT_GE(dm.pos[k], 0);
          EXPECT_LT(dm.pos[k], All.BoxSize);
        }
      EXPECT_GT(gas.entropy, 0);
      EXPECT_GT(gas.hsml, 0);
    }
  EXPECT_NEAR(mass_total / pow(All.BoxSize, 3) / critical_density(), All.Omega0, 1e-6);
}

TEST_F(Preparation, FreshStartSnapshotRestartAndNamedFilePrepareTheSameParticles)
{
  SourceSet set = lattice_set();

  Dump fresh1 = fresh_start(1, "np1");
  Dump fresh3 = fresh_start(3, "np3");
  expect_particles_of_initial_conditions(fresh1, set);
  expect_same_particles(fresh1, fresh3, 0, "mode 0 on 1 and 3 tasks");
  EXPECT_EQ(fresh3.state["Ti_Current"], 0);

  /* mode 2 and mode 20 read the snapshot of the 3-task start on 1 and on 3
   * tasks; its 32-bit velocities, masses and entropies round */
  set_parameter(params, "OutputDir", dir + "/np3/");
  std::string snapbase = "np3/snapshot_002_z127p000/snap_002_z127p000";
  ASSERT_TRUE(std::filesystem::exists(dir + "/" + snapbase + ".0.hdf5"));
  std::string pf2 = write_params("mode2.param");
  set_parameter(params, "InitCondFile", snapbase);
  std::string pf20 = write_params("mode20.param");

  for(int ntask : {1, 3})
    {
      std::string tag = std::to_string(ntask);
      ProcessResult r = driver(ntask, {pf2, "prepare", "2", std::to_string(SNAPNUM), "mode2_" + tag + ".dump"});
      ASSERT_EQ(r.status, 0) << r.output << r.errors;
      Dump restart = read_dump(dir + "/mode2_" + tag + ".dump");
      expect_same_particles(fresh3, restart, 1e-6, "mode 2 on " + tag + " tasks");
      EXPECT_EQ(restart.state["SnapshotFileCount"], SNAPNUM + 1);
      EXPECT_EQ(restart.state["TimeBegin"], START_TIME);

      r = driver(ntask, {pf20, "prepare", "20", "-1", "mode20_" + tag + ".dump"});
      ASSERT_EQ(r.status, 0) << r.output << r.errors;
      Dump named = read_dump(dir + "/mode20_" + tag + ".dump");
      expect_same_particles(fresh3, named, 1e-6, "mode 20 on " + tag + " tasks");
      /* the text after the last "_" of the name is "z127p000": no number */
      EXPECT_EQ(named.state["SnapshotFileCount"], 1);

      r = driver(ntask, {pf20, "prepare", "20", "11", "mode20n_" + tag + ".dump"});
      ASSERT_EQ(r.status, 0) << r.output << r.errors;
      EXPECT_EQ(read_dump(dir + "/mode20n_" + tag + ".dump").state["SnapshotFileCount"], 12);
    }
}

/* Initial conditions for second-order perturbation theory: the true masses
 * come from the mass block or the mass table, the extra block is the source
 * of the second-order displacement, whose sum is far from Omega0.  The
 * preparation must not apply the density check to them, and keeps the true
 * masses in OldAcc for the displacement that follows the first force
 * computation: a dark-matter particle and its gas twin each their share,
 * so that the pair holds the file's mass afterwards. */
TEST_F(Preparation, SecondOrderInitialConditionsKeepTheirTrueMasses)
{
  for(bool mass_block : {true, false})
    {
      SCOPED_TRACE(mass_block ? "true masses in a mass block" : "true mass in the mass table");
      SourceSet set = lattice_set();
      set.flag_ic_info = 2;
      double true_mass = set.masstable[1];
      std::vector<SourceBlock> blocks = lattice_blocks();
      if(mass_block)
        {
          set.masstable[1] = 0;
          blocks.push_back(
              {"MASS", "Mass", "f4", 1, {1}, [=](const SourceParticle &, int) { return true_mass; }, nullptr});
        }
      blocks.push_back({"SOMA", "2lpt-mass", "f4", 1, {1},
                        [](const SourceParticle &p, int) { return 1.0 + (double) (p.id % 5); }, nullptr});
      std::string base = mass_block ? "lpt_block" : "lpt_table";
      write_particle_files(dir, set, blocks, {"--format", "1", "--out", dir + "/ics/" + base});

      set_parameter(params, "InitCondFile", "ics/" + base);
      set_parameter(params, "ICFormat", "1");
      std::string pf = write_params(base + ".param");
      /* a block stores the mass in 32 bits, the header's table in 64 */
      double file_mass = mass_block ? (double) (float) true_mass : true_mass;
      double fb = All.OmegaBaryon / All.Omega0;
      for(int ntask : {1, 3})
        {
          std::string dump = base + std::to_string(ntask) + ".dump";
          ProcessResult r = driver(ntask, {pf, "prepare", "0", "-1", dump});
          ASSERT_EQ(r.status, 0) << r.output << r.errors;
          Dump d = read_dump(dir + "/" + dump);
          ASSERT_EQ(d.particles.size(), 2 * set.particles.size());
          for(size_t n = 0; n < d.particles.size(); n += 2)
            {
              /* the dark-matter particle and its gas twin share the file's values */
              const Dumped &dm = d.particles[n], &gas = d.particles[n + 1];
              MyIDType file_id = dm.id / 2;
              EXPECT_NEAR(dm.oldacc, (1 - fb) * file_mass, 1e-12 * file_mass) << file_id;
              EXPECT_NEAR(gas.oldacc, fb * file_mass, 1e-12 * file_mass) << file_id;
              EXPECT_NEAR(dm.mass + gas.mass, 1.0 + (double) (file_id % 5), 1e-12) << file_id;
            }
        }
    }
}

std::vector<unsigned long long> read_ids(const std::string &file, int type)
{
  std::vector<unsigned long long> ids;
  hid_t f = H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  if(f < 0)
    return ids;
  std::string name = "/PartType" + std::to_string(type) + "/ParticleIDs";
  hid_t ds = H5Dopen2(f, name.c_str(), H5P_DEFAULT);
  hid_t space = H5Dget_space(ds);
  hsize_t n = 0;
  H5Sget_simple_extent_dims(space, &n, nullptr);
  ids.resize(n);
  H5Dread(ds, H5T_NATIVE_ULLONG, H5S_ALL, H5S_ALL, H5P_DEFAULT, ids.data());
  H5Sclose(space);
  H5Dclose(ds);
  H5Fclose(f);
  std::sort(ids.begin(), ids.end());
  return ids;
}

/* Mode 4 writes the snapshot it read again, under the base name with
 * "_converted" and the same number, and ends with status 0. */
TEST_F(Preparation, ConversionWritesTheSnapshotAgainUnderANewName)
{
  fresh_start(3, "conv");
  set_parameter(params, "OutputDir", dir + "/conv/");
  std::string pf = write_params("mode4.param");
  ProcessResult r = program(3, {pf, "4", std::to_string(SNAPNUM)});
  ASSERT_EQ(r.status, 0) << r.output << r.errors;
  EXPECT_NE(r.output.find("Start writing file snap_converted\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("RestartSnapNum 2\n"), std::string::npos);

  std::string snapdir = dir + "/conv/snapshot_002_z127p000/";
  for(int type : {0, 1})
    {
      std::vector<unsigned long long> original = read_ids(snapdir + "snap_002_z127p000.0.hdf5", type);
      std::vector<unsigned long long> converted = read_ids(snapdir + "snap_converted_002_z127p000.0.hdf5", type);
      EXPECT_EQ(original.size(), (size_t) (LATTICE * LATTICE * LATTICE));
      EXPECT_EQ(converted, original) << "type " << type;
    }
}

/* Mode 3 writes the group catalogue of the snapshot named on the command
 * line, in a binary and in the HDF5 format, one file per task, runs the
 * subhalo finder over its groups and ends with status 0; the format without
 * a subhalo catalogue stops after the group catalogue. */
TEST_F(Preparation, GroupCatalogueOfASnapshot)
{
  fresh_start(3, "groups");
  for(const std::string format : {"1", "3"})
    {
      set_parameter(params, "OutputDir", dir + "/groups/");
      set_parameter(params, "FoFFormat", format);
      /* stored snapshots are HDF5 whatever format the initial conditions
       * had: a run begun from plain binary files analyses them as well */
      set_parameter(params, "ICFormat", format);
      std::string pf = write_params("mode3_" + format + ".param");
      ProcessResult r = program(3, {pf, "3", std::to_string(SNAPNUM)});
      ASSERT_EQ(r.status, 0) << r.output << r.errors;
      EXPECT_NE(r.output.find("Group catalogues number 2 saved."), std::string::npos) << r.output;
      EXPECT_NE(r.output.find("Finished FOF, total time doing fof/lumtrak = "), std::string::npos) << r.output;
      EXPECT_TRUE(has_lines(r.output, "\nFinished with LUMTRAK.")) << r.output;
      for(int task = 0; task < 3; task++)
        {
          std::string t = std::to_string(task);
          std::string tab = dir + "/groups/groups_002_z127p000/group_tab_002_z127p000." + t;
          if(format == "3")
            {
              EXPECT_TRUE(std::filesystem::exists(tab + ".hdf5")) << tab;
              std::string sub = dir + "/groups/groups_002_z127p000/velta_lumtrak_tab_002_z127p000." + t + ".hdf5";
              EXPECT_TRUE(std::filesystem::exists(sub)) << sub;
            }
          else
            {
              EXPECT_GE(std::filesystem::file_size(tab), 24u) << tab;
              EXPECT_GE(std::filesystem::file_size(dir + "/groups/groups_002/group_ids_002." + t), 28u);
              /* the subhalo catalogue beside it: at least its headers */
              std::string sub = dir + "/groups/groups_002_z127p000/";
              EXPECT_GE(std::filesystem::file_size(sub + "velta_lumtrak_tab_002_z127p000." + t), 32u);
              EXPECT_GE(std::filesystem::file_size(sub + "subhalo_ids_002_z127p000." + t), 28u);
            }
        }
    }

  /* format 2 has a group catalogue but no subhalo catalogue: the run stops
   * once the group files are written */
  std::filesystem::remove_all(dir + "/groups/groups_002_z127p000");
  set_parameter(params, "FoFFormat", "2");
  std::string pf = write_params("mode3_2.param");
  ProcessResult r = program(3, {pf, "3", std::to_string(SNAPNUM)});
  EXPECT_NE(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("Group catalogues number 2 saved."), std::string::npos) << r.output;
  EXPECT_TRUE(has_lines(r.output, "FoFFromat not supported, exiting....\n"
                                  "Note HDF5 lumtrak output only available when running with VELTA_IO....\n"))
      << r.output;
  EXPECT_NE(r.output.find("endrun called with an error level of 23462342\n"), std::string::npos) << r.output;
  for(int task = 0; task < 3; task++)
    EXPECT_TRUE(std::filesystem::exists(dir + "/groups/groups_002_z127p000/group_tab_002_z127p000." +
                                        std::to_string(task)));
}

/* Mode 5 measures the power spectrum and the two-point correlation
 * function of the snapshot it read and ends with status 0; below two
 * million particles every particle is a sphere centre. */
TEST_F(Preparation, PowerSpectrumOfASnapshot)
{
  fresh_start(3, "power");
  set_parameter(params, "OutputDir", dir + "/power/");
  std::string pf = write_params("mode5.param");
  ProcessResult r = program(3, {pf, "5", std::to_string(SNAPNUM)});
  ASSERT_EQ(r.status, 0) << r.output << r.errors;
  std::string spectrum = dir + "/power/powerspec_002.txt";
  ASSERT_TRUE(std::filesystem::exists(spectrum)) << r.output;
  EXPECT_GT(read_file(spectrum).size(), 0u);
  EXPECT_NE(r.output.find("Total number of particles :  0000000432"), std::string::npos) << r.output;

  std::istringstream correl(read_file(dir + "/power/correl_002.txt"));
  double time, r_mid, xi, count, spheres;
  int nbins;
  correl >> time >> nbins >> r_mid >> xi >> count >> spheres;
  ASSERT_FALSE(correl.fail()) << r.output;
  EXPECT_EQ(nbins, 40);
  EXPECT_EQ(spheres, 432.0) << "every sphere covers the innermost bin";
  EXPECT_NE(r.output.find("end two-point: Took="), std::string::npos) << r.output;
}

/* Every stop of the preparation ends every task with a non-zero status,
 * including those where nothing could be prepared for want of a setting. */
TEST_F(Preparation, StopsOfThePreparation)
{
  fresh_start(1, "stops");
  set_parameter(params, "OutputDir", dir + "/stops/");

  struct Case {
    const char *name;
    std::vector<std::string> args; /* mode and snapshot number */
    Lines changes;
    std::vector<std::string> expected;
    int code; /* endrun code; 0: all tasks stop together without one */
  };
  const Case cases[] = {
      {"mode 2 without number", {"2"}, {}, {"Need to give the snapshot number if you want to restart from a snapshot...\n"}, 0},
      {"mode 3 without number", {"3"}, {}, {"Need to give the snapshot number if FOF/LUMTRAK is selected for output\n"}, 0},
      {"mode 4 without number", {"4"}, {}, {"Need to give the snapshot number if snapshot should be converted\n"}, 0},
      {"mode 5 without number",
       {"5"},
       {},
       {"Need to give the snapshot number if power spectrum and two-point correlation function should be "
        "calculated\n"},
       0},
      {"mode 6 without number", {"6"}, {}, {"Need to give the snipshot number if FOF/LUMTRAK is selected for output\n"}, 0},
      {"IC format", {"0"}, {{"ICFormat", "5"}}, {"ICFormat=5 not supported.\n"}, 0},
      {"snipshot number without list or directory",
       {"6", "99"},
       {},
       {"No snipshot of number 99 found: there is no directory " + dir + "/stops//snipshot_099_zIIIpDDD.\n"},
       0},
      {"number beyond the list without directory",
       {"2", "3"},
       {},
       {"No snapshot of number 3 found: there is no directory " + dir + "/stops//snapshot_003_zIIIpDDD.\n"},
       0},
      {"number of the list without directory",
       {"3", "1"},
       {},
       {"No snapshot of number 1 found: there is no directory " + dir + "/stops//snapshot_001_zIIIpDDD (its output "
        "list entry names " + dir + "/stops//snapshot_001_z000p429).\n"},
       0},
      {"omega",
       {"0"},
       {{"Omega0", "0.3085"}},
       {"\n\nI've found something odd!\n",
        "The mass content accounts only for Omega=0.307,\nbut you specified Omega=0.3085 in the parameterfile.\n",
        "\nI better stop.\n"},
       1},
  };

  for(const Case &c : cases)
    {
      Lines p = params;
      for(const auto &kv : c.changes)
        set_parameter(p, kv.first, kv.second);
      write_parameter_file(dir + "/stop.param", p);
      std::vector<std::string> args = {"stop.param"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      ProcessResult r = program(3, args);
      EXPECT_NE(r.status, 0) << c.name << "\n" << r.output;
      for(const std::string &e : c.expected)
        EXPECT_TRUE(has_lines(r.output, e)) << c.name << "\n" << r.output;
      if(c.code)
        EXPECT_NE(r.output.find(endrun_line(c.code)), std::string::npos) << c.name << "\n" << r.output;
      else
        EXPECT_EQ(r.output.find("endrun called"), std::string::npos) << c.name << "\n" << r.output;
      EXPECT_EQ(r.output.find("Testing ID uniqueness"), std::string::npos) << c.name;
    }

  /* mode 20 from a file whose name has no underscore */
  std::filesystem::copy_file(dir + "/stops/snapshot_002_z127p000/snap_002_z127p000.0.hdf5", dir + "/plain.hdf5");
  Lines p = params;
  set_parameter(p, "InitCondFile", "plain");
  write_parameter_file(dir + "/stop.param", p);
  ProcessResult r = program(3, {"stop.param", "20"});
  EXPECT_NE(r.status, 0);
  /* every task finds the name wanting and stops by itself; the first task
   * to stop ends the job, so the line may come from any of them */
  int stopped_tasks = 0;
  for(int task = 0; task < 3; task++)
    stopped_tasks += r.output.find("code termination on task=" + std::to_string(task) +
                                   ", function 'set_output_counters()'") != std::string::npos;
  EXPECT_GE(stopped_tasks, 1) << r.output;
  EXPECT_NE(r.output.find("Your input file 'plain' lacks an underscore. Cannot infer next snapshot number.\n"),
            std::string::npos)
      << r.output;
}

/* The density check on both sides of its tolerance, against the critical
 * density computed here. */
TEST_F(Preparation, DensityCheckStopsBeyondTheTolerance)
{
  std::string pf = write_params("omega.param");
  double volume_rho = critical_density() * pow(12.5, 3);
  for(double deviation : {-0.0011, 0.0011, -0.0009, 0.0009})
    {
      char mass[64];
      snprintf(mass, sizeof mass, "%.17g", (0.307 + deviation) * volume_rho);
      ProcessResult r = driver(3, {pf, "omega", mass});
      if(fabs(deviation) > 0.001)
        {
          EXPECT_NE(r.status, 0);
          EXPECT_NE(r.output.find(endrun_line(1)), std::string::npos) << r.output;
          /* the job's forwarding of several tasks' output may put another
           * task's line between the two lines of the message */
          char line[128];
          snprintf(line, sizeof line, "The mass content accounts only for Omega=%g,\n", 0.307 + deviation);
          EXPECT_NE(r.output.find(line), std::string::npos) << r.output;
          snprintf(line, sizeof line, "but you specified Omega=%g in the parameterfile.\n", 0.307);
          EXPECT_NE(r.output.find(line), std::string::npos) << r.output;
          EXPECT_EQ(count_occurrences(r.output, "I've found something odd!"), 1) << r.output;
        }
      else
        {
          EXPECT_EQ(r.status, 0) << r.output;
          EXPECT_EQ(count_occurrences(r.output, "no stop\n"), 3) << r.output;
        }
    }
}

/* One dataset of every file of a snapshot directory, in file order, as
 * doubles. */
std::vector<double> read_snapshot_values(const std::string &snapdir, const std::string &name)
{
  std::vector<std::string> files;
  for(const auto &e : std::filesystem::directory_iterator(snapdir))
    if(e.path().extension() == ".hdf5")
      files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  std::vector<double> all;
  for(const std::string &file : files)
    {
      hid_t f = H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
      hid_t ds = H5Dopen2(f, name.c_str(), H5P_DEFAULT);
      hid_t space = H5Dget_space(ds);
      hsize_t n = 0;
      H5Sget_simple_extent_dims(space, &n, nullptr);
      std::vector<double> values(n);
      H5Dread(ds, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data());
      all.insert(all.end(), values.begin(), values.end());
      H5Sclose(space);
      H5Dclose(ds);
      H5Fclose(f);
    }
  return all;
}

/* A contact discontinuity in pressure equilibrium, written as specific
 * energies: density 1 on the left half of a unit box (lattice spacing
 * 1/16) and 1/8 on the right (spacing 1/8), the same particle mass and a
 * uniform pressure, so u = P / ((gamma - 1) rho) jumps by 8.  A fresh start
 * must turn the energies into entropies that give back every particle's
 * energy of the file with its weighted density, also beside the jump where
 * the weighted density depends on the neighbours' entropies.  The run has
 * no comoving integration and starts at time 0: its snapshot carries the
 * tag of z = 0. */
TEST_F(Preparation, ContactInPressureEquilibriumKeepsTheFileEnergies)
{
  const double pressure = 1000, gamma_minus1 = 2.0 / 3;
  auto u_of = [&](const SourceParticle &p) { return pressure / (gamma_minus1 * (p.pos[0] < 0.5 ? 1.0 : 0.125)); };

  All.BoxSize = 1;
  SourceSet set;
  set.time = 0;
  set.redshift = 0;
  set.masstable[0] = 1.0 / 4096;
  MyIDType id = 1;
  for(int side = 0; side < 2; side++)
    {
      int n = side == 0 ? 16 : 8;
      for(int i = 0; i < n / 2; i++)
        for(int j = 0; j < n; j++)
          for(int k = 0; k < n; k++)
            {
              SourceParticle p{};
              p.type = 0;
              p.id = id++;
              p.pos[0] = 0.5 * side + (i + 0.5) / n;
              p.pos[1] = (j + 0.5) / n;
              p.pos[2] = (k + 0.5) / n;
              p.mass = set.masstable[0];
              set.particles.push_back(p);
            }
    }
  /* a fresh start doubles the IDs of the file */
  std::map<unsigned long long, double> u_file;
  for(const SourceParticle &p : set.particles)
    u_file[2 * p.id] = u_of(p);
  std::vector<SourceBlock> blocks = {
      {"POS_", "Coordinates", "f4", 3, {0}, [](const SourceParticle &p, int k) { return p.pos[k]; }, nullptr},
      {"VEL_", "Velocity", "f4", 3, {0}, [](const SourceParticle &, int) { return 0.0; }, nullptr},
      {"ID__", "ParticleIDs", "u8", 1, {0}, nullptr, [](const SourceParticle &p, int) { return p.id; }},
      /* initial conditions carry both gas blocks; the energies are read last */
      {"ENTR", "Entropy", "f4", 1, {0}, [&](const SourceParticle &p, int) { return u_of(p); }, nullptr},
      {"U___", "InternalEnergy", "f4", 1, {0}, [&](const SourceParticle &p, int) { return u_of(p); }, nullptr},
  };
  write_particle_files(dir, set, blocks, {"--format", "3", "--out", dir + "/ics/contact"});

  set_parameter(params, "InitCondFile", "ics/contact");
  set_parameter(params, "BoxSize", "1");
  set_parameter(params, "ComovingIntegrationOn", "0");
  set_parameter(params, "TimeBegin", "0");
  set_parameter(params, "TimeMax", "0.01");
  set_parameter(params, "OutputListOn", "0");
  set_parameter(params, "TimeOfFirstSnapshot", "0");
  set_parameter(params, "TimeBetSnapshot", "0.005");

  for(int ntask : {1, 3})
    {
      std::string out = "contact" + std::to_string(ntask);
      std::filesystem::create_directories(dir + "/" + out);
      set_parameter(params, "OutputDir", dir + "/" + out + "/");
      std::string pf = write_params(out + ".param");
      ProcessResult r = driver(ntask, {pf, "prepare", "0", "-1", out + ".dump", std::to_string(SNAPNUM)});
      ASSERT_EQ(r.status, 0) << r.output << r.errors;

      std::string snapdir = dir + "/" + out + "/snapshot_002_z000p000";
      ASSERT_TRUE(std::filesystem::exists(snapdir + "/snap_002_z000p000.0.hdf5")) << r.output;
      std::vector<double> ids = read_snapshot_values(snapdir, "/PartType0/ParticleIDs");
      std::vector<double> u = read_snapshot_values(snapdir, "/PartType0/InternalEnergy");
      ASSERT_EQ(ids.size(), set.particles.size());
      ASSERT_EQ(u.size(), ids.size());
      double worst = 0;
      for(size_t n = 0; n < ids.size(); n++)
        {
          double want = u_file.at((unsigned long long) ids[n]);
          worst = std::max(worst, fabs(u[n] - want) / want);
        }
      EXPECT_LE(worst, 1e-6) << "largest relative deviation from the file's energies on " << ntask << " tasks";
    }
}

/* Duplicate IDs on 3 tasks: within the sorted share of one task and across
 * the border of two shares; a task without particles. */
TEST_F(Preparation, IdUniquenessOnThreeTasks)
{
  std::string pf = write_params("ids.param");
  const struct {
    const char *scenario;
    int code;
    const char *line;
  } cases[] = {
      {"unique", 0, "success.  took="},
      {"within", 12, "non-unique ID=0000000007 found on task=1 (i=2 NumPart=4)\n"},
      {"border", 13, "non-unique ID=4 found on task=0\n"},
      {"empty", 8, "need at least one particle per cpu\n"},
  };
  for(const auto &c : cases)
    {
      ProcessResult r = driver(3, {pf, "ids", c.scenario});
      EXPECT_NE(r.output.find(c.line), std::string::npos) << c.scenario << "\n" << r.output;
      if(c.code)
        {
          EXPECT_NE(r.status, 0) << c.scenario;
          EXPECT_NE(r.output.find(endrun_line(c.code)), std::string::npos) << c.scenario << "\n" << r.output;
        }
      else
        EXPECT_EQ(count_occurrences(r.output, "no stop\n"), 3) << r.output;
    }
}

}  // namespace
