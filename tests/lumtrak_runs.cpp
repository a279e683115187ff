/* Subhalo catalogues of run mode 3 against the particles of the snapshot.
 * A small box of dark matter in clumps with substructure, stars, two black
 * holes and low-resolution particles around one group, and one hot clump
 * that binds nothing (the start adds the gas), is written as a snapshot at the start of a run of a few tiny steps; a
 * script gives its gas, stars and black holes varied galaxy-formation
 * fields; run mode 3 then writes the HDF5 catalogues of that snapshot on 1
 * and on 3 tasks.  tests/lumtrak_runs_readback.py (numpy, h5py) recomputes
 * every property it can from the snapshot's particles and the catalogue's
 * membership lists and compares; the two catalogues must agree. */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "lumtrak_box.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::pair<std::string, std::string>>;

const std::string PYTHON = "/usr/bin/python3";
const std::string READBACK = std::string(PCX_SOURCE_DIR) + "/tests/lumtrak_runs_readback.py";

constexpr double A_SNAP = 0.0078125;

std::string only_directory(const std::string &dir, const std::string &prefix)
{
  std::vector<std::string> found;
  for(const auto &entry : fs::directory_iterator(dir))
    if(entry.is_directory() && entry.path().filename().string().rfind(prefix, 0) == 0)
      found.push_back(entry.path().string());
  EXPECT_EQ(found.size(), 1u) << prefix << " in " << dir;
  return found.empty() ? dir + "/" + prefix + "-missing" : found[0];
}

std::string number(double x)
{
  char text[32];
  snprintf(text, sizeof text, "%.17g", x);
  return text;
}

std::string tail(const std::string &text) { return text.substr(text.size() > 4000 ? text.size() - 4000 : 0); }

TEST(LumtrakRuns, SubhaloCataloguesAgainstTheSnapshotParticles)
{
  std::string dir = make_scratch_dir("lumtrak_runs");
  write_file(dir + "/ics.txt", clumpy_box_description(A_SNAP));
  ProcessResult ics = run_process({MAKE_ICS, "--format", "3", "--out", dir + "/ics", "--input", dir + "/ics.txt"});
  ASSERT_EQ(ics.status, 0) << ics.errors;

  write_file(dir + "/snapshot_times.txt", number(A_SNAP) + "\n");
  Lines params = fixture_parameters(dir + "/out");
  set_parameter(params, "InitCondFile", dir + "/ics");
  set_parameter(params, "ICFormat", "3");
  set_parameter(params, "TimeBegin", number(A_SNAP));
  set_parameter(params, "TimeMax", number(A_SNAP * (1 + 1e-6)));
  set_parameter(params, "MaxSizeTimestep", "2.5e-7");
  set_parameter(params, "OutputListOn", "1");
  set_parameter(params, "OutputListFilename", dir + "/snapshot_times.txt");
  set_parameter(params, "FoFFormat", "3");
  write_parameter_file(dir + "/param.txt", params);
  fs::create_directories(dir + "/out");
  /* only the snapshot at the start is needed: the run ends after its first step */
  write_file(dir + "/out/stop", "");

  /* a run of a few tiny steps writes the snapshot at its start */
  ProcessResult run = run_mpi(2, {PCX_EXECUTABLE, "param.txt"}, dir);
  ASSERT_EQ(run.status, 0) << tail(run.output) << run.errors;
  const std::string out = dir + "/out";
  const std::string snap = only_directory(out, "snapshot_000_z");

  ProcessResult prep = run_process({PYTHON, READBACK, "prepare", snap});
  ASSERT_EQ(prep.status, 0) << prep.output << prep.errors;

  /* run mode 3 on 1 task, then on 3 tasks */
  std::string catalogues[2];
  const int ntasks[2] = {1, 3};
  for(int c = 0; c < 2; c++)
    {
      SCOPED_TRACE("tasks " + std::to_string(ntasks[c]));
      /* the run that wrote the snapshot wrote catalogues too */
      std::vector<fs::path> old;
      for(const auto &entry : fs::directory_iterator(out))
        for(const std::string prefix : {"groups_000_z", "particledata_000_z"})
          if(entry.path().filename().string().rfind(prefix, 0) == 0)
            old.push_back(entry.path());
      for(const fs::path &path : old)
        fs::remove_all(path);
      ProcessResult mode3 = run_mpi(ntasks[c], {PCX_EXECUTABLE, "param.txt", "3", "0"}, dir);
      ASSERT_EQ(mode3.status, 0) << tail(mode3.output) << mode3.errors;
      EXPECT_NE(mode3.output.find("Group catalogues number 0 saved."), std::string::npos) << tail(mode3.output);
      catalogues[c] = dir + "/catalogue_np" + std::to_string(ntasks[c]);
      fs::rename(only_directory(out, "groups_000_z"), catalogues[c]);
      const std::string particles = dir + "/particles_np" + std::to_string(ntasks[c]);
      fs::rename(only_directory(out, "particledata_000_z"), particles);

      ProcessResult r =
          run_process({PYTHON, READBACK, "check", snap, catalogues[c], std::to_string(ntasks[c]), particles});
      EXPECT_EQ(r.status, 0) << r.output << r.errors;
      std::cout << r.output;
    }

  ProcessResult same = run_process({PYTHON, READBACK, "compare", catalogues[0], "1", catalogues[1], "3"});
  EXPECT_EQ(same.status, 0) << same.output << same.errors;
}

}  // namespace
