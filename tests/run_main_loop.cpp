/* Whole runs of the main loop over small particle sets (set up by a driver
 * in place of initial conditions): the synchronisation points, snapshots and
 * log lines on 1, 2 and 3 tasks, a force-free run, the three ways a run
 * ends, the end of a stretched timeline, and the stops of the loop, the
 * output-time search and the timeline rescaling. */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

using Lines = std::vector<std::pair<std::string, std::string>>;

/* Ticks are times here: TimeBegin 0 and 2^29 time units to TimeMax.  Steps
 * are capped at 1.5 * 2^28 ticks (bin 28); snapshots every 10^8, snipshots
 * at 1, 4 and 7 times 2^26, which are synchronisation points. */
Lines loop_parameters(void)
{
  Lines lines = fixture_parameters("output");
  set_parameter(lines, "ComovingIntegrationOn", "0");
  set_parameter(lines, "TimeBegin", "0");
  set_parameter(lines, "TimeMax", "536870912");
  set_parameter(lines, "MaxSizeTimestep", "402653184");
  set_parameter(lines, "TimeOfFirstSnapshot", "100000000");
  set_parameter(lines, "TimeBetSnapshot", "100000000");
  set_parameter(lines, "TimeBetStatistics", "50000000");
  set_parameter(lines, "TimeOfFirstSmallSnapshot", "67108864");
  set_parameter(lines, "TimeBetSmallSnapshot", "201326592");
  return lines;
}

struct LoopRun {
  std::string dir;
  ProcessResult result;
  std::string log(const std::string &name) const { return read_file(dir + "/output/" + name); }
  bool exists(const std::string &name) const { return std::filesystem::exists(dir + "/output/" + name); }
};

LoopRun run_driver(const std::string &name, int ntask, const Lines &lines, const std::vector<std::string> &scenario,
               const std::vector<std::string> &files_before = {})
{
  LoopRun run;
  run.dir = make_scratch_dir(name);
  std::filesystem::create_directories(run.dir + "/output");
  write_parameter_file(run.dir + "/param.txt", lines);
  for(const std::string &f : files_before)
    write_file(run.dir + "/" + f, "");
  std::vector<std::string> args = {DRIVER, "param.txt"};
  args.insert(args.end(), scenario.begin(), scenario.end());
  run.result = run_mpi(ntask, args, run.dir);
  return run;
}

