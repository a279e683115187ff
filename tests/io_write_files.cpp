/* Snapshot, snipshot and group-particle files of known particles, written by
 * the output driver on 1 to 6 tasks into 1 to 6 files, and read back by
 * separate readers: h5py (tests/io_write_readback.py recomputes every value),
 * h5diff (whole files compared), and the HDF5 C API here for the hash table,
 * whose cells are recomputed from the written coordinates. */
#include <gtest/gtest.h>

#include <hdf5.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "allvars.h"
#include "proto.h"
#include "test_util.h"

namespace {

using Lines = std::vector<std::pair<std::string, std::string>>;
namespace fs = std::filesystem;

// Default particle count for the driver and the readback script. The compaction test derives its
// expected survivors from it: 3000 particles less those with g % 97 == 3.
constexpr int NTOTAL = 3000;
const std::string PYTHON = "/usr/bin/python3";
const std::string READBACK = std::string(PCX_SOURCE_DIR) + "/tests/io_write_readback.py";

// The run prints this line with its stop code. Tests search for it to tell which stop fired, e.g.
// 1174 for an output directory that cannot be made and 213 for the block past the last.
std::string endrun_line(int code) { return "endrun called with an error level of " + std::to_string(code); }

/* The last line of a message with its line end, the one that a count looks
 * for: a first line can be as plain as "Fatal error.". */
std::string last_line(const std::string &message)
{
  // end sits just past the text, not counting one trailing newline. For "A\nB\n" (size 4) end is
  // 3; rfind from index 2 finds the '\n' at 1, and the result is "B\n".
  size_t end = message.size() - (!message.empty() && message.back() == '\n' ? 1 : 0);
  // The end == 0 test keeps end - 1 from wrapping for "" or "\n". A one-line message such as "A\n"
  // finds no earlier newline, so begin is npos and the whole message is returned.
  size_t begin = end == 0 ? std::string::npos : message.rfind('\n', end - 1);
  return begin == std::string::npos ? message : message.substr(begin + 1);
}

/* A scratch directory with an output directory "out" and "param.txt". */
std::string prepare(const std::string &name, const Lines &settings)
{
  std::string dir = make_scratch_dir("io_write_" + name);
  fs::create_directories(dir + "/out");
  // The output directory is the relative "out" made above, as the run's error messages show
  // ('out//snapshot_...').
  Lines lines = fixture_parameters("out");
  // MaxMemSize is set before the caller's settings, so each test's own keys are applied last and
  // take effect over the fixture's.
  set_parameter(lines, "MaxMemSize", "128");
  for(const auto &kv : settings)
    set_parameter(lines, kv.first, kv.second);
  write_parameter_file(dir + "/param.txt", lines);
  return dir;
}

// A non-comoving run from 1.5 to 2.5. Its outputs always carry the tag z000p000, so directory
// names such as snapshot_003_z000p000 can be predicted exactly.
Lines plain_timeline(void)
{
  return {{"ComovingIntegrationOn", "0"}, {"TimeBegin", "1.5"}, {"TimeMax", "2.5"}};
}

// Arguments reach the driver in the order mode, num, ntotal, dead_every, flag_ic_info. Mode 0 is a
// snapshot, 1 a snipshot, and 2 and 4 group-particle files. num is the output number (7 gives
// "#7", 5 gives snapshot_005). dead_every 0 leaves every particle alive.
ProcessResult write_output(const std::string &dir, int ntask, int mode, int num, int dead_every, int flag_ic_info,
                           int ntotal = NTOTAL)
{
  return run_mpi(ntask,
                 {DRIVER, "param.txt", "output", std::to_string(mode), std::to_string(num), std::to_string(ntotal),
                  std::to_string(dead_every), std::to_string(flag_ic_info)},
                 dir);
}

/* status and report of io_write_readback.py check */
ProcessResult readback(const std::string &dir, int mode, int num, int dead_every, int flag_ic_info,
                       int ntotal = NTOTAL)
{
  // Same argument order as write_output. The last value is what the files should carry, which need
  // not equal the driver's flag: a driver flag of 2 is checked as 4. Status 0 means every value
  // matched.
  return run_process({PYTHON, READBACK, "check", dir + "/param.txt", dir + "/out", std::to_string(mode),
                      std::to_string(num), std::to_string(ntotal), std::to_string(dead_every),
                      std::to_string(flag_ic_info)});
}

std::vector<std::string> files_of_output(const std::string &outdir)
{
  // Only .hdf5 files one level down are taken, inside each output's own directory such as
  // snapshot_005_z000p000. Files lying directly in outdir are ignored.
  std::vector<std::string> files;
  for(const auto &d : fs::directory_iterator(outdir))
    if(d.is_directory())
      for(const auto &f : fs::directory_iterator(d.path()))
        if(f.path().extension() == ".hdf5")
          files.push_back(f.path().string());
  /* by file number: name.N.hdf5 */
  auto number = [](const std::string &f) {
    std::string stem = fs::path(f).stem().string();
    // The number after the stem's last dot, so "snap.10" gives 10. Sorting by this value puts file
    // 10 after file 2, where string order would not.
    return std::stoi(stem.substr(stem.rfind('.') + 1));
  };
  std::sort(files.begin(), files.end(), [&](const std::string &a, const std::string &b) { return number(a) < number(b); });
  return files;
}

template <typename T>
std::vector<T> read_dataset(hid_t file, const std::string &name, hid_t memtype)
{
  // A dataset that cannot be opened counts as a test failure and yields an empty vector. Callers
  // then see zero rows.
  hid_t ds = H5Dopen2(file, name.c_str(), H5P_DEFAULT);
  EXPECT_GE(ds, 0) << name;
  if(ds < 0)
    return {};
  hid_t space = H5Dget_space(ds);
  // The element count is flattened over all dimensions, so Coordinates give 3 values per row.
  hssize_t n = H5Sget_simple_extent_npoints(space);
  std::vector<T> values(n);
  // An empty dataset is not read, since values.data() may then point to no storage.
  if(n > 0)
    H5Dread(ds, memtype, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data());
  H5Sclose(space);
  H5Dclose(ds);
  return values;
}

// A negative (error) result from H5Lexists counts as absent, like 0.
bool has_object(hid_t file, const std::string &name) { return H5Lexists(file, name.c_str(), H5P_DEFAULT) > 0; }

/* The hash table of every file against cells recomputed from the written
 * coordinates: per type the rows of the files, taken in file order, follow
 * the curve; each file's cells span FirstKeyInFile to LastKeyInFile and
 * NumParticleInCell counts the rows in each cell. */
void check_hash_cells(const std::string &outdir)
{
  // The files must be in number order, because previous_cell carries the curve order from one file
  // into the next.
  std::vector<std::string> files = files_of_output(outdir);
  ASSERT_FALSE(files.empty());
  // One running cell per type, starting at 0. Rows of a type must never step back, within a file
  // or across a file boundary.
  VeltaPHKey previous_cell[PARTTYPE_COUNT] = {0};

  for(size_t filenr = 0; filenr < files.size(); filenr++)
    {
      hid_t file = H5Fopen(files[filenr].c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
      ASSERT_GE(file, 0) << files[filenr];
      hid_t header = H5Gopen2(file, "Header", H5P_DEFAULT);
      hid_t attr = H5Aopen(header, "BoxSize", H5P_DEFAULT);
      // The file's box size is stored in All.BoxSize before any key is computed below. The
      // recomputed cells therefore follow the box the file was written with.
      H5Aread(attr, H5T_NATIVE_DOUBLE, &All.BoxSize);
      H5Aclose(attr);
      H5Gclose(header);

      for(int type = 0; type < PARTTYPE_COUNT; type++)
        {
          std::string group = "/PartType" + std::to_string(type);
          std::string hash = "/HashTable/PartType" + std::to_string(type);
          if(!has_object(file, group))
            continue;
          ASSERT_TRUE(has_object(file, hash)) << files[filenr] << " " << hash;

          std::vector<double> pos = read_dataset<double>(file, group + "/Coordinates", H5T_NATIVE_DOUBLE);
          std::vector<unsigned long long> first =
              read_dataset<unsigned long long>(file, hash + "/FirstKeyInFile", H5T_NATIVE_ULLONG);
          std::vector<unsigned long long> last =
              read_dataset<unsigned long long>(file, hash + "/LastKeyInFile", H5T_NATIVE_ULLONG);
          std::vector<unsigned int> counts =
              read_dataset<unsigned int>(file, hash + "/NumParticleInCell", H5T_NATIVE_UINT);
          // FirstKeyInFile holds one entry per file of the output, and this file's entry is taken
          // at filenr.
          ASSERT_EQ(first.size(), files.size());

          std::vector<unsigned int> recount(counts.size(), 0);
          VeltaPHKey lowest = ~0ULL, highest = 0;
          for(size_t row = 0; row < pos.size() / 3; row++)
            {
              // Only the key's bits above bit 45 are kept, giving the coarse cell that the hash
              // table counts.
              VeltaPHKey cell = velta_get_ph_key(&pos[3 * row]) >> 45;
              EXPECT_GE(cell, previous_cell[type]) << files[filenr] << " type " << type << " row " << row;
              previous_cell[type] = cell;
              lowest = std::min(lowest, cell);
              highest = std::max(highest, cell);
              // The cell's offset from FirstKeyInFile indexes NumParticleInCell. With first 10 and
              // 3 counts, cell 12 lands at index 2, while 13 or 9 are reported as outside. The
              // unsigned subtraction is only done once cell >= first.
              if(cell >= first[filenr] && cell - first[filenr] < recount.size())
                recount[cell - first[filenr]]++;
              else
                ADD_FAILURE() << files[filenr] << " type " << type << ": cell " << cell << " outside the file's range";
            }
          // The stored range must be exactly the lowest and highest cell present, not merely cover
          // them.
          EXPECT_EQ(first[filenr], lowest) << files[filenr] << " type " << type;
          EXPECT_EQ(last[filenr], highest) << files[filenr] << " type " << type;
          EXPECT_EQ(counts, recount) << files[filenr] << " type " << type;
        }
      H5Fclose(file);
    }
}

ProcessResult h5diff(const std::string &a, const std::string &b, bool without_runtime_pars)
{
  // h5diff exits with status 0 when the files match. Excluding /RuntimePars allows runs whose
  // parameter values differ, such as BufferSize.
  std::vector<std::string> argv = {"h5diff"};
  if(without_runtime_pars)
    argv.insert(argv.end(), {"--exclude-path", "/RuntimePars"});
  argv.insert(argv.end(), {a, b});
  return run_process(argv);
}

/* Only a snapshot marks its tick as the last output: the end of the run
 * must still write its snapshot after a snipshot at the same tick. */
void expect_clean_output(const ProcessResult &r, int mode = 0)
{
  EXPECT_EQ(r.status, 0) << r.output << r.errors;
  EXPECT_NE(r.output.find("arrays restored: yes"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("ForceDomainDecompositionFlag=0"), std::string::npos) << r.output;
  std::smatch m;
  // Captures the two ticks the driver prints. m[1] and m[2] are compared as text, which equals
  // numeric comparison for plain digit strings.
  ASSERT_TRUE(std::regex_search(r.output, m, std::regex("Ti_lastoutput=(\\d+) Ti_Current=(\\d+)"))) << r.output;
  if(mode == 0)
    EXPECT_EQ(m[1], m[2]);
  else
    EXPECT_NE(m[1], m[2]);
}

struct Layout {
  const char *name;
  // parallel becomes NumFilesWrittenInParallel. buffer_mb is passed as text so values such as
  // "0.0005" reach the parameter file unchanged.
  int ntask, nfiles, parallel;
  const char *buffer_mb;
};

TEST(SnapshotFiles, SameParticlesWhateverTheTasksFilesAndBuffer)
{
  /* a buffer of 0.0005 MB holds 21 positions or 14 abundance rows: hundreds of chunks per block */
  const Layout layouts[] = {{"t1f1", 1, 1, 1, "16"},
                            {"t3f1", 3, 1, 1, "16"},
                            {"t3f1small", 3, 1, 1, "0.0005"},
                            {"t3f2", 3, 2, 2, "16"},
                            {"t4f3", 4, 3, 2, "16"}};
  // Layout name mapped to scratch directory, so every layout can afterwards be compared with t1f1.
  std::map<std::string, std::string> dirs;
  for(const Layout &l : layouts)
    {
      SCOPED_TRACE(l.name);
      std::string dir =
          prepare(l.name, {{"NumFilesPerSnapshot", std::to_string(l.nfiles)},
                           {"NumFilesWrittenInParallel", std::to_string(l.parallel)},
                           {"BufferSize", l.buffer_mb}});
      dirs[l.name] = dir;
      ProcessResult r = write_output(dir, l.ntask, 0, 7, 0, 1);
      expect_clean_output(r);
      EXPECT_EQ(count_lines(r.output, "writing snapshot file... #7"), 1) << r.output;

      ProcessResult check = readback(dir, 0, 7, 0, 3);
      EXPECT_EQ(check.status, 0) << check.output << check.errors;
      check_hash_cells(dir + "/out");
    }

  // Every layout is compared with t1f1, t1f1 included. The particles must match whatever the
  // tasks, files or buffer.
  for(const auto &kv : dirs)
    {
      ProcessResult same = run_process({PYTHON, READBACK, "same", dirs["t1f1"] + "/out", kv.second + "/out"});
      EXPECT_EQ(same.status, 0) << kv.first << "\n" << same.output << same.errors;
    }

  /* one file holds the particles in curve order whatever the tasks that wrote it */
  std::vector<std::string> one = files_of_output(dirs["t1f1"] + "/out");
  std::vector<std::string> three = files_of_output(dirs["t3f1"] + "/out");
  std::vector<std::string> small = files_of_output(dirs["t3f1small"] + "/out");
  ASSERT_EQ(one.size(), 1u);
  ASSERT_EQ(three.size(), 1u);
  ASSERT_EQ(small.size(), 1u);
  // t1f1 and t3f1 differ only in task count, which is no parameter, so even RuntimePars must
  // match. t3f1small differs in BufferSize, so that group is excluded for d2.
  ProcessResult d1 = h5diff(one[0], three[0], false);
  EXPECT_EQ(d1.status, 0) << d1.output << d1.errors;
  ProcessResult d2 = h5diff(three[0], small[0], true);
  EXPECT_EQ(d2.status, 0) << d2.output << d2.errors;
}

TEST(SnapshotFiles, RunWithoutComovingIntegration)
{
  Lines settings = plain_timeline();
  settings.push_back({"NumFilesPerSnapshot", "2"});
  settings.push_back({"NumFilesWrittenInParallel", "2"});
  std::string dir = prepare("plain", settings);

  /* second-order initial conditions: outputs carry 4 */
  ProcessResult r = write_output(dir, 3, 0, 5, 0, 2);
  expect_clean_output(r);
  /* without comoving integration the time is no expansion factor: z = 0 */
  EXPECT_TRUE(fs::is_directory(dir + "/out/snapshot_005_z000p000")) << r.output;
  ProcessResult check = readback(dir, 0, 5, 0, 4);
  EXPECT_EQ(check.status, 0) << check.output << check.errors;

  /* a directory that exists already is taken as it is, and its files are replaced */
  ProcessResult again = write_output(dir, 2, 0, 5, 0, 2);
  EXPECT_EQ(again.status, 0) << again.output << again.errors;
  check = readback(dir, 0, 5, 0, 4);
  EXPECT_EQ(check.status, 0) << check.output << check.errors;
}

TEST(SnapshotFiles, SnipshotHoldsTheReducedBlocks)
{
  std::string dir = prepare("snip", {{"NumFilesPerSnapshot", "2"}, {"NumFilesWrittenInParallel", "2"}});
  ProcessResult r = write_output(dir, 3, 1, 2, 0, 0);
  expect_clean_output(r, 1);
  EXPECT_TRUE(has_lines(r.output, "\nwriting snipshot file...\n")) << r.output;
  ProcessResult check = readback(dir, 1, 2, 0, 3);
  EXPECT_EQ(check.status, 0) << check.output << check.errors;
}

TEST(SnapshotFiles, GroupParticleFilesHoldOnlyParticlesInGroups)
{
  // Modes 2 and 4 both write group-particle files, but only mode 2's hash table is checked here.
  for(int mode : {2, 4})
    {
      SCOPED_TRACE(mode);
      std::string dir = prepare("groups" + std::to_string(mode),
                                {{"NumFilesPerSnapshot", "2"}, {"NumFilesWrittenInParallel", "1"}});
      ProcessResult r = write_output(dir, 3, mode, 4, 0, 3);
      expect_clean_output(r, mode);
      ProcessResult check = readback(dir, mode, 4, 0, 3);
      EXPECT_EQ(check.status, 0) << check.output << check.errors;
      if(mode == 2)
        check_hash_cells(dir + "/out");
    }
}

TEST(SnapshotFiles, SixFilesInWavesOfFour)
{
  std::string dir = prepare("waves", {{"NumFilesPerSnapshot", "6"}, {"NumFilesWrittenInParallel", "4"}});
  // Six tasks for six files, at most four written at once, so the files come in two waves.
  ProcessResult r = write_output(dir, 6, 0, 1, 0, 3);
  expect_clean_output(r);
  EXPECT_EQ(files_of_output(dir + "/out").size(), 6u);
  ProcessResult check = readback(dir, 0, 1, 0, 3);
  EXPECT_EQ(check.status, 0) << check.output << check.errors;

  /* six files cannot be written by four tasks: every task stops, with a failure status */
  std::string few = prepare("waves_few", {{"NumFilesPerSnapshot", "6"}, {"NumFilesWrittenInParallel", "4"}});
  ProcessResult stop = write_output(few, 4, 0, 1, 0, 3);
  EXPECT_NE(stop.status, 0);
  EXPECT_TRUE(has_lines(stop.output, "Fatal error.\nNumber of processors must be larger or equal than "
                                     "All.NumFilesPerSnapshot.\n"))
      << stop.output;
  // Every task stops, yet the message must appear only once in the combined output.
  EXPECT_EQ(count_occurrences(stop.output, "Number of processors must be larger or equal than "
                                           "All.NumFilesPerSnapshot.\n"),
            1)
      << stop.output;
  EXPECT_TRUE(files_of_output(few + "/out").empty());
}

TEST(SnapshotFiles, CompactionRemovesDeadParticlesAndForcesADecomposition)
{
  // Mirrors the dead particles that dead_every 97 gives: g = 3, 100, ..., 2913, which is 31 of the
  // 3000. The expected line is therefore before=3000 after=2969.
  int dead = 0;
  for(int g = 0; g < NTOTAL; g++)
    dead += g % 97 == 3;

  std::string dir = prepare("dead", {});
  ProcessResult r = write_output(dir, 3, 0, 0, 97, 3);
  EXPECT_EQ(r.status, 0) << r.output << r.errors;
  EXPECT_NE(r.output.find("ForceDomainDecompositionFlag=1"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("TotNumPart before=" + std::to_string(NTOTAL) + " after=" + std::to_string(NTOTAL - dead)),
            std::string::npos)
      << r.output;
  ProcessResult check = readback(dir, 0, 0, 97, 3);
  EXPECT_EQ(check.status, 0) << check.output << check.errors;
}

TEST(SnapshotFiles, TotalsBeyond32BitsSplitIntoHeaderWords)
{
  std::string dir = prepare("bigtotal", {});
  ProcessResult r = run_mpi(1, {DRIVER, "param.txt", "bigtotal", "out/big"}, dir);
  ASSERT_EQ(r.status, 0) << r.output << r.errors;
  ProcessResult h = run_process({PYTHON, READBACK, "header-totals", dir + "/out/big.hdf5"});
  ASSERT_EQ(h.status, 0) << h.output << h.errors;
  /* 5000000000 = 705032704 + 2^32; 2^32 + 7 */
  EXPECT_NE(h.output.find("NumPart_Total 7 705032704 "), std::string::npos) << h.output;
  // Each total is HighWord * 2^32 + NumPart_Total. The first two types therefore carry a high word
  // of 1, and the rest 0.
  EXPECT_NE(h.output.find("NumPart_Total_HighWord 1 1 0 0 0 0\n"), std::string::npos) << h.output;
}

TEST(SnapshotFiles, DirectoryErrorsStopTheRun)
{
  std::string missing = prepare("dir_missing", {});
  // The parameter file is rewritten so the output directory's parents do not exist. Making the
  // output directory fails with the system's "No such file or directory".
  Lines lines = fixture_parameters("out/not/there");
  set_parameter(lines, "MaxMemSize", "128");
  write_parameter_file(missing + "/param.txt", lines);
  ProcessResult r = write_output(missing, 2, 0, 3, 0, 3);
  EXPECT_NE(r.status, 0);
  // The comoving fixture's redshift is not fixed by this test, so the name is matched only up to
  // "_z".
  EXPECT_NE(r.output.find("can't create the output directory 'out/not/there//snapshot_003_z"), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("No such file or directory"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find(endrun_line(1174)), std::string::npos) << r.output;

  // The plain timeline makes the name exactly snapshot_003_z000p000. A regular file of that name
  // then stands where the directory must go.
  std::string blocked = prepare("dir_blocked", plain_timeline());
  write_file(blocked + "/out/snapshot_003_z000p000", "not a directory");
  r = write_output(blocked, 2, 0, 3, 0, 3);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.output.find("can't create the output directory 'out//snapshot_003_z000p000': exists and is not a "
                          "directory"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find(endrun_line(1174)), std::string::npos) << r.output;
}

struct SettingsCase {
  Lines settings;
  const char *message;
};

// Both tests below run 2 tasks. That is why 3 files per snapshot fails while the fixture's own
// value passes.
const SettingsCase BadOutputSettings[] = {
    {{{"NumFilesPerSnapshot", "3"}},
     "Fatal error.\nNumber of processors must be larger or equal than All.NumFilesPerSnapshot.\n"},
    {{{"NumFilesPerSnapshot", "0"}}, "NumFilesPerSnapshot must be at least 1.\n"},
    {{{"SnapFormat", "4"}}, "Unsupported File-Format\n"},
    {{{"SnapFormat", "0"}}, "Unsupported File-Format\n"},
    /* 31 bytes: room for the 24 bytes of a position that the reader of the
     * initial conditions needs, not for the largest output element */
    {{{"BufferSize", "0.00003"}}, "BufferSize of 3e-05 MB cannot hold one particle's largest output element (36 bytes).\n"},
};

TEST(SnapshotFiles, BadOutputSettingsStopAtStartUp)
{
  for(const SettingsCase &c : BadOutputSettings)
    {
      SCOPED_TRACE(c.message);
      std::string dir = prepare("startup", c.settings);
      /* the cases leave the keys of the initial conditions as the fixture has them */
      write_fixture_ics(MAKE_ICS, dir, fixture_parameters("out"));
      // The full executable runs, not the driver, so these settings are checked where the run
      // starts.
      ProcessResult r = run_mpi(2, {PCX_EXECUTABLE, "param.txt"}, dir);
      EXPECT_NE(r.status, 0) << r.output;
      EXPECT_TRUE(has_lines(r.output, c.message)) << r.output;
      // Counting the last line rather than the whole message keeps a plain first line such as
      // "Fatal error." from matching other prints.
      EXPECT_EQ(count_occurrences(r.output, last_line(c.message)), 1) << r.output;
      /* before the logs are opened */
      EXPECT_FALSE(fs::exists(dir + "/out/info.txt"));
    }
}

TEST(SnapshotFiles, BadOutputSettingsStopAtTheOutput)
{
  /* a resumed run may have fewer tasks than its files: the output checks again */
  for(const SettingsCase &c : BadOutputSettings)
    {
      SCOPED_TRACE(c.message);
      std::string dir = prepare("atoutput", c.settings);
      ProcessResult r = write_output(dir, 2, 0, 3, 0, 3);
      EXPECT_NE(r.status, 0) << r.output;
      EXPECT_TRUE(has_lines(r.output, c.message)) << r.output;
      EXPECT_EQ(count_occurrences(r.output, last_line(c.message)), 1) << r.output;
      // No file may be written once an output's settings are refused.
      EXPECT_TRUE(files_of_output(dir + "/out").empty());
    }
}

struct ScheduleStop {
  Lines settings;
  // The tick given to next-snipshot, as text for the command line.
  const char *ti;
  const char *message;
  int code;
};

TEST(SnapshotFiles, SnipshotScheduleStops)
{
  Lines plain = plain_timeline();
  // Takes base by value and appends to that copy, so plain stays unchanged for the next case.
  auto with = [](Lines base, const Lines &more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
  };
  const ScheduleStop cases[] = {
      {{{"TimeBetSmallSnapshot", "1.0"}}, "0", "TimeBetSmallSnapshot > 1.0 required for your simulation.\n", 13123},
      {with(plain, {{"TimeBetSmallSnapshot", "0"}}), "0", "TimeBetSmallSnapshot > 0.0 required for your simulation.\n",
       13123},
      /* 5e6 spacing steps before tick 2^28 */
      {with(plain, {{"TimeOfFirstSmallSnapshot", "1.5"}, {"TimeBetSmallSnapshot", "1e-7"}}), "268435456",
       "Can't determine next output time.\n", 111},
  };
  for(const ScheduleStop &c : cases)
    {
      SCOPED_TRACE(c.message);
      std::string dir = prepare("schedule", c.settings);
      // Each case asks the driver for the next snipshot tick after c.ti. It must stop with c.code
      // and c.message.
      ProcessResult r = run_mpi(2, {DRIVER, "param.txt", "next-snipshot", c.ti}, dir);
      EXPECT_NE(r.status, 0);
      EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
      EXPECT_NE(r.output.find(endrun_line(c.code)), std::string::npos) << r.output;
    }
}

TEST(SnapshotFiles, WriteBufferRefusesTheBlockPastTheLast)
{
  std::string dir = prepare("unknown_block", {});
  // The driver's unknown-block command must make the write buffer stop the run with code 213.
  ProcessResult r = run_mpi(1, {DRIVER, "param.txt", "unknown-block"}, dir);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.output.find(endrun_line(213)), std::string::npos) << r.output;
}

}  // namespace
