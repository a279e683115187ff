/* The end of a job whose launcher does not answer a finalizing task in
 * time, as on a busy machine: the library skip_task_finalize, preloaded into
 * the job, makes task 0 skip MPI_Finalize and exit with the program's own
 * status, which is what the launcher sees of a task whose answer came too
 * late.  A finished run must still end with status 0 and its outputs, and a
 * run that stops must still end with its failure status. */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

using Command = std::vector<std::string>;

/* Runs the program on three tasks in dir with task 0 skipping MPI_Finalize;
 * launcher_options go to mpirun itself. */
ProcessResult run_without_finalize_of_task_0(const std::string &dir, const Command &launcher_options = {})
{
  /* in the sanitizer build the library comes before the sanitizer's
   * runtime, which must be told to accept that */
  const char *asan_options = getenv("ASAN_OPTIONS");
  Command argv = launcher_options;
  const Command preload = {
      "-x", std::string("LD_PRELOAD=") + SKIP_FINALIZE_LIBRARY, "-x", "PCX_SKIP_FINALIZE_TASK=0",
      "-x", std::string("ASAN_OPTIONS=") + (asan_options ? asan_options : "") + ":verify_asan_link_order=0"};
  argv.insert(argv.end(), preload.begin(), preload.end());
  argv.insert(argv.end(), {PCX_EXECUTABLE, "param.txt"});
  return run_mpi(3, argv, dir);
}

/* every file under dir/output, relative to it */
std::set<std::string> outputs_in(const std::string &dir)
{
  std::set<std::string> names;
  const std::filesystem::path root = dir + "/output";
  for(const auto &entry : std::filesystem::recursive_directory_iterator(root))
    if(entry.is_regular_file())
      names.insert(std::filesystem::relative(entry.path(), root).string());
  return names;
}

const char *const SKIPPED = "task 0 skips MPI_Finalize";
const char *const IMPROPER_EXIT = "exiting improperly";

TEST(LateFinalize, FinishedRunEndsWithSuccessAndItsOutputs)
{
  /* the same run with every task finalizing: the outputs to expect */
  std::string reference = prepare_short_run(MAKE_ICS, "late_finalize_reference");
  ProcessResult plain = run_mpi(3, {PCX_EXECUTABLE, "param.txt"}, reference);
  ASSERT_EQ(plain.status, 0) << plain.output << plain.errors;
  const std::set<std::string> expected = outputs_in(reference);
  ASSERT_TRUE(expected.count("info.txt")) << "the run wrote no info.txt";
  bool has_snapshot = false;
  for(const std::string &name : expected)
    has_snapshot = has_snapshot || name.rfind("snapshot_", 0) == 0;
  ASSERT_TRUE(has_snapshot) << "the run wrote no snapshot";

  std::string dir = prepare_short_run(MAKE_ICS, "late_finalize");
  ProcessResult r = run_without_finalize_of_task_0(dir);
  EXPECT_EQ(r.status, 0) << r.output << r.errors;
  EXPECT_NE(r.errors.find(SKIPPED), std::string::npos) << r.errors;
  EXPECT_EQ(r.output.find(IMPROPER_EXIT), std::string::npos) << r.output;
  EXPECT_EQ(r.errors.find(IMPROPER_EXIT), std::string::npos) << r.errors;
  EXPECT_EQ(outputs_in(dir), expected);
}

/* The launcher's setting is what lets that run pass: with it switched off,
 * the same run is reported as failed although it wrote everything.  This
 * shows that the library does withhold task 0's finalize. */
TEST(LateFinalize, WithoutTheLaunchersSettingTheFinishedRunIsReportedAsFailed)
{
  std::string dir = prepare_short_run(MAKE_ICS, "late_finalize_unaccepted");
  ProcessResult r = run_without_finalize_of_task_0(dir, {"--mca", "orte_allowed_exit_without_sync", "0"});
  EXPECT_NE(r.status, 0) << r.output << r.errors;
  EXPECT_NE(r.errors.find(SKIPPED), std::string::npos) << r.errors;
  EXPECT_NE((r.output + r.errors).find(IMPROPER_EXIT), std::string::npos) << r.output << r.errors;
}

/* A stop that all tasks reach together ends each task after MPI_Finalize
 * with the stop's failure status: the launcher accepts only status 0
 * without the finalize, so the job still ends with that status (the code
 * 555 keeps its low eight bits, 43). */
TEST(LateFinalize, CollectiveStopKeepsItsFailureStatus)
{
  std::string dir = prepare_short_run(MAKE_ICS, "late_finalize_stop", {{"SNIa_Efficiency", "0.0004"}});
  ProcessResult r = run_without_finalize_of_task_0(dir);
  EXPECT_EQ(r.status, 555 & 0xff) << r.output << r.errors;
  EXPECT_NE(r.errors.find(SKIPPED), std::string::npos) << r.errors;
  EXPECT_TRUE(has_lines(r.output, "PLEASE UPDATE VALUE OF SNIa_Efficiency to 0.0005\n")) << r.output;
  EXPECT_TRUE(has_lines(r.output, "task 0: endrun called with an error level of 555\n")) << r.output;
}

}  // namespace
