/* The particle store: the field order and widths of the four records that
 * travel as raw bytes, the shared storage of accumulating aliases, the
 * per-task capacities and the blocks that allocate_memory takes. */
#include <gtest/gtest.h>
#include <mpi.h>

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "allvars.h"
#include "proto.h"
#include "test_util.h"

namespace {

using Lines = std::vector<std::pair<std::string, std::string>>;

/* offsets in the documented field order must strictly increase */
template <size_t N>
void expect_increasing(const char *record, const size_t (&offsets)[N], const char *const (&names)[N])
{
  // Each neighbouring pair is compared, so a record with fewer than two fields checks nothing. A
  // failure names the pair whose offsets are out of order, which points at the field that was
  // moved or inserted.
  for(size_t k = 1; k < N; k++)
    EXPECT_LT(offsets[k - 1], offsets[k]) << record << ": " << names[k - 1] << " before " << names[k];
}

// The member may be a path into a nested struct, such as HostHalo.Tvir_Mass or Weight.NgbMass, as
// the tables below use.
#define FIELD(rec, f) offsetof(rec, f)

// Each block pairs a list of names with the offsets of the same fields in the same order. Both
// arrays go to expect_increasing with one N, so a name list and an offset list of different
// lengths fail to compile rather than compare the wrong fields.
TEST(ParticleRecords, FieldsFollowTheStoredOrder)
{
  {
    // Only one name of each alias pair appears, for example GravAccel but not dGravAccel. The pair
    // shares an offset, as AliasesShareOneStorage checks, and two equal offsets would fail the
    // strict ordering.
    const char *const names[] = {"Type", "TimeBin", "ID", "Ti_begstep", "Ti_current", "Pos", "Mass", "Vel", "dp",
                                 "GravAccel", "GravPM", "Potential", "OldAcc", "PM_Potential", "Hsml", "NumNgb",
                                 "SwallowID", "SubNr", "DM_NumNgb", "targettask", "origintask2", "origintask",
                                 "submark", "origindex", "DM_Hsml", "DM_KineticEnergy", "DM_Density", "DM_VelDisp",
                                 "int_energy", "GravCost", "BHID", "GrNr"};
    typedef particle_data R;
    const size_t offsets[] = {
        FIELD(R, Type),      FIELD(R, TimeBin),   FIELD(R, ID),           FIELD(R, Ti_begstep),
        FIELD(R, Ti_current), FIELD(R, Pos),      FIELD(R, Mass),         FIELD(R, Vel),
        FIELD(R, dp),        FIELD(R, GravAccel), FIELD(R, GravPM),       FIELD(R, Potential),
        FIELD(R, OldAcc),    FIELD(R, PM_Potential), FIELD(R, Hsml),      FIELD(R, NumNgb),
        FIELD(R, SwallowID), FIELD(R, SubNr),     FIELD(R, DM_NumNgb),    FIELD(R, targettask),
        FIELD(R, origintask2), FIELD(R, origintask), FIELD(R, submark),   FIELD(R, origindex),
        FIELD(R, DM_Hsml),   FIELD(R, DM_KineticEnergy), FIELD(R, DM_Density), FIELD(R, DM_VelDisp),
        FIELD(R, int_energy), FIELD(R, GravCost), FIELD(R, BHID),         FIELD(R, GrNr)};
    expect_increasing("particle_data", offsets, names);
  }
  {
    // Ti_begstep and R here are members of sph_particle_data, apart from particle_data's own
    // Ti_begstep. Inside FIELD(R, R), the first R is the local typedef and the second is the
    // member named R.
    const char *const names[] = {"Entropy", "EntropyPred", "Pressure", "VelPred", "MaxSignalVel", "Density",
                                 "DtEntropy", "HydroAccel", "DhsmlDensityFactor", "DivVel", "CurlVel", "Metals",
                                 "Metallicity", "IronFromSNIa", "MassFromSNIa", "MetalsFromSNIa", "MassFromSNII",
                                 "MetalsFromSNII", "MassFromAGB", "MetalsFromAGB", "MetalsSmoothed",
                                 "IronFromSNIaSmoothed", "MetallicitySmoothed", "MaximumTemperature",
                                 "TimeMaximumTemperature", "MetallicityWeightedRedshift", "Sfr", "SfFlag",
                                 "HostHalo.Tvir_Mass", "WindFlag", "FlagFeedbackDtLimiter", "Ti_begstep",
                                 "MinTimeBin", "R", "Div2U", "EntropyVarPred", "WeightedDensity", "DhsmlPressure",
                                 "OldDivVel", "ArtViscParam", "ArtDiffParam", "original_index"};
    typedef sph_particle_data R;
    const size_t offsets[] = {FIELD(R, Entropy), FIELD(R, EntropyPred), FIELD(R, Pressure), FIELD(R, VelPred),
                              FIELD(R, MaxSignalVel), FIELD(R, Density), FIELD(R, DtEntropy), FIELD(R, HydroAccel),
                              FIELD(R, DhsmlDensityFactor), FIELD(R, DivVel), FIELD(R, CurlVel), FIELD(R, Metals),
                              FIELD(R, Metallicity), FIELD(R, IronFromSNIa), FIELD(R, MassFromSNIa),
                              FIELD(R, MetalsFromSNIa), FIELD(R, MassFromSNII), FIELD(R, MetalsFromSNII),
                              FIELD(R, MassFromAGB), FIELD(R, MetalsFromAGB), FIELD(R, MetalsSmoothed),
                              FIELD(R, IronFromSNIaSmoothed), FIELD(R, MetallicitySmoothed),
                              FIELD(R, MaximumTemperature), FIELD(R, TimeMaximumTemperature),
                              FIELD(R, MetallicityWeightedRedshift), FIELD(R, Sfr), FIELD(R, SfFlag),
                              FIELD(R, HostHalo.Tvir_Mass), FIELD(R, WindFlag), FIELD(R, FlagFeedbackDtLimiter),
                              FIELD(R, Ti_begstep), FIELD(R, MinTimeBin), FIELD(R, R), FIELD(R, Div2U),
                              FIELD(R, EntropyVarPred), FIELD(R, WeightedDensity), FIELD(R, DhsmlPressure),
                              FIELD(R, OldDivVel), FIELD(R, ArtViscParam), FIELD(R, ArtDiffParam),
                              FIELD(R, original_index)};
    expect_increasing("sph_particle_data", offsets, names);
  }
  {
    // Metal fields also occur in sph_particle_data, but here they are checked in this record's own
    // order. In this record MetallicitySmoothed comes before IronFromSNIaSmoothed, the reverse of
    // the SPH record.
    const char *const names[] = {"PID", "Metals", "Metallicity", "IronFromSNIa", "MassFromSNIa", "MetalsFromSNIa",
                                 "MassFromSNII", "MetalsFromSNII", "MassFromAGB", "MetalsFromAGB", "MetalsSmoothed",
                                 "MetallicitySmoothed", "IronFromSNIaSmoothed", "Density", "dDhsmlDensityFactor",
                                 "OldHsml", "MaximumTemperature", "TimeMaximumTemperature",
                                 "MetallicityWeightedRedshift", "StarBirthTime", "BirthDensity", "f_E", "Num_SNe",
                                 "InitialMass", "SNIaRate", "Weight.NgbMass", "Weight.MetalWeight", "WindFlag",
                                 "HostHalo.Tvir", "HostHalo.Tvir_Mass", "LastEnrich_aexp",
                                 "StellarEvolutionCounter"};
    typedef met_particle_data R;
    const size_t offsets[] = {FIELD(R, PID), FIELD(R, Metals), FIELD(R, Metallicity), FIELD(R, IronFromSNIa),
                              FIELD(R, MassFromSNIa), FIELD(R, MetalsFromSNIa), FIELD(R, MassFromSNII),
                              FIELD(R, MetalsFromSNII), FIELD(R, MassFromAGB), FIELD(R, MetalsFromAGB),
                              FIELD(R, MetalsSmoothed), FIELD(R, MetallicitySmoothed),
                              FIELD(R, IronFromSNIaSmoothed), FIELD(R, Density), FIELD(R, dDhsmlDensityFactor),
                              FIELD(R, OldHsml), FIELD(R, MaximumTemperature), FIELD(R, TimeMaximumTemperature),
                              FIELD(R, MetallicityWeightedRedshift), FIELD(R, StarBirthTime),
                              FIELD(R, BirthDensity), FIELD(R, f_E), FIELD(R, Num_SNe), FIELD(R, InitialMass),
                              FIELD(R, SNIaRate), FIELD(R, Weight.NgbMass), FIELD(R, Weight.MetalWeight),
                              FIELD(R, WindFlag), FIELD(R, HostHalo.Tvir), FIELD(R, HostHalo.Tvir_Mass),
                              FIELD(R, LastEnrich_aexp), FIELD(R, StellarEvolutionCounter)};
    expect_increasing("met_particle_data", offsets, names);
  }
  {
    // NumNgb and HostHalo.Tvir_Mass here are members of bh_particle_data, separate from the
    // members of the same name in the other records.
    const char *const names[] = {"PID", "BH_CumlAccrMass", "BH_CumlNumSeeds", "BH_BirthTime", "BH_Mass", "BH_Mdot",
                                 "BH_Density", "BH_Weighted_Density", "BH_Entropy", "BH_SurroundingGasVel",
                                 "BH_accreted_Mass", "BH_accreted_BHMass", "BH_accreted_momentum", "BH_SoundSpeed",
                                 "BH_Pressure", "BH_MinPotPos", "BH_MinPot", "BH_Energy", "NumNgb", "NgbMassSum",
                                 "BH_SurroundingGasAngMomentum", "HostHalo.Tvir_Mass", "BH_TimeLastMerger",
                                 "BH_MostMassiveProgenitorID"};
    typedef bh_particle_data R;
    const size_t offsets[] = {FIELD(R, PID), FIELD(R, BH_CumlAccrMass), FIELD(R, BH_CumlNumSeeds),
                              FIELD(R, BH_BirthTime), FIELD(R, BH_Mass), FIELD(R, BH_Mdot), FIELD(R, BH_Density),
                              FIELD(R, BH_Weighted_Density), FIELD(R, BH_Entropy),
                              FIELD(R, BH_SurroundingGasVel), FIELD(R, BH_accreted_Mass),
                              FIELD(R, BH_accreted_BHMass), FIELD(R, BH_accreted_momentum),
                              FIELD(R, BH_SoundSpeed), FIELD(R, BH_Pressure), FIELD(R, BH_MinPotPos),
                              FIELD(R, BH_MinPot), FIELD(R, BH_Energy), FIELD(R, NumNgb), FIELD(R, NgbMassSum),
                              FIELD(R, BH_SurroundingGasAngMomentum), FIELD(R, HostHalo.Tvir_Mass),
                              FIELD(R, BH_TimeLastMerger), FIELD(R, BH_MostMassiveProgenitorID)};
    expect_increasing("bh_particle_data", offsets, names);
  }
}

// Each width is pinned one by one. Changing a type alters the record size as well, and
// AllocationTest fixes that size through its per-record byte counts.
TEST(ParticleRecords, FieldWidths)
{
  particle_data p;
  EXPECT_EQ(sizeof p.Type, 2u);
  EXPECT_EQ(sizeof p.TimeBin, 2u);
  EXPECT_EQ(sizeof p.ID, 8u);
  EXPECT_EQ(sizeof p.Ti_begstep, 4u);
  EXPECT_EQ(sizeof p.Pos, 24u);
  EXPECT_EQ(sizeof p.GravAccel, 24u);
  EXPECT_EQ(sizeof p.targettask, 2u);
  EXPECT_EQ(sizeof p.origintask2, 2u);
  EXPECT_EQ(sizeof p.GravCost, 24u); /* six 32-bit costs */
  EXPECT_EQ(sizeof p.BHID, 4u);
  sph_particle_data s;
  EXPECT_EQ(sizeof s.FlagFeedbackDtLimiter, 2u);
  EXPECT_EQ(sizeof s.MinTimeBin, 2u);
  // Metals is nine 8-byte values.
  EXPECT_EQ(sizeof s.Metals, 9 * 8u);
  // Rot is an alias of CurlVel, so its width fixes how many bytes the two names share.
  EXPECT_EQ(sizeof s.Rot, 24u);
  EXPECT_EQ(sizeof s.original_index, 4u);
  met_particle_data m;
  EXPECT_EQ(sizeof m.PID, 4u);
  EXPECT_EQ(sizeof m.StellarEvolutionCounter, 4u);
  bh_particle_data b;
  EXPECT_EQ(sizeof b.BH_CumlNumSeeds, 4u);
  EXPECT_EQ(sizeof b.BH_MostMassiveProgenitorID, 8u);
}

/* A value and its alias are one storage: what the loops sum under the d-name
 * is read back under the plain name. */
TEST(ParticleRecords, AliasesShareOneStorage)
{
  // Both names of each pair must start at the same byte, so a loop that sums under one name leaves
  // its result readable under the other.
  EXPECT_EQ(offsetof(particle_data, GravAccel), offsetof(particle_data, dGravAccel));
  EXPECT_EQ(offsetof(particle_data, Potential), offsetof(particle_data, dPotential));
  EXPECT_EQ(offsetof(particle_data, NumNgb), offsetof(particle_data, dNumNgb));
  // Some pairs join different quantities: DM_Density with DM_Potential, DM_VelDisp with
  // DM_BindingEnergy, int_energy with density_sum, and BHID with MetID. Writing one of them
  // overwrites the other.
  EXPECT_EQ(offsetof(particle_data, DM_Density), offsetof(particle_data, DM_Potential));
  EXPECT_EQ(offsetof(particle_data, DM_VelDisp), offsetof(particle_data, DM_BindingEnergy));
  EXPECT_EQ(offsetof(particle_data, int_energy), offsetof(particle_data, density_sum));
  EXPECT_EQ(offsetof(particle_data, BHID), offsetof(particle_data, MetID));
  EXPECT_EQ(offsetof(sph_particle_data, Density), offsetof(sph_particle_data, dDensity));
  EXPECT_EQ(offsetof(sph_particle_data, DtEntropy), offsetof(sph_particle_data, dDtEntropy));
  EXPECT_EQ(offsetof(sph_particle_data, HydroAccel), offsetof(sph_particle_data, dHydroAccel));
  EXPECT_EQ(offsetof(sph_particle_data, DhsmlDensityFactor), offsetof(sph_particle_data, dDhsmlDensityFactor));
  EXPECT_EQ(offsetof(sph_particle_data, DivVel), offsetof(sph_particle_data, dDivVel));
  // CurlVel, Rot and dRot form a chain of three names over one start address.
  EXPECT_EQ(offsetof(sph_particle_data, CurlVel), offsetof(sph_particle_data, Rot));
  EXPECT_EQ(offsetof(sph_particle_data, Rot), offsetof(sph_particle_data, dRot));
  EXPECT_EQ(offsetof(sph_particle_data, R), offsetof(sph_particle_data, dR));
  EXPECT_EQ(offsetof(sph_particle_data, Div2U), offsetof(sph_particle_data, dDiv2U));
  EXPECT_EQ(offsetof(sph_particle_data, WeightedDensity), offsetof(sph_particle_data, dWeightedDensity));
  EXPECT_EQ(offsetof(sph_particle_data, DhsmlPressure), offsetof(sph_particle_data, dDhsmlPressure));
  EXPECT_EQ(offsetof(bh_particle_data, BH_Density), offsetof(bh_particle_data, dBH_Density));
  EXPECT_EQ(offsetof(bh_particle_data, BH_Weighted_Density), offsetof(bh_particle_data, dBH_Weighted_Density));
  EXPECT_EQ(offsetof(bh_particle_data, BH_Entropy), offsetof(bh_particle_data, dBH_Entropy));
  EXPECT_EQ(offsetof(bh_particle_data, BH_SurroundingGasVel), offsetof(bh_particle_data, dBH_SurroundingGasVel));
  EXPECT_EQ(offsetof(bh_particle_data, BH_accreted_Mass), offsetof(bh_particle_data, dBH_accreted_Mass));
  EXPECT_EQ(offsetof(bh_particle_data, BH_accreted_BHMass), offsetof(bh_particle_data, dBH_accreted_BHMass));
  EXPECT_EQ(offsetof(bh_particle_data, BH_accreted_momentum), offsetof(bh_particle_data, dBH_accreted_momentum));
  EXPECT_EQ(offsetof(bh_particle_data, BH_SoundSpeed), offsetof(bh_particle_data, dBH_SoundSpeed));
  EXPECT_EQ(offsetof(bh_particle_data, BH_Pressure), offsetof(bh_particle_data, dBH_Pressure));

  // 1.25 + 2.5 = 3.75 is exact in binary floating point of either width, so exact equality holds
  // when the sum is read under the plain name.
  particle_data p{};
  p.dGravAccel[1] = 0;
  p.dGravAccel[1] += 1.25;
  p.dGravAccel[1] += 2.5;
  EXPECT_EQ(p.GravAccel[1], 3.75);
}

/* Records travel as raw bytes: a ring exchange of whole records arrives
 * unchanged, aliases included. */
TEST(ParticleRecords, RawByteExchangeKeepsEveryField)
{
  // Each task stamps its rank into the record, so the receiver can check that the bytes came from
  // its left neighbour.
  bh_particle_data mine{}, got{};
  mine.PID = 7 + ThisTask;
  mine.BH_CumlNumSeeds = 3;
  // Written through the d-alias and read under the plain name on the receiver, so the shared
  // storage is checked across the transfer too.
  mine.dBH_accreted_momentum[2] = -1.5 * (ThisTask + 1);
  // 1ULL << 40 needs more than 32 bits, so a field or transfer that kept only the low 32 bits
  // would fail this check.
  mine.BH_MostMassiveProgenitorID = (1ULL << 40) + ThisTask;
  // Ring neighbours modulo NTask. With NTask = 3, task 0 sends to 1 and receives from 2. With one
  // task, dest and src are both the task itself.
  int dest = (ThisTask + 1) % NTask, src = (ThisTask + NTask - 1) % NTask;
  // Send and receive are paired in one call, so every task can send to its right and receive from
  // its left without blocking the ring. The counts are byte counts of the whole record.
  MPI_Sendrecv(&mine, sizeof mine, MPI_BYTE, dest, 5, &got, sizeof got, MPI_BYTE, src, 5, MPI_COMM_WORLD,
               MPI_STATUS_IGNORE);
  // Expected values are rebuilt from src, the rank whose record arrives here.
  EXPECT_EQ(got.PID, 7u + src);
  EXPECT_EQ(got.BH_CumlNumSeeds, 3);
  EXPECT_EQ(got.BH_accreted_momentum[2], -1.5 * (src + 1));
  EXPECT_EQ(got.BH_MostMassiveProgenitorID, (1ULL << 40) + src);
}

// One row of input totals and factors, with the four capacities compute_particle_capacities must
// produce from them.
struct CapacityCase {
  const char *name;
  int ntask;
  long long tot_numpart, tot_gas, tot_stars;
  int tot_bhs;
  double part_alloc, met_alloc, bh_factor;
  int generations;
  int max_part, max_sph, max_met, max_bh;
};

/* Expected values worked by hand: quotient by the task count first (integer
 * division), then the factors, then truncation toward zero. */
TEST(ParticleCapacities, Table)
{
  // The one-task row gives 10 * 0.99 = 9.9 -> 9 and 7 * 0.99 = 6.93 -> 6. For met it gives 0.99 *
  // (0 + 7 * 1 * 0.5) = 3.465 -> 3, and for bh 0.99 * (0 + 7 * 0.1) = 0.693 -> 0. In the 64-bit
  // row, met is 1.2 * 1000000000 * 0.25 = 300000000. The third row shows that zero generations and
  // a zero BHfactor, with no stars or black holes, leave both capacities empty.
  const CapacityCase cases[] = {
      /* 1000/3 = 333, 333 * 1.5 = 499.5 -> 499 */
      {"truncation", 3, 1000, 0, 0, 0, 1.5, 0.5, 0.1, 1, 499, 0, 0, 0},
      /* g = 333: met (2 * 333) * 2 * 0.5 = 666, bh 666 * 0.1 = 66.6 -> 66 */
      {"gas only", 3, 2000, 1000, 0, 0, 2.0, 0.5, 0.1, 2, 1332, 666, 666, 66},
      {"no generations, no black holes", 3, 2000, 1000, 0, 0, 2.0, 0.5, 0.0, 0, 1332, 666, 0, 0},
      /* stars 100/3 = 33: 1.5 * (33 + 333 * 1 * 0.5) = 299.25 -> 299 */
      {"stars present", 3, 1100, 1000, 100, 0, 1.5, 0.5, 0.1, 1, 549, 499, 299, 49},
      /* black holes 10/3 = 3: 1.5 * (3 + 333 * 0.1) = 54.45 -> 54 */
      {"black holes present", 3, 1110, 1000, 100, 10, 1.5, 0.5, 0.1, 1, 555, 499, 299, 54},
      /* single task, factors below one */
      {"one task", 1, 10, 7, 0, 0, 0.99, 0.5, 0.1, 1, 9, 6, 3, 0},
      /* totals beyond 2^31: 5e9 / 3 = 1666666666, * 1.2 = 1999999999.2 */
      {"64-bit totals", 3, 5000000000LL, 3000000000LL, 0, 0, 1.2, 0.25, 0.01, 1, 1999999999, 1200000000, 300000000,
       12000000},
  };

  // NTask and All are globals read by compute_particle_capacities, so they are saved here and
  // restored after the loop for the tests that follow. The checks use EXPECT rather than ASSERT,
  // so a failing row still reaches the restore.
  int saved_ntask = NTask;
  global_data_all_processes saved = All;
  for(const CapacityCase &c : cases)
    {
      SCOPED_TRACE(c.name);
      NTask = c.ntask;
      All.TotNumPart = c.tot_numpart;
      All.TotN_gas = c.tot_gas;
      All.TotN_stars = c.tot_stars;
      All.TotBHs = c.tot_bhs;
      All.PartAllocFactor = c.part_alloc;
      All.MetAllocFactor = c.met_alloc;
      All.BHfactor = c.bh_factor;
      All.Generations = c.generations;
      // Every input is set before each call, so no value carries over from the previous row.
      compute_particle_capacities();
      EXPECT_EQ(All.MaxPart, c.max_part);
      EXPECT_EQ(All.MaxPartSph, c.max_sph);
      EXPECT_EQ(All.MaxPartMet, c.max_met);
      EXPECT_EQ(All.MaxPartBH, c.max_bh);
    }
  NTask = saved_ntask;
  All = saved;
}

// Rounds a size up to a multiple of 8, with a floor of 8: 5 -> 8, 8 -> 8 and 12 -> 16. This is the
// spacing the test expects between consecutive blocks of the arena.
size_t round8(size_t n)
{
  n = (n + 7) / 8 * 8;
  return n < 8 ? 8 : n;
}

// allocate_memory is checked against an arena that is set up once for the suite. Each case gives
// its blocks back through free_store.
class AllocationTest : public ::testing::Test {
 protected:
  // Task 0 alone writes a fresh parameter file in a directory named after the task count. Then
  // every task reads that file and initialises the arena.
  static void SetUpTestSuite()
  {
    std::string dir = "particles_store_np" + std::to_string(NTask);
    if(ThisTask == 0)
      {
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir + "/out");
        Lines lines = fixture_parameters(dir + "/out");
        write_parameter_file(dir + "/param.txt", lines);
      }
    // Without the barrier, a task other than 0 could try to read the parameter file before it has
    // been written.
    MPI_Barrier(MPI_COMM_WORLD);
    read_parameter_file((dir + "/param.txt").c_str());
    mymalloc_init();
  }

