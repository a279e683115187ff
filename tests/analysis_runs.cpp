/* Run modes 3, 5 and 6 on the outputs of a run without output lists.
 *
 * A small run from dark matter in clumps (gas added at the start, whose
 * densest part forms stars), begun from plain binary initial conditions
 * with ICFormat 1, writes snapshots and snipshots at regular spacing in a
 * (OutputListOn 0, SmallOutputListOn 0) on 3 tasks, each snapshot with its
 * catalogues; its last snipshot and its final snapshot are made at the
 * same step.  With the same parameter file, on 3 tasks, run mode 3 writes
 * the catalogues of a snapshot, run mode 5 its power spectrum and
 * correlation function and run mode 6 the catalogues of a snipshot.
 * The redshift tags of the names are those of the time in each output's
 * header (read with h5py by tests/analysis_runs_readback.py).  Both
 * catalogues of the snapshot, the run's and run mode 3's, state what the
 * snapshot holds: their fields follow from its blocks over their own
 * members, and they agree with each other; the particles of both
 * group-particle files are the snapshot's.  The gas starts colder than the
 * energy floor, so that part of it lies below the floor at the snapshot:
 * its stored energies are its own, as its temperatures say, and run mode 3
 * rebuilds the state from them.  Those of the snipshot state what it holds
 * or determines, as the snapshot's catalogues of the same time do, and
 * leave out what it cannot determine.  The logs hold text only.  Numbers
 * with no output, or with two, stop with their messages. */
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
const std::string READBACK = std::string(PCX_SOURCE_DIR) + "/tests/analysis_runs_readback.py";

constexpr double BOX = 12.5, OMEGA0 = 0.307, A_BEGIN = 0.0078125, A_END = 0.0079;

/* A uniform background and a few dense clumps of dark matter, at rest. */
std::string clump_description(void)
{
  std::mt19937_64 rng(46);
  const std::vector<DescriptionClump> clumps = {
      {{3.0, 4.0, 5.0}, 70}, {{9.0, 2.5, 7.5}, 50}, {{6.0, 10.0, 2.0}, 40}, {{1.5, 8.0, 10.5}, 36}};
  std::vector<std::array<double, 3>> pos = clumps_in_background(rng, BOX, 0.07, 150, clumps);

  /* at rest, at the mean matter density of the box */
  std::vector<unsigned long long> ids;
  for(size_t i = 0; i < pos.size(); i++)
    ids.push_back(100 + 3 * i);
  return dark_matter_description(A_BEGIN, BOX, OMEGA0, box_particle_mass(BOX, OMEGA0, (double) pos.size()), pos,
                                 nullptr, ids);
}

/* the names of the directories in dir that begin with prefix */
std::vector<std::string> directories(const std::string &dir, const std::string &prefix)
{
  std::vector<std::string> found;
  for(const auto &entry : fs::directory_iterator(dir))
    if(entry.is_directory() && entry.path().filename().string().rfind(prefix, 0) == 0)
      found.push_back(entry.path().filename().string());
  return found;
}

/* the tag "zIIIpDDD" of the time in the header of the particle files in dir */
std::string header_tag(const std::string &dir)
{
  ProcessResult r = run_process({PYTHON, READBACK, "tag", dir});
  EXPECT_EQ(r.status, 0) << r.output << r.errors;
  return r.output.substr(0, r.output.find('\n'));
}

class AnalysisRuns : public testing::Test {
protected:
  static std::string dir, out, run_output;
  static bool run_ok;

