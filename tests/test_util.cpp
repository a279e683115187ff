/*
 * Helpers the system tests share to run programs and inspect what they leave behind. run_process
 * spawns a child, collects its standard output and error into separate strings, and returns them
 * with the exit status; run_mpi puts the MPI launcher in front of the command. Scratch directories
 * and cached cooling tables live under a short /tmp root derived from a hash. Parameter files are
 * built by reading the fixture, overriding keys and writing the lines back. Initial conditions
 * come from a make_ics program, fed either lattice options or a text description, and a typical
 * test then calls run_mpi inside its scratch directory.
 */
#include "test_util.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <stdexcept>

// Passed to posix_spawnp so the child inherits the test's environment, PCX_TEST_ENTRY included.
extern char **environ;

// The result status is the exit code, or 128 plus the signal number for a killed child (SIGKILL
// gives 137), or -1 otherwise. argv[0] is looked up on PATH, and the function throws when a pipe
// or the spawn fails.
ProcessResult run_process(const std::vector<std::string> &argv, const std::string &dir)
{
  int fds[2], efds[2];
  if(pipe(fds) != 0 || pipe(efds) != 0)
    throw std::runtime_error("pipe failed");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, efds[1], 2);
  // File actions run in order: after the copies onto 1 and 2, the child closes the original pipe
  // descriptors, read ends included, so stdout and stderr are its only links to the pipes.
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  posix_spawn_file_actions_addclose(&actions, efds[0]);
  posix_spawn_file_actions_addclose(&actions, efds[1]);
  // The child's stdin is /dev/null, so a read gets end of file instead of waiting on the test's
  // input.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);

  /* posix_spawn has no portable chdir action: start a shell-free helper
   * by changing our own directory around the spawn. */
  std::string old_dir = std::filesystem::current_path();
  std::filesystem::current_path(dir);

  std::vector<char *> args;
  for(const std::string &a : argv)
    args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  // Restored before rc is checked, so a failed start does not leave the test in dir.
  std::filesystem::current_path(old_dir);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write ends: while it holds them, read never returns 0 and the loop
  // below would not end.
  close(fds[1]);
  close(efds[1]);
  if(rc != 0)
    {
      close(fds[0]);
      close(efds[0]);
      throw std::runtime_error(std::string("cannot start ") + argv[0] + ": " + strerror(rc));
    }

  /* drain both pipes together so that neither can fill up and stall the child */
  ProcessResult result;
  struct pollfd pfd[2] = {{fds[0], POLLIN, 0}, {efds[0], POLLIN, 0}};
  std::string *sink[2] = {&result.output, &result.errors};
  int open_pipes = 2;
  while(open_pipes > 0)
    {
      // There is no timeout, so this waits until a pipe has data or closes; an interrupting signal
      // retries, and any other poll error stops reading.
      if(poll(pfd, 2, -1) < 0)
        {
          if(errno == EINTR)
            continue;
          break;
        }
      for(int k = 0; k < 2; k++)
        if(pfd[k].fd >= 0 && (pfd[k].revents & (POLLIN | POLLHUP | POLLERR)))
          {
            char buf[4096];
            ssize_t n = read(pfd[k].fd, buf, sizeof buf);
            if(n > 0)
              sink[k]->append(buf, n);
            else if(n == 0 || errno != EINTR)
              {
                close(pfd[k].fd);
                pfd[k].fd = -1;
                open_pipes--;
              }
          }
    }

  int wstatus = 0;
  // waitpid is retried while a signal interrupts it, so the child's status is always collected.
  while(waitpid(pid, &wstatus, 0) < 0 && errno == EINTR)
    ;
  if(WIFEXITED(wstatus))
    result.status = WEXITSTATUS(wstatus);
  else if(WIFSIGNALED(wstatus))
    result.status = 128 + WTERMSIG(wstatus);
  else
    result.status = -1;
  return result;
}

ProcessResult run_mpi(int ntask, const std::vector<std::string> &argv, const std::string &dir)
{
  // --oversubscribe lets ntask exceed the available cores.
  std::vector<std::string> full = {PCX_MPIRUN, "--oversubscribe", "-np", std::to_string(ntask)};
  full.insert(full.end(), argv.begin(), argv.end());
  return run_process(full, dir);
}

