/* The group numbering on hand-made lists on two tasks: consistent lists
 * give the numbers by length and label; a group record whose label is not
 * in the group list stops the run with its label named (7297890), whether
 * the walk through the list lands on another label or runs past its end. */
#include <gtest/gtest.h>

#include <string>

#include "test_util.h"

namespace {

TEST(FofNumberingStops, GroupRecordWithoutItsEntryStops)
{
  /* lengths 4, 4, 2, 2 with labels 100, 200, 104, 204; the records end up
   * in number order across the tasks, two on each */
  ProcessResult r = run_mpi(2, {DRIVER, "consistent"});
  EXPECT_EQ(r.status, 0) << r.output << r.errors;
  for(const char *line : {"task 0: group 1 len 4 label 100\n", "task 0: group 2 len 4 label 200\n",
                          "task 1: group 3 len 2 label 104\n", "task 1: group 4 len 2 label 204\n",
                          "driver finished\n"})
    EXPECT_NE(r.output.find(line), std::string::npos) << line << r.output;

  const struct {
    const char *mode, *message;
  } cases[] = {
      {"mislabelled", "Task=1: the group of label 199 (task 1) has no entry in the group list; the entry reached "
                      "has label 200 (task 1)\n"},
      {"beyond", "Task=1: the group of label 205 (task 1) has no entry in the group list; the list ends before it\n"},
  };
  for(const auto &c : cases)
    {
      SCOPED_TRACE(c.mode);
      r = run_mpi(2, {DRIVER, c.mode});
      EXPECT_NE(r.status, 0) << r.output;
      EXPECT_EQ(r.output.find("driver finished"), std::string::npos) << r.output;
      EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
      EXPECT_NE(r.output.find("endrun called with an error level of 7297890\n"), std::string::npos) << r.output;
    }
}

}  // namespace
