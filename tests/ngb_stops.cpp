/* The stops of the neighbour searches, the timestep limiter and the node
 * drift: each must end the run with its own code, never look finished. */
#include <gtest/gtest.h>

#include <string>

#include "test_util.h"

namespace {

std::string endrun_line(int code)
{
  return "endrun called with an error level of " + std::to_string(code) + "\n";
}

TEST(NgbStops, EachStopHasItsCode)
{
  struct Case {
    const char *mode;
    int code;
  };
  const Case cases[] = {
      {"table-variable", 13004},     {"table-pairs", 13003},         {"table-fof-primary", 13005},
      {"table-fof-nearest", 13005},  {"pseudo-variable-threads", 12312}, {"pseudo-variable", 12312},
      {"pseudo-fof-primary", 12312}, {"pseudo-pairs", 23131},        {"pseudo-fof-nearest", 123192},
      {"limiter", 12998},
  };
  for(const Case &c : cases)
    {
      SCOPED_TRACE(c.mode);
      std::string dir = make_scratch_dir(std::string("ngb_stop_") + c.mode);
      ProcessResult r = run_mpi(2, {DRIVER, c.mode}, dir);
      EXPECT_NE(r.status, 0);
      EXPECT_NE(r.output.find(endrun_line(c.code)), std::string::npos) << r.output << r.errors;
      EXPECT_EQ(r.output.find("driver finished"), std::string::npos);
    }
}

/* On one task nothing is exported, so the limiter needs no table at all. */
TEST(NgbStops, NoStopWithoutExports)
{
  std::string dir = make_scratch_dir("ngb_stop_none");
  ProcessResult one = run_mpi(1, {DRIVER, "limiter"}, dir);
  EXPECT_EQ(one.status, 0) << one.output << one.errors;
  EXPECT_NE(one.output.find("driver finished"), std::string::npos) << one.output;
}

TEST(NgbStops, PendingKickOlderThanItsNode)
{
  std::string dir = make_scratch_dir("ngb_stop_drift");
  ProcessResult r = run_mpi(2, {DRIVER, "drift"}, dir);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.output.find("Task=0 Extnodes[no].Ti_lastkicked=5  Nodes[no].Ti_current=0\n"), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("function 'force_drift_node()'"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("forcetree_update.cpp"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("'inconsistency in drift node'"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("driver finished"), std::string::npos);
}

}  // namespace
