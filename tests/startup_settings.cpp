/* Settings read in-process on every task: the broadcast record, the typed
 * parameter copy, the derived units and the settings a resume takes anew. */
#include <gtest/gtest.h>
#include <mpi.h>

#include <cmath>
#include <cstring>
#include <filesystem>

#include "allvars.h"
#include "proto.h"
#include "test_util.h"

namespace {

using Lines = std::vector<std::pair<std::string, std::string>>;

/* Every task reads the same fixture once for this process. */
class SettingsTest : public ::testing::Test {
 protected:
  // Only task 0 rebuilds the directory and writes the file. The barrier keeps every other task
  // from reading it before it exists, and then each task reads it itself.
  // NumFilesWrittenInParallel is set to 1 so the resume test can see it replace a stored 8.
  static void SetUpTestSuite()
  {
    std::string dir = "settings_np" + std::to_string(NTask);
    if(ThisTask == 0)
      {
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir + "/out");
        Lines lines = fixture_parameters(dir + "/out");
        set_parameter(lines, "NumFilesWrittenInParallel", "1");
        write_parameter_file(dir + "/param.txt", lines);
      }
    MPI_Barrier(MPI_COMM_WORLD);
    read_parameter_file((dir + "/param.txt").c_str());
    // The unit test below and the resume test rely on the units derived here from the freshly read
    // settings.
    set_units();
  }
};

TEST_F(SettingsTest, RecordIsIdenticalOnAllTasks)
{
  // Two byte copies of All are taken on each task. Only the second is overwritten by the
  // broadcast, so on task 0 the buffers stay equal by construction.
  std::vector<char> mine(sizeof(All)), root(sizeof(All));
  memcpy(mine.data(), &All, sizeof(All));
  memcpy(root.data(), &All, sizeof(All));
  // Every other task receives task 0's bytes. The equality below then holds only if every byte of
  // All, padding included, matches task 0.
  MPI_Bcast(root.data(), sizeof(All), MPI_BYTE, 0, MPI_COMM_WORLD);
  EXPECT_EQ(mine, root);
}

TEST_F(SettingsTest, FieldsOfEveryTypeAndRenamedKeys)
{
  EXPECT_EQ(All.DesNumNgb, 48);
  EXPECT_EQ(All.MaxMemSize, 256);
  EXPECT_DOUBLE_EQ(All.TimeBegin, 0.0078125);
  EXPECT_DOUBLE_EQ(All.UnitLength_in_cm, 3.085678e24);
  EXPECT_STREQ(All.SnapshotFileBase, "snap");
  EXPECT_STREQ(All.velta_stellar_feedback_mode, "thermal");
  EXPECT_STREQ(All.velta_blackhole_feedback_mode, "constant");
  EXPECT_DOUBLE_EQ(All.BHfactor, 0.1);
  EXPECT_DOUBLE_EQ(All.BlackHoleConstantHeatTemp, 1e8);
  EXPECT_DOUBLE_EQ(All.BlackHoleMaxHeatLimit, 1e7);
  EXPECT_DOUBLE_EQ(All.BH_Radiative_Efficiency, 0.1);
  /* the reader makes the directory end in '/' */
  std::string outdir = All.OutputDir;
  EXPECT_EQ(outdir.back(), '/');
}

TEST_F(SettingsTest, TypedCopyFollowsTheKeyTable)
{
  // The table has 210 keys. The type counts checked below must add up to it: 35 + 152 + 23 = 210.
  ASSERT_EQ(NParameters, 210);
  EXPECT_STREQ(InputPars[0].ParName, "InitCondFile");
  EXPECT_EQ(InputPars[0].Type, TypeString);
  EXPECT_STREQ(InputPars[0].Value.StringValue, "ics/example_ics");
  EXPECT_STREQ(InputPars[209].ParName, "ExtraOutputListFilename");
  // Any type other than int or real is counted as a string.
  int nint = 0, nreal = 0, nstring = 0;
  for(int k = 0; k < NParameters; k++)
    {
      if(InputPars[k].Type == TypeInt)
        nint++;
      else if(InputPars[k].Type == TypeReal)
        nreal++;
      else
        nstring++;
      if(strcmp(InputPars[k].ParName, "TimeBegin") == 0)
        {
          EXPECT_EQ(InputPars[k].Value.RealValue, 0.0078125);
        }
      if(strcmp(InputPars[k].ParName, "UnitMass_in_g") == 0)
        {
          EXPECT_EQ(InputPars[k].Value.RealValue, All.UnitMass_in_g);
          EXPECT_EQ(InputPars[k].Value.RealValue, 1.989e43);
        }
      if(strcmp(InputPars[k].ParName, "DesNumNgb") == 0)
        {
          EXPECT_EQ(InputPars[k].Value.IntValue, 48);
        }
    }
  // These counts plus the 23 strings give the 187 numeric keys the range test expects.
  EXPECT_EQ(nint, 35);
  EXPECT_EQ(nreal, 152);
  EXPECT_EQ(nstring, 23);
}

