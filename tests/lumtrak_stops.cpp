/* The finder's exchanges stop, before anything moves, when a task could
 * not hold what it would receive. */
#include <gtest/gtest.h>

#include <string>

#include "test_util.h"

namespace {

TEST(LumtrakStops, AnExchangeBeyondATasksCapacityStopsBeforeAnythingMoves)
{
  struct Case {
    const char *what;
    int code;
    const char *message;
  };
  // Each message shows the sum that overflowed. For example, NumPart 8 plus 8 received minus 0
  // sent gives 16, above All.MaxPart of 8.
  const Case cases[] = {
      {"particle_capacity", 12787878, "Task=0 NumPart(8)+count_get(8)-count_togo(0)=16  All.MaxPart=8\n"},
      {"gas_capacity", 712187879, "Task=0 N_gas(2)+count_get_sph(2)-count_togo_sph(0)=4 All.MaxPartSph=2\n"},
      {"star_capacity", 712187880, "Task=0 N_stars(2)+count_get_stars(2)-count_togo_stars(0)=4 All.MaxPartMet=2\n"},
      {"bh_capacity", 712187861, "Task=0 N_BHs(2)+count_get_BHs(2)-count_togo_BHs(0)=4 All.MaxPartBH=2\n"},
      {"distribute_capacity", 8765,
       "on task=0 the maximum particle number All.MaxPart=8 is reached (NumPart=8 togo=0 toget=8)"},
  };
  for(const Case &c : cases)
    {
      SCOPED_TRACE(c.what);
      // Two tasks, so that task 0 has a partner that sends to it.
      ProcessResult r = run_mpi(2, {DRIVER, c.what});
      EXPECT_NE(r.status, 0);
      // Without this line in the output, no exchange happened on task 0, so the stop came before
      // anything moved.
      EXPECT_EQ(r.output.find("task 0: exchanged"), std::string::npos) << r.output;
      EXPECT_NE(r.output.find("endrun called with an error level of " + std::to_string(c.code) + "\n"),
                std::string::npos)
          << r.output;
      // The message must appear as a substring of the output; the distribute case's message has no
      // trailing newline.
      EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    }
}

}  // namespace
