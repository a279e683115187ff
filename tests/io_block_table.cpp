/* The output-block table: which blocks each kind of particle file holds,
 * which particles carry them, their sizes, labels and names, and the unit
 * columns.  Expected values are the published file format, written out here
 * by hand. */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "allvars.h"
#include "proto.h"

namespace {

// Zeroes the whole global header before copying the counts, so fields such as flag_ic_info start
// at zero in every test that calls this; the vector must hold at least PARTTYPE_COUNT entries,
// because indexing is unchecked.
void set_header_counts(std::vector<int> npart)
{
  memset(&header, 0, sizeof(header));
  for(int t = 0; t < PARTTYPE_COUNT; t++)
    header.npart[t] = npart[t];
}

// Writes only the MassTable entries and leaves every other field of All as it was; like the header
// helper, it needs PARTTYPE_COUNT values.
void set_mass_table(std::vector<double> masses)
{
  for(int t = 0; t < PARTTYPE_COUNT; t++)
    All.MassTable[t] = masses[t];
}

/* Names of the datasets that a writer mode puts into a file with particles of
 * every type, in block order. */
std::vector<std::string> present_dataset_names(int mode)
{
  std::vector<std::string> names;
  // Walks block ids in enum order, so the names come out in block order; the result depends on the
  // header, the mass table and RestartFlag as the caller left them.
  for(int b = 0; b < IO_LASTENTRY; b++)
    {
      struct velta_io_block block = get_velta_io_block_info((enum iofields) b, mode);
      if(block.is_present)
        names.push_back(block.dataset_name);
    }
  return names;
}

// Expected names for writer modes 1 and 4 under the fixture's header; the trailing "Density" is
// the snipshot density block IO_VELTA_SNIP_RHO, not the full-snapshot IO_RHO.
const std::vector<std::string> SnipNames = {
    "Coordinates", "Velocity", "ParticleIDs", "Mass", "Entropy", "InternalEnergy", "BH_Mass", "BH_Mdot",
    "Metallicity", "Temperature", "BH_Density", "BH_SoundSpeed", "BH_Pressure", "BH_CumlAccrMass",
    "BH_CumlNumSeeds", "BH_FormationTime", "BH_SurroundingGasVel", "BH_MostMassiveProgenitorID",
    "BH_TimeLastMerger", "SmoothedMetalAbundance_O", "SmoothedMetalAbundance_Fe", "SmoothedMetallicity", "Density"};

// Expected names for modes 0 and 3 under the fixture's header; mode 2 adds one more name to this
// list.
const std::vector<std::string> FullNames = {"Coordinates",
                                            "Velocity",
                                            "ParticleIDs",
                                            "Mass",
                                            "Entropy",
                                            "InternalEnergy",
                                            "Density",
                                            "SmoothingLength",
                                            "BH_Mass",
                                            "BH_Mdot",
                                            "BH_AccretionLength",
                                            "GroupNumber",
                                            "SubGroupNumber",
                                            "StellarFormationTime",
                                            "ElementAbundance",
                                            "SmoothedElementAbundance",
                                            "Metallicity",
                                            "SmoothedMetallicity",
                                            "Temperature",
                                            "OnEquationOfState",
                                            "InitialMass",
                                            "BirthDensity",
                                            "Feedback_EnergyFraction",
                                            "StarFormationRate",
                                            "IronMassFracFromSNIa",
                                            "SmoothedIronMassFracFromSNIa",
                                            "MaximumTemperature",
                                            "AExpMaximumTemperature",
                                            "MetalMassWeightedRedshift",
                                            "HostHalo_TVir_Mass",
                                            "HostHalo_TVir",
                                            "TotalMassFromSNIa",
                                            "MetalMassFracFromSNIa",
                                            "TotalMassFromSNII",
                                            "MetalMassFracFromSNII",
                                            "TotalMassFromAGB",
                                            "MetalMassFracFromAGB",
                                            "BH_EnergyReservoir",
                                            "BH_Density",
                                            "BH_WeightedDensity",
                                            "BH_SoundSpeed",
                                            "BH_Pressure",
                                            "BH_CumlAccrMass",
                                            "BH_CumlNumSeeds",
                                            "BH_FormationTime",
                                            "BH_SurroundingGasVel",
                                            "BH_MostMassiveProgenitorID",
                                            "BH_TimeLastMerger",
                                            "PreviousStellarEnrichment",
                                            "StellarEnrichmentCounter"};

// Gas, types 1, 4 and 5 are populated and types 2 and 3 are empty; all masses are zero, so the
// mass block covers every populated type.
class BlockTable : public testing::Test {
 protected:
  void SetUp() override
  {
    RestartFlag = 0;
    set_header_counts({10, 20, 0, 0, 5, 2});
    set_mass_table({0, 0, 0, 0, 0, 0});
  }
};

TEST_F(BlockTable, BlocksOfEachWriterMode)
{
  EXPECT_EQ(present_dataset_names(0), FullNames);
  EXPECT_EQ(present_dataset_names(3), FullNames) << "other modes take the presence of snapshots";

  std::vector<std::string> group_file = FullNames;
  // Group files put ParticleBindingEnergy just before the last two names,
  // PreviousStellarEnrichment and StellarEnrichmentCounter.
  group_file.insert(group_file.end() - 2, "ParticleBindingEnergy");
  EXPECT_EQ(present_dataset_names(2), group_file);

  EXPECT_EQ(present_dataset_names(1), SnipNames);
  EXPECT_EQ(present_dataset_names(4), SnipNames) << "snipshot group files have no binding energy";

  // RestartFlag 6 adds SubGroupNumber to snipshots at index 8, between BH_Mdot and Metallicity;
  // GroupNumber stays out, as the spot checks below confirm.
  RestartFlag = 6;
  std::vector<std::string> snip_mode6 = SnipNames;
  snip_mode6.insert(snip_mode6.begin() + 8, "SubGroupNumber");
  EXPECT_EQ(present_dataset_names(1), snip_mode6);
}

TEST_F(BlockTable, PresenceSpotChecks)
{
  // full is the expected blockpresent answer in mode 0, and snip is the expected
  // blockpresent_smallsnap answer.
  struct Case {
    enum iofields block;
    int full, snip;
  };
  // IO_RHO and IO_VELTA_SNIP_RHO each belong to one file kind only; the zero-zero rows,
  // IO_LASTENTRY among them, are reported by neither query.
  const Case cases[] = {
      {IO_RHO, 1, 0},           {IO_VELTA_SNIP_RHO, 0, 1}, {IO_GRNR, 1, 0},
      {IO_SUBN, 1, 0},          {IO_VELTA_METALLICITY_SMOOTHED, 1, 0},
      {IO_VELTA_METALLICITY_SMOOTHED_STARSONLY, 0, 1},    {IO_SECONDORDERMASS, 0, 0},
      {IO_VELTA_BINDING_ENERGY, 0, 0},                    {IO_POS, 0, 0},
      {IO_NE, 0, 0},            {IO_TEMP, 0, 0},           {IO_AGS_NGBS, 0, 0},
      {IO_LASTENTRY, 0, 0},
  };
  for(const Case &c : cases)
    {
      EXPECT_EQ(blockpresent(c.block, 0), c.full) << c.block;
      EXPECT_EQ(blockpresent_smallsnap(c.block), c.snip) << c.block;
    }

  // Through blockpresent the binding energy is present in modes 2 and 4, yet the mode-4 record and
  // name list leave it out, so the record applies a further condition.
  EXPECT_EQ(blockpresent(IO_VELTA_BINDING_ENERGY, 2), 1);
  EXPECT_EQ(blockpresent(IO_VELTA_BINDING_ENERGY, 4), 1);
  EXPECT_EQ(blockpresent(IO_VELTA_BINDING_ENERGY, 1), 0);

  // The second-order mass block is present only when flag_ic_info is exactly 2; every other flag
  // value tried gives 0.
  header.flag_ic_info = 2;
  EXPECT_EQ(blockpresent(IO_SECONDORDERMASS, 0), 1);
  for(int flag : {0, 1, 3, 4, 5})
    {
      header.flag_ic_info = flag;
      EXPECT_EQ(blockpresent(IO_SECONDORDERMASS, 0), 0) << flag;
    }

  // Under every restart flag but 6, neither group nor subgroup numbers go into snipshots.
  for(int restart_flag : {0, 1, 2, 3, 4, 5, 20})
    {
      RestartFlag = restart_flag;
      EXPECT_EQ(blockpresent_smallsnap(IO_SUBN), 0) << restart_flag;
      EXPECT_EQ(blockpresent_smallsnap(IO_GRNR), 0) << restart_flag;
    }
  RestartFlag = 6;
  EXPECT_EQ(blockpresent_smallsnap(IO_SUBN), 1);
  EXPECT_EQ(blockpresent_smallsnap(IO_GRNR), 0);
}

/* Every record the writer can ask for checks itself; a record that failed
 * would stop the run here.  The counts are recomputed from the header. */
TEST_F(BlockTable, EveryPresentBlockPassesTheCheckInEveryMode)
{
  // The headers cover a full file, files without gas or with a single particle in each of two
  // types, and an all-zero file; the second mass table gives types 1 and 3 fixed masses.
  const std::vector<std::vector<int>> headers = {
      {10, 20, 3, 4, 5, 2}, {0, 7, 0, 0, 3, 0}, {1, 0, 0, 0, 0, 1}, {0, 0, 0, 0, 0, 0}};
  const std::vector<std::vector<double>> mass_tables = {{0, 0, 0, 0, 0, 0}, {0, 1.5, 0, 2.5, 0, 0}};
  for(const auto &counts : headers)
    for(const auto &masses : mass_tables)
      for(int mode : {0, 1, 2, 3, 4})
        {
          // The header and mass table are set again on each pass because each combination must
          // start from its own counts.
          set_header_counts(counts);
          set_mass_table(masses);
          int npresent = 0;
          for(int b = 0; b < IO_LASTENTRY; b++)
            {
              struct velta_io_block block = get_velta_io_block_info((enum iofields) b, mode);
              if(!block.is_present)
                continue;
              npresent++;
              // Type codes 2 and 3 are taken as 8-byte values and the rest as 4-byte, so three
              // floats make 12 bytes, for example.
              int element_size = (block.datatype_in_block == 2 || block.datatype_in_block == 3) ? 8 : 4;
              EXPECT_EQ(element_size * block.values_per_blockelement, block.bytes_per_blockelement) << b;
              int sum = 0;
              for(int t = 0; t < PARTTYPE_COUNT; t++)
                {
                  // Every type marked in typelist must actually have particles, and npart must
                  // equal the sum of the counts of exactly the marked types.
                  if(block.typelist[t])
                    {
                      EXPECT_GT(counts[t], 0) << "block " << b << " marks an empty type " << t;
                      sum += counts[t];
                    }
                }
              EXPECT_EQ(sum, block.npart) << b;
              EXPECT_GT(strlen(block.dataset_name), 0u);
              // Strictly less than HDF5_TEXT_LENGTH leaves room for the terminator.
              EXPECT_LT(strlen(block.dataset_description), size_t(HDF5_TEXT_LENGTH)) << b;
            }
          // Even the all-zero header yields at least one present record in every mode.
          EXPECT_GT(npresent, 0);
        }
}

TEST_F(BlockTable, ParticlesOfABlock)
{
  // get_particles_in_block fills this array with one flag per type and returns the summed count of
  // the flagged types.
  int typelist[PARTTYPE_COUNT];

  /* a file without gas */
  set_header_counts({0, 7, 0, 0, 3, 1});
  // Temperature needs gas; with none, the result is 0 and every flag is cleared rather than left
  // as it was.
  EXPECT_EQ(get_particles_in_block(IO_VELTA_TEMP, typelist), 0);
  for(int t = 0; t < PARTTYPE_COUNT; t++)
    EXPECT_EQ(typelist[t], 0);
  // Only type 4 carries metallicity here, which gives its 3 particles.
  EXPECT_EQ(get_particles_in_block(IO_VELTA_METALLICITY, typelist), 3);
  EXPECT_EQ(std::vector<int>(typelist, typelist + 6), (std::vector<int>{0, 0, 0, 0, 1, 0}));
  // Smoothing lengths go to types 4 and 5, giving 3 + 1 = 4.
  EXPECT_EQ(get_particles_in_block(IO_HSML, typelist), 4);
  EXPECT_EQ(std::vector<int>(typelist, typelist + 6), (std::vector<int>{0, 0, 0, 0, 1, 1}));

  /* a block of every type leaves out the types the file does not hold */
  EXPECT_EQ(get_particles_in_block(IO_VEL, typelist), 11);
  // The types 1, 4 and 5 hold 7 + 3 + 1 = 11 particles.
  EXPECT_EQ(std::vector<int>(typelist, typelist + 6), (std::vector<int>{0, 1, 0, 0, 1, 1}));

  /* the mass block: only types whose table entry is exactly zero */
  set_header_counts({4, 7, 2, 0, 3, 1});
  // Even 1e-300 counts as a fixed mass, so type 1 drops out; type 3 has a zero entry but no
  // particles, so it is not flagged either.
  set_mass_table({0, 1e-300, 0, 0, 2.0, 0});
  EXPECT_EQ(get_particles_in_block(IO_MASS, typelist), 4 + 2 + 1);
  EXPECT_EQ(std::vector<int>(typelist, typelist + 6), (std::vector<int>{1, 0, 1, 0, 0, 1}));
  // With every mass fixed, the mass block holds no particles, yet its record still reports the
  // block present with npart 0.
  set_mass_table({1, 1, 1, 1, 1, 1});
  EXPECT_EQ(get_particles_in_block(IO_MASS, typelist), 0);
  EXPECT_EQ(std::vector<int>(typelist, typelist + 6), (std::vector<int>{0, 0, 0, 0, 0, 0}));
  struct velta_io_block block = get_velta_io_block_info(IO_MASS, 0);
  EXPECT_EQ(block.is_present, 1);
  EXPECT_EQ(block.npart, 0);
}

TEST_F(BlockTable, PositionsAreDoubleInOutputsAndFloatInInitialConditions)
{
  for(int restart_flag : {0, 1, 2, 3, 4, 5, 6, 20})
    {
      RestartFlag = restart_flag;
      // Only restart flags 2, 3, 6 and 20 keep the mode-1 positions in double precision; mode 0
      // gives type 3 under every flag.
      bool stored = restart_flag == 2 || restart_flag == 3 || restart_flag == 6 || restart_flag == 20;
      EXPECT_EQ(get_datatype_in_block(IO_DOUBLE_POS, 0), 3) << restart_flag;
      EXPECT_EQ(get_datatype_in_block(IO_DOUBLE_POS, 1), stored ? 3 : 1) << restart_flag;
    }
  EXPECT_EQ(get_bytes_per_blockelement(IO_DOUBLE_POS, 0), 24);
  EXPECT_EQ(get_bytes_per_blockelement(IO_DOUBLE_POS, 1), 12);
  // Three values per position in every mode; the byte counts above are 3 x 8 and 3 x 4.
  EXPECT_EQ(get_values_per_blockelement(IO_DOUBLE_POS), 3);
  EXPECT_EQ(get_bytes_per_blockelement(IO_VEL, 1), 12) << "only the positions depend on the mode";
}

TEST_F(BlockTable, ElementSizesLabelsAndNames)
{
  // type is the expected datatype code in mode 0, bytes the element size and values the count per
  // element.
  struct Row {
    enum iofields block;
    const char *label;
    const char *name;
    int type, bytes, values;
  };
  // Labels are four bytes padded with spaces and need not be unique: EMXT and BHPR each appear on
  // two blocks with different names and types.
  const Row rows[] = {
      {IO_ID, "ID  ", "ParticleIDs", 2, 8, 1},
      {IO_U, "U   ", "InternalEnergy", 1, 4, 1},
      {IO_SECONDORDERMASS, "SOMA", "2lpt-mass", 1, 4, 1},
      {IO_GRNR, "GRNR", "GroupNumber", 4, 4, 1},
      {IO_SUBN, "SUBN", "SubGroupNumber", 4, 4, 1},
      {IO_VELTA_METALS, "EMe ", "ElementAbundance", 1, 36, 9},
      {IO_VELTA_MAX_TEMPERATURE, "EMXT", "MaximumTemperature", 1, 4, 1},
      {IO_VELTA_TIME_MAX_TEMPERATURE, "EMXT", "AExpMaximumTemperature", 1, 4, 1},
      {IO_VELTA_BH_PRESSURE, "BHPR", "BH_Pressure", 1, 4, 1},
      {IO_VELTA_BH_PROGENITOR, "BHPR", "BH_MostMassiveProgenitorID", 2, 8, 1},
      {IO_VELTA_BH_NSEEDS, "EBNS", "BH_CumlNumSeeds", 0, 4, 1},
      {IO_VELTA_BH_GAS_VEL, "BHGV", "BH_SurroundingGasVel", 1, 12, 3},
      {IO_VELTA_SNIP_RHO, "SRHO", "Density", 1, 4, 1},
      {IO_VELTA_ENRICHCOUNTER, "ENRC", "StellarEnrichmentCounter", 0, 4, 1},
  };
  for(const Row &r : rows)
    {
      char label[8];
      // Filling the buffer with '#' shows that exactly four bytes are written and nothing after
      // them.
      memset(label, '#', sizeof(label));
      get_Tab_IO_Label(r.block, label);
      EXPECT_EQ(std::string(label, 4), r.label) << r.block;
      EXPECT_EQ(label[4], '#') << "labels are not terminated";

      char name[IO_BLOCK_TEXT_LENGTH];
      get_dataset_name(r.block, name);
      EXPECT_STREQ(name, r.name);
      EXPECT_EQ(get_datatype_in_block(r.block, 0), r.type) << r.block;
      EXPECT_EQ(get_bytes_per_blockelement(r.block, 0), r.bytes) << r.block;
      EXPECT_EQ(get_values_per_blockelement(r.block), r.values) << r.block;
    }

  // IO_GLEN has no label, so the buffer keeps its previous bytes; a four-byte buffer also suffices
  // for a real label.
  char label[4] = {'a', 'b', 'c', 'd'};
  get_Tab_IO_Label(IO_GLEN, label);
  EXPECT_EQ(std::string(label, 4), "abcd");
  get_Tab_IO_Label(IO_POS, label);
  EXPECT_EQ(std::string(label, 4), "POS ");

  char name[IO_BLOCK_TEXT_LENGTH];
  // Blocks without a name and ids outside the enum both give "default".
  get_dataset_name(IO_GLEN, name);
  EXPECT_STREQ(name, "default");
  get_dataset_name((enum iofields) 250, name);
  EXPECT_STREQ(name, "default");
  get_dataset_name(IO_TEMP, name);
  EXPECT_STREQ(name, "Temperature");
  get_dataset_name(IO_VELTA_ENTROPY, name);
  EXPECT_STREQ(name, "Entropy");
  get_dataset_name(IO_SFR, name);
  EXPECT_STREQ(name, "StarFormationRate");
  // Ids outside the table report zero bytes and zero values per element.
  EXPECT_EQ(get_bytes_per_blockelement((enum iofields) 197, 0), 0);
  EXPECT_EQ(get_values_per_blockelement((enum iofields) 300), 0);
}

// Sets the unit fields consistently: time is length over velocity, density mass over length cubed,
// pressure mass over length over time squared, and energy mass times velocity squared (1e10 = 1e5
// squared).
class BlockUnits : public testing::Test {
 protected:
  void SetUp() override
  {
    All.UnitLength_in_cm = 3.085678e24;
    All.UnitMass_in_g = 1.989e43;
    All.UnitVelocity_in_cm_per_s = 1e5;
    All.UnitTime_in_s = 3.085678e24 / 1e5;
    All.UnitDensity_in_cgs = 1.989e43 / std::pow(3.085678e24, 3);
    All.UnitPressure_in_cgs = 1.989e43 / 3.085678e24 / std::pow(All.UnitTime_in_s, 2);
    All.UnitEnergy_in_cgs = 1.989e43 * 1e10;
  }
};

TEST_F(BlockUnits, FactorsAndExponents)
{
  struct Case {
    enum iofields block;
    double factor;
    float h, a;
  };
  // The derived units are recomputed here from the base values rather than read back from All, so
  // a factor built from the wrong field would fail.
  const double length = 3.085678e24, mass = 1.989e43, velocity = 1e5;
  const double density = mass / (length * length * length);
  const double time = length / velocity;
  const double pressure = mass / length / (time * time);
  // Exponents worth noting: velocities scale as a^0.5, densities as h^2 a^-3, pressure as h^2
  // a^-5; unknown ids and IO_LASTENTRY give factor 1 and zero exponents.
  const Case cases[] = {
      {IO_POS, length, -1, 1},
      {IO_DOUBLE_POS, length, -1, 1},
      {IO_VEL, velocity, 0, 0.5f},
      {IO_ID, 1, 0, 0},
      {IO_MASS, mass, -1, 0},
      {IO_U, velocity * velocity, 0, 0},
      {IO_RHO, density, 2, -3},
      {IO_HSML, length, -1, 1},
      {IO_SFR, 6.304278922345484e25, 0, 0},
      {IO_VELTA_SFR, 6.304278922345484e25, 0, 0},
      {IO_BHMDOT, mass / time, -1, 0},
      {IO_GRNR, 1, 0, 0},
      {IO_SUBN, 1, 0, 0},
      {IO_VELTA_STAR_GAS_DENSITY, density, 0, 0},
      {IO_VELTA_BH_CSND, velocity, 0, 0},
      {IO_VELTA_BH_PRESSURE, pressure, 2, -5},
      {IO_VELTA_BH_GAS_VEL, velocity, 0, -1},
      {IO_VELTA_SNIP_RHO, density, 2, -3},
      {IO_VELTA_BINDING_ENERGY, velocity * velocity, 0, 0}, /* per unit mass */
      {IO_TEMP, 1, 0, 0},
      {(enum iofields) 190, 1, 0, 0},
      {IO_LASTENTRY, 1, 0, 0},
      {(enum iofields) -1, 1, 0, 0},
  };
  for(const Case &c : cases)
    {
      // Factors span many orders of magnitude, so the ratio is compared with 1 instead of an
      // absolute difference.
      EXPECT_NEAR(get_units(c.block) / c.factor, 1, 1e-12) << c.block;
      EXPECT_EQ(get_h_scaling(c.block), c.h) << c.block;
      EXPECT_EQ(get_aexp_scaling(c.block), c.a) << c.block;
    }

  /* entropy: P rho^-gamma with gamma = 5/3, and the exponent -4/3 in single precision */
  EXPECT_NEAR(get_units(IO_ENTROPY) / (pressure * std::pow(density, -5.0 / 3.0)), 1, 1e-12);
  // -1.3333334f is the float nearest -4/3, so an exact comparison works only when the function
  // returns that float.
  EXPECT_EQ(get_h_scaling(IO_ENTROPY), -1.3333334f);
  EXPECT_EQ(get_aexp_scaling(IO_ENTROPY), 0.0f);

  /* the factors follow the unit fields at the time of the call */
  All.UnitLength_in_cm = 1;
  // With the length unit set to 1 the position factor follows it, while the star-formation factor
  // stays 1.989e33 / 3.155e7, the constant used in the table above.
  EXPECT_EQ(get_units(IO_POS), 1);
  EXPECT_EQ(get_units(IO_SFR), 1.989e33 / 3.155e7);
}

TEST_F(BlockUnits, Descriptions)
{
  struct Case {
    enum iofields block;
    const char *text;
  };
  const char *undefined = "Meaning of this variable has not yet been defined.";
  // Several real blocks, such as IO_SFR and IO_TEMP, share the fallback text with ids outside the
  // enum.
  const Case cases[] = {
      {IO_VEL, "Co-moving velocities. Physical v_p = a dx/dt  = Velocities a^1/2 U_V [cm/s]"},
      {IO_ID, "Unique particle identifier"},
      {IO_GRNR, "FoF group number particle is in"},
      {IO_SUBN, "Subgroup number particle is in"},
      {IO_SOFF, "Offset of IDs in this subhalo.  Starts at 0"},
      {IO_VELTA_STAR_GAS_DENSITY, "Local gas density (physical units)  when a star particle was born. No a-factor "
                                  "correction as the a-factor at birth time is factored in."},
      {IO_VELTA_BINDING_ENERGY, "Particle binding energy per unit mass.  Physical e_B = BindingEnergy U_V^2 [(cm/s)^2]"},
      {IO_VELTA_ENRICHCOUNTER, "The counter shows the number of time steps since enrichment was last done."},
      {IO_SECONDORDERMASS, undefined},
      {IO_SFR, undefined},
      {IO_TEMP, undefined},
      {IO_VELTA_ENTROPY, undefined},
      {IO_NE, undefined},
      {(enum iofields) 190, undefined},
      {(enum iofields) -1, undefined},
  };
  for(const Case &c : cases)
    {
      char buf[IO_BLOCK_TEXT_LENGTH];
      get_var_description(c.block, buf);
      EXPECT_STREQ(buf, c.text) << c.block;
    }

  /* every description fits the 200-byte text attribute with its terminator */
  for(int b = -1; b <= IO_LASTENTRY; b++)
    {
      char buf[IO_BLOCK_TEXT_LENGTH];
      get_var_description((enum iofields) b, buf);
      EXPECT_LT(strlen(buf), size_t(HDF5_TEXT_LENGTH)) << b;
    }
}

TEST_F(BlockUnits, RecordCarriesTheUnitColumns)
{
  // This fixture sets no header or restart flag, so they are set here; the header leaves
  // RestartFlag and the counts independent of earlier tests.
  RestartFlag = 0;
  set_header_counts({10, 20, 0, 0, 5, 2});
  struct velta_io_block block = get_velta_io_block_info(IO_ENTROPY, 0);
  EXPECT_EQ(block.is_present, 1);
  EXPECT_EQ(block.units, get_units(IO_ENTROPY));
  EXPECT_EQ(block.h_scaling, -1.3333334f);
  // The entropy block covers gas only, hence the 10 gas particles.
  EXPECT_EQ(block.npart, 10);
  EXPECT_STREQ(block.dataset_name, "Entropy");
  EXPECT_STREQ(block.dataset_description,
               "Particle entropy. Physical s = Entropy h^(2-2*GAMMA) UnitPressure UnitDensity^-GAMMA");

  // In snipshot group files the temperature block is present and has a unit factor of 1.
  block = get_velta_io_block_info(IO_VELTA_TEMP, 4);
  EXPECT_EQ(block.is_present, 1);
  EXPECT_EQ(block.units, 1);
  EXPECT_STREQ(block.dataset_description, "Temperature [K]");

  // Here the record reports the binding energy absent in mode 4, although blockpresent reports it
  // present in that mode.
  block = get_velta_io_block_info(IO_VELTA_BINDING_ENERGY, 4);
  EXPECT_EQ(block.is_present, 0);
  EXPECT_EQ(block.npart, 0);
  EXPECT_EQ(block.dataset_name[0], 0) << "an absent block fills nothing else";
}

}  // namespace