  /* the run, once for all tests of the file */
  static void SetUpTestSuite()
  {
    dir = make_scratch_dir("analysis_runs");
    out = dir + "/out";
    fs::create_directories(out);
    ProcessResult ics = make_ics_from_description(MAKE_ICS, dir, clump_description(), "1");
    run_ok = ics.status == 0;
    if(!run_ok)
      {
        run_output = ics.errors;
        return;
      }

    Lines params = fixture_parameters(out);
    set_parameter(params, "InitCondFile", dir + "/ics");
    set_parameter(params, "ICFormat", "1");
    set_parameter(params, "TimeBegin", exact_number(A_BEGIN));
    set_parameter(params, "TimeMax", exact_number(A_END));
    set_parameter(params, "OutputListOn", "0");
    set_parameter(params, "TimeOfFirstSnapshot", exact_number(A_BEGIN));
    set_parameter(params, "TimeBetSnapshot", "1.005");
    set_parameter(params, "SmallOutputListOn", "0");
    /* the second snipshot is due 1.6e-12 in ln a before TimeMax, less than a
     * tick of the timeline: it is made at the last step, at whose end the
     * run writes its final snapshot of the same particles */
    set_parameter(params, "TimeOfFirstSmallSnapshot", "0.00785");
    set_parameter(params, "TimeBetSmallSnapshot", "1.00636942675");
    set_parameter(params, "FoFFormat", "3");
    /* snipshots store no smoothing lengths; run mode 6 starts from the tree */
    set_parameter(params, "MinGasHsmlFractional", "0");
    /* the dense gas of the clumps forms a few stars in the steps of the run */
    set_parameter(params, "SF_SchmidtLawCoeff_MSUNpYRpKPC2", "0.05");
    set_parameter(params, "Generations", "4");
    set_parameter(params, "PartAllocFactor", "4.0");
    /* the gas starts colder than the energy floor: the kicks raise it to
     * the floor, and gas that has expanded since its last kick lies below
     * it at the outputs */
    set_parameter(params, "MinGasTemp", "300");
    write_parameter_file(dir + "/param.txt", params);

    /* for run mode 6 on a snipshot with metallicities written into it:
     * thresholds of star formation among the densities of the clumps' gas,
     * where they depend on its metallicity */
    set_parameter(params, "SF_THRESH_MinOverDens", "1");
    set_parameter(params, "SF_THRESH_MetDepSFThreshNorm_HpCM3", "300");
    set_parameter(params, "SF_THRESH_MetDepSFThreshMaxThresh_HpCM3", "3000");
    write_parameter_file(dir + "/param_metals.txt", params);

    ProcessResult run = run_mpi(3, {PCX_EXECUTABLE, "param.txt"}, dir);
    run_ok = run.status == 0;
    run_output = run.output + run.errors;
  }

  void SetUp() override
  {
    ASSERT_TRUE(run_ok) << output_tail(run_output);
    /* the finder's report lines among them */
    ASSERT_NE(run_output.find("Writing block"), std::string::npos) << output_tail(run_output);
    EXPECT_EQ(run_output.find('\0'), std::string::npos) << "the run printed a NUL byte";
  }

  ProcessResult program(int ntask, const std::string &mode, const std::string &num,
                        const std::string &param = "param.txt")
  {
    return run_mpi(ntask, {PCX_EXECUTABLE, param, mode, num}, dir);
  }

  ProcessResult readback(const std::vector<std::string> &args)
  {
    std::vector<std::string> argv = {PYTHON, READBACK};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv);
  }

  /* the one directory of out named prefix + tag */
  std::string only(const std::string &prefix)
  {
    std::vector<std::string> found = directories(out, prefix);
    EXPECT_EQ(found.size(), 1u) << prefix;
    return found.empty() ? std::string() : found[0];
  }
};

std::string AnalysisRuns::dir, AnalysisRuns::out, AnalysisRuns::run_output;
bool AnalysisRuns::run_ok = false;

