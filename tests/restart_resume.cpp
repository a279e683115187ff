/* Whole runs of the program from initial conditions (tools/make_ics) on 1
 * and 3 tasks: a run stopped twice through the stop file and resumed from
 * its restart files ends with the same particle data as the run without
 * stops, compared in the last snapshot through h5dump.  From the state
 * after the second stop the same end is reached after a simulated crash
 * (a cut latest file; a writing interrupted while the new files were put
 * in place) and with a larger PartAllocFactor; a change of
 * MULTIPLEDOMAINS, kept and re-taken settings, and a later TimeMax.  The
 * domain is not decomposed anew within the run, so that the resumed steps
 * walk the tree stored in the restart files. */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gsl/gsl_rng.h>

#include "allvars.h"
#include "test_util.h"

namespace fs = std::filesystem;

namespace {

using Lines = std::vector<std::pair<std::string, std::string>>;

std::string value_of(const Lines &lines, const std::string &key)
{
  for(const auto &kv : lines)
    if(kv.first == key)
      return kv.second;
  return "";
}

/* A span of about ten steps: enough for two stops after one step each and
 * a resumed stretch after them, while a step on three tasks sharing two
 * cores costs about a second. */
const std::string time_max = "0.0084", later_time_max = "0.0088";

Lines run_parameters(void)
{
  Lines lines = fixture_parameters("output");
  set_parameter(lines, "InitCondFile", "ics/box");
  set_parameter(lines, "ICFormat", "3");
  set_parameter(lines, "NumFilesPerSnapshot", "1");
  set_parameter(lines, "TimeMax", time_max);
  set_parameter(lines, "CpuTimeBetRestartFile", "1e30");
  set_parameter(lines, "TreeDomainUpdateFrequency", "1.0");
  return lines;
}

struct ProgramRun {
  std::string dir;
  int ntask;
  std::string output() const { return dir + "/output"; }
  std::string restart(int task, const std::string &suffix = "") const
  {
    return output() + "/restartfiles/restart." + std::to_string(task) + suffix;
  }
};

ProgramRun make_run(const std::string &name, int ntask)
{
  ProgramRun run{make_scratch_dir(name), ntask};
  fs::create_directories(run.output());
  fs::create_directories(run.dir + "/ics");
  Lines lines = run_parameters();
  ProcessResult ics = run_process({MAKE_ICS, "--format", "3", "--out", "ics/box", "--lattice", "6", "--box",
                                   value_of(lines, "BoxSize"), "--time", value_of(lines, "TimeBegin"), "--omega0",
                                   value_of(lines, "Omega0"), "--omegalambda", value_of(lines, "OmegaLambda"),
                                   "--omegabaryon", value_of(lines, "OmegaBaryon"), "--hubble",
                                   value_of(lines, "HubbleParam"), "--unit-length", value_of(lines, "UnitLength_in_cm"),
                                   "--unit-mass", value_of(lines, "UnitMass_in_g"), "--unit-velocity",
                                   value_of(lines, "UnitVelocity_in_cm_per_s")},
                                  run.dir);
  EXPECT_EQ(ics.status, 0) << ics.output << ics.errors;
  return run;
}

ProcessResult run_program(const ProgramRun &run, int mode, const Lines &lines, bool stop_after_first_step = false)
{
  write_parameter_file(run.dir + "/param.txt", lines);
  if(stop_after_first_step)
    write_file(run.output() + "/stop", "");
  ProcessResult r = run_mpi(run.ntask, {PCX_EXECUTABLE, "param.txt", std::to_string(mode)}, run.dir);
  EXPECT_EQ(r.status, 0) << r.output << r.errors;
  EXPECT_EQ(r.output.find("endrun called"), std::string::npos) << r.output;
  return r;
}

/* The particle datasets of the last snapshot as h5dump prints them. */
std::string final_particles(const ProgramRun &run)
{
  std::string file;
  for(const auto &entry : fs::recursive_directory_iterator(run.output()))
    if(entry.path().extension() == ".hdf5" && entry.path().string().find("snapshot_") != std::string::npos)
      file = std::max(file, entry.path().string());
  EXPECT_FALSE(file.empty()) << "no snapshot in " << run.output();
  ProcessResult r = run_process({"h5dump", "-g", "/PartType0", "-g", "/PartType1", file});
  EXPECT_EQ(r.status, 0) << r.errors;
  fs::remove_all(run.output() + "/" + fs::path(file).parent_path().filename().string());
  return r.output.substr(r.output.find('\n') + 1);
}

std::string header_attribute(const ProgramRun &run, const std::string &name)
{
  for(const auto &entry : fs::recursive_directory_iterator(run.output()))
    if(entry.path().extension() == ".hdf5" && entry.path().string().find("snapshot_") != std::string::npos)
    {
      /* without the first line, which names the file */
      std::string out = run_process({"h5dump", "-a", "/Header/" + name, entry.path().string()}).output;
      return out.substr(out.find('\n') + 1);
    }
  return "";
}

void copy_tree(const std::string &from, const std::string &to)
{
  fs::remove_all(to);
  fs::copy(from, to, fs::copy_options::recursive);
}

/* Byte offset of block 14 (the MULTIPLEDOMAINS value) in a restart file,
 * from the counts stored before it. */
long long multipledomains_offset(const std::string &file)
{
  std::string data = read_file(file);
  auto count_at = [&](long long offset) {
    int n;
    memcpy(&n, data.data() + offset, sizeof n);
    return n;
  };
  gsl_rng *rng = gsl_rng_alloc(gsl_rng_ranlxd1);
  long long rng_size = gsl_rng_size(rng);
  gsl_rng_free(rng);

  long long offset = sizeof(struct global_data_all_processes);
  int numpart = count_at(offset);
  offset += 4 + (long long) numpart * sizeof(struct particle_data);
  int ngas = count_at(offset);
  offset += 4 + (long long) ngas * sizeof(struct sph_particle_data);
  offset += rng_size + 4 + NTIMEBINS * 4 + 4;
  int nstars = count_at(offset);
  offset += 4 + (long long) nstars * sizeof(struct met_particle_data);
  int nbhs = count_at(offset);
  offset += 4 + (long long) nbhs * sizeof(struct bh_particle_data);
  EXPECT_EQ(count_at(offset), MULTIPLEDOMAINS) << file;
  return offset;
}

class RestartResume : public ::testing::TestWithParam<int> {};

TEST_P(RestartResume, StoppedAndResumedRunsEndWithTheParticlesOfTheUninterruptedRun)
{
  const int ntask = GetParam();
  const std::string tag = "_np" + std::to_string(ntask);
  Lines lines = run_parameters();

  ProgramRun reference = make_run("resume_reference" + tag, ntask);
  run_program(reference, 0, lines);
  std::string expected_omega0 = header_attribute(reference, "Omega0");
  std::string expected_numpart = header_attribute(reference, "NumPart_Total");
  std::string expected = final_particles(reference);
  ASSERT_NE(expected.find("DATASET \"Coordinates\""), std::string::npos) << expected;

  /* two stops, each after one step, then on to the end */
  ProgramRun run = make_run("resume_chain" + tag, ntask);
  run_program(run, 0, lines, true);
  copy_tree(run.output() + "/restartfiles", run.dir + "/gen1");
  ProcessResult second = run_program(run, 1, lines, true);
  EXPECT_FALSE(has_lines(second.output, "\nSync-Point 1,")) << "a resume continues the step count";
  EXPECT_TRUE(has_lines(second.output, "\nSync-Point 2,")) << second.output;
  copy_tree(run.output() + "/restartfiles", run.dir + "/gen2");
  for(int t = 0; t < ntask; t++)
    {
      EXPECT_TRUE(read_file(run.restart(t, ".bak")) == read_file(run.dir + "/gen1/restart." + std::to_string(t)))
          << "the first generation is kept as .bak on task " << t;
      EXPECT_FALSE(fs::exists(run.restart(t, ".tmp")));
    }
  copy_tree(run.output(), run.dir + "/after_two_stops");
  run_program(run, 1, lines);
  EXPECT_TRUE(final_particles(run) == expected) << "stopped and resumed run differs";

  auto restore = [&]() { copy_tree(run.dir + "/after_two_stops", run.output()); };

  {
    SCOPED_TRACE("cut latest file");
    restore();
    int t = ntask - 1;
    fs::resize_file(run.restart(t), fs::file_size(run.restart(t)) / 2);
    ProcessResult r = run_program(run, 1, lines);
    EXPECT_NE(r.output.find("is not usable: it ends inside its blocks."), std::string::npos) << r.output;
    EXPECT_TRUE(final_particles(run) == expected);
  }

  {
    /* the last task had not yet put its new file in place: its latest file
     * is still the first generation, the second waits under the temporary
     * name */
    SCOPED_TRACE("writing interrupted while the files were put in place");
    restore();
    int t = ntask - 1;
    fs::rename(run.restart(t), run.restart(t, ".tmp"));
    fs::rename(run.restart(t, ".bak"), run.restart(t));
    run_program(run, 1, lines, true);
    for(int k = 0; k < ntask; k++)
      EXPECT_TRUE(read_file(run.restart(k, ".bak")) == read_file(run.dir + "/gen1/restart." + std::to_string(k)))
          << "the generation resumed from is the one to fall back on, task " << k;
    run_program(run, 1, lines);
    EXPECT_TRUE(final_particles(run) == expected);
  }

  {
    SCOPED_TRACE("files of another MULTIPLEDOMAINS");
    restore();
    for(int t = 0; t < ntask; t++)
      {
        std::string data = read_file(run.restart(t));
        int other = MULTIPLEDOMAINS / 2;
        memcpy(&data[multipledomains_offset(run.restart(t))], &other, sizeof other);
        write_file(run.restart(t), data);
      }
    ProcessResult r = run_program(run, 1, lines);
    EXPECT_TRUE(has_lines(r.output, "Looks like you changed MULTIPLEDOMAINS from " +
                                        std::to_string(MULTIPLEDOMAINS / 2) + " to " + std::to_string(MULTIPLEDOMAINS) +
                                        ".\nWe will need to discard tree stored in restart files and construct a new "
                                        "one.\n"))
        << r.output;
    EXPECT_NE(r.output.find("Doing extra domain decomposition because you changed MULTIPLEDOMAINS\n"),
              std::string::npos);
    /* a new tree gives forces of another (equally good) approximation, so
     * only the run's end and its particle count are the same */
    EXPECT_TRUE(has_lines(r.output, "\nFinal time=" + time_max + " reached. Simulation ends.\n")) << r.output;
    EXPECT_TRUE(header_attribute(run, "NumPart_Total") == expected_numpart);
    final_particles(run);
  }

  {
    /* Omega0 is kept from the restart files, RunLabel taken anew; a larger
     * PartAllocFactor changes the capacities, not the run */
    SCOPED_TRACE("settings changed on resume");
    restore();
    Lines changed = lines;
    set_parameter(changed, "Omega0", "0.5");
    set_parameter(changed, "RunLabel", "resumed");
    set_parameter(changed, "PartAllocFactor", "3");
    ProcessResult r = run_program(run, 1, changed);
    EXPECT_NE(r.output.find("PartAllocFactor changed: 2.000000/3.000000 , adapting bounds ...\n"), std::string::npos)
        << r.output;
    std::string omega0 = header_attribute(run, "Omega0"), label = header_attribute(run, "RunLabel");
    EXPECT_TRUE(omega0 == expected_omega0 && !omega0.empty()) << omega0 << expected_omega0;
    EXPECT_NE(label.find("\"resumed\""), std::string::npos) << label;
    EXPECT_TRUE(final_particles(run) == expected);
  }

  {
    /* SNII_Min_Delta_T_K is kept from the restart files, the heating mode
     * taken anew: a kept 0, which the constant mode never reads, passes
     * with that mode and stops the mode that divides by it */
    SCOPED_TRACE("kept key of a mode chosen anew");
    auto restore_with_zero_minimum = [&]() {
      restore();
      for(int t = 0; t < ntask; t++)
        {
          std::string data = read_file(run.restart(t));
          double zero = 0;
          memcpy(&data[offsetof(struct global_data_all_processes, SNII_Min_Delta_T_K)], &zero, sizeof zero);
          write_file(run.restart(t), data);
        }
    };
    restore_with_zero_minimum();
    run_program(run, 1, lines, true);

    restore_with_zero_minimum();
    Lines rho = lines;
    set_parameter(rho, "stellar_feedback_DeltaT", "rho");
    write_parameter_file(run.dir + "/param.txt", rho);
    ProcessResult r = run_mpi(ntask, {PCX_EXECUTABLE, "param.txt", "1"}, run.dir);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.output.find("Parameter SNII_Min_Delta_T_K = 0 is outside its valid range (0, inf) when "
                            "stellar_feedback_DeltaT is rho."),
              std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("Sync-Point"), std::string::npos) << r.output;
  }