TEST_F(SettingsTest, UnitsInMegaparsecsSolarMassesAndKilometresPerSecond)
{
  // The time unit is length over velocity: 3.085678e24 / 1e5 = 3.085678e19 s.
  const double length = 3.085678e24, mass = 1.989e43, velocity = 1e5;
  const double time = length / velocity;
  EXPECT_NEAR(All.UnitTime_in_s, time, 1e-9 * time);
  EXPECT_NEAR(All.UnitTime_in_Megayears, time / 3.155e13, 1e-9 * time / 3.155e13);
  /* G in (Mpc/h) (km/s)^2 / (1e10 Msun/h) */
  EXPECT_NEAR(All.G, 6.672e-8 * mass * time * time / (length * length * length), 1e-12);
  // The formula above is pinned to a fixed number, so a change in the cgs constant or the units
  // shows up here.
  EXPECT_NEAR(All.G, 43.0071, 1e-4);
  EXPECT_NEAR(All.Hubble, 100.0, 1e-4);
  EXPECT_NEAR(All.UnitDensity_in_cgs, mass / (length * length * length), 1e-40);
  EXPECT_NEAR(All.UnitEnergy_in_cgs, mass * velocity * velocity, 1e40);
  EXPECT_NEAR(All.UnitPressure_in_cgs / (mass / length / (time * time)), 1.0, 1e-12);
  EXPECT_NEAR(All.UnitCoolingRate_in_cgs / (mass / length / (time * time * time)), 1.0, 1e-12);
  /* minimum specific energy of neutral gas (mu = 4/3.28) at MinGasTemp, in (km/s)^2 */
  double mu = 4.0 / (1 + 3 * 0.76);
  double u_cgs = 1.5 * 1.38066e-16 / (mu * 1.6726e-24) * All.MinGasTemp;
  EXPECT_NEAR(All.MinEgySpec, u_cgs / (velocity * velocity), 1e-9 * u_cgs / (velocity * velocity));
  // 1.5 k / (mu m_p) gives about 1.0153e8 erg/g per kelvin for these constants.
  EXPECT_NEAR(u_cgs / All.MinGasTemp, 101531256.72605525, 1e-3);
}

TEST_F(SettingsTest, InternalGravityConstantOverridesTheUnits)
{
  // The whole record is saved because set_units rewrites every derived unit, not just G. Restoring
  // it keeps later tests on the read values.
  global_data_all_processes saved = All;
  All.GravityConstantInternal = 1.0;
  set_units();
  // A nonzero internal constant replaces the G derived from the units, so the comparison can be
  // exact.
  EXPECT_EQ(All.G, 1.0);
  All = saved;
}

TEST_F(SettingsTest, ResumeTakesAnewExactlyTheRetakenSettings)
{
  int retaken = 0;
  // The lookup returns 1 for a retaken key, 0 for a kept one and -1 for an unknown name. Only the
  // 1s are counted.
  for(int k = 0; k < NParameters; k++)
    retaken += parameter_retaken_on_resume(InputPars[k].ParName) == 1;
  EXPECT_EQ(retaken, 140);
  EXPECT_EQ(parameter_retaken_on_resume("BoxSize"), 0);
  EXPECT_EQ(parameter_retaken_on_resume("ErrTolIntAccuracy"), 1);
  EXPECT_EQ(parameter_retaken_on_resume("NoSuchKey"), -1);

  // This copy stands for the settings just read from the file. Its output list and feedback mode
  // are set apart from All so their transfer can be seen.
  global_data_all_processes from_parameterfile = All;
  from_parameterfile.OutputListLength = 2;
  from_parameterfile.OutputListTimes[0] = 0.25;
  from_parameterfile.OutputListTimes[1] = 0.5;
  from_parameterfile.OutputListFlag[1] = 2;
  from_parameterfile.velta_feedback_mode = KINETIC;

  /* what the restart files would have stored */
  All.BoxSize = 7;
  // Each value below differs from the fixture, so kept and retaken fields can be told apart after
  // the call.
  All.ErrTolIntAccuracy = 0.9;
  strcpy(All.SnapshotFileBase, "old");
  strcpy(All.InitCondFile, "old_ics");
  All.DesNumNgb = 32;
  All.NumFilesWrittenInParallel = 8;
  All.OutputListLength = 0;
  All.SNIa_Mode = 7;

  // Retaken fields are copied from the argument into All, and every other field keeps its restart
  // value.
  retake_parameters_on_resume(&from_parameterfile);

  EXPECT_EQ(All.BoxSize, 7);                   /* kept */
  EXPECT_STREQ(All.InitCondFile, "old_ics");   /* kept */
  EXPECT_EQ(All.DesNumNgb, 32);                /* kept */
  EXPECT_EQ(All.ErrTolIntAccuracy, 0.025);     /* taken anew */
  EXPECT_STREQ(All.SnapshotFileBase, "snap");  /* taken anew */
  EXPECT_EQ(All.NumFilesWrittenInParallel, 1); /* taken anew */
  // The output list is retaken as a whole, its length, times and flags together.
  EXPECT_EQ(All.OutputListLength, 2);
  EXPECT_EQ(All.OutputListTimes[1], 0.5);
  EXPECT_EQ(All.OutputListFlag[1], 2);
  EXPECT_EQ(All.velta_feedback_mode, KINETIC);
  EXPECT_EQ(All.SNIa_Mode, 7); /* derived codes keep their restart values */
  // All is restored to the read settings for the tests that follow.
  All = from_parameterfile;
}

}  // namespace
