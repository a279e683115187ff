/* The ways reading particle files stops a run: damaged records, a header
 * that does not fit the run, files that are missing, counts beyond the
 * capacities of the particle arrays.  Each case writes its files with
 * tools/make_ics (damaged where the case says), runs the driver as a
 * separate job and checks the messages and the error code; every stop must
 * end all tasks with a non-zero status. */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "allvars.h"
#include "read_ic_support.h"
#include "test_util.h"

namespace {

using Lines = std::vector<std::pair<std::string, std::string>>;

/* Initial conditions with the given counts: dark matter (type 1) takes its
 * mass from the mass table, every other type from the mass block. */
SourceSet small_set(const std::array<int, PARTTYPE_COUNT> &counts)
{
  // Dark matter takes its mass from this entry, which is why the mass block in ic_blocks leaves
  // type 1 out; every other entry stays 0, so those types need the mass block.
  SourceSet set;
  set.masstable[1] = 333;
  // Ids run from 1 across all types in type order, so with gas_and_dm the gas gets ids 1 to 4 and
  // the dark matter ids 5 to 10.
  MyIDType id = 1;
  for(int type = 0; type < PARTTYPE_COUNT; type++)
    for(int j = 0; j < counts[type]; j++, id++)
      {
        SourceParticle p;
        p.type = type;
        p.id = id;
        for(int k = 0; k < 3; k++)
          {
            // Every value follows from the id alone: id 3 gives positions 1.5, 2.5, 3.5,
            // velocities 3, 2, 1 and a mass of 2.5.
            p.pos[k] = 0.5 * id + k;
            p.vel[k] = id - k;
          }
        p.mass = 1 + 0.5 * id;
        set.particles.push_back(p);
      }
  return set;
}

// The blocks in file order are positions, velocities, ids, masses, entropies and internal
// energies. Cases change them by index or by dataset name, so index 1 must stay the velocities,
// index 3 the masses and the last entry the internal energies. Ids use the integer function as
// 8-byte integers and all other values are 4-byte reals; masses skip type 1, and only gas carries
// entropy and internal energy.
std::vector<SourceBlock> ic_blocks(void)
{
  auto all = std::vector<int>{0, 1, 2, 3, 4, 5};
  return {
      {"POS_", "Coordinates", "f4", 3, all, [](const SourceParticle &p, int k) { return p.pos[k]; }, nullptr},
      {"VEL_", "Velocity", "f4", 3, all, [](const SourceParticle &p, int k) { return p.vel[k]; }, nullptr},
      {"ID__", "ParticleIDs", "u8", 1, all, nullptr, [](const SourceParticle &p, int) { return p.id; }},
      {"MASS", "Mass", "f4", 1, {0, 2, 3, 4, 5}, [](const SourceParticle &p, int) { return p.mass; }, nullptr},
      {"ENTR", "Entropy", "f4", 1, {0}, [](const SourceParticle &, int) { return 0.0; }, nullptr},
      {"U___", "InternalEnergy", "f4", 1, {0}, [](const SourceParticle &p, int) { return 10.0 * p.id; }, nullptr},
  };
}

// Returns the first block with that dataset name, or nullptr when none matches.
SourceBlock *find(std::vector<SourceBlock> &blocks, const std::string &name)
{
  for(SourceBlock &b : blocks)
    if(b.name == name)
      return &b;
  return nullptr;
}

// One way of stopping: how many tasks run the driver, the ICFormat, the particle count of each
// type, extra generator options, parameters that override the fixture, changes made before and
// after the files are written, the texts the output must hold and the endrun code.
struct StopCase {
  const char *name;
  int ntask;
  int format;
  std::array<int, PARTTYPE_COUNT> counts;
  std::vector<std::string> generator_args;
  Lines params;
  // Runs on the source set and blocks before the description is written, so its changes reach the
  // generated files.
  std::function<void(SourceSet &, std::vector<SourceBlock> &)> adjust;
  std::function<void(const std::string &base)> damage; /* applied to the written files */
  std::vector<std::string> expected;
  int code; /* endrun code; 0: a stop of all tasks without one */
  bool write_files = true;
};

// The trailing newline keeps a code such as 1 from matching the line printed for 1889.
std::string endrun_line(int code)
{
  return "endrun called with an error level of " + std::to_string(code) + "\n";
}

/* Overwrites 4 bytes of a file at an offset. */
void patch_int(const std::string &path, long offset, int value)
{
  // The file is opened for reading and writing, so it keeps its length; the int is written in host
  // byte order over exactly sizeof(int) bytes.
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(offset);
  f.write(reinterpret_cast<const char *>(&value), sizeof(value));
}

TEST(ReaderStops, EveryStopPrintsItsMessageAndEndsAllTasks)
{
  // Four gas and six dark-matter particles, ten in all.
  const std::array<int, PARTTYPE_COUNT> gas_and_dm = {4, 6, 0, 0, 0, 0};
  // With 4-byte ids in id_block_32bit, the id record of the ten particles is 40 bytes, which the
  // reader reports as blksize1. Removing index 1 drops the velocities, which a labelled file then
  // lacks as 'VEL ', because '_' stands for a blank. negative_count skips the 4-byte marker before
  // the header and two ints, so -5 replaces the count of type 2 that its message names.
  const StopCase cases[] = {
      {"id_block_32bit", 2, 1, gas_and_dm, {}, {},
       [](SourceSet &, std::vector<SourceBlock> &b) { find(b, "ParticleIDs")->kind = "u4"; }, nullptr,
       {"incorrect block-sizes detected!\n", "Task=0   blocknr=3  blksize1=40  blksize2=",
        "Possible mismatch of 32bit and 64bit ID's in IC file and CORVEX compilation !\n"},
       1889},
      {"header_marker", 2, 1, gas_and_dm, {"--header-marker", "255"}, {}, nullptr, nullptr,
       {"blksize1 = 255, blksize2 = 256\n", "incorrect header format\n"}, 890},
      {"start_time", 2, 1, gas_and_dm, {}, {}, [](SourceSet &s, std::vector<SourceBlock> &) { s.time = 0.1; },
       nullptr,
       {"0: Redshift error, 0.1 v. 0.0078125", "1: Redshift error, 0.1 v. 0.0078125", "I've found something odd!",
        "The time in the IC file is 0.1, while the starting time is 0.0078125.\n", "I better stop."},
       1},
      {"missing_plain_file", 2, 1, gas_and_dm, {}, {}, nullptr, nullptr,
       {"\nCan't find initial conditions file.", "neither as '@.0'\nnor as '@'\n"}, 0, false},
      {"missing_hdf5_file", 2, 3, gas_and_dm, {}, {}, nullptr, nullptr,
       {"\nCan't find initial conditions file.", "neither as '@.0.hdf5'\nnor as '@.hdf5'\n"}, 0, false},
      {"file_of_set_missing", 2, 1, gas_and_dm, {"--files", "2"}, {}, nullptr,
       [](const std::string &base) { std::filesystem::remove(base + ".1"); },
       {"can't open file `@.1' for reading initial conditions.\n"}, 123},
      {"not_an_hdf5_file", 2, 3, gas_and_dm, {}, {}, nullptr,
       [](const std::string &base) { write_file(base + ".hdf5", "not an HDF5 file\n"); }, {}, 124},
      {"label_record_marker", 2, 2, gas_and_dm, {"--label-marker", "9"}, {}, nullptr, nullptr,
       {"Incorrect Format (blksize=9)!\n"}, 1891},
      {"block_not_in_labelled_file", 2, 2, gas_and_dm, {"--shuffle", "3"}, {},
       [](SourceSet &, std::vector<SourceBlock> &b) { b.erase(b.begin() + 1); }, nullptr,
       {"Block 'VEL ' not found !\n"}, 1890},
      /* data that a start needs and a file lacks: the stop names the file
       * and what is missing */
      {"hdf5_without_masses", 3, 3, gas_and_dm, {}, {},
       [](SourceSet &, std::vector<SourceBlock> &b) { b.erase(b.begin() + 3); }, nullptr,
       {"Task=0: file `@.hdf5' holds no \"PartType0/Mass\" for its 4 particles of type 0, whose mass-table entry is "
        "0; run mode 0 needs it, the particle data cannot be used.\n"},
       1893},
      {"hdf5_without_internal_energies", 2, 3, gas_and_dm, {}, {},
       [](SourceSet &, std::vector<SourceBlock> &b) { b.pop_back(); }, nullptr,
       {"Task=0: file `@.hdf5' holds no \"PartType0/InternalEnergy\" for its 4 particles of type 0; run mode 0 needs "
        "it, the particle data cannot be used.\n"},
       1893},
      {"hdf5_without_dark_matter_velocities", 2, 3, gas_and_dm, {}, {},
       [](SourceSet &, std::vector<SourceBlock> &b) { b[1].types = {0}; }, nullptr,
       {"Task=0: file `@.hdf5' holds no \"PartType1/Velocity\" for its 6 particles of type 1; run mode 0 needs it"},
       1893},
      {"hdf5_without_group_of_a_type", 2, 3, gas_and_dm, {}, {}, nullptr,
       [](const std::string &base) {
         // Deletes the whole PartType1 group from the written file with h5py; a failing Python run
         // fails the test with its error stream.
         ProcessResult r = run_process({"/usr/bin/python3", "-c",
                                        "import h5py, sys\nwith h5py.File(sys.argv[1], 'r+') as f: del f['PartType1']",
                                        base + ".hdf5"});
         ASSERT_EQ(r.status, 0) << r.errors;
       },
       {"Task=0: file `@.hdf5' holds no \"PartType1\" for its 6 particles of type 1; run mode 0 needs it"}, 1893},
      {"plain_file_ends_before_internal_energies", 3, 1, gas_and_dm, {}, {},
       [](SourceSet &, std::vector<SourceBlock> &b) { b.pop_back(); }, nullptr,
       {"Task=0: file `@' holds no block 'U   ' (\"InternalEnergy\") for its 4 particles of type 0; run mode 0 needs "
        "it, the particle data cannot be used.\n",
        "A plain binary file holds one record for each block that the run mode reads, in block order"},
       1893},
      {"double_precision_flag", 2, 1, gas_and_dm, {}, {},
       [](SourceSet &s, std::vector<SourceBlock> &) { s.flag_doubleprecision = 1; }, nullptr,
       {"\nProblem: Code not compiled with INPUT_IN_DOUBLEPRECISION, but input files are in double precision!"}, 10},
      {"dataset_of_wrong_shape", 2, 3, gas_and_dm, {}, {},
       [](SourceSet &, std::vector<SourceBlock> &b) { find(b, "Coordinates")->values = 2; }, nullptr,
       {"Task=0: dataset 'Coordinates' of particle type 0 in file '@.hdf5' has 4 rows of 2 values, expected 4 rows "
        "of 3 values.\n"},
       1892},
      {"negative_count", 2, 1, gas_and_dm, {}, {}, nullptr,
       [](const std::string &base) { patch_int(base, 4 + 4 * 2, -5); },
       {"file `@' announces -5 particles of type 2.\n"}, 891},
      {"gas_beyond_capacity", 2, 1, {3, 0, 0, 0, 0, 0}, {}, {{"PartAllocFactor", "1.0"}}, nullptr, nullptr,
       {"Not enough space on task=0 for SPH particles (space for 1, need at least 2)\n"}, 172},
      {"particles_beyond_capacity", 2, 1, {0, 0, 3, 0, 0, 0}, {}, {{"PartAllocFactor", "1.0"}}, nullptr, nullptr,
       {"Not enough space on task=0 (space for 1, need at least 2)\n"}, 173},
      {"stars_beyond_capacity", 2, 1, {0, 0, 9, 0, 3, 0}, {}, {{"PartAllocFactor", "1.2"}}, nullptr, nullptr,
       {"Not enough space on task=0 for star particles (space for 1, need at least 2)\n"}, 174},
      {"black_holes_beyond_capacity", 2, 1, {0, 0, 9, 0, 0, 3}, {}, {{"PartAllocFactor", "1.2"}}, nullptr, nullptr,
       {"Not enough space on task=0 for black-hole particles (space for 1, need at least 2)\n"}, 175},
      {"generated_gas_beyond_particle_capacity", 2, 1, {0, 3, 0, 0, 0, 0}, {}, {{"PartAllocFactor", "1.0"}}, nullptr,
       nullptr, {"Task=0 ends up getting more particles (4) than allowed (3)\n"}, 112},
      {"generated_gas_beyond_sph_capacity", 2, 1, {0, 3, 10, 0, 0, 0}, {}, {{"PartAllocFactor", "1.5"}}, nullptr,
       nullptr, {"Task=0 ends up getting more SPH particles (2) than allowed (1)\n"}, 111},
  };

  // Each case gets its own scratch directory, parameter file and particle files, so no case reads
  // what another one wrote.
  for(const StopCase &c : cases)
    {
      // Failures inside the loop are tagged with the case name.
      SCOPED_TRACE(c.name);
      std::string dir = make_scratch_dir(std::string("read_ic_stop_") + c.name);
      std::string base = dir + "/ics";
      std::filesystem::create_directories(dir + "/out");

      // The fixture parameters send output to dir/out; the file base, the format and a single
      // writing task are set next, and the parameters of the case are applied last so they take
      // effect.
      Lines lines = fixture_parameters(dir + "/out");
      set_parameter(lines, "InitCondFile", base);
      set_parameter(lines, "ICFormat", std::to_string(c.format));
      set_parameter(lines, "NumFilesWrittenInParallel", "1");
      for(const auto &kv : c.params)
        set_parameter(lines, kv.first, kv.second);
      write_parameter_file(dir + "/param.txt", lines);

      // The missing-file cases skip this step, so nothing exists under the base path.
      if(c.write_files)
        {
          SourceSet set = small_set(c.counts);
          std::vector<SourceBlock> blocks = ic_blocks();
          if(c.adjust)
            c.adjust(set, blocks);
          // Format and output base come first, and the generator options of the case follow them.
          std::vector<std::string> args = {"--format", std::to_string(c.format), "--out", base};
          args.insert(args.end(), c.generator_args.begin(), c.generator_args.end());
          write_particle_files(dir, set, blocks, args);
        }
      // Damage runs after generation, on the files just written; file_of_set_missing needs the set
      // of two files to exist before it can remove the second one.
      if(c.damage)
        c.damage(base);

      // The driver runs as a separate job, so a stop that ends all tasks ends only that job, and
      // its status and output can be checked.
      ProcessResult r = run_mpi(c.ntask, {DRIVER, dir + "/param.txt", "0", "ic"}, dir);
      // Every stop must give a non-zero status, whichever way it ends the tasks.
      EXPECT_NE(r.status, 0);
      EXPECT_EQ(r.output.find(" read "), std::string::npos) << "no task may return from the reader";
      // A non-zero code must appear as its endrun line; code 0 marks stops that end all tasks
      // without endrun, so no endrun line may appear at all.
      if(c.code != 0)
        {
          EXPECT_NE(r.output.find(endrun_line(c.code)), std::string::npos) << r.output;
        }
      else
        {
          EXPECT_EQ(r.output.find("endrun called"), std::string::npos) << r.output;
        }
      // For the file that is not HDF5, the library's message is looked for in the error stream
      // rather than in the output.
      if(c.code == 124)
        {
          EXPECT_NE(r.errors.find(" An HDF5 error was detected, we'd better stop.\n"), std::string::npos) << r.errors;
        }

      for(std::string text : c.expected)
        {
          // Each '@' in an expected text stands for the base path of this case and is replaced
          // before matching.
          for(size_t at = text.find('@'); at != std::string::npos; at = text.find('@'))
            text.replace(at, 1, base);
          EXPECT_TRUE(has_lines(r.output, text)) << r.output;
        }
    }
}

/* The zoom-cluster reader: a missing file and a header whose particle
 * numbers are not counts. */
TEST(ReaderStops, ZoomClusterFile)
{
  // Each case of the zoom-cluster reader, ICFormat 4, names its stop; a null description means
  // that no file is generated, so the reader finds nothing at the file name.
  struct ClusterStop {
    const char *name;
    const char *description; /* nullptr: no file */
    std::string expected;
    int code;
  };
  const ClusterStop cases[] = {
      {"cluster_missing", nullptr, "can't open file `@'.\n", 123},
      {"cluster_negative_count", "head_r 0 -1\nhead_r 4 1\nhead_r 6 1e10\nhead_r 17 1\nhighres 0\nlowres 0\n",
       "The zoom-cluster header gives -1 high-resolution particles, which is not a particle count.\n", 893},
  };
  for(const ClusterStop &c : cases)
    {
      SCOPED_TRACE(c.name);
      std::string dir = make_scratch_dir(std::string("read_ic_stop_") + c.name);
      std::string fname = dir + "/cluster.dat";
      std::filesystem::create_directories(dir + "/out");
      Lines lines = fixture_parameters(dir + "/out");
      set_parameter(lines, "InitCondFile", fname);
      set_parameter(lines, "ICFormat", "4");
      set_parameter(lines, "NumFilesWrittenInParallel", "1");
      write_parameter_file(dir + "/param.txt", lines);
      // The description goes straight to make_ics in format 4; it is not built from a SourceSet.
      if(c.description)
        {
          write_file(dir + "/description.txt", c.description);
          run_make_ics({"--format", "4", "--out", fname, "--input", dir + "/description.txt"});
        }

      // Both cases run on two tasks with the cluster reader selected on the driver's command line.
      ProcessResult r = run_mpi(2, {DRIVER, dir + "/param.txt", "0", "cluster"}, dir);
      EXPECT_NE(r.status, 0);
      EXPECT_NE(r.output.find(endrun_line(c.code)), std::string::npos) << r.output;
      std::string text = c.expected;
      for(size_t at = text.find('@'); at != std::string::npos; at = text.find('@'))
        text.replace(at, 1, fname);
      // Unlike the first test, the expected text is matched as a plain substring of the output,
      // with '@' replaced by the file name.
      EXPECT_NE(r.output.find(text), std::string::npos) << "missing '" << text << "'\n" << r.output;
    }
}

}  // namespace
