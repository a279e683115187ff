/* The ways the file routines and the block tables stop a run: each case runs
 * the driver as a separate one-task job and checks its messages and code.
 * Also the transfers that succeed or do nothing. */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "allvars.h"
#include "proto.h"
#include "test_util.h"

namespace {

// One driver scenario: the name is passed to the driver as its argument, the two vectors hold text
// that stdout and stderr must contain, and code is the error level that the endrun line must
// report.
struct StopCase {
  const char *name;
  std::vector<std::string> expected;        /* standard output */
  std::vector<std::string> expected_errors; /* standard error */
  int code;
};

// Builds the whole endrun line that task 0 prints, newline included. For example, 778 gives "task
// 0: endrun called with an error level of 778\n", so an error level of 7781 would not match.
std::string endrun_line(int code)
{
  return "task 0: endrun called with an error level of " + std::to_string(code) + "\n";
}

// Checked only as a substring of stderr, next to the name of the HDF5 call that failed.
const char *const HDF5_STOP = " An HDF5 error was detected, we'd better stop.\n";

TEST(IOStops, EveryStopPrintsItsMessageAndCode)
{
  // Cases with both vectors empty are checked only by the nonzero status and the endrun code.
  // Stdout entries are whole lines, and stderr entries are fragments.
  const StopCase cases[] = {
      {"fread_past_end", {"I/O error (fread) on task=0 has occured: end of file\n"}, {}, 778},
      {"fread_error", {"I/O error (fread) on task=0 has occured: Bad file descriptor\n"}, {}, 778},
      {"fwrite_full_disk", {"I/O error (fwrite) on task=0 has occured: No space left on device\n"}, {}, 777},
      {"attribute_twice_with_handler", {}, {HDF5_STOP, "H5Acreate", "already exists"}, 124},
      {"attribute_twice_without_handler", {}, {HDF5_STOP, "H5Acreate", "already exists"}, 124},
      {"element_group_twice", {}, {HDF5_STOP, "H5Gcreate"}, 124},
      {"dataset_twice", {}, {HDF5_STOP, "H5Dcreate"}, 124},
      {"zero_chunk", {}, {HDF5_STOP, "H5Pset_chunk"}, 124},
      {"bad_attribute_type", {"Not a valid data type in velta_H5Awrite()!"}, {}, 9181},
      {"bad_dataset_type", {"Not a valid data type in velta_H5Dwrite()!"}, {}, 9181},
      {"record_with_wrong_size",
       {"bytes_per_element = 8, 4, element_size = 8, values_per_blockelement = 1 (TestBlock)\n"
        "Incompatible io_block values\n"},
       {},
       45362},
      {"record_with_wrong_count", {"Incompatible io_block values\nnpart = 12\nio_block.npart = 11\n"}, {}, 45363},
      {"bytes_of_lastentry", {}, {}, 214},
      {"values_of_lastentry", {}, {}, 215},
      {"particles_of_lastentry", {}, {}, 216},
      {"particles_of_catalogue_block", {}, {}, 212},
      {"particles_beyond_table", {}, {}, 212},
      {"label_of_lastentry", {}, {}, 217},
      {"name_of_lastentry", {}, {}, 218},
      {"sub_units_without_entry", {}, {}, 987454},
      {"sub_h_scaling_without_entry", {}, {}, 987454},
      {"sub_a_scaling_beyond_table", {}, {}, 987454},
      {"sub_units_beyond_table", {}, {}, 987454},
      {"sub_description_without_entry", {}, {}, 987455},
      {"sub_label_beyond_table", {}, {}, 987457},
      {"sub_name_beyond_table", {}, {}, 987453},
      {"sub_attributes_without_entry", {}, {}, 987455},
  };
  // Each case runs in its own scratch directory, so files left by one case cannot change the
  // outcome of another.
  for(const StopCase &c : cases)
    {
      std::string dir = make_scratch_dir(std::string("io_stop_") + c.name);
      ProcessResult r = run_mpi(1, {DRIVER, c.name}, dir);
      // A stop must end the job with a nonzero status; a zero status fails the case even if the
      // messages match.
      EXPECT_NE(r.status, 0) << c.name;
      EXPECT_NE(r.output.find(endrun_line(c.code)), std::string::npos) << c.name << "\n" << r.output;
      // This text must be absent from the output. Together with the endrun line, this makes a case
      // pass only when the routine itself stopped the run.
      EXPECT_EQ(r.output.find("returned without a stop"), std::string::npos) << c.name;
      // Standard output is matched line by line with has_lines. Standard error is searched for
      // plain substrings, because fragments such as "H5Acreate" sit inside longer library lines.
      for(const std::string &text : c.expected)
        EXPECT_TRUE(has_lines(r.output, text)) << c.name << "\n" << r.output;
      for(const std::string &text : c.expected_errors)
        EXPECT_NE(r.errors.find(text), std::string::npos) << c.name << ": missing '" << text << "'\n" << r.errors;
    }
}

/* The task that meets the bad type reports it, whichever task it is. */
TEST(IOStops, TypeErrorIsReportedByTheTaskThatFoundIt)
{
  std::string dir = make_scratch_dir("io_stop_task1");
  // With two tasks the last task is task 1, so the endrun line must carry "task 1" rather than
  // "task 0".
  ProcessResult r = run_mpi(2, {DRIVER, "bad_attribute_type_on_last_task"}, dir);
  EXPECT_NE(r.output.find("Not a valid data type in velta_H5Awrite()!"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("task 1: endrun called with an error level of 9181"), std::string::npos) << r.output;
}

/* Chunk shapes have room for two axes; a deeper array is refused before any
 * HDF5 call. */
TEST(IOStops, CompressedDatasetOfRankThree)
{
  std::string dir = make_scratch_dir("io_stop_rank3");
  ProcessResult r = run_mpi(1, {DRIVER, "dataset_of_rank_three"}, dir);
  EXPECT_NE(r.status, 0);
  // The termination message must name the creating routine and quote the rank condition it checks.
  EXPECT_NE(r.output.find("code termination on task=0, function 'velta_H5Dcreate_compressed()'"), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("'rank >= 1 && rank <= 2'"), std::string::npos) << r.output;
}

/* With the callback installed the first failure stops the run at once: one
 * message, followed by the library's error stack. */
TEST(IOStops, HDF5StopIsReportedOnceWithTheErrorStack)
{
  std::string dir = make_scratch_dir("io_stop_once");
  ProcessResult r = run_mpi(1, {DRIVER, "attribute_twice_with_handler"}, dir);
  // Exactly one stop message appears, so the run ends at the first failure rather than reporting
  // again after it.
  EXPECT_EQ(count_occurrences(r.errors, HDF5_STOP), 1) << r.errors;
  // The stop message must come before the library's diagnostic stack.
  EXPECT_LT(r.errors.find(HDF5_STOP), r.errors.find("HDF5-DIAG"));
}

TEST(BinaryTransfers, WholeTransfersAndEmptyRequests)
{
  std::string dir = make_scratch_dir("io_binary");
  std::string path = dir + "/values.bin";
  const int values[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};

  FILE *fd = fopen(path.c_str(), "w");
  ASSERT_NE(fd, nullptr);
  // A zero count or a zero element size returns 0. The file size check below shows that nothing
  // extra was written: 9 ints, or 36 bytes with 4-byte int.
  EXPECT_EQ(my_fwrite(values, sizeof(int), 0, fd), 0u);
  EXPECT_EQ(my_fwrite(values, 0, 9, fd), 0u);
  EXPECT_EQ(my_fwrite(values, sizeof(int), 9, fd), 9u);
  fclose(fd);
  EXPECT_EQ(std::filesystem::file_size(path), 9 * sizeof(int));

  fd = fopen(path.c_str(), "r");
  ASSERT_NE(fd, nullptr);
  int back[9] = {0};
  // A zero element size returns 0 before any read; the ftell check confirms the stream position
  // stays at 0.
  EXPECT_EQ(my_fread(back, 0, 9, fd), 0u);
  EXPECT_EQ(ftell(fd), 0) << "an empty request does not touch the stream";
  // The read is split 4 + 5 so the second call has to continue from where the stream was left. The
  // loop then compares all nine values.
  EXPECT_EQ(my_fread(back, sizeof(int), 4, fd), 4u);
  EXPECT_EQ(my_fread(back + 4, sizeof(int), 5, fd), 5u);
  fclose(fd);
  for(int k = 0; k < 9; k++)
    EXPECT_EQ(back[k], values[k]);
}

}  // namespace