  {
    /* the same for a setting that depends on the particles: type-1
     * particles of unequal masses (stood for here by a kept common mass of
     * 0) and the kept massDMpart of 0 that the constant mode never reads
     * stop the mode that takes the mass of one dark-matter particle */
    SCOPED_TRACE("particles' dark-matter mass for a mode chosen anew");
    restore();
    for(int t = 0; t < ntask; t++)
      {
        std::string data = read_file(run.restart(t));
        double zero = 0;
        memcpy(&data[offsetof(struct global_data_all_processes, DMCommonMass)], &zero, sizeof zero);
        memcpy(&data[offsetof(struct global_data_all_processes, DMParticleMass)], &zero, sizeof zero);
        memcpy(&data[offsetof(struct global_data_all_processes, massDMpart)], &zero, sizeof zero);
        write_file(run.restart(t), data);
      }
    Lines rho = lines;
    set_parameter(rho, "stellar_feedback_DeltaT", "rho");
    write_parameter_file(run.dir + "/param.txt", rho);
    ProcessResult r = run_mpi(ntask, {PCX_EXECUTABLE, "param.txt", "1"}, run.dir);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.output.find("Parameter massDMpart = 0 is outside its valid range (0, inf)"), std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("Sync-Point"), std::string::npos) << r.output;
  }

  {
    SCOPED_TRACE("later TimeMax");
    restore();
    Lines later = lines;
    set_parameter(later, "TimeMax", later_time_max);
    ProcessResult r = run_program(run, 1, later);
    EXPECT_TRUE(has_lines(r.output, "\nAll.TimeMax has been changed in the parameterfile\nNeed to adjust integer "
                                    "timeline\n"))
        << r.output;
    EXPECT_TRUE(has_lines(r.output, "\nFinal time=" + later_time_max + " reached. Simulation ends.\n")) << r.output;
  }
}

