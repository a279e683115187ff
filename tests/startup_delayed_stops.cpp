/* Stops reached while the task that prints the reason runs behind, as a task
 * on a busy node or behind a stalled file system does: the library
 * delay_task_output, preloaded into the job, holds that task back for a few
 * seconds just before the output that carries the reason leaves it.  However
 * long the delay, the reason and the endrun line must reach the job's output
 * and the job must end with a failure status.  The stops that every task
 * reaches together are run with task 0, which alone prints their reason,
 * held back; the stop that the reader of one file finds is run with that
 * reader held back while the other task of its group knows of the stop
 * too. */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "allvars.h"
#include "test_util.h"

namespace {

using Lines = std::vector<std::pair<std::string, std::string>>;
using Command = std::vector<std::string>;

/* longer than any fixed moment for which the other tasks could wait for
 * the reason before tearing the job down */
const char *const DELAY_SECONDS = "3";

std::string endrun_line(int code)
{
  return "endrun called with an error level of " + std::to_string(code) + "\n";
}

/* Runs the command on ntask tasks in dir with task `task` held back before
 * it lets out the output that holds `text`: once for `seconds`, or before
 * each line from there on where line_by_line. */
ProcessResult run_held_back(int ntask, int task, const std::string &text, const Command &command,
                            const std::string &dir, const std::string &seconds = DELAY_SECONDS,
                            bool line_by_line = false)
{
  /* in the sanitizer build the library comes before the sanitizer's
   * runtime, which must be told to accept that */
  const char *asan_options = getenv("ASAN_OPTIONS");
  Command argv = {"-x", std::string("LD_PRELOAD=") + DELAY_LIBRARY,
                  "-x", "PCX_DELAY_TASK=" + std::to_string(task),
                  "-x", "PCX_DELAY_TEXT=" + text,
                  "-x", "PCX_DELAY_SECONDS=" + seconds,
                  "-x", std::string("PCX_DELAY_LINES=") + (line_by_line ? "1" : "0"),
                  "-x", std::string("ASAN_OPTIONS=") + (asan_options ? asan_options : "") + ":verify_asan_link_order=0"};
  argv.insert(argv.end(), command.begin(), command.end());
  return run_mpi(ntask, argv, dir);
}

struct HeldBackStop {
  const char *name;
  int ntask;
  int task;              /* the task that prints the reason, held back */
  std::string held_text; /* a text of the reason */
  std::function<Command(const std::string &dir)> prepare; /* writes the files; the command to run */
  std::vector<std::string> reason;
  int code;
};

void check_held_back_stop(const HeldBackStop &c)
{
  SCOPED_TRACE(c.name);
  std::string dir = make_scratch_dir(std::string("held_back_") + c.name);
  Command command = c.prepare(dir);
  ProcessResult r = run_held_back(c.ntask, c.task, c.held_text, command, dir);
  EXPECT_NE(r.status, 0) << r.output;
  /* the delay did take place, in front of the reason */
  EXPECT_NE(r.errors.find("task " + std::to_string(c.task) + " held back"), std::string::npos) << r.errors;
  for(const std::string &line : c.reason)
    EXPECT_TRUE(has_lines(r.output, line)) << r.output << r.errors;
  EXPECT_TRUE(has_lines(r.output, "task " + std::to_string(c.task) + ": " + endrun_line(c.code))) << r.output;
}

/* The parameter file of the fixture in dir, with OutputDir "output" and
 * files read and written in turns of one, with the settings changed. */
Lines fixture_in(const std::string &dir, const Lines &settings = {})
{
  std::filesystem::create_directories(dir + "/output");
  Lines lines = short_run_parameters("output");
  set_parameter(lines, "NumFilesWrittenInParallel", "1");
  for(const auto &kv : settings)
    set_parameter(lines, kv.first, kv.second);
  write_parameter_file(dir + "/param.txt", lines);
  return lines;
}

TEST(HeldBackStops, StopsOfAllTasksTogetherKeepTheReasonOfTask0)
{
  const HeldBackStop cases[] = {
      {"smaller_timemax", 2, 0, "All.TimeMax has been changed",
       [](const std::string &dir) {
         fixture_in(dir);
         return Command{RUN_LOOP_DRIVER, "param.txt", "rescale_smaller"};
       },
       {"\nAll.TimeMax has been changed in the parameterfile\nNeed to adjust integer timeline\n\n\n",
        "\nIt is not allowed to reduce All.TimeMax\n\n"},
       556},
      {"restart_task_count", 2, 0, "The restart files were written by",
       [](const std::string &dir) {
         fixture_in(dir);
         ProcessResult w = run_mpi(3, {RESTART_DRIVER, "param.txt", "write"}, dir);
         EXPECT_EQ(w.status, 0) << w.output << w.errors;
         return Command{RESTART_DRIVER, "param.txt", "read"};
       },
       {"The restart files were written by 3 tasks, but this run has 2 tasks. A run resumes on as many tasks as "
        "wrote its restart files.\n"},
       7871},
      {"omega_of_the_particles", 3, 0, "I've found something odd!",
       [](const std::string &dir) {
         Lines lines = fixture_in(dir, {{"ICFormat", "1"}});
         write_fixture_ics(MAKE_ICS, dir, lines);
         fixture_in(dir, {{"ICFormat", "1"}, {"Omega0", "0.35"}, {"OmegaLambda", "0.65"}});
         return Command{PCX_EXECUTABLE, "param.txt"};
       },
       {"\n\nI've found something odd!\n", "The mass content accounts only for Omega=0.307,\n",
        "but you specified Omega=0.35 in the parameterfile.\n", "\nI better stop.\n"},
       1},
      {"mesh_storage", 2, 0, "The mesh of 2048^3 cells",
       [](const std::string &) {
         return Command{PM_DRIVER, "storage", "2048"};
       },
       {"The mesh of 2048^3 cells needs 4299161600 floats of transform storage per task on 2 tasks, more than the "
        "transform library can index (2147483647); run on more tasks.\n"},
       7301},
      {"grid_spacing", 2, 0, "TimeBetGridOutput > 1.0 required",
       [](const std::string &) {
         return Command{DIAGNOSTICS_DRIVER, "grid-spacing"};
       },
       {"TimeBetGridOutput > 1.0 required for your simulation.\n"},
       13123},
  };
  for(const HeldBackStop &c : cases)
    check_held_back_stop(c);
}

/* Of three tasks and two particle files, task 0 reads the first file alone
 * and tasks 1 and 2 share the second, which task 1 reads: only the second
 * file claims double precision, so task 1 finds the stop and reports it,
 * and task 2 learns of it from the header that task 1 passes on. */
TEST(HeldBackStops, StopFoundByTheReaderOfOneFileKeepsItsReason)
{
  const HeldBackStop c = {
      "double_precision_file", 3, 1, "Problem: Code not compiled with INPUT_IN_DOUBLEPRECISION",
      [](const std::string &dir) {
        Lines lines = fixture_in(dir, {{"ICFormat", "1"}});
        write_fixture_ics(MAKE_ICS, dir, lines, 4, 2);
        /* the header follows the 4-byte marker of its record */
        std::string second = dir + "/" + parameter_value(lines, "InitCondFile") + ".1";
        std::fstream f(second, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(4 + offsetof(struct io_header, flag_doubleprecision));
        const int flag = 1;
        f.write(reinterpret_cast<const char *>(&flag), sizeof flag);
        EXPECT_TRUE(f.good()) << second;
        return Command{PCX_EXECUTABLE, "param.txt"};
      },
      {"\nProblem: Code not compiled with INPUT_IN_DOUBLEPRECISION, but input files are in double precision!\n"},
      10};
  check_held_back_stop(c);
}

/* The stops that every task reaches together, run with task 0, which
 * prints their reason, slowed before each line of it (half a second), as a
 * task that a busy node deschedules again and again: no line of another
 * task may land inside the reason, and every task's endrun line comes after
 * it.  A stop whose reason every task prints shows each task's reason
 * whole.  The stop of a settings error prints no endrun lines. */
struct PacedStop {
  const char *name;
  std::string held_text; /* the text of the reason from which task 0 is slowed */
  std::function<Command(const std::string &dir)> prepare;
  std::string reason; /* printed whole, once for each of `copies` */
  bool every_task;    /* each task prints the reason (once for each task) */
  int code;           /* 0 for the stop of a settings error */
};

void check_paced_stop(const PacedStop &c, int ntask)
{
  SCOPED_TRACE(std::string(c.name) + " on " + std::to_string(ntask) + " tasks");
  std::string dir = make_scratch_dir(std::string("paced_") + c.name + "_" + std::to_string(ntask));
  Command command = c.prepare(dir);
  ProcessResult r = run_held_back(ntask, 0, c.held_text, command, dir, "0.5", true);

  EXPECT_NE(r.status, 0) << r.output;
  EXPECT_NE(r.errors.find("task 0 held back 0.5 s before each line"), std::string::npos) << r.errors;
  EXPECT_EQ(count_occurrences(r.output, c.reason), c.every_task ? ntask : 1)
      << "the reason, whole:\n" << c.reason << "\nthe output:\n" << r.output;
  const size_t reason_end = r.output.find(c.reason) + c.reason.size();
  if(c.code == 0)
    {
      EXPECT_EQ(r.output.find("endrun called"), std::string::npos) << r.output;
      return;
    }
  for(int t = 0; t < ntask; t++)
    {
      const size_t at = r.output.find("task " + std::to_string(t) + ": " + endrun_line(c.code));
      EXPECT_NE(at, std::string::npos) << "task " << t << "\n" << r.output;
      if(at != std::string::npos && !c.every_task)
        {
          EXPECT_GE(at, reason_end) << "task " << t << "'s endrun line before the end of the reason\n" << r.output;
        }
    }
}

TEST(HeldBackStops, ReasonOfAStopOfAllTasksComesWholeFromASlowTask)
{
  const PacedStop cases[] = {
      {"omega", "I've found something odd!",
       [](const std::string &dir) {
         Lines lines = fixture_in(dir, {{"ICFormat", "1"}});
         write_fixture_ics(MAKE_ICS, dir, lines);
         fixture_in(dir, {{"ICFormat", "1"}, {"Omega0", "0.35"}, {"OmegaLambda", "0.65"}});
         return Command{PCX_EXECUTABLE, "param.txt"};
       },
       "\n\nI've found something odd!\nThe mass content accounts only for Omega=0.307,\n"
       "but you specified Omega=0.35 in the parameterfile.\n\nI better stop.\n",
       false, 1},
      {"smaller_timemax", "All.TimeMax has been changed",
       [](const std::string &dir) {
         fixture_in(dir);
         return Command{RUN_LOOP_DRIVER, "param.txt", "rescale_smaller"};
       },
       "\nAll.TimeMax has been changed in the parameterfile\nNeed to adjust integer timeline\n\n\n"
       "\nIt is not allowed to reduce All.TimeMax\n\n",
       false, 556},
      /* every task prints its own line first, task 0 then the reason */
      {"start_time", "0: Redshift error",
       [](const std::string &dir) {
         Lines lines = fixture_in(dir, {{"ICFormat", "1"}});
         write_fixture_ics(MAKE_ICS, dir, lines);
         fixture_in(dir, {{"ICFormat", "1"}, {"TimeBegin", "0.01"}, {"TimeMax", "0.0101"}});
         return Command{PCX_EXECUTABLE, "param.txt"};
       },
       "0: Redshift error, 0.0078125 v. 0.01\n\n\nI've found something odd!\n"
       "The time in the IC file is 0.0078125, while the starting time is 0.01.\n\nI better stop.\n",
       false, 1},
      {"snia_model", "[init]: wrong SNIa model",
       [](const std::string &dir) {
         fixture_in(dir, {{"SNIa_Model", "efolding"}});
         return Command{PCX_EXECUTABLE, "param.txt"};
       },
       "[init]: wrong SNIa model... check your parameter file!\n        valid models are: Efolding\n"
       "        to use other models roll the code back to rev. 19874\n"
       "        after this revision we updated to the new SNIa rate\n"
       "        normalization and the older code isn't yet updated\n",
       true, -1},
      {"missing_initial_conditions", "Can't find initial conditions file.",
       [](const std::string &dir) {
         fixture_in(dir, {{"ICFormat", "1"}, {"InitCondFile", "no_such_ics"}});
         return Command{PCX_EXECUTABLE, "param.txt"};
       },
       "\nCan't find initial conditions file.\nneither as 'no_such_ics.0'\nnor as 'no_such_ics'\n", false, 0},
  };
  for(int ntask : {2, 3})
    for(const PacedStop &c : cases)
      check_paced_stop(c, ntask);
}

/* The line matching and counting of the tests of runs on several tasks. */
TEST(OutputLines, FindsTheLinesOfATaskInOrderBetweenOtherTasksLines)
{
  const std::string output = "start\ntask 1: a line\n\nfirst line\ntask 2: endrun\nsecond line ends\nlast\n";
  struct {
    std::string text;
    bool found;
  } cases[] = {
      {"first line\nsecond line ends\n", true}, /* another task's line between them */
      {"\n\nfirst line\n", true},                /* blank lines are not looked for */
      {"line\nsecond", true},                    /* a part ends its line, the next begins one */
      {"second line ends\nfirst line\n", false}, /* out of order */
      {"first\nsecond line ends\n", false},      /* "first" does not end its line */
      {"first line\nline ends\n", false},        /* "line ends" does not begin its line */
      {"first line\nfirst line\n", false},       /* one output line matches once */
      {"a line", true},
      {"no such line", false},
  };
  for(const auto &c : cases)
    EXPECT_EQ(bool(has_lines(output, c.text)), c.found) << c.text;

  /* whole lines only */
  EXPECT_EQ(count_lines(output + "first line\n", "first line"), 2);
  EXPECT_EQ(count_lines(output, "line"), 0);
  EXPECT_EQ(count_lines(output, ""), 2); /* the blank line and the empty end after the last newline */
}

}  // namespace
