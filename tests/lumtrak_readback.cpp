/* The HDF5 group and subhalo catalogues of run mode 3 through the reader of
 * the catalogue example, scripts/read_catalogues.py (h5py, numpy).  A run on
 * 2 tasks from dark-matter clumps (a halo with a satellite, a single clump,
 * one across a box corner, each with the velocity dispersion of a
 * self-gravitating sphere, so that some particles are unbound; the start
 * adds the gas) writes the snapshot at its start and stops after one tiny
 * step; run mode 3 on 2 tasks writes its catalogues.  The reader must pass
 * them, with the particle files and the group-particle files, and must fail
 * on copies with a subhalo heavier than its group, an ID in two subhaloes,
 * an ID outside its group, a header count that does not match the datasets
 * and no subhalo catalogue at all. */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::pair<std::string, std::string>>;

const std::string PYTHON = "/usr/bin/python3";
const std::string READER = std::string(PCX_SOURCE_DIR) + "/scripts/read_catalogues.py";

constexpr double BOX = 12.5, OMEGA0 = 0.307, A_BEGIN = 0.0078125;

std::string clump_description(void)
{
  const double g = description_gravity();

  struct Clump {
    std::array<double, 3> centre;
    int n;
    double radius;
  };
  /* the halo: a dense core in a wide envelope (its centre denser than the
   * satellite's), and the satellite */
  const Clump clumps[] = {{{3.0, 4.0, 5.0}, 60, 0.03},
                          {{3.0, 4.0, 5.0}, 110, 0.12},
                          {{3.35, 4.0, 5.0}, 45, 0.035},
                          {{9.0, 2.5, 7.5}, 70, 0.05},
                          {{0.02, 12.48, 0.03}, 45, 0.05}};
  const int nbackground = 150;
  int ntotal = nbackground;
  for(const Clump &c : clumps)
    ntotal += c.n;
  const double mass = box_particle_mass(BOX, OMEGA0, ntotal);

  std::mt19937_64 rng(2026121535);
  std::uniform_real_distribution<double> uni(0.0, BOX);
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::vector<std::array<double, 3>> pos, vel;
  for(int i = 0; i < nbackground; i++)
    {
      pos.push_back({uni(rng), uni(rng), uni(rng)});
      vel.push_back({30 * gauss(rng), 30 * gauss(rng), 30 * gauss(rng)});
    }
  for(const Clump &c : clumps)
    {
      /* the 1-d dispersion of a Gaussian sphere in virial equilibrium at its
       * physical radius; files store peculiar velocities over sqrt(a) */
      double sigma = sqrt(g * c.n * mass / (6 * sqrt(M_PI) * A_BEGIN * c.radius)) / sqrt(A_BEGIN);
      for(int i = 0; i < c.n; i++)
        {
          std::array<double, 3> x, v;
          for(int k = 0; k < 3; k++)
            {
              x[k] = fmod(c.centre[k] + c.radius * gauss(rng) + BOX, BOX);
              v[k] = sigma * gauss(rng);
            }
          pos.push_back(x);
          vel.push_back(v);
        }
    }

  std::vector<unsigned long long> ids(pos.size());
  for(size_t i = 0; i < ids.size(); i++)
    ids[i] = 1 + i;
  std::shuffle(ids.begin(), ids.end(), rng);
  return dark_matter_description(A_BEGIN, BOX, OMEGA0, mass, pos, &vel, ids);
}

ProcessResult read_catalogues(const std::string &outdir) { return run_process({PYTHON, READER, outdir, "0"}); }

/* A copy of the output directory with one change made by a few lines of
 * h5py to its subhalo catalogue: `files` are its files in task order, `f`
 * the one of task 0, column(path) a dataset over all files, set_id(i, id)
 * writes entry i of the global ID list.  Returns the reader's verdict. */