/* The data lines of a log (lines that are not headers), a line repeated
 * right after itself counted once: a resume may repeat the last line of the
 * run it continues, but only as the same line. */
std::vector<std::string> log_data_lines(const std::string &path)
{
  std::vector<std::string> data;
  std::istringstream in(read_file(path));
  for(std::string line; std::getline(in, line);)
    {
      size_t first = line.find_first_not_of(' ');
      if(first == std::string::npos || line[first] == '#')
        continue;
      if(data.empty() || data.back() != line)
        data.push_back(line);
    }
  return data;
}

/* Initial conditions of a fresh start that hold stars: a lattice of n^3
 * dark-matter particles of the box's mean density, each moved by up to a
 * fifth of the spacing, and eight stars near the box's centre.  The stars
 * are active in every step, so their feedback runs on both sides of every
 * stop. */
std::string box_with_stars(const Lines &lines, int n)
{
  const double box = std::stod(value_of(lines, "BoxSize"));
  const double omega0 = std::stod(value_of(lines, "Omega0"));
  const double unit_length = std::stod(value_of(lines, "UnitLength_in_cm"));
  const double unit_time = unit_length / std::stod(value_of(lines, "UnitVelocity_in_cm_per_s"));
  const double g = 6.672e-8 * std::stod(value_of(lines, "UnitMass_in_g")) * unit_time * unit_time /
                   (unit_length * unit_length * unit_length);
  const double hubble = 3.2407789e-18 * unit_time;
  const int ndm = n * n * n, nstars = 8;
  const double m = omega0 * 3 * hubble * hubble / (8 * M_PI * g) * box * box * box / ndm;

  std::ostringstream pos, vel, ids, mass;
  pos.precision(12);
  mass.precision(12);
  for(int i = 0; i < ndm + nstars; i++)
    {
      for(int k = 0; k < 3; k++)
        {
          double x = i < ndm ? ((i / (k == 0 ? n * n : (k == 1 ? n : 1))) % n + 0.5 + 0.2 * sin(7.3 * i + 2.1 * k)) *
                                   box / n
                             : 0.5 * box + 0.2 * box / n * sin(3.7 * i + 1.3 * k);
          pos << (k ? " " : "") << fmod(x + box, box);
        }
      pos << "\n";
      vel << "0 0 0\n";
      ids << i + 1 << "\n";
      mass << (i < ndm ? m : m * (0.05 + 0.01 * (i - ndm))) << "\n";
    }

  std::ostringstream d;
  d << "time " << value_of(lines, "TimeBegin") << "\nbox " << box << "\nomega0 " << omega0 << "\nomegalambda "
    << value_of(lines, "OmegaLambda") << "\nomegabaryon " << value_of(lines, "OmegaBaryon") << "\nhubble "
    << value_of(lines, "HubbleParam") << "\nflag_ic_info 0\nmasstable 0 0 0 0 0 0\ncounts 0 " << ndm << " 0 0 "
    << nstars << " 0\n";
  d << "block POS_ Coordinates f4 3 1,4\n" << pos.str() << "block VEL_ Velocity f4 3 1,4\n" << vel.str()
    << "block ID__ ParticleIDs u8 1 1,4\n" << ids.str() << "block MASS Mass f4 1 1,4\n" << mass.str();
  return d.str();
}

