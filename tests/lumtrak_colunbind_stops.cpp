/* The stops of the unbinding of a large group's candidates: each ends the
 * run with its own code and message. */
#include <gtest/gtest.h>

#include <string>

#include "test_util.h"

namespace {

std::string endrun_line(int code)
{
  return "endrun called with an error level of " + std::to_string(code) + "\n";
}

TEST(LumtrakColUnbindStops, EachStopHasItsCode)
{
  struct Case {
    const char *mode;
    int ntask;
    int code;
    const char *message;
  };
  const Case cases[] = {
      {"nocentre", 2, 112, ""},
      {"exports", 2, 13001, ""},
      {"pastend", 1, 13213, ""},
      {"foreign", 1, 13199, "TASK=0 i=2 k=0 nsubs=7 candidates[k].nsub=5\n"},
  };
  for(const Case &c : cases)
    {
      SCOPED_TRACE(c.mode);
      std::string dir = make_scratch_dir(std::string("lumtrak_colunbind_stop_") + c.mode);
      ProcessResult r = run_mpi(c.ntask, {DRIVER, c.mode}, dir);
      EXPECT_NE(r.status, 0);
      EXPECT_NE(r.output.find(endrun_line(c.code)), std::string::npos) << r.output << r.errors;
      EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
      EXPECT_EQ(r.output.find("driver finished"), std::string::npos);
    }
}

/* the same driver without a fault runs to its end: a cold cube stays whole */
TEST(LumtrakColUnbindStops, ValidSetRunsThrough)
{
  std::string dir = make_scratch_dir("lumtrak_colunbind_stop_fine");
  ProcessResult r = run_mpi(2, {DRIVER, "fine"}, dir);
  EXPECT_EQ(r.status, 0) << r.output << r.errors;
  EXPECT_NE(r.output.find("maximum alloacted "), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("bound 200\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("driver finished"), std::string::npos) << r.output;
}

}  // namespace