  /* allocate_memory's blocks are never freed in a run; here they are given
   * back in reverse order so that the next case starts from the same arena */
  static void free_store()
  {
    // Null pointers, left for kinds with zero capacity, are skipped, so the empty blocks of the
    // smaller rows pass through unchanged.
    void *blocks[] = {BHP, MetP, SphP, P, PrevInTimeBin, NextInTimeBin, NextActiveParticle, ProcessedFlag,
                      Sendcount_matrix, Recv_offset, Recv_count, Send_offset, Send_count, Exportnodecount,
                      Exportindex, Exportflag};
    for(void *b : blocks)
      if(b)
        myfree(b);
  }
};

struct AllocationCase {
  const char *name;
  int max_part, max_sph, max_met, max_bh;
};

TEST_F(AllocationTest, BlocksInOrderWithTheirSizesAndLines)
{
  // The rows go from all four record arrays, to no MET and BH blocks, to particles only, so blocks
  // of size zero are checked both as null and as left out of the address chain.
  const AllocationCase cases[] = {
      {"all four arrays", 200000, 100000, 50000, 10000},
      {"no star and black-hole blocks", 1000, 500, 0, 0},
      {"zoom run: particles only", 777, 0, 0, 0},
  };

  for(const AllocationCase &c : cases)
    {
      SCOPED_TRACE(c.name);
      // allocate_memory sizes its blocks from these four capacities, set directly here rather than
      // computed.
      All.MaxPart = c.max_part;
      All.MaxPartSph = c.max_sph;
      All.MaxPartMet = c.max_met;
      All.MaxPartBH = c.max_bh;

      // The byte count before the call lets the test measure exactly what allocate_memory adds,
      // and check that free_store gives all of it back.
      size_t used_before = AllocatedBytes;
      // Stdout is captured around both calls, so the report lines and the memory table can be
      // searched afterwards.
      testing::internal::CaptureStdout();
      allocate_memory();
      dump_memory_table();
      std::string out = testing::internal::GetCapturedStdout();

      /* consecutive blocks in the fixed order, each of its own size */
      size_t nt = NTask;
      // Expected order and sizes: seven per-task tables of NTask four-byte entries, then
      // Sendcount_matrix with NTask squared entries. Next come one byte per particle for
      // ProcessedFlag, three four-byte lists per particle, and the four record arrays at their
      // per-record sizes.
      struct {
        const void *ptr;
        size_t bytes;
      } expected[] = {
          {Exportflag, nt * 4},
          {Exportindex, nt * 4},
          {Exportnodecount, nt * 4},
          {Send_count, nt * 4},
          {Send_offset, nt * 4},
          {Recv_count, nt * 4},
          {Recv_offset, nt * 4},
          {Sendcount_matrix, nt * nt * 4},
          {ProcessedFlag, (size_t) c.max_part},
          {NextActiveParticle, (size_t) c.max_part * 4},
          {NextInTimeBin, (size_t) c.max_part * 4},
          {PrevInTimeBin, (size_t) c.max_part * 4},
          {P, (size_t) c.max_part * 296},
          {SphP, (size_t) c.max_sph * 504},
          {MetP, (size_t) c.max_met * 384},
          {BHP, (size_t) c.max_bh * 256},
      };
      // The chain starts at Exportflag, the first block, and each nonempty block must begin where
      // the previous one ended after rounding by round8. With NTask = 2, Exportflag takes 8 bytes,
      // so Exportindex starts 8 bytes later. With NTask = 3, the 12 bytes round up to 16.
      size_t total = 0;
      const char *next = (const char *) Exportflag;
      for(auto &e : expected)
        {
          // A block of size zero must not be allocated at all, and it adds nothing to the chain or
          // to the total.
          if(e.bytes == 0)
            {
              EXPECT_EQ(e.ptr, nullptr);
              continue;
            }
          EXPECT_EQ((const char *) e.ptr, next);
          next += round8(e.bytes);
          total += round8(e.bytes);
        }
      // The arena's count must grow by exactly the rounded sizes, so no further block may be
      // allocated alongside them.
      EXPECT_EQ(AllocatedBytes - used_before, total);

      // Only task 0 prints the allocation report, and every other task must print none of the
      // MByte lines.
      if(ThisTask == 0)
        {
          char line[200];
          // The line is rebuilt with %g, so the printed value must match it digit for digit. It
          // counts P plus ProcessedFlag and the three four-byte lists. For 1000 particles, that is
          // 1000 * 309 / 1048576 = 0.294685 MByte.
          snprintf(line, sizeof line, "\nAllocated %g MByte for particle storage.\n\n",
                   c.max_part * (296.0 + 1 + 3 * 4) / 1048576);
          EXPECT_NE(out.find(line), std::string::npos) << out;
          // Each SPH, MET and BH report line must appear exactly when that capacity is positive.
          EXPECT_EQ(out.find("storage of SPH data") != std::string::npos, c.max_sph > 0) << out;
          EXPECT_EQ(out.find("storage of MET data") != std::string::npos, c.max_met > 0) << out;
          EXPECT_EQ(out.find("storage of BH data") != std::string::npos, c.max_bh > 0) << out;
          if(c.max_met > 0)
            {
              // For 50000 MET records, this gives 50000 * 384 / 1048576 = 18.3105 MByte.
              snprintf(line, sizeof line, "Allocated %g MByte for storage of MET data.\n\n",
                       c.max_met * 384.0 / 1048576);
              EXPECT_NE(out.find(line), std::string::npos) << out;
            }
        }
      else
        EXPECT_EQ(out.find("MByte for"), std::string::npos);

      /* the memory table names the large blocks after their variables, in order */
      if(c.max_bh > 0)
        {
          // Each name is searched from the previous match, so the names must appear in this order.
          // The spaces around each name keep, for example, " P  " from matching inside a longer
          // name. This check runs only in the row where every block exists.
          size_t pos = 0;
          for(const char *name : {" NextActiveParticle  ", " NextInTimeBin  ", " PrevInTimeBin  ", " P  ", " SphP  ",
                                  " MetP  ", " BHP  "})
            {
              size_t found = out.find(name, pos);
              EXPECT_NE(found, std::string::npos) << name << "\n" << out;
              // On a miss, pos stays where it was, so one missing name does not hide the checks of
              // the names after it.
              if(found != std::string::npos)
                pos = found;
            }
        }

      free_store();
      // This proves that free_store returned every byte that allocate_memory took in this row.
      EXPECT_EQ(AllocatedBytes, used_before);
    }
}

}  // namespace