TEST_F(AnalysisRuns, RegularlySpacedOutputsAreAnalysedUnderTheirOwnNames)
{
  /* the run wrote several of each, named after the times it reached */
  ASSERT_GE(directories(out, "snapshot_").size(), 3u);
  ASSERT_GE(directories(out, "snipshot_").size(), 2u);

  /* run mode 3 on snapshot 1: its catalogues are those of the run */
  const std::string snap1 = only("snapshot_001_z");
  const std::string tag1 = header_tag(out + "/" + snap1);
  EXPECT_EQ(snap1, "snapshot_001_" + tag1);
  const std::string groups1 = "groups_001_" + tag1, particles1 = "particledata_001_" + tag1;
  ASSERT_TRUE(fs::is_directory(out + "/" + groups1)) << "the run's own catalogue";
  fs::rename(out + "/" + groups1, dir + "/onthefly_" + groups1);
  ProcessResult run_particles = run_process({PYTHON, READBACK, "particles", out + "/" + snap1, out + "/" + particles1});
  EXPECT_EQ(run_particles.status, 0) << run_particles.output << run_particles.errors;

  /* the snapshot's gas below the floor is stored in its own state, which
   * run mode 3 takes up */
  ProcessResult energies =
      run_process({PYTHON, READBACK, "energies", out + "/" + snap1, fixture_cooling_tables()});
  EXPECT_EQ(energies.status, 0) << energies.output << energies.errors;
  std::smatch below;
  ASSERT_TRUE(std::regex_search(energies.output, below, std::regex("below_floor (\\d+)"))) << energies.output;
  EXPECT_GT(std::stoi(below[1]), 0) << energies.output;

  ProcessResult mode3 = program(3, "3", "1");
  ASSERT_EQ(mode3.status, 0) << output_tail(mode3.output) << mode3.errors;
  EXPECT_EQ(mode3.output.find('\0'), std::string::npos) << "run mode 3 printed a NUL byte";
  EXPECT_EQ(directories(out, "groups_001_"), std::vector<std::string>{groups1});
  ProcessResult same = run_process({PYTHON, READBACK, "same", out + "/" + groups1, "3", dir + "/onthefly_" + groups1,
                                    "3"});
  EXPECT_EQ(same.status, 0) << same.output << same.errors;

  /* each catalogue of snapshot 1 describes the snapshot, temperatures
   * through the cooling tables too */
  for(const std::string &catalogue : {out + "/" + groups1, dir + "/onthefly_" + groups1})
    {
      ProcessResult derived =
          run_process({PYTHON, READBACK, "derive", out + "/" + snap1, catalogue, "3", fixture_cooling_tables()});
      EXPECT_EQ(derived.status, 0) << catalogue << "\n" << derived.output << derived.errors;
    }
  ProcessResult mode3_particles =
      run_process({PYTHON, READBACK, "particles", out + "/" + snap1, out + "/" + particles1});
  EXPECT_EQ(mode3_particles.status, 0) << mode3_particles.output << mode3_particles.errors;

  /* the box holds no metals yet: with smoothed metallicities that vary from
   * particle to particle written into the snapshot, run mode 3 takes the
   * stored ones, not ones smoothed anew */
  ProcessResult metals = run_process({PYTHON, READBACK, "metals", out + "/" + snap1});
  ASSERT_EQ(metals.status, 0) << metals.output << metals.errors;
  fs::remove_all(out + "/" + groups1);
  ProcessResult mode3_metals = program(3, "3", "1");
  ASSERT_EQ(mode3_metals.status, 0) << output_tail(mode3_metals.output) << mode3_metals.errors;
  ProcessResult derived_metals = run_process(
      {PYTHON, READBACK, "derive", out + "/" + snap1, out + "/" + groups1, "3", fixture_cooling_tables()});
  EXPECT_EQ(derived_metals.status, 0) << derived_metals.output << derived_metals.errors;

  /* run mode 5 on snapshot 2: the files of its number, its own time inside */
  const std::string snap2 = only("snapshot_002_z");
  ProcessResult mode5 = program(3, "5", "2");
  ASSERT_EQ(mode5.status, 0) << output_tail(mode5.output) << mode5.errors;
  EXPECT_TRUE(fs::exists(out + "/powerspec_002.txt"));
  std::istringstream correl(read_file(out + "/correl_002.txt"));
  double time = 0;
  correl >> time;
  double a2 = 1 / (1 + std::stod(snap2.substr(snap2.find("_z") + 2, 3)) +
                   std::stod(snap2.substr(snap2.find("_z") + 6, 3)) / 1000);
  EXPECT_NEAR(time, a2, 1e-7) << "the correlation file holds the time of snapshot 2";

  /* run mode 6 on snipshot 1: the group catalogue under the snipshot's tag */
  const std::string snip1 = only("snipshot_001_z");
  const std::string tag_snip1 = header_tag(out + "/" + snip1);
  EXPECT_EQ(snip1, "snipshot_001_" + tag_snip1);
  ProcessResult mode6 = program(3, "6", "1");
  ASSERT_EQ(mode6.status, 0) << output_tail(mode6.output) << mode6.errors;
  const std::string groups_snip1 = out + "/groups_snip_001_" + tag_snip1;
  const std::string particles_snip1 = out + "/particledata_snip_001_" + tag_snip1;
  EXPECT_EQ(directories(out, "groups_snip_"), std::vector<std::string>{"groups_snip_001_" + tag_snip1});
  for(int task = 0; task < 3; task++)
    EXPECT_TRUE(fs::exists(groups_snip1 + "/group_snip_tab_001_" + tag_snip1 + "." + std::to_string(task) + ".hdf5"))
        << task;
  /* its group-particle files hold the snipshot's particles as stored,
   * temperatures and the stars' smoothed metallicities included */
  ProcessResult mode6_particles = readback({"particles", out + "/" + snip1, particles_snip1});
  EXPECT_EQ(mode6_particles.status, 0) << mode6_particles.output << mode6_particles.errors;

  /* snipshot 1 holds the particles of the final snapshot 3: run mode 3 on
   * that gives every field the snipshot determines, and the star-forming
   * gas, which run mode 6 finds from the snipshot's blocks as the run does */
  const std::string snap3 = only("snapshot_003_z");
  ASSERT_EQ(snap3, "snapshot_003_" + tag_snip1) << "the last snipshot and the final snapshot share their time";
  ProcessResult mode3_final = program(3, "3", "3");
  ASSERT_EQ(mode3_final.status, 0) << output_tail(mode3_final.output) << mode3_final.errors;
  ProcessResult against_snapshot =
      readback({"snip_vs_snapshot", groups_snip1, out + "/groups_003_" + tag_snip1, "3", out + "/" + snap3});
  EXPECT_EQ(against_snapshot.status, 0) << against_snapshot.output << against_snapshot.errors;

  /* with metallicities written into the snipshot, and thresholds of star
   * formation where they depend on them, every field of the catalogues
   * follows from the snipshot's blocks over their members, and so do the
   * stars' smoothed metallicities of the group-particle files */
  ProcessResult metals6 = readback({"snip_metals", out + "/" + snip1});
  ASSERT_EQ(metals6.status, 0) << metals6.output << metals6.errors;
  ProcessResult mode6_metals = program(3, "6", "1", "param_metals.txt");
  ASSERT_EQ(mode6_metals.status, 0) << output_tail(mode6_metals.output) << mode6_metals.errors;
  ProcessResult derived_snip = readback({"derive_snip", out + "/" + snip1, groups_snip1, particles_snip1, "3"});
  EXPECT_EQ(derived_snip.status, 0) << derived_snip.output << derived_snip.errors;
  ProcessResult metals_particles = readback({"particles", out + "/" + snip1, particles_snip1});
  EXPECT_EQ(metals_particles.status, 0) << metals_particles.output << metals_particles.errors;
}

