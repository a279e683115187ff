/* The headers of the catalogues that a run resumed from its restart files
 * writes are those of the uninterrupted run: a short run from lattice
 * initial conditions (no flag in their header) writes a snapshot with its
 * catalogues at the start and at the end; the same run stopped after its
 * first step and resumed writes the last catalogues from the restored
 * state.  Every attribute of "/Header" of every group and subhalo
 * catalogue file of the last output, read with h5py, must agree, and the
 * flag of the initial conditions must read as that of an evolved run, as
 * in the snapshots. */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "test_util.h"

namespace fs = std::filesystem;

namespace {

using Lines = std::vector<std::pair<std::string, std::string>>;

const std::string PYTHON = "/usr/bin/python3";

/* every attribute of /Header, one "name value" line each, sorted by name */
const char *DUMP_HEADER = R"(
import sys, h5py, numpy as np
with h5py.File(sys.argv[1], "r") as f:
    a = f["Header"].attrs
    for k in sorted(a.keys()):
        print(k, np.asarray(a[k]).tolist())
)";

/* the catalogue directory of the last output */
std::string last_catalogue_dir(const std::string &out)
{
  std::string last;
  for(const auto &entry : fs::directory_iterator(out))
    {
      std::string name = entry.path().filename().string();
      if(entry.is_directory() && name.rfind("groups_", 0) == 0)
        last = std::max(last, name);
    }
  return last;
}

/* the catalogue files of the last output, by file name */
std::vector<std::string> last_catalogues(const std::string &out)
{
  std::vector<std::string> files;
  std::string last = last_catalogue_dir(out);
  if(last.empty())
    return files;
  for(const auto &entry : fs::directory_iterator(out + "/" + last))
    if(entry.path().extension() == ".hdf5")
      files.push_back(entry.path().string());
  std::sort(files.begin(), files.end());
  return files;
}

struct RunDir {
  std::string dir;
  std::string out() const { return dir + "/out"; }
};

RunDir prepare(const std::string &name, const Lines &params)
{
  RunDir run{make_scratch_dir(name)};
  write_fixture_ics(MAKE_ICS, run.dir, params, 6);
  fs::create_directories(run.out());
  write_parameter_file(run.dir + "/param.txt", params);
  return run;
}

std::string tail(const ProcessResult &r)
{
  return r.output.substr(r.output.size() > 3000 ? r.output.size() - 3000 : 0) + r.errors;
}

TEST(RestartCatalogueHeader, ResumedRunWritesTheHeadersOfTheUninterruptedRun)
{
  const int ntask = 2;
  Lines params = short_run_parameters("out");
  set_parameter(params, "TimeOfFirstSnapshot", parameter_value(params, "TimeBegin"));
  set_parameter(params, "TimeBetSnapshot", "1.5");
  set_parameter(params, "CpuTimeBetRestartFile", "1e30");

  RunDir whole = prepare("catheader_whole", params);
  ProcessResult r = run_mpi(ntask, {PCX_EXECUTABLE, "param.txt"}, whole.dir);
  ASSERT_EQ(r.status, 0) << tail(r);

  RunDir resumed = prepare("catheader_resumed", params);
  write_file(resumed.out() + "/stop", "");
  r = run_mpi(ntask, {PCX_EXECUTABLE, "param.txt"}, resumed.dir);
  ASSERT_EQ(r.status, 0) << tail(r);
  ASSERT_NE(last_catalogue_dir(resumed.out()), last_catalogue_dir(whole.out()))
      << "the stopped run must not reach the last output";
  r = run_mpi(ntask, {PCX_EXECUTABLE, "param.txt", "1"}, resumed.dir);
  ASSERT_EQ(r.status, 0) << tail(r);

  std::vector<std::string> a = last_catalogues(whole.out()), b = last_catalogues(resumed.out());
  ASSERT_EQ(a.size(), 2u * ntask) << "a group and a subhalo catalogue file per task";
  ASSERT_EQ(b.size(), a.size());
  for(size_t k = 0; k < a.size(); k++)
    {
      SCOPED_TRACE(a[k]);
      ASSERT_EQ(fs::path(a[k]).filename(), fs::path(b[k]).filename()) << "the same output";
      ProcessResult ha = run_process({PYTHON, "-c", DUMP_HEADER, a[k]});
      ProcessResult hb = run_process({PYTHON, "-c", DUMP_HEADER, b[k]});
      ASSERT_EQ(ha.status, 0) << ha.errors;
      ASSERT_EQ(hb.status, 0) << hb.errors;
      EXPECT_EQ(ha.output, hb.output) << "uninterrupted:\n" << ha.output << "resumed:\n" << hb.output;
      /* lattice initial conditions of a comoving run: an evolved run's flag */
      EXPECT_NE(hb.output.find("\nFlag_IC_Info 3\n"), std::string::npos) << hb.output;
    }
}

}  // namespace