ProcessResult read_changed_copy(const std::string &dir, const std::string &name, const std::string &change)
{
  const std::string copy = dir + "/" + name;
  fs::remove_all(copy);
  fs::copy(dir + "/out", copy, fs::copy_options::recursive);
  const std::string script =
      "import glob, sys\n"
      "import h5py\n"
      "import numpy as np\n"
      "names = glob.glob(sys.argv[1] + '/groups_000_z*/velta_lumtrak_tab_000_*.hdf5')\n"
      "files = [h5py.File(n, 'r+') for n in sorted(names, key=lambda n: int(n.split('.')[-2]))]\n"
      "def column(path):\n"
      "    return np.concatenate([g[path][...] for g in files if path in g])\n"
      "def set_id(i, value):\n"
      "    done = 0\n"
      "    for g in files:\n"
      "        first, n = int(g['Header'].attrs['SendOffSetTask']), int(g['Header'].attrs['Nids'])\n"
      "        if first <= i < first + n:\n"
      "            g['IDs/ParticleID'][i - first] = value\n"
      "            done += 1\n"
      "    assert done == 1\n"
      "f = files[0]\n" +
      change +
      "for g in files:\n"
      "    g.close()\n";
  ProcessResult edit = run_process({PYTHON, "-c", script, copy});
  EXPECT_EQ(edit.status, 0) << name << ": " << edit.output << edit.errors;
  return read_catalogues(copy);
}

TEST(LumtrakReadback, ModeThreeCataloguesPassTheReaderAndDamagedCopiesFail)
{
  std::string dir = make_scratch_dir("lumtrak_readback");
  Lines params;
  ProcessResult run = write_start_snapshot(MAKE_ICS, dir, clump_description(), A_BEGIN, params);
  ASSERT_EQ(run.status, 0) << output_tail(run.output) << run.errors;

  /* the catalogues the run wrote at its last snapshot make way for those of
   * run mode 3 */
  ProcessResult mode3 = catalogues_of_snapshot(2, dir, "param.txt", 0);
  ASSERT_EQ(mode3.status, 0) << output_tail(mode3.output) << mode3.errors;

  ProcessResult r = read_catalogues(dir + "/out");
  ASSERT_EQ(r.status, 0) << r.output << r.errors;
  EXPECT_NE(r.output.find("2 files, 3 groups"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("checked subhalo masses against the particle files: yes\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("checked the subhaloes of the group-particle files: yes\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("all checks passed\n"), std::string::npos) << r.output;

  /* the checks had something to check: the halo holds its satellite as a
   * subhalo of its own, and some groups hold unbound particles */
  std::regex group_line("\ngroup (\\d+): \\d+ particles, [^\n]*; (\\d+) subhalo\\(es\\) hold [^ ]+ \\(([.0-9]+) %\\)");
  int with_satellites = 0, with_unbound = 0;
  for(std::sregex_iterator it(r.output.begin(), r.output.end(), group_line), end; it != end; ++it)
    {
      with_satellites += std::stoi((*it)[2]) >= 2;
      with_unbound += std::stod((*it)[3]) < 99.95;
    }
  EXPECT_GE(with_satellites, 1) << r.output;
  EXPECT_GE(with_unbound, 1) << r.output;

  struct Damage {
    const char *name, *change, *message;
  };
  const Damage damages[] = {
      {"heavy_subhalo",
       "f['Subhalo/Mass'][0] = 1.01 * f['FOF/GroupMass'][0]\n",
       "FAILED: group 0: subhaloes hold"},
      {"id_in_two_subhaloes",
       "offset = column('Subhalo/SubOffset')\n"
       "set_id(offset[1], column('IDs/ParticleID')[offset[0]])\n",
       "FAILED: ID \\d+ is in subhalo 0 and in subhalo 1\n"},
      {"id_outside_its_group",
       "set_id(0, 987654321)\n",
       "FAILED: subhalo 0: ID 987654321 is not a particle of group 0\n"},
      {"header_count",
       "f['Header'].attrs['Nsubgroups'] = f['Header'].attrs['Nsubgroups'] + 1\n",
       "Subhalo/SubLength has shape"},
      {"no_subhalo_files",
       "import os\n"
       "for g in files:\n"
       "    os.remove(g.filename)\n",
       "FAILED: no velta_lumtrak_tab_\\*\\.<task>\\.hdf5 files in "},
  };
  for(const Damage &d : damages)
    {
      SCOPED_TRACE(d.name);
      ProcessResult bad = read_changed_copy(dir, d.name, d.change);
      EXPECT_EQ(bad.status, 1) << bad.output << bad.errors;
      EXPECT_TRUE(std::regex_search(bad.output, std::regex(d.message))) << bad.output;
      EXPECT_EQ(bad.output.find("all checks passed"), std::string::npos) << bad.output;
    }
}

}  // namespace
