/* The zoom-cluster reader on files written by tools/make_ics: IDs that run
 * on through the file, blocks cut into consecutive portions per task, the
 * unit conversions, and the split of the low-resolution particles by their
 * distance from the centre (exactly at the cut radius stays near). */
#include <gtest/gtest.h>
#include <mpi.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "allvars.h"
#include "proto.h"
#include "read_ic_support.h"
#include "test_util.h"

namespace {

using Lines = std::vector<std::pair<std::string, std::string>>;

// One particle of a case description: describe_cluster writes mass only for low-resolution
// particles, and expected_type is 2 for near, 3 for far.
struct ClusterParticle {
  float pos[3], vel[3], mass;
  int expected_type; /* after the split; 1 for high resolution */
};

struct ClusterCase {
  const char *name;
  bool two_level;
  std::vector<ClusterParticle> highres, lowres;
};

class ReaderCluster : public ::testing::Test {
 protected:
  // The globals after parameters and units are set up, copied back into All before each read so
  // that no case sees what an earlier one left.
  static struct global_data_all_processes Settings;

  static void SetUpTestSuite()
  {
    std::string dir = "read_ic_cluster_np" + std::to_string(NTask);
    // Only task 0 writes the parameter file; the barrier keeps the other tasks from reading it
    // before it exists.
    if(ThisTask == 0)
      {
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir + "/out");
        Lines lines = fixture_parameters(dir + "/out");
        /* kpc: with a file length unit of 0.001 Mpc the position factor is exactly 1 */
        set_parameter(lines, "UnitLength_in_cm", "3.085678e21");
        set_parameter(lines, "NumFilesWrittenInParallel", "1");
        write_parameter_file(dir + "/param.txt", lines);
      }
    MPI_Barrier(MPI_COMM_WORLD);
    read_parameter_file((dir + "/param.txt").c_str());
    mymalloc_init();
    set_units();
    Settings = All;
  }
};

struct global_data_all_processes ReaderCluster::Settings;

// Builds the text that make_ics turns into a file: header values, then each block as a count line
// followed by one line per particle. %.9g prints enough digits for each float to come back
// exactly.
std::string describe_cluster(const ClusterCase &c)
{
  std::string text = "head_r 3 2.5\nhead_r 4 0.001\nhead_r 6 1e10\nhead_r 17 0.5\n";
  text += std::string("head_r 33 ") + (c.two_level ? "1" : "0") + "\n";
  char line[256];
  text += "highres " + std::to_string(c.highres.size()) + "\n";
  for(const ClusterParticle &p : c.highres)
    {
      snprintf(line, sizeof(line), "%.9g %.9g %.9g %.9g %.9g %.9g\n", p.pos[0], p.pos[1], p.pos[2], p.vel[0],
               p.vel[1], p.vel[2]);
      text += line;
    }
  text += "lowres " + std::to_string(c.lowres.size()) + "\n";
  for(const ClusterParticle &p : c.lowres)
    {
      snprintf(line, sizeof(line), "%.9g %.9g %.9g %.9g %.9g %.9g %.9g\n", p.pos[0], p.pos[1], p.pos[2], p.vel[0],
               p.vel[1], p.vel[2], p.mass);
      text += line;
    }
  return text;
}

// Positions step by exact binary fractions, e.g. j = 2 gives (2, 2.5, 3) and velocity (2, -2,
// 0.5). The zero mass is never written; the expected mass for type 1 is 2.5 * massfac.
std::vector<ClusterParticle> high_resolution_block(int n)
{
  std::vector<ClusterParticle> block;
  for(int j = 0; j < n; j++)
    block.push_back({{1 + 0.5f * j, 2 + 0.25f * j, 3}, {(float) j, (float) -j, 0.5f}, 0, 1});
  return block;
}

