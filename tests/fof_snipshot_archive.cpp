/* The catalogues of a snipshot packed into one archive.  A small run in
 * clumps of dark matter (the start adds the gas) writes a snipshot; run
 * mode 6 writes its group and subhalo catalogues (HDF5) on 3 tasks, once
 * unpacked and once with SmallOutputTar.  The packed run must leave one
 * archive holding every file of the unpacked run's directory and no
 * directory beside it; tests/fof_snipshot_archive_compare.py (tarfile,
 * h5py) reads every file out of the archive and finds each dataset and
 * attribute equal to the unpacked run's. */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::pair<std::string, std::string>>;

const std::string PYTHON = "/usr/bin/python3";
const std::string COMPARE = std::string(PCX_SOURCE_DIR) + "/tests/fof_snipshot_archive_compare.py";

constexpr double BOX = 12.5, OMEGA0 = 0.307, A_BEGIN = 0.0078125, A_END = 0.0079, A_SNIP = 0.00785;

/* a uniform background and clumps large enough to hold subhaloes */
std::string clump_description(void)
{
  std::mt19937_64 rng(2026121544);
  const std::vector<DescriptionClump> clumps = {
      {{3.0, 4.0, 5.0}, 120}, {{3.3, 4.1, 5.0}, 50}, {{9.0, 2.5, 7.5}, 80}, {{6.0, 10.0, 2.0}, 60}};
  std::vector<std::array<double, 3>> pos = clumps_in_background(rng, BOX, 0.05, 300, clumps);

  /* at rest, at the mean matter density */
  std::vector<unsigned long long> ids;
  for(size_t i = 0; i < pos.size(); i++)
    ids.push_back(1 + i);
  return dark_matter_description(A_BEGIN, BOX, OMEGA0, box_particle_mass(BOX, OMEGA0, (double) pos.size()), pos,
                                 nullptr, ids);
}

/* the entries of dir whose names begin with prefix */
std::vector<std::string> entries(const std::string &dir, const std::string &prefix)
{
  std::vector<std::string> found;
  for(const auto &entry : fs::directory_iterator(dir))
    if(entry.path().filename().string().rfind(prefix, 0) == 0)
      found.push_back(entry.path().string());
  return found;
}

TEST(FofSnipshotArchive, GroupAndSubhaloCataloguesInOneArchive)
{
  std::string dir = make_scratch_dir("fof_snipshot_archive");
  ProcessResult ics = make_ics_from_description(MAKE_ICS, dir, clump_description(), "3");
  ASSERT_EQ(ics.status, 0) << ics.errors;

  Lines params = listed_output_parameters(dir, "3", A_BEGIN, A_END, {A_END}, {A_SNIP});
  write_parameter_file(dir + "/param.txt", params);
  ProcessResult run = run_mpi(2, {PCX_EXECUTABLE, "param.txt"}, dir);
  ASSERT_EQ(run.status, 0) << output_tail(run.output) << run.errors;
  const std::string out = dir + "/out";
  ASSERT_EQ(entries(out, "snipshot_000_z").size(), 1u);

  /* unpacked: the directory of both catalogues, kept aside */
  ProcessResult plain = run_mpi(3, {PCX_EXECUTABLE, "param.txt", "6", "0"}, dir);
  ASSERT_EQ(plain.status, 0) << output_tail(plain.output) << plain.errors;
  std::vector<std::string> catalogue = entries(out, "groups_snip_000_z");
  ASSERT_EQ(catalogue.size(), 1u);
  const std::string name = fs::path(catalogue[0]).filename().string();
  fs::rename(catalogue[0], dir + "/unpacked");

  Lines packed = params;
  set_parameter(packed, "SmallOutputTar", "1");
  write_parameter_file(dir + "/param_tar.txt", packed);
  ProcessResult tar = run_mpi(3, {PCX_EXECUTABLE, "param_tar.txt", "6", "0"}, dir);
  ASSERT_EQ(tar.status, 0) << output_tail(tar.output) << tar.errors;
  EXPECT_EQ(count_occurrences(tar.output, "Taring group snipshot\n"), 1) << output_tail(tar.output);

  std::vector<std::string> left = entries(out, "groups_snip_000_z");
  ASSERT_EQ(left.size(), 1u) << "one archive and nothing beside it";
  EXPECT_EQ(left[0], out + "/" + name + ".tar");
  EXPECT_TRUE(fs::is_regular_file(left[0]));

  ProcessResult same = run_process({PYTHON, COMPARE, left[0], name, dir + "/unpacked", "3"});
  EXPECT_EQ(same.status, 0) << same.output << same.errors;
  std::cout << same.output;
  if(!HasFailure())
    fs::remove_all(dir);
}

}  // namespace