int count_occurrences(const std::string &haystack, const std::string &needle)
{
  int count = 0;
  // The search resumes after each match, so matches never overlap: "aa" occurs once in "aaa".
  for(size_t pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + needle.size()))
    count++;
  return count;
}

namespace {

// Splits on '\n' only; a trailing newline yields a final empty string, so "a\nb\n" gives {"a",
// "b", ""} and "" gives {""}.
std::vector<std::string> split_lines(const std::string &text)
{
  std::vector<std::string> lines;
  size_t start = 0;
  for(size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  lines.push_back(text.substr(start));
  return lines;
}

// begins_line means part must start the line, ends_line that it must end it, and both that it is
// the whole line; with neither it may appear anywhere inside.
bool line_matches(const std::string &line, const std::string &part, bool begins_line, bool ends_line)
{
  if(line.size() < part.size())
    return false;
  if(begins_line && ends_line)
    return line == part;
  if(begins_line)
    return line.compare(0, part.size(), part) == 0;
  if(ends_line)
    return line.compare(line.size() - part.size(), part.size(), part) == 0;
  return line.find(part) != std::string::npos;
}

}  // namespace

::testing::AssertionResult has_lines(const std::string &output, const std::string &text)
{
  // Each non-empty piece of text must match an output line after the one that matched the previous
  // piece, though not necessarily the very next line. A piece preceded by a newline in text must
  // begin its line, and one followed by a newline must end it. So "\nTask=0: X" needs a line
  // starting with "Task=0: X", while "X" alone matches inside any line.
  const std::vector<std::string> out = split_lines(output);
  const std::vector<std::string> parts = split_lines(text);
  size_t next = 0;
  for(size_t k = 0; k < parts.size(); k++)
    {
      if(parts[k].empty())
        continue;
      const bool begins_line = k > 0, ends_line = k + 1 < parts.size();
      size_t i = next;
      while(i < out.size() && !line_matches(out[i], parts[k], begins_line, ends_line))
        i++;
      // The message names the last matched line, so a failure shows where the search lost track.
      if(i == out.size())
        return ::testing::AssertionFailure() << "no line " << (begins_line ? "beginning " : "")
                                             << (begins_line && ends_line ? "and " : "")
                                             << (ends_line ? "ending " : "") << "with '" << parts[k] << "'"
                                             << (next > 0 ? " after '" + out[next - 1] + "'" : std::string())
                                             << " in the output, looking for\n" << text;
      next = i + 1;
    }
  return ::testing::AssertionSuccess();
}

// Counts exact whole-line matches only.
int count_lines(const std::string &output, const std::string &line)
{
  int count = 0;
  for(const std::string &l : split_lines(output))
    count += l == line;
  return count;
}

std::string read_file(const std::string &path)
{
  // Binary mode returns the bytes unchanged, line endings included.
  std::ifstream in(path, std::ios::binary);
  if(!in)
    throw std::runtime_error("cannot read " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string &path, const std::string &content)
{
  std::ofstream out(path, std::ios::binary);
  if(!out)
    throw std::runtime_error("cannot write " + path);
  out << content;
}

/* File names in the settings hold at most 99 characters, so scratch
 * directories live under a short path that does not depend on where the
 * checkout is; a hash keeps separate builds apart.  ctest runs several test
 * entries at a time, among them the same binary on several task counts, so
 * every entry gets a root of its own from the name ctest gives it
 * (PCX_TEST_ENTRY); without one, the root is the build's. */
static std::string scratch_root(bool own_entry)
{
  std::string key = PCX_BINARY_DIR;
  const char *entry = own_entry ? getenv("PCX_TEST_ENTRY") : nullptr;
  if(entry && *entry)
    key += std::string("\n") + entry;
  char tag[32];
  // The mask and %08zx give exactly eight hex digits, so the root is always 18 characters long, in
  // the form "/tmp/pcx-0000abcd/".
  snprintf(tag, sizeof tag, "/tmp/pcx-%08zx/", std::hash<std::string>{}(key) & (size_t) 0xffffffff);
  return tag;
}

std::string scratch_dir_path(const std::string &name) { return scratch_root(true) + name; }

// Anything left from an earlier run is removed first, so each test starts with an empty directory.
std::string make_scratch_dir(const std::string &name)
{
  std::filesystem::path p = scratch_dir_path(name);
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  return p.string();
}

std::string fixture_cooling_tables(void)
{
  /* named after the generator's build, so that a changed generator makes new tables */
  auto stamp = std::filesystem::last_write_time(PCX_MAKE_COOLING_TABLES).time_since_epoch().count();
  /* shared by every test of this build: written under a private name and
   * renamed into place */
  std::string dir = scratch_root(false) + "cooltab-" + std::to_string(stamp & 0xffffffff);
  // redshifts.dat appears under dir only through the rename of a copy whose generator succeeded,
  // so its presence marks a complete set.
  if(!std::filesystem::exists(dir + "/redshifts.dat"))
    {
      /* tests that run at the same time may all get here: each writes its
       * own copy and only the first rename puts one in place */
      std::string tmp = dir + ".tmp" + std::to_string(getpid());
      std::filesystem::remove_all(tmp);
      ProcessResult r = run_process({PCX_MAKE_COOLING_TABLES, "--out", tmp});
      if(r.status != 0)
        throw std::runtime_error("make_cooling_tables failed: " + r.errors);
      std::error_code ec;
      // The error_code form does not throw when another test's copy was renamed into place first.
      // The losing copy is removed just after; after a successful rename tmp is gone and
      // remove_all does nothing.
      std::filesystem::rename(tmp, dir, ec);
      std::filesystem::remove_all(tmp);
    }
  return dir + "/";
}

// Each line keeps its first word as the key and only the next word as the value, so anything after
// that is dropped and a lone key gets an empty value. Blank lines and lines starting with '%' are
// skipped. The output, yield-table and cooling-table paths are replaced with this build's
// locations.
std::vector<std::pair<std::string, std::string>> fixture_parameters(const std::string &outdir)
{
  std::vector<std::pair<std::string, std::string>> lines;
  std::istringstream in(read_file(std::string(PCX_SOURCE_DIR) + "/tests/fixtures/params.txt"));
  std::string line;
  while(std::getline(in, line))
    {
      std::istringstream words(line);
      std::string key, value;
      if(!(words >> key) || key[0] == '%')
        continue;
      words >> value;
      if(key == "OutputDir")
        value = outdir;
      if(key == "YieldTablePath")
        value = std::string(PCX_BINARY_DIR) + "/yieldtables/";
      if(key == "CoolTablePath")
        value = fixture_cooling_tables();
      lines.emplace_back(key, value);
    }
  return lines;
}

std::vector<std::pair<std::string, std::string>> short_run_parameters(const std::string &outdir)
{
  std::vector<std::pair<std::string, std::string>> lines = fixture_parameters(outdir);
  // Only TimeMax changes; every other value is the fixture's.
  set_parameter(lines, "TimeMax", "0.0079");
  return lines;
}

std::vector<std::pair<std::string, std::string>> gas_test_problem_parameters(const std::string &outdir)
{
  // Starts from the fixture and turns off comoving integration, cooling and star formation, with a
  // unit box and times from 0 to 0.002. Every key must already be in the fixture, or set_parameter
  // throws.
  std::vector<std::pair<std::string, std::string>> lines = fixture_parameters(outdir);
  const std::pair<const char *, const char *> settings[] = {
      {"ComovingIntegrationOn", "0"}, {"Omega0", "0"},           {"OmegaBaryon", "0"},
      {"OmegaLambda", "0"},           {"BoxSize", "1"},          {"TimeBegin", "0"},
      {"TimeMax", "0.002"},           {"MaxSizeTimestep", "0.0005"},
      {"TimeBetStatistics", "0.0005"}, {"TimeOfFirstSnapshot", "0"},
      {"TimeBetSnapshot", "0.001"},   {"CoolingOn", "0"},        {"StarformationOn", "0"},
      {"SofteningHalo", "0"},         {"SofteningHaloMaxPhys", "0"},
      {"SofteningBndry", "0"},        {"massDMpart", "0"}};
  for(const auto &kv : settings)
    set_parameter(lines, kv.first, kv.second);
  return lines;
}

// Edits lines in place and, like the other helpers, only overwrites keys the fixture already has.
void set_all_gas_forms_stars(std::vector<std::pair<std::string, std::string>> &lines)
{
  const std::pair<const char *, const char *> settings[] = {{"PartAllocFactor", "4.0"},
                                                            {"Generations", "4"},
                                                            {"SF_THRESH_MaxPhysDensOn", "1"},
                                                            {"SF_THRESH_MaxPhysDens_HpCM3", "1e-12"},
                                                            {"SF_THRESH_MetDepSFThreshMaxThresh_HpCM3", "1e-12"},
                                                            {"SF_THRESH_MetDepSFThreshNorm_HpCM3", "1e-12"},
                                                            {"SF_THRESH_MinOverDens", "0"},
                                                            {"EOS_Cool_MinOverDens", "0"},
                                                            {"EOS_Jeans_MinOverDens", "0"}};
  for(const auto &kv : settings)
    set_parameter(lines, kv.first, kv.second);
}

// Writes one "key  value" line per entry, in the given order and two spaces apart; an empty value
// writes the key alone, which fixture_parameters reads back as an empty value.
void write_parameter_file(const std::string &path, const std::vector<std::pair<std::string, std::string>> &lines)
{
  std::ostringstream out;
  for(const auto &kv : lines)
    {
      out << kv.first;
      if(!kv.second.empty())
        out << "  " << kv.second;
      out << "\n";
    }
  write_file(path, out.str());
}

// Changes the first entry with this key. A missing key throws instead of being appended, so a
// misspelt name fails the test.
void set_parameter(std::vector<std::pair<std::string, std::string>> &lines, const std::string &key,
                   const std::string &value)
{
  for(auto &kv : lines)
    if(kv.first == key)
      {
        kv.second = value;
        return;
      }
  throw std::runtime_error("fixture has no key " + key);
}

// Only the text before the first blank or tab counts, e.g. "0.1  % note" gives "0.1".
std::string parameter_value(const std::vector<std::pair<std::string, std::string>> &lines, const std::string &key)
{
  for(const auto &kv : lines)
    if(kv.first == key)
      return kv.second.substr(0, kv.second.find_first_of(" \t"));
  throw std::runtime_error("parameters have no key " + key);
}

// Lattice initial conditions exist only for ICFormat 1 to 3. The file goes to dir joined with
// InitCondFile, and the box, cosmology, units and start time come from the same lines, so the run
// reads matching values. n is passed to --lattice, and --files is added only for more than one
// file.
void write_fixture_ics(const std::string &make_ics, const std::string &dir,
                       const std::vector<std::pair<std::string, std::string>> &lines, int n, int files)
{
  const std::string format = parameter_value(lines, "ICFormat");
  if(format != "1" && format != "2" && format != "3")
    throw std::runtime_error("no lattice initial conditions in ICFormat " + format);

  const std::filesystem::path base = std::filesystem::path(dir) / parameter_value(lines, "InitCondFile");
  // InitCondFile may name a subdirectory, so its parents are created first.
  std::filesystem::create_directories(base.parent_path());

  std::vector<std::string> argv = {make_ics, "--format", format, "--out", base.string(), "--lattice",
                                   std::to_string(n), "--time", parameter_value(lines, "TimeBegin")};
  const std::pair<const char *, const char *> options[] = {
      {"--box", "BoxSize"},
      {"--omega0", "Omega0"},
      {"--omegalambda", "OmegaLambda"},
      {"--omegabaryon", "OmegaBaryon"},
      {"--hubble", "HubbleParam"},
      {"--unit-length", "UnitLength_in_cm"},
      {"--unit-mass", "UnitMass_in_g"},
      {"--unit-velocity", "UnitVelocity_in_cm_per_s"}};
  for(const auto &option : options)
    {
      argv.push_back(option.first);
      argv.push_back(parameter_value(lines, option.second));
    }
  if(files > 1)
    {
      argv.push_back("--files");
      argv.push_back(std::to_string(files));
    }
  ProcessResult r = run_process(argv);
  if(r.status != 0)
    throw std::runtime_error("make_ics failed (status " + std::to_string(r.status) + "): " + r.errors);
}

std::string exact_number(double x)
{
  char text[32];
  // Seventeen significant digits round-trip any double, e.g. 0.1 prints as 0.10000000000000001.
  snprintf(text, sizeof text, "%.17g", x);
  return text;
}

std::string output_tail(const std::string &text)
{
  // Returns the last 4000 characters, or all of text when it is shorter.
  return text.substr(text.size() > 4000 ? text.size() - 4000 : 0);
}

std::string only_directory(const std::string &dir, const std::string &prefix)
{
  std::vector<std::string> found;
  for(const auto &entry : std::filesystem::directory_iterator(dir))
    if(entry.is_directory() && entry.path().filename().string().rfind(prefix, 0) == 0)
      found.push_back(entry.path().string());
  // Anything but exactly one match is recorded as a test failure. With no match, a path that does
  // not exist is returned, so the caller's next checks fail rather than crash; with several, the
  // first in listing order is returned.
  EXPECT_EQ(found.size(), 1u) << prefix << " in " << dir;
  return found.empty() ? dir + "/" + prefix + "-missing" : found[0];
}

/* the time unit is length / velocity: 1 Mpc/h over 1 km/s */
double description_gravity(void)
{
  // Returns 6.672e-8 × M × T² / L³ with M = 1.989e43, L = 3.085678e24 and T = L / 1e5 =
  // 3.085678e19, turning a cgs value into internal units.
  const double unit_time = 3.085678e24 / 1e5;
  return 6.672e-8 * 1.989e43 * unit_time * unit_time / pow(3.085678e24, 3);
}

double description_hubble(void)
{
  const double unit_time = 3.085678e24 / 1e5;
  // 3.2407789e-18 × 3.085678e19 ≈ 100: a rate per second times the time unit.
  return 3.2407789e-18 * unit_time;
}

double box_particle_mass(double box, double omega0, double n)
{
  const double g = description_gravity(), hubble = description_hubble();
  // omega0·3H²/(8πG) is a mean density in internal units; multiplied by the box volume and divided
  // by n, it gives the mass of each of n equal particles.
  return omega0 * 3 * hubble * hubble / (8 * M_PI * g) * box * box * box / n;
}

std::vector<std::array<double, 3>> clumps_in_background(std::mt19937_64 &rng, double box, double sigma,
                                                        int nbackground,
                                                        const std::vector<DescriptionClump> &clumps)
{
  // Background points come first, uniform over the box, then each clump's n points scattered with
  // a Gaussian of width sigma around its centre.
  std::uniform_real_distribution<double> uni(0.0, box);
  std::normal_distribution<double> gauss(0.0, sigma);
  std::vector<std::array<double, 3>> pos;
  for(int i = 0; i < nbackground; i++)
    pos.push_back({uni(rng), uni(rng), uni(rng)});
  for(const DescriptionClump &c : clumps)
    for(int i = 0; i < c.n; i++)
      {
        std::array<double, 3> x;
        for(int k = 0; k < 3; k++)
          x[k] = fmod(c.centre[k] + gauss(rng) + box, box);
        pos.push_back(x);
      }
  return pos;
}

std::string dark_matter_description(double time, double box, double omega0, double mass,
                                    const std::vector<std::array<double, 3>> &pos,
                                    const std::vector<std::array<double, 3>> *vel,
                                    const std::vector<unsigned long long> &ids, bool individual_masses)
{
  // Builds the text that make_ics reads with --input: a header, then POS_, VEL_, ID__ and
  // optionally MASS blocks, all for type 1 only. Without vel every velocity is zero; with
  // individual_masses the mass table entry is 0 and each particle carries its mass in MASS
  // instead.
  std::ostringstream d;
  d.precision(12);
  d << "time " << time << "\nbox " << box << "\nomega0 " << omega0
    << "\nomegalambda 0.693\nomegabaryon 0.0482519\nhubble 0.6777\nflag_ic_info 0\n";
  d << "masstable 0 " << (individual_masses ? 0 : mass) << " 0 0 0 0\ncounts 0 " << pos.size() << " 0 0 0 0\n";
  d << "block POS_ Coordinates f4 3 1\n";
  for(const auto &x : pos)
    d << x[0] << " " << x[1] << " " << x[2] << "\n";
  d << "block VEL_ Velocity f4 3 1\n";
  for(size_t i = 0; i < pos.size(); i++)
    if(vel)
      d << (*vel)[i][0] << " " << (*vel)[i][1] << " " << (*vel)[i][2] << "\n";
    else
      d << "0 0 0\n";
  d << "block ID__ ParticleIDs u8 1 1\n";
  for(unsigned long long id : ids)
    d << id << "\n";
  if(individual_masses)
    {
      d << "block MASS Mass f4 1 1\n";
      for(size_t i = 0; i < pos.size(); i++)
        d << mass << "\n";
    }
  return d.str();
}

std::string lattice_description(int type, int n, double box, double time, double omega0, double mass,
                                bool individual_masses, double u, double mass_spread)
{
  // Computed in long long so that n³ does not overflow int for large n.
  const long long count = (long long) n * n * n;
  // Places n³ particles of one type on cell centres (i + 0.5)·box/n, so n = 2 in a unit box puts
  // them at 0.25 and 0.75 on each axis, and IDs run from 1 to n³. With individual masses, even
  // indices get mass·(1 − mass_spread) and odd ones mass·(1 + mass_spread). Gas (type 0) also gets
  // zero entropy and internal energy u.
  std::ostringstream d;
  d.precision(12);
  d << "time " << time << "\nbox " << box << "\nomega0 " << omega0
    << "\nomegalambda 0\nomegabaryon 0\nhubble 0.6777\nflag_ic_info 0\nmasstable";
  for(int t = 0; t < 6; t++)
    d << " " << (t == type && !individual_masses ? mass : 0);
  d << "\ncounts";
  for(int t = 0; t < 6; t++)
    d << " " << (t == type ? count : 0);
  d << "\nblock POS_ Coordinates f4 3 " << type << "\n";
  for(int i = 0; i < n; i++)
    for(int j = 0; j < n; j++)
      for(int k = 0; k < n; k++)
        d << (i + 0.5) * box / n << " " << (j + 0.5) * box / n << " " << (k + 0.5) * box / n << "\n";
  d << "block VEL_ Velocity f4 3 " << type << "\n";
  for(long long i = 0; i < count; i++)
    d << "0 0 0\n";
  d << "block ID__ ParticleIDs u8 1 " << type << "\n";
  for(long long i = 0; i < count; i++)
    d << i + 1 << "\n";
  if(individual_masses)
    {
      d << "block MASS Mass f4 1 " << type << "\n";
      for(long long i = 0; i < count; i++)
        d << mass * (i % 2 ? 1 + mass_spread : 1 - mass_spread) << "\n";
    }
  if(type == 0)
    {
      d << "block ENTR Entropy f4 1 0\n";
      for(long long i = 0; i < count; i++)
        d << "0\n";
      d << "block U___ InternalEnergy f4 1 0\n";
      for(long long i = 0; i < count; i++)
        d << u << "\n";
    }
  return d.str();
}

ProcessResult make_ics_from_description(const std::string &make_ics, const std::string &dir,
                                        const std::string &description, const std::string &format)
{
  // The description is kept as dir/ics.txt, and make_ics writes the initial conditions under
  // dir/ics.
  write_file(dir + "/ics.txt", description);
  return run_process({make_ics, "--format", format, "--out", dir + "/ics", "--input", dir + "/ics.txt"});
}

std::vector<std::pair<std::string, std::string>> listed_output_parameters(const std::string &dir,
                                                                          const std::string &icformat, double a_begin,
                                                                          double a_end,
                                                                          const std::vector<double> &snapshots,
                                                                          const std::vector<double> &snipshots)
{
  auto list = [](const std::vector<double> &times) {
    std::string text;
    // Each time is written with exact_number so the run reads back the very doubles given.
    for(double a : times)
      text += exact_number(a) + "\n";
    return text;
  };
  // Output goes to dir/out, which is created here. The snipshot list and its switch are set only
  // when snipshots is non-empty.
  std::vector<std::pair<std::string, std::string>> params = fixture_parameters(dir + "/out");
  set_parameter(params, "InitCondFile", dir + "/ics");
  set_parameter(params, "ICFormat", icformat);
  set_parameter(params, "TimeBegin", exact_number(a_begin));
  set_parameter(params, "TimeMax", exact_number(a_end));
  write_file(dir + "/snapshot_times.txt", list(snapshots));
  set_parameter(params, "OutputListOn", "1");
  set_parameter(params, "OutputListFilename", dir + "/snapshot_times.txt");
  if(!snipshots.empty())
    {
      write_file(dir + "/snipshot_times.txt", list(snipshots));
      set_parameter(params, "SmallOutputListOn", "1");
      set_parameter(params, "ExtraOutputListFilename", dir + "/snipshot_times.txt");
    }
  set_parameter(params, "FoFFormat", "3");
  std::filesystem::create_directories(dir + "/out");
  return params;
}

ProcessResult write_start_snapshot(const std::string &make_ics, const std::string &dir,
                                   const std::string &description, double a_snap,
                                   std::vector<std::pair<std::string, std::string>> &params,
                                   const std::vector<std::pair<std::string, std::string>> &settings)
{
  ProcessResult ics = make_ics_from_description(make_ics, dir, description, "3");
  if(ics.status != 0)
    return ics;
  // The run spans a_snap to a_snap·(1 + 1e-6) with one snapshot listed at a_snap, and settings
  // then override any fixture key. params is filled for the caller, and a failing make_ics result
  // is returned before any run starts.
  params = listed_output_parameters(dir, "3", a_snap, a_snap * (1 + 1e-6), {a_snap});
  set_parameter(params, "MaxSizeTimestep", "2.5e-7");
  for(const auto &kv : settings)
    set_parameter(params, kv.first, kv.second);
  write_parameter_file(dir + "/param.txt", params);
  /* only the snapshot at the start is needed: the run ends after its first step */
  write_file(dir + "/out/stop", "");
  // Runs two tasks started in dir, so the relative name param.txt is found there.
  return run_mpi(2, {PCX_EXECUTABLE, "param.txt"}, dir);
}

ProcessResult catalogues_of_snapshot(int ntask, const std::string &dir, const std::string &param_file, int num)
{
  char tag[16];
  // num 5 gives "005_z". Entries whose names start with groups_005_z or particledata_005_z are
  // removed, so only this run's catalogues remain.
  snprintf(tag, sizeof tag, "%03d_z", num);
  std::vector<std::filesystem::path> old;
  for(const auto &entry : std::filesystem::directory_iterator(dir + "/out"))
    for(const std::string prefix : {"groups_", "particledata_"})
      if(entry.path().filename().string().rfind(prefix + tag, 0) == 0)
        old.push_back(entry.path());
  for(const std::filesystem::path &path : old)
    std::filesystem::remove_all(path);
  // Runs in dir with param_file, "3" and the snapshot number as arguments.
  return run_mpi(ntask, {PCX_EXECUTABLE, param_file, "3", std::to_string(num)}, dir);
}

std::string prepare_short_run(const std::string &make_ics, const std::string &name,
                              const std::vector<std::pair<std::string, std::string>> &settings)
{
  std::string dir = make_scratch_dir(name);
  std::filesystem::create_directories(dir + "/output");
  // OutputDir is the relative "output", created just above inside dir, so the run has to be
  // started in dir to use it.
  std::vector<std::pair<std::string, std::string>> lines = short_run_parameters("output");
  for(const auto &kv : settings)
    set_parameter(lines, kv.first, kv.second);
  write_parameter_file(dir + "/param.txt", lines);
  // The initial conditions are written under dir at the fixture's InitCondFile.
  write_fixture_ics(make_ics, dir, lines);
  return dir;
}
