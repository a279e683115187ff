/* Every way the arena stops a run, with its message and code. */
#include <gtest/gtest.h>

#include "test_util.h"

namespace {

// One driver case: the name passed to DRIVER, the text pieces has_lines must find in order, and
// the error level endrun must report.
struct StopCase {
  const char *name;
  std::vector<std::string> expected;
  int code;
};

TEST(ArenaStops, EveryStopPrintsItsMessageAndCode)
{
  // The inner lines must match whole output lines; the first need only end its line, because
  // has_lines lets a piece that opens the text start anywhere in a line.
  const std::string table_head =
      "------------------------ Allocated Memory Blocks----------------------------------------\n"
      "Task   Nr F          Variable      MBytes   Cumulative         Function/File/Linenumber\n"
      "----------------------------------------------------------------------------------------\n";
  // Pieces that start with a newline must begin an output line, while pieces without one may sit
  // anywhere inside a line. Cases with no pieces check only the status and the error level.
  const StopCase cases[] = {
      {"too_large",
       {table_head,
        /* the block below 0.1 MB is left out of the table but counted in the running total */
        "   0    1 0             shown      0.1000       0.2000  main()/",
        "\nTask=0: Not enough memory in mymalloc_fullinfo() to allocate 2 MB for variable 'too_large' at main()/",
        "(FreeBytes=0.799995 MB).\n"},
       812},
      {"no_blocks", {"Task=0: No blocks left in mymalloc_fullinfo() at main()/", "MAXBLOCKS=3200\n"}, 813},
      {"free_not_top", {table_head, "Task=0: Wrong call of myfree() at main()/", ": not the last allocated block!\n"}, 814},
      {"realloc_not_top",
       {table_head, "Task=0: Wrong call of myrealloc() at main()/", " - not the last allocated block!\n"},
       815},
      {"realloc_too_large",
       {"Task=0: Not enough memory in myremalloc(n=2 MB) at main()/", "previous=0.5 FreeBytes=1 MB\n"},
       812},
      {"free_empty", {}, 76878},
      {"realloc_empty", {}, 76879},
      {"no_base", {"Failed to allocate memory for `Base' (2000000000 Mbytes).\n"}, 122},
  };

  for(const StopCase &c : cases)
    {
      SCOPED_TRACE(c.name);
      // Every stop ends the process, so each case gets its own one-task MPI run.
      ProcessResult r = run_mpi(1, {DRIVER, c.name});
      EXPECT_NE(r.status, 0);
      EXPECT_EQ(r.output.find("no stop"), std::string::npos);
      for(const std::string &s : c.expected)
        EXPECT_TRUE(has_lines(r.output, s)) << r.output;
      EXPECT_NE(r.output.find("task 0: endrun called with an error level of " + std::to_string(c.code) + "\n"),
                std::string::npos)
          << r.output;
    }
}

TEST(ArenaStops, LongNamesAreCutInTheTable)
{
  ProcessResult r = run_mpi(1, {DRIVER, "long_name"});
  // The table keeps only the first 31 characters of the name, and the 32-character prefix must
  // appear nowhere in the output.
  EXPECT_NE(r.output.find("   0    0 0  a_variable_with_a_name_longer_t      0.1907       0.1907  main()/"),
            std::string::npos)
      << r.output;
  EXPECT_EQ(r.output.find("a_variable_with_a_name_longer_th"), std::string::npos);
  EXPECT_NE(r.output.find("endrun called with an error level of 814\n"), std::string::npos);
}

}  // namespace
