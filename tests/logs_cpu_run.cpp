/* The CPU accounting of a whole run: a short cosmological run of a
 * white-noise lattice (tree and mesh gravity on every step) on 1 and 3
 * tasks, whose CPU log and load-balance log must account for its wall time.
 *
 * - Every row of every CPU-log block is non-negative, no sub-row exceeds
 *   the row it belongs to and no row exceeds "total"; the top-level rows
 *   and the model block add up to "total" (they partition the slots).
 * - The step times of the balance log are non-negative and add up to the
 *   wall-clock time between the date lines of the information log, which
 *   an independent clock (the time of day) writes at every
 *   synchronisation point. */
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

std::vector<std::string> lines_of(const std::string &text)
{
  std::vector<std::string> lines;
  std::istringstream in(text);
  for(std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

/* One block of the CPU log: label (leading blanks kept) -> seconds. */
typedef std::map<std::string, double> CpuBlock;

std::vector<CpuBlock> cpu_blocks(const std::string &text)
{
  std::vector<CpuBlock> blocks;
  for(const std::string &line : lines_of(text))
    {
      if(line.rfind("Step ", 0) == 0)
        {
          blocks.emplace_back();
          continue;
        }
      if(line.empty() || blocks.empty())
        continue;
      /* a label padded to 28 characters, the seconds and the percentage */
      EXPECT_GE(line.size(), 28u) << line;
      std::string label = line.substr(0, 28);
      label.erase(label.find_last_not_of(' ') + 1);
      double value = 0;
      std::istringstream rest(line.substr(28));
      rest >> value;
      EXPECT_FALSE(rest.fail()) << line;
      blocks.back()[label] = value;
    }
  return blocks;
}

/* seconds of the "Date = [YYYY-mm-dd HH:MM:SS.mmm]" lines, local time */
std::vector<double> date_lines(const std::string &info)
{
  std::vector<double> dates;
  for(const std::string &line : lines_of(info))
    {
      if(line.rfind("Date = [", 0) != 0)
        continue;
      struct tm tm = {};
      int ms = 0;
      int n = sscanf(line.c_str(), "Date = [%d-%d-%d %d:%d:%d.%d]", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                     &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms);
      EXPECT_EQ(n, 7) << line;
      tm.tm_year -= 1900;
      tm.tm_mon -= 1;
      tm.tm_isdst = -1;
      dates.push_back((double) mktime(&tm) + ms / 1000.0);
    }
  return dates;
}

std::vector<double> balance_step_times(const std::string &balance)
{
  std::vector<double> secs;
  for(const std::string &line : lines_of(balance))
    {
      size_t at = line.find("sec=");
      if(line.rfind("Step=", 0) != 0 || at == std::string::npos)
        continue;
      secs.push_back(std::stod(line.substr(at + 4)));
    }
  return secs;
}

const char *const TOP_ROWS[] = {"treegrav", "pmgrav",     "sph",       "domain",     "potential",
                                "predict",  "kicks",      "i/o",       "peano",      "sfrcool",
                                "blackholes", "fof/lumtrak", "smoothing", "misc",      "velta_total"};

/* sub-row -> the row it belongs to */
const std::pair<const char *, const char *> SUB_ROWS[] = {
    {"   treebuild", "treegrav"},   {"   treeupdate", "treegrav"},      {"   treewalk", "treegrav"},
    {"   treecomm", "treegrav"},    {"   treeimbal", "treegrav"},       {"   density", "sph"},
    {"   denscomm", "sph"},         {"   densimbal", "sph"},            {"   hydrofrc", "sph"},
    {"   hydcomm", "sph"},          {"   hydmisc", "sph"},              {"   hydnetwork", "sph"},
    {"   hydimbal", "sph"},         {"   hmaxupdate", "sph"},           {"    cooling", "velta_total"},
    {"    sfr", "velta_total"},     {"    sfr_mpi", "velta_total"},     {"    star_density", "velta_total"},
    {"    stellar feedback", "velta_total"}, {"    enrich", "velta_total"}, {"    bh_density", "velta_total"},
    {"    bh_fb", "velta_total"},   {"    vel_disp", "velta_total"}};

TEST(CpuAccounting, LogsOfAShortRunPartitionItsWallTime)
{
  for(int ntask : {1, 3})
    {
      SCOPED_TRACE(ntask);
      std::string dir = make_scratch_dir("cpu_accounting_np" + std::to_string(ntask));
      auto params = fixture_parameters(dir + "/out");
      set_parameter(params, "TimeMax", "0.0086");
      set_parameter(params, "TimeBetSnapshot", "2.0");
      set_parameter(params, "TimeOfFirstSnapshot", "0.5");
      write_parameter_file(dir + "/param.txt", params);
      std::filesystem::create_directories(dir + "/out");
      write_fixture_ics(MAKE_ICS, dir, params, 12);

      ProcessResult run = run_mpi(ntask, {PCX_EXECUTABLE, "param.txt"}, dir);
      ASSERT_EQ(run.status, 0) << run.output.substr(run.output.size() > 3000 ? run.output.size() - 3000 : 0)
                               << run.errors;

      std::vector<CpuBlock> blocks = cpu_blocks(read_file(dir + "/out/cpu.txt"));
      ASSERT_GE(blocks.size(), 1u) << "the run must be long enough for a CPU-log block";
      for(const CpuBlock &b : blocks)
        {
          ASSERT_EQ(b.size(), 39u) << "29 rows and 10 rows of the model block";
          double total = b.at("total");
          EXPECT_GT(total, 0);
          for(const auto &kv : b)
            {
              EXPECT_GE(kv.second, 0) << kv.first;
              EXPECT_LE(kv.second, total) << kv.first;
            }
          for(const auto &sub : SUB_ROWS)
            EXPECT_LE(b.at(sub.first), b.at(sub.second)) << sub.first << " in " << sub.second;
          double rows = 0;
          for(const char *row : TOP_ROWS)
            rows += b.at(row);
          /* each row is printed to 0.01 s */
          EXPECT_NEAR(rows, total, 0.005 * (std::size(TOP_ROWS) + 1)) << "the top-level rows partition the total";
        }

      std::vector<double> secs = balance_step_times(read_file(dir + "/out/balance.txt"));
      std::vector<double> dates = date_lines(read_file(dir + "/out/info.txt"));
      ASSERT_GE(secs.size(), 11u);
      ASSERT_EQ(dates.size(), secs.size()) << "a date before the first force computation and at every later "
                                              "synchronisation point";
      for(double s : secs)
        EXPECT_GE(s, 0);

      /* The balance line of step k covers the time from the accounting of
       * step k - 1 to its own; the date of step k comes after the latter,
       * the first date before the first force computation.  The step
       * times from the second to the last but one then cover the dates'
       * span less a part of the first and of the last step; with several
       * tasks each step time is that of the slowest task, so the sum may
       * exceed the span by the tasks' skew at the step boundaries (a slot
       * charged twice would double it). */
      double inner = 0;
      for(size_t k = 1; k + 1 < secs.size(); k++)
        inner += secs[k];
      double span = dates.back() - dates.front();
      double edges = secs.front() + secs.back();
      printf("%d task(s): inner step times %.3f s, dated span %.3f s, first and last step %.3f s\n", ntask, inner,
             span, edges);
      EXPECT_LE(inner, 1.5 * span + 0.05);
      EXPECT_GE(inner, 0.8 * (span - edges) - 0.02);
      EXPECT_GT(inner, 0.25 * span) << "the step times must hold most of the run's wall time";

      std::filesystem::remove_all(dir);
    }
}

}  // namespace