/* A run stopped twice and resumed writes the lines of the galaxy-formation
 * logs that the uninterrupted run writes, none lost and none added. */
TEST_P(RestartResume, ResumedRunsWriteTheLogLinesOfTheUninterruptedRun)
{
  const int ntask = GetParam();
  const std::string tag = "_np" + std::to_string(ntask);
  Lines lines = run_parameters();

  auto run_with_stars = [&](const std::string &name) {
    ProgramRun run{make_scratch_dir(name + tag), ntask};
    fs::create_directories(run.output());
    fs::create_directories(run.dir + "/ics");
    write_file(run.dir + "/ics.txt", box_with_stars(lines, 6));
    ProcessResult ics =
        run_process({MAKE_ICS, "--format", "3", "--out", run.dir + "/ics/box", "--input", run.dir + "/ics.txt"});
    EXPECT_EQ(ics.status, 0) << ics.errors;
    return run;
  };

  ProgramRun reference = run_with_stars("resume_logs_reference");
  run_program(reference, 0, lines);

  ProgramRun run = run_with_stars("resume_logs_chain");
  run_program(run, 0, lines, true);
  run_program(run, 1, lines, true);
  run_program(run, 1, lines);

  /* a feedback line at every step after the first; a star-formation line
   * every tenth step, which a resume must not move */
  const std::pair<std::string, size_t> logs[] = {{"stellar_feedback.txt", 3}, {"sfr.txt", 1}};
  for(const auto &log : logs)
    {
      SCOPED_TRACE(log.first);
      std::vector<std::string> expected = log_data_lines(reference.output() + "/" + log.first);
      std::vector<std::string> resumed = log_data_lines(run.output() + "/" + log.first);
      EXPECT_GE(expected.size(), log.second) << "too few lines to show a resume";
      EXPECT_EQ(resumed, expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Tasks, RestartResume, ::testing::Values(1, 3));

}  // namespace
