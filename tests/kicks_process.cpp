/* Whole evolutions on 1 and 3 tasks, which must agree bit for bit, and the
 * stops of the time integration. */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

// Keeps, in order, only the lines that begin with "particle " (an rfind anchored at position 0 is
// a prefix test), so two runs can be compared per particle, ignoring the rest of their output.
std::vector<std::string> particle_lines(const std::string &output)
{
  std::vector<std::string> lines;
  std::istringstream in(output);
  std::string line;
  while(std::getline(in, line))
    if(line.rfind("particle ", 0) == 0)
      lines.push_back(line);
  return lines;
}

// Cuts out the text from "finished after " up to the next newline, or returns an empty string when
// the phrase is absent; with no newline after it, substr stops at the end of the output.
std::string finish_line(const std::string &output)
{
  size_t pos = output.find("finished after ");
  return pos == std::string::npos ? "" : output.substr(pos, output.find('\n', pos) - pos);
}

TEST(KickProcess, SameEvolutionOnOneAndThreeTasks)
{
  for(const char *mode : {"evolve-static", "evolve-comoving"})
    {
      SCOPED_TRACE(mode);
      // The same driver mode is run once on 1 task and once on 3 tasks; both must exit with status
      // 0 before their outputs are compared.
      ProcessResult one = run_mpi(1, {DRIVER, mode});
      ProcessResult three = run_mpi(3, {DRIVER, mode});
      ASSERT_EQ(one.status, 0) << one.output << one.errors;
      ASSERT_EQ(three.status, 0) << three.output << three.errors;

      std::vector<std::string> a = particle_lines(one.output), b = particle_lines(three.output);
      // Both runs must print exactly 600 particle lines, so a short output cannot pass the
      // element-wise comparison below.
      ASSERT_EQ(a.size(), 600u);
      ASSERT_EQ(b.size(), 600u);
      for(size_t k = 0; k < a.size(); k++)
        EXPECT_EQ(a[k], b[k]);
      // Without this check, two runs that both lack the finishing line would still compare equal
      // below.
      EXPECT_NE(finish_line(one.output), "");
      EXPECT_EQ(finish_line(one.output), finish_line(three.output));

      /* the static pairs share their steps and are left alone; the quiet
       * partners of the comoving set are woken */
      bool none = finish_line(one.output).find(", 0 steps restarted by the limiter") != std::string::npos;
      // Every run must report a limiter count; only the static mode may report 0 restarted steps.
      EXPECT_NE(finish_line(one.output).find(" steps restarted by the limiter"), std::string::npos);
      EXPECT_EQ(none, std::string(mode) == "evolve-static") << finish_line(one.output);
    }
}

// One run that must stop: each string in expected must be found in standard output, and
// expected_error, when not nullptr, in standard error.
struct StopCase {
  const char *mode;
  int ntask;
  std::vector<std::string> expected; /* in standard output */
  const char *expected_error;        /* in standard error, or nullptr */
};

TEST(KickProcess, Stops)
{
  const StopCase cases[] = {
      {"stop-tistep1",
       1,
       {"code termination on task=0, function 'get_timestep_bin()', file '",
        "'time-step of integer size 1 not allowed\n'"},
       nullptr},
      {"stop-zero-step",
       1,
       {"\nError 4: A timestep of size zero was assigned on the integer timeline!\nWe better stop.\nTask=0 Part-ID=77 ",
        " ti_step=0 ac=1e+30 xyz=(0|0|0) tree=(1e+30|0|0)\n\npm_force=(0|0|0)\nhydro-frc=(0|0|0) dens=3 entopy=0 "
        "entropypred=0 pressure=0 vel=(0,0,0), hsml=0.05\n",
        "task 0: endrun called with an error level of 818\n"},
       nullptr},
      {"stop-nan",
       1,
       {"Error 4: A timestep of size zero", " ac=nan ", "endrun called with an error level of 818\n"},
       nullptr},
      {"stop-criterion", 1, {"task 0: endrun called with an error level of 888\n"}, "\n !!!2@@@!!! \n"},
      {"stop-past",
       1,
       {"i=0 time0=100 time1=50\n", "code termination on task=0, function 'drift_particle()', file '",
        "'no prediction into past allowed'"},
       nullptr},
      {"stop-nonfinite",
       3,
       {"Task=2: particle 0 (ID=79, Type=0) has a position that is not a finite number: (5|inf|5)",
        "task 2: endrun called with an error level of 8271\n"},
       nullptr},
      {"stop-nan-position",
       1,
       {"has a position that is not a finite number: (0|0|nan)", "endrun called with an error level of 8271\n"},
       nullptr},
      {"stop-beyond-end",
       1,
       {"code termination on task=0, function 'find_new_timebin()', file '", "'we are beyond the end of the timeline'"},
       nullptr},
      {"stop-pm-one",
       1,
       {"code termination on task=0, function 'find_next_pm_step()', file '",
        "'time-step of integer size 1 not allowed\n'"},
       nullptr},
  };

  for(const StopCase &c : cases)
    {
      SCOPED_TRACE(c.mode);
      ProcessResult r = run_mpi(c.ntask, {DRIVER, c.mode});
      // Every case must end with a nonzero status, and the text "no stop" must not appear in its
      // output.
      EXPECT_NE(r.status, 0);
      EXPECT_EQ(r.output.find("no stop"), std::string::npos) << r.output;
      for(const std::string &text : c.expected)
        EXPECT_TRUE(has_lines(r.output, text)) << r.output;
      // Standard error is checked only for the cases that give an expected_error string.
      if(c.expected_error)
        {
          EXPECT_TRUE(has_lines(r.errors, c.expected_error)) << r.errors;
        }
    }
}

}  // namespace
