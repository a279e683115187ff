/* The field table of the subhalo catalogue: which fields are written, into
 * which entry sets, and the labels, types and units the files carry. */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>

#include "allvars.h"
#include "proto.h"

namespace {

// Each field must give the same answer in modes 0 and 1; the written fields are tallied by entry
// kind, along with the first and last written ids.
TEST(CatalogueFields, WrittenFieldsAndTheirEntrySets)
{
  int nwritten = 0, first = -1, last = -1;
  std::map<int, int> per_kind;
  for(int b = 0; b < SIO_LASTENTRY; b++)
    {
      EXPECT_EQ(block_in_sub((enum siofields) b, 0), block_in_sub((enum siofields) b, 1)) << b;
      if(!block_in_sub((enum siofields) b, 1))
        continue;
      nwritten++;
      per_kind[get_sub_entrytype_of_block((enum siofields) b)]++;
      if(first < 0)
        first = b;
      last = b;
    }
  // The per-kind counts add up to the total: 22 + 30 + 2 + 17 + 22 + 20 + 1 + 1 + 1 = 116, with no
  // field of kind 3; the ranges listed below also give 116.
  EXPECT_EQ(nwritten, 116);
  EXPECT_EQ(first, SIO_GLEN);
  EXPECT_EQ(last, SIO_VELTA_BINDING_ENERGY);
  const std::map<int, int> expected = {{0, 22}, {1, 30}, {2, 2}, {4, 17}, {5, 22}, {6, 20}, {7, 1}, {8, 1}, {9, 1}};
  EXPECT_EQ(per_kind, expected);

  /* the written rows are 0-9, 17, 18, 22-30, 33-40 and 53-139 */
  for(int b : {10, 16, 19, 21, 31, 32, 41, 43, 44, 52})
    EXPECT_EQ(block_in_sub((enum siofields) b, 1), 0) << b;
  // Each id here sits at an edge of one of the written ranges.
  for(int b : {9, 17, 18, 22, 30, 33, 40, 53})
    EXPECT_EQ(block_in_sub((enum siofields) b, 1), 1) << b;
}

TEST(CatalogueFields, LabelsAndNames)
{
  // label is a std::string so that embedded null bytes can be compared.
  struct Case {
    enum siofields field;
    std::string label; /* four bytes */
    const char *name;
  };
  // The star-forming SNII field's label ends in two null bytes, while the non-star-forming and
  // stellar fields share "MF2 "; HDF5 names repeat, and SIO_SZ keeps its padding spaces in its
  // name.
  const Case cases[] = {
      {SIO_SUBNR, "SUBN", "SubGroupNumber"},
      {SIO_VELTA_SF_MASS_FROM_SNII, std::string("MF\0\0", 4), "MassFromSNII"},
      {SIO_VELTA_NSF_MASS_FROM_SNII, "MF2 ", "MassFromSNII"},
      {SIO_VELTA_STAR_MASS_FROM_SNII, "MF2 ", "MassFromSNII"},
      {SIO_PFOF, "SSUB", "Parent"},
      {SIO_SLEN, "SLEN", "SubLength"},
      {SIO_SLENTYPE, "SLEN", "SubLengthType"},
      {SIO_SSFR, "SSFR", "SSFR"},
      {SIO_VELTA_SFR, "SSFR", "StarFormationRate"},
      {SIO_SZ, "SZ  ", "SZ  "},
      {SIO_VELTA_BINDING_ENERGY, "BEGY", "Particle_Binding_Energy"},
  };
  for(const Case &c : cases)
    {
      char label[6];
      // The '#' fill shows that exactly four bytes are written, with no terminator.
      memset(label, '#', sizeof(label));
      get_IO_Label_sub(c.field, label);
      EXPECT_EQ(std::string(label, 4), c.label) << c.field;
      EXPECT_EQ(label[4], '#') << "labels are not terminated";

      char name[64];
      get_IO_Label_HDF5_sub(c.field, name);
      EXPECT_STREQ(name, c.name);
    }
}

TEST(CatalogueFields, WidthsAndTypes)
{
  struct Case {
    enum siofields field;
    int values, type;
  };
  // Type codes 0, 1 and 2 appear; aperture fields are wide, with 60 mass values and 10
  // star-formation values.
  const Case cases[] = {{SIO_GLEN, 1, 0},           {SIO_GPOS, 3, 1},
                        {SIO_RHMS, 6, 1},           {SIO_MBID, 1, 2},
                        {SIO_PID, 1, 2},            {SIO_VELTA_INERTIA_TENSOR, 9, 1},
                        {SIO_VELTA_MASSAPERTURE, 60, 1}, {SIO_VELTA_SFRAPERTURE, 10, 1},
                        {SIO_SLENTYPE, 6, 0}};
  for(const Case &c : cases)
    {
      EXPECT_EQ(get_values_per_sub(c.field), c.values) << c.field;
      EXPECT_EQ(get_datatype_in_sub(c.field), c.type) << c.field;
    }

  /* answers outside the table */
  for(int b : {140, 500, -1})
    {
      // Ids outside the table are not written, have kind 0, width 1 and type code 1.
      EXPECT_EQ(block_in_sub((enum siofields) b, 0), 0);
      EXPECT_EQ(get_sub_entrytype_of_block((enum siofields) b), 0);
      EXPECT_EQ(get_values_per_sub((enum siofields) b), 1);
      EXPECT_EQ(get_datatype_in_sub((enum siofields) b), 1);
    }
}

TEST(CatalogueFields, UnitsFollowTheUnitFields)
{
  // This length differs from the block-unit fixture's; the unit fields are globals, so this test
  // sets every one itself.
  const double length = 3.085678e21, mass = 1.989e43, velocity = 1e5;
  const double time = length / velocity;
  All.UnitLength_in_cm = length;
  All.UnitMass_in_g = mass;
  All.UnitVelocity_in_cm_per_s = velocity;
  All.UnitTime_in_s = time;
  All.UnitDensity_in_cgs = mass / std::pow(length, 3);
  All.UnitPressure_in_cgs = mass / length / (time * time);
  All.UnitEnergy_in_cgs = mass * velocity * velocity;

  struct Case {
    enum siofields field;
    double factor;
    float a, h;
  };
  // Here a precedes h, the reverse of the block-unit case table; SIO_TGAS has a factor of exactly
  // 0, so it is compared directly rather than by ratio.
  const Case cases[] = {
      {SIO_GLEN, 1, 0, 0},
      {SIO_SPOS, length, 1, -1},
      {SIO_RVMAX, length, 0, -1}, /* a physical radius, like the half-mass radii */
      {SIO_RHMS, length, 0, -1},
      {SIO_VELTA_HALF_MASS_PROJ_RAD, length, 0, -1},
      {SIO_MCON, mass, 0, -1},
      {SIO_DMEA, velocity, 0.5f, 0.5f},
      {SIO_VELTA_INERTIA_TENSOR, length * length * mass, 0, -3},
      {SIO_VELTA_BH_MDOT, mass / time, 0, -1},
      {SIO_VELTA_STAR_SPIN, length * velocity, 0, -1},
      {SIO_VELTA_SF_MASS_WEIGHTED_POT, velocity * velocity, -1, 0},
      {SIO_VELTA_NSF_MASS_WEIGHTED_POT, velocity * velocity, -1, 0},
      {SIO_VELTA_STAR_MASS_WEIGHTED_POT, velocity * velocity, -1, 0},
      {SIO_VELTA_BINDING_ENERGY, velocity * velocity, 0, 0}, /* per unit mass */
      {SIO_VELTA_TOTAL_ENERGY, mass * velocity * velocity, 0, -1},
      {SIO_VELTA_SFR, 6.304278922345484e25, 0, 0},
      {SIO_VELTA_SFRAPERTURE, 6.304278922345484e25, 0, 0},
      {SIO_VELTA_STELLAR_AGE, 3.155e16, 0, 0},
      {SIO_TGAS, 0, 0, 0},
      {SIO_PVEL, velocity, 0.5f, 0},
  };
  for(const Case &c : cases)
    {
      if(c.factor == 0)
        EXPECT_EQ(get_IO_units_HDF5_sub(c.field), 0) << c.field;
      else
        EXPECT_NEAR(get_IO_units_HDF5_sub(c.field) / c.factor, 1, 1e-12) << c.field;
      EXPECT_EQ(get_IO_a_scaling_HDF5_sub(c.field), c.a) << c.field;
      EXPECT_EQ(get_IO_h_scaling_HDF5_sub(c.field), c.h) << c.field;
    }

  // The entropy-like fields combine pressure with density to the -5/3 and have the float h
  // exponent nearest -4/3.
  for(enum siofields field : {SIO_VELTA_SF_MASS_WEIGHTED_S, SIO_VELTA_NSF_MASS_WEIGHTED_S})
    {
      double expected = std::pow(All.UnitDensity_in_cgs, -5.0 / 3.0) * All.UnitPressure_in_cgs;
      EXPECT_NEAR(get_IO_units_HDF5_sub(field) / expected, 1, 1e-12);
      EXPECT_EQ(get_IO_h_scaling_HDF5_sub(field), -1.33333337f);
      EXPECT_EQ(get_IO_a_scaling_HDF5_sub(field), 0.0f);
    }

  // The factor is read from the unit fields at each call, so changing the length unit changes it
  // at once.
  All.UnitLength_in_cm = 2;
  EXPECT_EQ(get_IO_units_HDF5_sub(SIO_SPOS), 2);
}

TEST(CatalogueFields, Descriptions)
{
  struct Case {
    enum siofields field;
    const char *text;
  };
  const Case cases[] = {
      {SIO_MTOT, " Total mass of FoF group. Physical M = Mass h^-1 U_M[g]"},
      {SIO_SOFF, "Offset of IDs in this subhalo.  Starts at 0"},
      {SIO_MCON, "Contaminating mass. Physical M = Mass h^-1 U_M[g]"},
      {SIO_PID, "PID"},
      {SIO_VELTA_BINDING_ENERGY, "Binding energy per unit mass of particles. Physical e_B = BindingEnergy U_V^2 [(cm/s)^2]"},
  };
  for(const Case &c : cases)
    {
      // The buffer is HDF5_TEXT_LENGTH bytes, the text-attribute size.
      char descr[HDF5_TEXT_LENGTH];
      get_IO_Description_HDF5_sub(c.field, descr);
      EXPECT_STREQ(descr, c.text);
    }

  // SIO_SLOBS and SIO_DUST are left out of the length check; every other description must be at
  // most 150 characters.
  for(int b = 0; b < SIO_LASTENTRY; b++)
    {
      if(b == SIO_SLOBS || b == SIO_DUST)
        continue;
      char descr[HDF5_TEXT_LENGTH];
      get_IO_Description_HDF5_sub((enum siofields) b, descr);
      EXPECT_LE(strlen(descr), 150u) << b;
    }
}

}  // namespace