TEST_F(ReaderCluster, ParticlesInFileOrderConvertedAndSplit)
{
  /* the centre of a one-level file is the box centre (6.25) and the cut
   * radius 1 / head_r[17] = 2 */
  const float beyond = nextafterf(8.25f, 9.0f);
  const float xcm2 = (float) -0.01546277106, ycm2 = (float) -0.02029071748, zcm2 = (float) 0.002206191421;
  const ClusterCase cases[] = {
      {"one_level",
       false,
       high_resolution_block(10),
       {{{8.25f, 6.25f, 6.25f}, {1, 2, 3}, 1.5f, 2},
        {{beyond, 6.25f, 6.25f}, {0, 0, 1}, 2.5f, 3},
        {{6.25f, 6.25f, 6.25f}, {4, 0, 0}, 3.5f, 2},
        {{1, 1, 1}, {0, 5, 0}, 4.5f, 3},
        {{6.25f, 4.5f, 6.25f}, {1, 1, 1}, 5.5f, 2},
        {{6.25f, 6.25f, 10}, {2, 2, 2}, 6.5f, 3},
        {{7, 7, 7}, {3, 3, 3}, 7.5f, 2}}},
      /* a two-level file uses the fixed centre and radius, not the box centre */
      {"two_level",
       true,
       high_resolution_block(4),
       {{{xcm2 + 0.01f, ycm2, zcm2}, {1, 0, 0}, 1, 2},
        {{6.25f, 6.25f, 6.25f}, {0, 1, 0}, 2, 3},
        {{xcm2, ycm2 - 0.015f, zcm2 + 0.015f}, {0, 0, 1}, 3, 2}}},
  };

  for(const ClusterCase &c : cases)
    {
      SCOPED_TRACE(c.name);
      std::string dir = "read_ic_cluster_np" + std::to_string(NTask) + "/" + c.name;
      std::string fname = dir + "/cluster.dat";
      if(ThisTask == 0)
        {
          std::filesystem::remove_all(dir);
          std::filesystem::create_directories(dir);
          write_file(dir + "/description.txt", describe_cluster(c));
          run_make_ics({"--format", "4", "--out", fname, "--input", dir + "/description.txt"});
        }
      MPI_Barrier(MPI_COMM_WORLD);

      // Restored before each read because the reader writes into All.
      All = Settings;
      All.Time = 0.25;
      read_ic_cluster(fname.c_str());

      // 0.001 * 1000 rounds to exactly 1.0 in double and the length units cancel, so posfac is
      // exactly 1. The assertion guards this, because the exact cut-radius cases depend on it.
      double posfac = 0.001 * 1000 * 3.085678e21 / All.UnitLength_in_cm;
      double velfac = 0.001 * 100 * 100000 / All.UnitVelocity_in_cm_per_s;
      double massfac = 1e10 / 1e10 * 1.989e43 / All.UnitMass_in_g;
      ASSERT_EQ(posfac, 1.0) << "the cut-radius cases rely on exact positions";

      int nhr = c.highres.size(), nlr = c.lowres.size();
      EXPECT_EQ(All.TotNumPart, nhr + nlr);
      // Integer division comes first: 17 particles on 2 tasks give 8 * PartAllocFactor.
      EXPECT_EQ(All.MaxPart, (int) ((nhr + nlr) / NTask * All.PartAllocFactor));
      EXPECT_EQ(All.MassTable[1], 2.5 * massfac);
      EXPECT_EQ(NumPart, share_of(nhr, ThisTask, NTask) + share_of(nlr, ThisTask, NTask));

      /* this task's consecutive portion of each block, IDs counting on through the file */
      std::vector<std::pair<MyIDType, const ClusterParticle *>> expected;
      // High-resolution IDs start at 1 and low-resolution IDs at 1 + nhr. In one_level that is
      // 1..10 and 11..17. This task's high-resolution portion comes first in P, then its
      // low-resolution portion.
      for(int block = 0; block < 2; block++)
        {
          const std::vector<ClusterParticle> &particles = block == 0 ? c.highres : c.lowres;
          MyIDType first_id = block == 0 ? 1 : 1 + nhr;
          long long first = 0;
          for(int task = 0; task < ThisTask; task++)
            first += share_of(particles.size(), task, NTask);
          for(long long j = 0; j < share_of(particles.size(), ThisTask, NTask); j++)
            expected.push_back({first_id + first + j, &particles[first + j]});
        }

      ASSERT_EQ((int) expected.size(), NumPart);
      for(int i = 0; i < NumPart; i++)
        {
          const ClusterParticle &p = *expected[i].second;
          SCOPED_TRACE("particle " + std::to_string(i));
          EXPECT_EQ(P[i].ID, expected[i].first);
          EXPECT_EQ(P[i].Type, p.expected_type);
          for(int k = 0; k < 3; k++)
            {
              EXPECT_EQ(P[i].Pos[k], p.pos[k] * posfac);
              EXPECT_DOUBLE_EQ(P[i].Vel[k], p.vel[k] * velfac * 0.5);
            }
          // Type 1 particles take the mass from the table; split low-resolution particles keep
          // their own file mass.
          EXPECT_EQ(P[i].Mass, p.expected_type == 1 ? 2.5 * massfac : p.mass * massfac);
        }

      // Frees the particle store so the next case allocates afresh.
      free_particle_store();
    }
}

}  // namespace