/* Numbers that name no output, or two, stop before anything is read, with
 * a message that names what was looked for; a directory of the number
 * without particle files stops the reader, which names the files tried. */
TEST_F(AnalysisRuns, MissingAndAmbiguousNumbersStop)
{
  const std::string snap0 = only("snapshot_000_z"), snip0 = only("snipshot_000_z");
  struct Case {
    const char *name;
    const char *mode, *num;
    const char *extra_directory; /* made for the case, removed after it */
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"snapshot without directory", "3", "7", nullptr,
       {"No snapshot of number 7 found: there is no directory " + out + "//snapshot_007_zIIIpDDD.\n"}},
      {"snipshot without directory", "6", "9", nullptr,
       {"No snipshot of number 9 found: there is no directory " + out + "//snipshot_009_zIIIpDDD.\n"}},
      {"two snapshots of one number", "5", "0", "snapshot_000_z042p500",
       {"The snapshot number 0 is ambiguous: 2 directories match " + out + "//snapshot_000_zIIIpDDD",
        out + "//snapshot_000_z042p500\n", out + "//" + snap0 + "\n"}},
      {"two snipshots of one number", "6", "0", "snipshot_000_z042p500",
       {"The snipshot number 0 is ambiguous: 2 directories match", out + "//snipshot_000_z042p500\n",
        out + "//" + snip0 + "\n"}},
      {"snapshot directory without files", "3", "8", "snapshot_008_z041p000",
       {"\nCan't find initial conditions file.\n",
        "neither as '" + out + "//snapshot_008_z041p000/snap_008_z041p000.0.hdf5'\nnor as '" + out +
            "//snapshot_008_z041p000/snap_008_z041p000.hdf5'\n"}},
  };

  for(const Case &c : cases)
    {
      SCOPED_TRACE(c.name);
      if(c.extra_directory)
        fs::create_directory(out + "/" + c.extra_directory);
      ProcessResult r = program(3, c.mode, c.num);
      if(c.extra_directory)
        fs::remove(out + "/" + c.extra_directory);
      EXPECT_NE(r.status, 0) << r.output;
      for(const std::string &e : c.expected)
        EXPECT_TRUE(has_lines(r.output, e)) << output_tail(r.output);
      EXPECT_EQ(r.output.find("Testing ID uniqueness"), std::string::npos) << output_tail(r.output);
    }
}

}  // namespace