std::vector<std::string> lines_of(const std::string &text)
{
  std::vector<std::string> lines;
  std::istringstream in(text);
  for(std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

/* The time-bin log without the two columns of measured step times. */
std::string without_timings(const std::string &timebins)
{
  static const std::regex timing_columns(R"(\s+[0-9.]+\s+[0-9.]+%$)");
  std::string out;
  for(const std::string &line : lines_of(timebins))
    out += std::regex_replace(line, timing_columns, "") + "\n";
  return out;
}

std::string without_dates(const std::string &info)
{
  std::string out;
  for(const std::string &line : lines_of(info))
    if(line.rfind("Date = [", 0) != 0)
      out += line + "\n";
  return out;
}

std::string due_line(int num, long long ti, int dumpflag = 1)
{
  return "due output num=" + std::to_string(num) + " mode=0 ti=" + std::to_string(ti) +
         " dumpflag=" + std::to_string(dumpflag) + "\n";
}

const long long TICKS = 536870912, BIN26 = 1LL << 26;

TEST(MainLoop, PinnedBinsGiveTheSameRunOnOneTwoAndThreeTasks)
{
  std::string timebins_1, info_1, energy_1;
  for(int ntask : {1, 2, 3})
    {
      SCOPED_TRACE(ntask);
      LoopRun run = run_driver("pinned_np" + std::to_string(ntask), ntask, loop_parameters(), {"pinned"});
      const std::string &out = run.result.output;
      ASSERT_EQ(run.result.status, 0) << out << run.result.errors;
      EXPECT_EQ(out.find("endrun called"), std::string::npos);

      /* eight steps of 2^26 ticks to the end of the timeline */
      EXPECT_TRUE(has_lines(out, "\nFinal time=5.36871e+08 reached. Simulation ends.\n")) << out;
      EXPECT_NE(out.find("final tick 536870912 time 536870912 steps 8\n"), std::string::npos) << out;

      /* Snapshots at 1e8 ... 5e8, each passed within a step, and a last one
       * at the end of the timeline; snipshots in the step that reaches their
       * tick, each once although it falls on a synchronisation point. */
      std::string due;
      for(const char *step : {"0 67108864 1", "0 100000000 0", "1 200000000 0", "1 268435456 1", "2 300000000 0",
                              "3 400000000 0", "2 469762048 1", "4 500000000 0", "5 536870912 0"})
        {
          int num, mode;
          long long ti;
          sscanf(step, "%d %lld %d", &num, &ti, &mode);
          due += "due output num=" + std::to_string(num) + " mode=" + std::to_string(mode) +
                 " ti=" + std::to_string(ti) + " dumpflag=1\n";
        }
      std::string printed;
      for(const std::string &line : lines_of(out))
        if(line.rfind("due output", 0) == 0)
          printed += line + "\n";
      EXPECT_EQ(printed, due);

      /* the information log: the start and eight synchronisation points */
      std::string info = without_dates(run.log("info.txt"));
      EXPECT_EQ(count_occurrences(run.log("info.txt"), "Date = ["), 0) << "no dates without comoving integration";
      for(int k = 0; k <= 8; k++)
        EXPECT_NE(info.find("\nSync-Point " + std::to_string(k) + ", Time: "), std::string::npos) << info;

      /* active bins at each point: bin 26 always, 27 every second, 28 every
       * fourth step, marked "X" in the time-bin log */
      std::string timebins = without_timings(run.log("timebins.txt"));
      std::vector<std::string> blocks;
      for(size_t pos = timebins.find("\nSync-Point "); pos != std::string::npos;
          pos = timebins.find("\nSync-Point ", pos + 1))
        blocks.push_back(timebins.substr(pos, timebins.find("\nSync-Point ", pos + 1) - pos));
      ASSERT_EQ(blocks.size(), 9u) << timebins;
      for(int k = 1; k <= 8; k++)
        {
          SCOPED_TRACE(k);
          const std::string &b = blocks[k];
          EXPECT_NE(b.find(" X  bin=26"), std::string::npos) << b;
          EXPECT_EQ(b.find(" X  bin=27") != std::string::npos, k % 2 == 0) << b;
          EXPECT_EQ(b.find(" X  bin=28") != std::string::npos, k % 4 == 0) << b;
          int highest = k % 4 == 0 ? 28 : (k % 2 == 0 ? 27 : 26);
          std::regex marked("bin=" + std::to_string(highest) + R"( .* < )");
          EXPECT_TRUE(std::regex_search(b, marked)) << b;
          int nactive = 2 + (k % 2 == 0 ? 2 : 0) + (k % 4 == 0 ? 2 : 0);
          char total[100];
          snprintf(total, sizeof total, "%s%10d  %10d    Sum: %10d\n",
                   k % 4 == 0 ? "PM-Step. Total: " : "Total active:   ", 0, nactive, nactive);
          EXPECT_NE(b.find(total), std::string::npos) << b;
        }

      /* one balance line per call of the CPU accounting; no CPU block
       * before the eleventh */
      EXPECT_EQ(count_occurrences(run.log("balance.txt"), "Step="), 9);
      EXPECT_EQ(run.log("cpu.txt"), "");

      for(int t = 0; t < ntask; t++)
        EXPECT_TRUE(run.exists("blackhole_details/blackhole_details_" + std::to_string(t) + ".txt"));

      std::string energy = run.log("energy.txt");
      EXPECT_GE(lines_of(energy).size(), 8u);
      if(ntask == 1)
        {
          timebins_1 = timebins;
          info_1 = info;
          energy_1 = energy;
        }
      else
        {
          EXPECT_EQ(timebins, timebins_1);
          EXPECT_EQ(info, info_1);
          EXPECT_EQ(energy, energy_1);
        }
    }
}

/* A snipshot due at the last tick is written in the galaxy-formation step
 * of the last step; the end of the timeline still writes its snapshot. */
TEST(MainLoop, SnipshotAtTheLastTickLeavesTheFinalSnapshot)
{
  Lines lines = loop_parameters();
  set_parameter(lines, "TimeOfFirstSmallSnapshot", "536870912");
  set_parameter(lines, "TimeBetSmallSnapshot", "536870912");
  LoopRun run = run_driver("snip_at_end", 1, lines, {"pinned"});
  ASSERT_EQ(run.result.status, 0) << run.result.output << run.result.errors;
  std::string printed;
  for(const std::string &line : lines_of(run.result.output))
    if(line.rfind("due output", 0) == 0)
      printed += line + "\n";
  std::string expected;
  for(int k = 0; k < 5; k++)
    expected += due_line(k, 100000000LL * (k + 1));
  expected += "due output num=0 mode=1 ti=536870912 dumpflag=1\n";
  expected += due_line(5, TICKS);
  EXPECT_EQ(printed, expected);
  EXPECT_NE(run.result.output.find("finished writing snapshot file... #5"), std::string::npos);
}

/* Without forces every step is MaxSizeTimestep long (bin 25): sixteen steps,
 * one energy line each, with the kinetic energy unchanged to the last
 * digit; the CPU log gets its block at the eleventh call. */
TEST(MainLoop, ForceFreeRunKeepsItsKineticEnergy)
{
  Lines lines = loop_parameters();
  set_parameter(lines, "MaxSizeTimestep", "50331648");
  set_parameter(lines, "TimeBetStatistics", "1000");
  LoopRun run = run_driver("forcefree", 2, lines, {"forcefree"});
  ASSERT_EQ(run.result.status, 0) << run.result.output << run.result.errors;
  EXPECT_NE(run.result.output.find("final tick 536870912 time 536870912 steps 16\n"), std::string::npos)
      << run.result.output;

  std::vector<std::string> energy = lines_of(run.log("energy.txt"));
  ASSERT_EQ(energy.size(), 17u);
  std::string first_kinetic;
  for(const std::string &line : energy)
    {
      std::istringstream cols(line);
      std::vector<std::string> v;
      for(std::string c; cols >> c;)
        v.push_back(c);
      ASSERT_EQ(v.size(), 28u) << line;
      if(first_kinetic.empty())
        first_kinetic = v[3] + " " + v[9];
      EXPECT_EQ(v[3] + " " + v[9], first_kinetic) << "total and dark-matter kinetic energy";
      EXPECT_EQ(v[23], "21") << "dark-matter mass";
    }

  std::string cpu = run.log("cpu.txt");
  EXPECT_EQ(count_occurrences(cpu, "Step "), 1) << cpu;
  EXPECT_EQ(cpu.find("Step 10, Time: 3.35544e+08, z: "), 0u) << cpu;
  EXPECT_NE(cpu.find("\nvelta_total                 "), std::string::npos);
}

/* The on-the-fly group finder runs after every step whose time has
 * reached the next due time, which then advances by TimeBetOnTheFlyFoF (an
 * addend without comoving integration), starting at TimeBegin. */
TEST(MainLoop, OnTheFlyGroupFindingFollowsItsSchedule)
{
  Lines lines = loop_parameters();
  set_parameter(lines, "MaxSizeTimestep", "50331648");
  set_parameter(lines, "TimeBetOnTheFlyFoF", "100000000");
  LoopRun run = run_driver("fof_schedule", 2, lines, {"forcefree"});
  ASSERT_EQ(run.result.status, 0) << run.result.output << run.result.errors;

  std::vector<double> step_times;
  std::vector<bool> passes;
  /* the pass of a snapshot's group catalogue lies between these two lines
   * and is followed there by the file of the particles in groups */
  bool in_snapshot_catalogue = false;
  int snapshot_passes = 0, group_particle_files = 0, snapshots = 0;
  for(const std::string &line : lines_of(run.result.output))
    {
      snapshots += line.rfind("writing snapshot file... #", 0) == 0;
      if(line == "computing group catalogue...")
        in_snapshot_catalogue = true;
      /* the particle file's last line has no line end of its own */
      if(line.find("done with group catalogue.") != std::string::npos)
        in_snapshot_catalogue = false;
      if(in_snapshot_catalogue)
        {
          snapshot_passes += line.rfind("Begin to compute FoF group catalogues...", 0) == 0;
          group_particle_files += line == "writing particle file...";
          continue;
        }
      /* the start prints the state of step 0, which is no step */
      if(line.rfind("Sync-Point ", 0) == 0 && line.rfind("Sync-Point 0,", 0) != 0)
        {
          size_t at = line.find("Time: ");
          ASSERT_NE(at, std::string::npos) << line;
          step_times.push_back(std::stod(line.substr(at + 6)));
          passes.push_back(false);
        }
      if(line.rfind("Begin to compute FoF group catalogues...", 0) == 0)
        {
          ASSERT_FALSE(passes.empty()) << "a pass before the first step";
          EXPECT_FALSE(passes.back()) << "two passes in one step";
          passes.back() = true;
        }
    }
  ASSERT_EQ(step_times.size(), 16u);

  std::vector<bool> expected;
  double next = 0;
  for(double t : step_times)
    {
      expected.push_back(t >= next);
      if(t >= next)
        next += 100000000;
    }
  EXPECT_EQ(passes, expected);
  EXPECT_EQ(std::count(passes.begin(), passes.end(), true), 6);

  /* every snapshot comes with its own pass */
  EXPECT_GE(snapshots, 1);
  EXPECT_EQ(snapshot_passes, snapshots);
  EXPECT_EQ(group_particle_files, snapshots);
  EXPECT_FALSE(in_snapshot_catalogue) << "a catalogue pass that did not end";
}

struct StopCase {
  const char *name;
  bool stop_file;
  bool time_limit;
  bool resubmit;
};

TEST(MainLoop, StopFileAndTimeLimitTable)
{
  const StopCase cases[] = {
      {"stopfile", true, false, true},
      {"timelimit", false, true, true},
      {"both", true, true, true},
      {"timelimit_noresubmit", false, true, false},
  };
  for(const StopCase &c : cases)
    for(int ntask : {1, 3})
      {
        SCOPED_TRACE(std::string(c.name) + " on " + std::to_string(ntask));
        Lines lines = loop_parameters();
        if(c.time_limit)
          set_parameter(lines, "TimeLimitCPU", "1e-9");
        set_parameter(lines, "ResubmitOn", c.resubmit ? "1" : "0");
        set_parameter(lines, "ResubmitCommand", "./resubmit.sh");

        std::string dir = make_scratch_dir(std::string("stop_") + c.name);
        std::filesystem::create_directories(dir + "/output");
        write_parameter_file(dir + "/param.txt", lines);
        write_file(dir + "/resubmit.sh", "#!/bin/sh\ntouch resubmitted\n");
        chmod((dir + "/resubmit.sh").c_str(), 0755);
        if(c.stop_file)
          write_file(dir + "/output/stop", "");
        ProcessResult r = run_mpi(ntask, {DRIVER, "param.txt", "pinned"}, dir);
        const std::string &out = r.output;

        ASSERT_EQ(r.status, 0) << out << r.errors;
        EXPECT_NE(out.find("final tick 67108864 time 67108864 steps 1\n"), std::string::npos) << out;
        EXPECT_EQ(out.find("Final time="), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(dir + "/output/stop"));
        EXPECT_EQ(out.find("reaching time-limit. stopping.\n") != std::string::npos, c.time_limit);
        EXPECT_EQ(std::filesystem::exists(dir + "/output/cont"), c.time_limit);
        bool resubmitted = c.time_limit && c.resubmit;
        EXPECT_EQ(std::filesystem::exists(dir + "/resubmitted"), resubmitted);
        EXPECT_EQ(out.find("resubmitting with './resubmit.sh'\n") != std::string::npos, resubmitted) << out;
        EXPECT_EQ(out.find("resubmit command exited with status 0\n") != std::string::npos, resubmitted);
      }
}

TEST(MainLoop, ResubmitCommandThatCannotStartIsReported)
{
  Lines lines = loop_parameters();
  set_parameter(lines, "TimeLimitCPU", "1e-9");
  set_parameter(lines, "ResubmitOn", "1");
  set_parameter(lines, "ResubmitCommand", "./no-such-script;touch");
  LoopRun run = run_driver("resubmit_missing", 2, lines, {"pinned"});
  ASSERT_EQ(run.result.status, 0) << run.result.output;
  EXPECT_NE(run.result.output.find("resubmit command './no-such-script;touch' could not be started: "),
            std::string::npos)
      << run.result.output;
  EXPECT_TRUE(run.exists("cont"));
}

/* A resume with TimeMax raised to 1.7 * 2^29: one halving, ticks of length
 * 2, and the end at tick floor(0.85 * 2^29) = 456340275, between two steps
 * of every bin.  The run stops there, at TimeMax, with a last snapshot. */
TEST(MainLoop, StretchedTimelineEndsAtTheTickOfTheNewTimeMax)
{
  Lines lines = loop_parameters();
  set_parameter(lines, "TimeOfFirstSmallSnapshot", "1e10");
  LoopRun run = run_driver("rescale_run", 2, lines, {"rescale", "912680550.4"});
  const std::string &out = run.result.output;
  ASSERT_EQ(run.result.status, 0) << out << run.result.errors;
  EXPECT_TRUE(has_lines(out, "\nAll.TimeMax has been changed in the parameterfile\n"
                             "Need to adjust integer timeline\n\n\n"))
      << out;
  EXPECT_TRUE(has_lines(out, "\nFinal time=9.12681e+08 reached. Simulation ends.\n")) << out;
  EXPECT_NE(out.find("final tick 456340275 time 912680550 steps 7\n"), std::string::npos) << out;
  /* snapshots every 1e8 (5e7 ticks), then the last one at the end */
  std::string due;
  for(int k = 1; k <= 9; k++)
    due += due_line(k - 1, 50000000LL * k);
  due += due_line(9, 456340275);
  EXPECT_TRUE(has_lines(out, due)) << out;
}

struct StopLine {
  const char *name;
  std::vector<std::pair<std::string, std::string>> settings;
  std::vector<std::string> scenario;
  int ntask;
  std::vector<std::string> expected;
};

TEST(MainLoop, StopsOfTheLoopTheOutputSearchAndTheRescaling)
{
  std::string list;
  for(int i = 0; i <= 3001; i++)
    list += "0.5\n";
  const std::string listfile = make_scratch_dir("list_3002") + "/list.txt";
  write_file(listfile, list);

  const std::string assertion = "code termination on task=0, function 'find_next_sync_point_and_drift()', file '";
  const StopLine cases[] = {
      {"badtotal", {}, {"badtotal"}, 2, {assertion, "'Something is wrong with the time bins.\n'\n"}},
      {"bin1",
       {},
       {"rescale_bin1"},
       3,
       {"Error in readjust_timebase(). Minimum Timebin for particle 1 reached.\n",
        "task 2: endrun called with an error level of 8765\n"}},
      {"smaller",
       {},
       {"rescale_smaller"},
       2,
       {"\nAll.TimeMax has been changed in the parameterfile\nNeed to adjust integer timeline\n\n\n",
        "\nIt is not allowed to reduce All.TimeMax\n\n",
        "endrun called with an error level of 556\n"}},
      {"spacing_comoving",
       {{"ComovingIntegrationOn", "1"}, {"TimeBegin", "0.0078125"}, {"TimeMax", "1"}, {"TimeBetSnapshot", "1.0"}},
       {"outputtime", "0"},
       2,
       {"TimeBetSnapshot > 1.0 required for your simulation.\n", "endrun called with an error level of 13123\n"}},
      {"spacing_static",
       {{"TimeBetSnapshot", "0"}},
       {"outputtime", "0"},
       2,
       {"TimeBetSnapshot > 0.0 required for your simulation.\n", "endrun called with an error level of 13123\n"}},
      {"endless_before_start",
       {{"ComovingIntegrationOn", "1"},
        {"TimeBegin", "0.0078125"},
        {"TimeMax", "1"},
        {"TimeOfFirstSnapshot", "0.00390625"},
        {"TimeBetSnapshot", "1.000000001"}},
       {"outputtime", "0"},
       1,
       {"Can't determine next output time.\n", "endrun called with an error level of 110\n"}},
      {"endless_after_start",
       {{"ComovingIntegrationOn", "1"},
        {"TimeBegin", "0.0078125"},
        {"TimeMax", "1"},
        {"TimeOfFirstSnapshot", "0.0078125"},
        {"TimeBetSnapshot", "1.000000001"}},
       {"outputtime", "268435456"},
       1,
       {"Can't determine next output time.\n", "endrun called with an error level of 111\n"}},
      {"list_of_3002",
       {},
       {"outputlist", listfile},
       2,
       {"\ntoo many entries in output-list. You should increase MAXLEN_OUTPUTLIST=3001.\n",
        "task 0: endrun called with an error level of 13\n"}},
  };

  for(const StopLine &c : cases)
    {
      SCOPED_TRACE(c.name);
      Lines lines = loop_parameters();
      for(const auto &kv : c.settings)
        set_parameter(lines, kv.first, kv.second);
      LoopRun run = run_driver(std::string("stops_") + c.name, c.ntask, lines, c.scenario);
      EXPECT_NE(run.result.status, 0) << run.result.output;
      for(const std::string &e : c.expected)
        EXPECT_TRUE(has_lines(run.result.output, e)) << run.result.output;
    }
}

TEST(MainLoop, LogThatCannotBeOpenedStopsTheRun)
{
  std::string dir = make_scratch_dir("no_outputdir");
  Lines lines = fixture_parameters("missing");
  write_parameter_file(dir + "/param.txt", lines);
  write_fixture_ics(MAKE_ICS, dir, lines);
  ProcessResult r = run_mpi(2, {PCX_EXECUTABLE, "param.txt"}, dir);
  EXPECT_NE(r.status, 0);
  /* the first file a run opens in OutputDir is the stellar-evolution file of start-up */
  EXPECT_NE(r.output.find("error in opening file 'missing/StellarEvolutionIa.txt'\n"), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("endrun called with an error level of 1\n"), std::string::npos) << r.output;
}

}  // namespace
