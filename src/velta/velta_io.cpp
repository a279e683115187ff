/* The output-block table of the particle files (label, dataset name, element
 * type and size, particle types, presence per output kind, cgs units, scaling
 * exponents and descriptions) and the HDF5 routines that every HDF5 output of
 * the run shares: header groups, unit attributes and typed datasets. */
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include <hdf5.h>

#include "../allvars.h"
#include "../proto.h"
#include "velta_io_units.h"
#include "velta_vars.h"

namespace {

constexpr const char *DEFAULT_DESCRIPTION = "Meaning of this variable has not yet been defined.";
constexpr hsize_t MAX_CHUNK_EXTENT = 8192;

/* Particle types that carry a block, as a bit mask; the mass block is
 * special, its types depend on the mass table. */
constexpr int TYPES_NONE = 0;
constexpr int TYPES_GAS = 1 << PARTTYPE_GAS;
constexpr int TYPES_STARS = 1 << PARTTYPE_STAR;
constexpr int TYPES_BH = 1 << PARTTYPE_BH;
constexpr int TYPES_GAS_STARS = TYPES_GAS | TYPES_STARS;
constexpr int TYPES_GAS_STARS_BH = TYPES_GAS | TYPES_STARS | TYPES_BH;
constexpr int TYPES_ALL = (1 << PARTTYPE_COUNT) - 1;
constexpr int TYPES_MASSTABLE_ZERO = 1 << PARTTYPE_COUNT;

enum full_presence { NOT_IN_FULL, IN_FULL, IN_FULL_IF_2LPT, IN_GROUP_FILES };
enum snip_presence { NOT_IN_SNIP, IN_SNIP, IN_SNIP_IF_MODE6 };

struct io_block_row {
  enum iofields blocknr;
  const char *label; /* four characters; nullptr: the block has none */
  const char *name;  /* nullptr: the block has no dataset of its own */
  int datatype;      /* element type code; -1 for blocks that no particle file holds */
  int bytes;
  int values;
  int types; /* TYPES_ mask */
  enum full_presence full;
  enum snip_presence snip;
  enum cgs_unit unit;
  float h_scaling;
  float aexp_scaling;
  const char *description;
};

/* Every block that is written, read or named; all other enumerators hold
 * their places in the enumeration only.  Per row: block, label, dataset name,
 * element type, bytes and values per particle, particle types; presence in
 * full and in snip outputs, cgs unit, exponents of h and a; description.
 * For IO_DOUBLE_POS the element type and size are those of outputs; initial
 * conditions hold floats. */
constexpr io_block_row BlockTable[] = {
    {IO_POS, "POS ", "Coordinates", -1, 0, 0, TYPES_NONE,
     NOT_IN_FULL, NOT_IN_SNIP, UNIT_LENGTH, -1, 1,
     "Co-moving coordinates. Physical: r = a x = Coordinates h^-1 a U_L [cm]"},
    {IO_DOUBLE_POS, "POS ", "Coordinates", 3, 24, 3, TYPES_ALL,
     IN_FULL, IN_SNIP, UNIT_LENGTH, -1, 1,
     "Co-moving coordinates. Physical: r = a x = Coordinates h^-1 a U_L [cm]"},
    {IO_VEL, "VEL ", "Velocity", 1, 12, 3, TYPES_ALL,
     IN_FULL, IN_SNIP, UNIT_VELOCITY, 0, 0.5f,
     "Co-moving velocities. Physical v_p = a dx/dt  = Velocities a^1/2 U_V [cm/s]"},
    {IO_ID, "ID  ", "ParticleIDs", 2, 8, 1, TYPES_ALL,
     IN_FULL, IN_SNIP, UNIT_NONE, 0, 0,
     "Unique particle identifier"},
    {IO_MASS, "MASS", "Mass", 1, 4, 1, TYPES_MASSTABLE_ZERO,
     IN_FULL, IN_SNIP, UNIT_MASS, -1, 0,
     "Particle mass. Physical m = Mass h^-1 U_M [g]"},
    {IO_SECONDORDERMASS, "SOMA", "2lpt-mass", 1, 4, 1, TYPES_ALL,
     IN_FULL_IF_2LPT, NOT_IN_SNIP, UNIT_NONE, 0, 0,
     DEFAULT_DESCRIPTION},
    {IO_ENTROPY, "ENTR", "Entropy", 1, 4, 1, TYPES_GAS,
     IN_FULL, IN_SNIP, UNIT_ENTROPY, -4.0f / 3, 0,
     "Particle entropy. Physical s = Entropy h^(2-2*GAMMA) UnitPressure UnitDensity^-GAMMA"},
    {IO_U, "U   ", "InternalEnergy", 1, 4, 1, TYPES_GAS,
     IN_FULL, IN_SNIP, UNIT_VELOCITY_SQUARED, 0, 0,
     "Thermal energy per unit mass. Physical u = InternalEnergy U_V^2 [(cm/s)^2]"},
    {IO_RHO, "RHO ", "Density", 1, 4, 1, TYPES_GAS,
     IN_FULL, NOT_IN_SNIP, UNIT_DENSITY, 2, -3,
     "Co-moving mass densities. Physical rho = Densities h^2 a^-3 U_M U_L^-3 [g/cm^3]"},
    {IO_HSML, "HSML", "SmoothingLength", 1, 4, 1, TYPES_GAS_STARS_BH,
     IN_FULL, NOT_IN_SNIP, UNIT_LENGTH, -1, 1,
     "Co-moving smoothing length. Physical h = SmoothingLength h^-1 a U_L [cm]"},
    {IO_SFR, nullptr, "StarFormationRate", -1, 0, 0, TYPES_NONE,
     NOT_IN_FULL, NOT_IN_SNIP, UNIT_SOLAR_MASS_PER_YEAR, 0, 0,
     DEFAULT_DESCRIPTION},
    {IO_BHMASS, "BHMA", "BH_Mass", 1, 4, 1, TYPES_BH,
     IN_FULL, IN_SNIP, UNIT_MASS, -1, 0,
     "BH mass. Physical m = Mass h^-1 U_M [g]"},
    {IO_BHMDOT, "BHMD", "BH_Mdot", 1, 4, 1, TYPES_BH,
     IN_FULL, IN_SNIP, UNIT_MASS_PER_TIME, -1, 0,
     "BH accretion rate. Physical mdot = BH_Mdot h^-1 U_M /U_T [g/s]"},
    {IO_ACRB, "ACRB", "BH_AccretionLength", 1, 4, 1, TYPES_BH,
     IN_FULL, NOT_IN_SNIP, UNIT_LENGTH, -1, 1,
     "BH smoothing length."},
    {IO_TEMP, nullptr, "Temperature", -1, 0, 0, TYPES_NONE,
     NOT_IN_FULL, NOT_IN_SNIP, UNIT_NONE, 0, 0,
     DEFAULT_DESCRIPTION},
    {IO_GLEN, nullptr, nullptr, -1, 0, 0, TYPES_NONE,
     NOT_IN_FULL, NOT_IN_SNIP, UNIT_NONE, 0, 0,
     "Number of particles in this group"},
    {IO_GLENTYPE, nullptr, nullptr, -1, 0, 0, TYPES_NONE,
     NOT_IN_FULL, NOT_IN_SNIP, UNIT_NONE, 0, 0,
     "Number of particles in this group of a given type"},
    {IO_GOFF, nullptr, nullptr, -1, 0, 0, TYPES_NONE,
     NOT_IN_FULL, NOT_IN_SNIP, UNIT_NONE, 0, 0,
     "Offset of IDs of this group, starts at 0"},
    {IO_SLEN, nullptr, nullptr, -1, 0, 0, TYPES_NONE,
     NOT_IN_FULL, NOT_IN_SNIP, UNIT_NONE, 0, 0,
     "Number of particles in this subhalo"},
    {IO_SOFF, nullptr, nullptr, -1, 0, 0, TYPES_NONE,
     NOT_IN_FULL, NOT_IN_SNIP, UNIT_NONE, 0, 0,
     "Offset of IDs in this subhalo.  Starts at 0"},
    {IO_GRNR, "GRNR", "GroupNumber", 4, 4, 1, TYPES_ALL,
     IN_FULL, NOT_IN_SNIP, UNIT_NONE, 0, 0,
     "FoF group number particle is in"},
    {IO_SUBN, "SUBN", "SubGroupNumber", 4, 4, 1, TYPES_ALL,
     IN_FULL, IN_SNIP_IF_MODE6, UNIT_NONE, 0, 0,
     "Subgroup number particle is in"},
    {IO_VELTA_AGE, "EAge", "StellarFormationTime", 1, 4, 1, TYPES_STARS,
     IN_FULL, NOT_IN_SNIP, UNIT_NONE, 0, 0,
     "Expansion factor a when star particle was born"},
    {IO_VELTA_ENTROPY, nullptr, "Entropy", -1, 0, 0, TYPES_NONE,
     NOT_IN_FULL, NOT_IN_SNIP, UNIT_NONE, 0, 0,
     DEFAULT_DESCRIPTION},
    {IO_VELTA_METALS, "EMe ", "ElementAbundance", 1, 36, 9, TYPES_GAS_STARS,
     IN_FULL, NOT_IN_SNIP, UNIT_NONE, 0, 0,
     "Mass fractions of chemical elements"},
    {IO_VELTA_METALS_SMOOTHED, "EMes", "SmoothedElementAbundance", 1, 36, 9, TYPES_GAS_STARS,
     IN_FULL, NOT_IN_SNIP, UNIT_NONE, 0, 0,
     "Smoothed mass fractions of chemical elements"},
    {IO_VELTA_METALLICITY, "EGZ ", "Metallicity", 1, 4, 1, TYPES_GAS_STARS,
     IN_FULL, IN_SNIP, UNIT_NONE, 0, 0,
     "Mass fraction of elements heavier than Helium"},
    {IO_VELTA_METALLICITY_SMOOTHED, "EGZs", "SmoothedMetallicity", 1, 4, 1, TYPES_GAS_STARS,
     IN_FULL, NOT_IN_SNIP, UNIT_NONE, 0, 0,
     "Smoothed mass fraction of elements heavier than Helium"},
    {IO_VELTA_TEMP, "ET  ", "Temperature", 1, 4, 1, TYPES_GAS,
     IN_FULL, IN_SNIP, UNIT_NONE, 0, 0,
     "Temperature [K]"},
    {IO_VELTA_SFFLAG, "ESFF", "OnEquationOfState", 1, 4, 1, TYPES_GAS,
     IN_FULL, NOT_IN_SNIP, UNIT_NONE, 0, 0,
     "Star-formation flag. 0 if has never been star-forming, +ve if currently sf, -ve if not currently sf, "
     "value indicates aexp at which it obtained its current state"},
    {IO_VELTA_INITIAL_MASS, "EIM ", "InitialMass", 1, 4, 1, TYPES_STARS,
     IN_FULL, NOT_IN_SNIP, UNIT_MASS, -1, 0,
     "Star particle mass at formation time. Physical m = InitialMass h^-1 U_M [g]"},
    {IO_VELTA_STAR_GAS_DENSITY, "ESGD", "BirthDensity", 1, 4, 1, TYPES_STARS,
     IN_FULL, NOT_IN_SNIP, UNIT_DENSITY, 0, 0,
     "Local gas density (physical units)  when a star particle was born. No a-factor correction as the "
     "a-factor at birth time is factored in."},
    {IO_VELTA_STAR_FE, "ESFE", "Feedback_EnergyFraction", 1, 4, 1, TYPES_STARS,
     IN_FULL, NOT_IN_SNIP, UNIT_NONE, 0, 0,
     "Energy fraction used for SNII feedback (no units)."},
    {IO_VELTA_SFR, "ESFR", "StarFormationRate", 1, 4, 1, TYPES_GAS,
     IN_FULL, NOT_IN_SNIP, UNIT_SOLAR_MASS_PER_YEAR, 0, 0,
     "Gas star formation rate in solar masses / yr"},
    {IO_VELTA_IRON_FROM_SNIA, "EGIR", "IronMassFracFromSNIa", 1, 4, 1, TYPES_GAS_STARS,
     IN_FULL, NOT_IN_SNIP, UNIT_NONE, 0, 0,
     "Iron mass from SNIa divided by particle mass. (Initial particle mass for stars)"},
    {IO_VELTA_IRON_FROM_SNIA_SMOOTHED, "EIRS", "SmoothedIronMassFracFromSNIa", 1, 4, 1, TYPES_GAS_STARS,
     IN_FULL, NOT_IN_SNIP, UNIT_NONE, 0, 0,
     "Smoothed mass from SNIa divided by particle mass. (Initial particle mass for stars)"},
    {IO_VELTA_MAX_TEMPERATURE, "EMXT", "MaximumTemperature", 1, 4, 1, TYPES_GAS_STARS,
     IN_FULL, NOT_IN_SNIP, UNIT_NONE, 0, 0,
     "Maximum temperature ever reached by a particle [K]"},
    {IO_VELTA_TIME_MAX_TEMPERATURE, "EMXT", "AExpMaximumTemperature", 1, 4, 1, TYPES_GAS_STARS,
     IN_FULL, NOT_IN_SNIP, UNIT_NONE, 0, 0,
     "Expansion factor a when particle had highest temperature"},
    {IO_VELTA_Z_WEIGHTED_REDSHIFT, "EZWR", "MetalMassWeightedRedshift", 1, 4, 1, TYPES_GAS_STARS,
     IN_FULL, NOT_IN_SNIP, UNIT_NONE, 0, 0,
     "Metal mass weighted redshift at which particle was enriched."},
    {IO_VELTA_HOST_HALO_TVIR_FROM_MASS, "HTvM", "HostHalo_TVir_Mass", 1, 4, 1, TYPES_GAS_STARS_BH,
     IN_FULL, NOT_IN_SNIP, UNIT_NONE, 0, 0,
     "Estimate of halo's virial temperature, calculated from the DM halo mass.   T_vir = (MEANMOLIONIZED * "
     "PROTONMASS / 3. / BOLTZMANN) * (G * m200 * H(z))^(2./3.) [K]"},
    {IO_VELTA_HOST_HALO_TVIR, "HTvr", "HostHalo_TVir", 1, 4, 1, TYPES_STARS,
     IN_FULL, NOT_IN_SNIP, UNIT_NONE, 0, 0,
     "Halo's virial temperature used in Type II SNe feedback [K]"},
    {IO_VELTA_MASS_FROM_SNIA, "EMa1", "TotalMassFromSNIa", 1, 4, 1, TYPES_GAS_STARS,
     IN_FULL, NOT_IN_SNIP, UNIT_MASS, -1, 0,
     "Total mass received from SNIa"},
    {IO_VELTA_METALS_FROM_SNIA, "EMe1", "MetalMassFracFromSNIa", 1, 4, 1, TYPES_GAS_STARS,
     IN_FULL, NOT_IN_SNIP, UNIT_NONE, 0, 0,
     "Metal mass from SNIa divided by particle mass. (Initial particle mass for stars)"},
    {IO_VELTA_MASS_FROM_SNII, "EMa2", "TotalMassFromSNII", 1, 4, 1, TYPES_GAS_STARS,
     IN_FULL, NOT_IN_SNIP, UNIT_MASS, -1, 0,
     "Total mass received from SNII and their progenitors"},
    {IO_VELTA_METALS_FROM_SNII, "EMe2", "MetalMassFracFromSNII", 1, 4, 1, TYPES_GAS_STARS,
     IN_FULL, NOT_IN_SNIP, UNIT_NONE, 0, 0,
     "Metal mass from SNII and their progenitors divided by particle mass. (Initial particle mass for stars)"},
    {IO_VELTA_MASS_FROM_AGB, "EMaA", "TotalMassFromAGB", 1, 4, 1, TYPES_GAS_STARS,
     IN_FULL, NOT_IN_SNIP, UNIT_MASS, -1, 0,
     "Total mass received from AGB and their progenitors"},
    {IO_VELTA_METALS_FROM_AGB, "EMeA", "MetalMassFracFromAGB", 1, 4, 1, TYPES_GAS_STARS,
     IN_FULL, NOT_IN_SNIP, UNIT_NONE, 0, 0,
     "Metal mass from AGB and their progenitors divided by particle mass. (Initial particle mass for stars)"},
    {IO_VELTA_BH_ENERGY, "EBHE", "BH_EnergyReservoir", 1, 4, 1, TYPES_BH,
     IN_FULL, NOT_IN_SNIP, UNIT_ENERGY, -1, 0,
     "Black hole energy reservoir for thermal feedback."},
    {IO_VELTA_BH_DENSITY, "BHDN", "BH_Density", 1, 4, 1, TYPES_BH,
     IN_FULL, IN_SNIP, UNIT_DENSITY, 2, -3,
     "Co-moving black hole densities. Physical rho = Densities h^2 a^-3 U_M U_L^-3 [g/cm^3]"},
    {IO_VELTA_BH_WDENSITY, "BHWD", "BH_WeightedDensity", 1, 4, 1, TYPES_BH,
     IN_FULL, NOT_IN_SNIP, UNIT_DENSITY, 2, -3,
     "Co-moving weighted black hole densities. Physical rho = Densities h^2 a^-3 U_M U_L^-3 [g/cm^3]"},
    {IO_VELTA_BH_CSND, "BHCS", "BH_SoundSpeed", 1, 4, 1, TYPES_BH,
     IN_FULL, IN_SNIP, UNIT_SOUND_SPEED, 0, 0,
     "Black hole surrounding gas sound speed. Physical c_snd = C_snd U_V [cm/s]"},
    {IO_VELTA_BH_PRESSURE, "BHPR", "BH_Pressure", 1, 4, 1, TYPES_BH,
     IN_FULL, IN_SNIP, UNIT_PRESSURE, 2, -5,
     "Black hole surrounding gas pressure. Physical P = Pressure h^2 a^(-3*GAMMA) U_M U_V^2 U_L^-3 [g cm^-1 s^-2]"},
    {IO_VELTA_BH_ACCRMASS, "EBAM", "BH_CumlAccrMass", 1, 4, 1, TYPES_BH,
     IN_FULL, IN_SNIP, UNIT_MASS, -1, 0,
     "Cumulative mass accreted by largest progenitor of this BH. Physical m = Mass h^-1 U_M [g]"},
    {IO_VELTA_BH_NSEEDS, "EBNS", "BH_CumlNumSeeds", 0, 4, 1, TYPES_BH,
     IN_FULL, IN_SNIP, UNIT_NONE, 0, 0,
     "Cumulative number of BH seeds swallowed by this BH."},
    {IO_VELTA_BH_AGE, "BHAG", "BH_FormationTime", 1, 4, 1, TYPES_BH,
     IN_FULL, IN_SNIP, UNIT_NONE, 0, 0,
     "Expansion factor a when BH particle was born"},
    {IO_VELTA_BH_GAS_VEL, "BHGV", "BH_SurroundingGasVel", 1, 12, 3, TYPES_BH,
     IN_FULL, IN_SNIP, UNIT_VELOCITY, 0, -1,
     "Velocity of the gas surrounding the BH (kernel weighted). Physical Velocity = Velocity a^-1 U_M U_V^ [cm/s]"},
    {IO_VELTA_BH_PROGENITOR, "BHPR", "BH_MostMassiveProgenitorID", 2, 8, 1, TYPES_BH,
     IN_FULL, IN_SNIP, UNIT_NONE, 0, 0,
     "Unique ID of the most massive progenitor of this BH. At each merger event, the ID of the most massive of "
     "the two merging BHs is stored in this array."},
    {IO_VELTA_BH_MERGER_TIME, "BHMT", "BH_TimeLastMerger", 1, 4, 1, TYPES_BH,
     IN_FULL, IN_SNIP, UNIT_NONE, 0, 0,
     "Expansion factor a when BH particle last accreted an other BH. 0 if the particle as never accreted "
     "another BH."},
    {IO_VELTA_METALS_SMOOTHED_OXYGEN, "EMsO", "SmoothedMetalAbundance_O", 1, 4, 1, TYPES_STARS,
     NOT_IN_FULL, IN_SNIP, UNIT_NONE, 0, 0,
     "Smoothed mass fractions of Oxygen"},
    {IO_VELTA_METALS_SMOOTHED_IRON, "EMsF", "SmoothedMetalAbundance_Fe", 1, 4, 1, TYPES_STARS,
     NOT_IN_FULL, IN_SNIP, UNIT_NONE, 0, 0,
     "Smoothed mass fractions of Iron"},
    {IO_VELTA_METALLICITY_SMOOTHED_STARSONLY, "EZsS", "SmoothedMetallicity", 1, 4, 1, TYPES_STARS,
     NOT_IN_FULL, IN_SNIP, UNIT_NONE, 0, 0,
     "Smoothed mass fraction of elements heavier than Helium"},
    {IO_VELTA_SNIP_RHO, "SRHO", "Density", 1, 4, 1, TYPES_GAS,
     NOT_IN_FULL, IN_SNIP, UNIT_DENSITY, 2, -3,
     "Co-moving mass densities. Physical rho = Densities h^2 a^-3 U_M U_L^-3 [g/cm^3]"},
    {IO_VELTA_BINDING_ENERGY, "BEGY", "ParticleBindingEnergy", 1, 4, 1, TYPES_ALL,
     IN_GROUP_FILES, NOT_IN_SNIP, UNIT_VELOCITY_SQUARED, 0, 0,
     "Particle binding energy per unit mass.  Physical e_B = BindingEnergy U_V^2 [(cm/s)^2]"},
    {IO_VELTA_LASTENRICH, "LENR", "PreviousStellarEnrichment", 1, 4, 1, TYPES_STARS,
     IN_FULL, NOT_IN_SNIP, UNIT_NONE, 0, 0,
     "This is the expansion factor when the star last did enrichment."},
    {IO_VELTA_ENRICHCOUNTER, "ENRC", "StellarEnrichmentCounter", 0, 4, 1, TYPES_STARS,
     IN_FULL, NOT_IN_SNIP, UNIT_NONE, 0, 0,
     "The counter shows the number of time steps since enrichment was last done."},
};

constexpr int NBLOCKROWS = sizeof(BlockTable) / sizeof(BlockTable[0]);

constexpr bool rows_in_block_order(void)
{
  for(int r = 1; r < NBLOCKROWS; r++)
    if(BlockTable[r].blocknr <= BlockTable[r - 1].blocknr)
      return false;
  return true;
}
static_assert(rows_in_block_order(), "one row per block, in block order");

constexpr std::array<short, IO_LASTENTRY + 1> make_row_index(void)
{
  std::array<short, IO_LASTENTRY + 1> index{};
  for(int b = 0; b <= IO_LASTENTRY; b++)
    index[b] = -1;
  for(int r = 0; r < NBLOCKROWS; r++)
    index[BlockTable[r].blocknr] = r;
  return index;
}

constexpr std::array<short, IO_LASTENTRY + 1> RowOfBlock = make_row_index();

/* The table row of a block, or nullptr for values outside the table. */
const io_block_row *block_row(enum iofields blocknr)
{
  if(blocknr < 0 || blocknr > IO_LASTENTRY || RowOfBlock[blocknr] < 0)
    return nullptr;
  return &BlockTable[RowOfBlock[blocknr]];
}

/* A stored output holds the positions in double precision, initial
 * conditions in single precision. */
int reading_stored_output(void)
{
  return RestartFlag == 2 || RestartFlag == 3 || RestartFlag == 6 || RestartFlag == 20;
}

}  // namespace

/* ---- output-block table ---- */

int get_bytes_per_blockelement(enum iofields blocknr, int mode)
{
  if(blocknr == IO_LASTENTRY)
    endrun(214);
  if(blocknr == IO_DOUBLE_POS && mode != 0)
    return 3 * sizeof(MyInputFloat);

  const io_block_row *row = block_row(blocknr);
  return row ? row->bytes : 0;
}

int get_datatype_in_block(enum iofields blocknr, int mode)
{
  if(blocknr == IO_DOUBLE_POS)
    return (mode == 0 || reading_stored_output()) ? 3 : 1;

  const io_block_row *row = block_row(blocknr);
  return row ? row->datatype : -1;
}

int get_values_per_blockelement(enum iofields blocknr)
{
  if(blocknr == IO_LASTENTRY)
    endrun(215);

  const io_block_row *row = block_row(blocknr);
  return row ? row->values : 0;
}

/* Marks in typelist the types of the current file (header.npart) that carry
 * the block and returns how many particles of the file that are.  A type with
 * a mass-table entry has no mass block: all its particles share that mass. */
int get_particles_in_block(enum iofields blocknr, int *typelist)
{
  if(blocknr == IO_LASTENTRY)
    endrun(216);

  const io_block_row *row = block_row(blocknr);
  if(!row || row->types == TYPES_NONE)
    endrun(212);

  int nparticles = 0;
  for(int type = 0; type < PARTTYPE_COUNT; type++)
    {
      int carries;
      if(row->types == TYPES_MASSTABLE_ZERO)
        carries = All.MassTable[type] == 0;
      else
        carries = (row->types >> type) & 1;

      typelist[type] = carries && header.npart[type] > 0;
      if(carries)
        nparticles += header.npart[type];
    }
  return nparticles;
}

int blockpresent(enum iofields blocknr, int mode)
{
  const io_block_row *row = block_row(blocknr);
  if(!row)
    return 0;

  switch(row->full)
    {
      case IN_FULL:
        return 1;
      case IN_FULL_IF_2LPT:
        return header.flag_ic_info == 2;
      case IN_GROUP_FILES:
        return mode == 2 || mode == 4;
      default:
        return 0;
    }
}

int blockpresent_smallsnap(enum iofields blocknr)
{
  const io_block_row *row = block_row(blocknr);
  if(!row)
    return 0;

  switch(row->snip)
    {
      case IN_SNIP:
        return 1;
      case IN_SNIP_IF_MODE6:
        return RestartFlag == 6;
      default:
        return 0;
    }
}

/* Whether the particles that the catalogues describe hold the quantity of
 * block blocknr.  Those of a run and of a snapshot hold every one; those of
 * a snipshot read back (run mode 6) hold what it stores and what the run's
 * own rules find from that: the gas's smoothed metallicities (smoothed
 * from the stored metallicities at the stored positions) and its
 * star-formation rates (from the stored density, entropy and metallicity).
 * A snipshot stores no element abundances, iron or masses from the
 * enrichment channels, maximum temperatures, and no birth times or initial
 * masses of stars. */
int output_determines_block(enum iofields blocknr)
{
  if(RestartFlag != 6)
    return 1;

  switch(blocknr)
    {
      case IO_VELTA_METALLICITY_SMOOTHED:
      case IO_VELTA_SFR:
        return 1;
      default:
        return blockpresent_smallsnap(blocknr);
    }
}

/* Four characters, no terminator: labels are records of a binary file. */
void get_Tab_IO_Label(enum iofields blocknr, char *label)
{
  if(blocknr == IO_LASTENTRY)
    endrun(217);

  const io_block_row *row = block_row(blocknr);
  if(row && row->label)
    memcpy(label, row->label, 4);
}

void get_dataset_name(enum iofields blocknr, char *buf)
{
  strcpy(buf, "default");
  if(blocknr == IO_LASTENTRY)
    endrun(218);

  const io_block_row *row = block_row(blocknr);
  if(row && row->name)
    strcpy(buf, row->name);
}

/* ---- units, scaling exponents and descriptions ---- */

double get_units(enum iofields blocknr)
{
  const io_block_row *row = block_row(blocknr);
  if(!row)
    return 1;

  return cgs_factor(row->unit);
}

double cgs_factor(enum cgs_unit unit)
{
  switch(unit)
    {
      case UNIT_NONE:
        return 1;
      case UNIT_ZERO:
        return 0;
      case UNIT_LENGTH:
        return All.UnitLength_in_cm;
      case UNIT_VELOCITY:
        return All.UnitVelocity_in_cm_per_s;
      case UNIT_VELOCITY_SQUARED:
        return All.UnitVelocity_in_cm_per_s * All.UnitVelocity_in_cm_per_s;
      case UNIT_MASS:
        return All.UnitMass_in_g;
      case UNIT_MASS_PER_TIME:
        return All.UnitMass_in_g / All.UnitTime_in_s;
      case UNIT_DENSITY:
        return All.UnitDensity_in_cgs;
      case UNIT_PRESSURE:
        return All.UnitPressure_in_cgs;
      case UNIT_ENERGY:
        return All.UnitEnergy_in_cgs;
      case UNIT_ENTROPY:
        return All.UnitPressure_in_cgs * pow(All.UnitDensity_in_cgs, -GAMMA);
      case UNIT_SOUND_SPEED:
        return sqrt(All.UnitPressure_in_cgs / All.UnitDensity_in_cgs);
      case UNIT_INERTIA:
        return All.UnitLength_in_cm * All.UnitLength_in_cm * All.UnitMass_in_g;
      case UNIT_SPECIFIC_ANGMOM:
        return All.UnitLength_in_cm * All.UnitVelocity_in_cm_per_s;
      case UNIT_SOLAR_MASS_PER_YEAR:
        return SOLAR_MASS / SEC_PER_YEAR;
      case UNIT_GIGAYEAR:
        return 1000 * SEC_PER_MEGAYEAR;
      default:
        endrun(987454);
    }
}

float get_h_scaling(enum iofields blocknr)
{
  const io_block_row *row = block_row(blocknr);
  return row ? row->h_scaling : 0;
}

float get_aexp_scaling(enum iofields blocknr)
{
  const io_block_row *row = block_row(blocknr);
  return row ? row->aexp_scaling : 0;
}

/* buf holds at least IO_BLOCK_TEXT_LENGTH characters. */
void get_var_description(enum iofields blocknr, char *buf)
{
  const io_block_row *row = block_row(blocknr);
  strcpy(buf, row ? row->description : DEFAULT_DESCRIPTION);
}

/* ---- the record of one block and file ---- */

struct velta_io_block get_velta_io_block_info(enum iofields bnr, int mode)
{
  struct velta_io_block io_block;
  memset(&io_block, 0, sizeof(io_block));

  if(mode == 1 || mode == 4)
    io_block.is_present = blockpresent_smallsnap(bnr);
  else if(mode == 2)
    io_block.is_present = blockpresent(bnr, mode);
  else
    io_block.is_present = blockpresent(bnr, 0);

  if(!io_block.is_present)
    return io_block;

  io_block.units = get_units(bnr);
  io_block.h_scaling = get_h_scaling(bnr);
  io_block.aexp_scaling = get_aexp_scaling(bnr);
  io_block.values_per_blockelement = get_values_per_blockelement(bnr);
  io_block.bytes_per_blockelement = get_bytes_per_blockelement(bnr, 0);
  io_block.npart = get_particles_in_block(bnr, io_block.typelist);
  io_block.datatype_in_block = get_datatype_in_block(bnr, 0);
  get_dataset_name(bnr, io_block.dataset_name);
  get_var_description(bnr, io_block.dataset_description);

  velta_block_consistency_check(&io_block);
  return io_block;
}

void velta_block_consistency_check(const struct velta_io_block *io_block)
{
  int element_size = (io_block->datatype_in_block == 2 || io_block->datatype_in_block == 3) ? 8 : 4;

  if(element_size * io_block->values_per_blockelement != io_block->bytes_per_blockelement)
    {
      printf("bytes_per_element = %d, %d, element_size = %d, values_per_blockelement = %d (%s)\n",
             element_size * io_block->values_per_blockelement, io_block->bytes_per_blockelement, element_size,
             io_block->values_per_blockelement, io_block->dataset_name);
      printf("Incompatible io_block values\n");
      fflush(stdout);
      endrun(45362);
    }

  int npart = 0;
  for(int type = 0; type < PARTTYPE_COUNT; type++)
    if(io_block->typelist[type])
      npart += header.npart[type];

  if(npart != io_block->npart)
    {
      printf("Incompatible io_block values\n");
      printf("npart = %d\n", npart);
      printf("io_block.npart = %d\n", io_block->npart);
      fflush(stdout);
      endrun(45363);
    }
}

/* ---- HDF5 routines ---- */

/* The writers install my_hdf5_error_handler before they touch a file, but
 * catalogue, grid and sightline writers and the restart of a run may reach
 * these routines without it; a failed call must stop the run there too, or
 * the file would look complete while a group, dataset or attribute is
 * missing. */
hid_t my_hdf5_checked(hid_t result)
{
  if(result < 0)
    my_hdf5_error_handler(nullptr);
  return result;
}

herr_t my_hdf5_error_handler(void *unused)
{
  (void) unused;
  fprintf(stderr, " An HDF5 error was detected, we'd better stop.\n");
  H5Eprint1(stderr);
  fflush(stderr);
  endrun(124);
}

/* While a task reads or writes an HDF5 file, any failing call stops the run. */
void install_hdf5_error_handler(struct hdf5_error_report *saved)
{
  H5Eauto_is_v2(H5E_DEFAULT, &saved->is_v2);
  if(saved->is_v2)
    H5Eget_auto2(H5E_DEFAULT, &saved->func2, &saved->data);
  else
    H5Eget_auto1(&saved->func1, &saved->data);
  H5Eset_auto1(my_hdf5_error_handler, NULL);
}

/* The library itself asks for the automatic report in its second form when
 * it shuts down, which fails while a first-form handler is installed; left
 * in place, the stopping handler would turn the orderly end of every run
 * that touched an HDF5 file into an abort. */
void restore_hdf5_error_report(const struct hdf5_error_report *saved)
{
  if(saved->is_v2)
    H5Eset_auto2(H5E_DEFAULT, saved->func2, saved->data);
  else
    H5Eset_auto1(saved->func1, saved->data);
}

namespace {

hid_t native_type_of(enum my_hdf5_types variable_type)
{
  switch(variable_type)
    {
      case my_hdf5_int:
        return H5T_NATIVE_INT;
      case my_hdf5_long:
        return H5T_NATIVE_LONG;
      case my_hdf5_float:
        return H5T_NATIVE_FLOAT;
      case my_hdf5_double:
        return H5T_NATIVE_DOUBLE;
      default:
        return -1;
    }
}

/* One attribute of a copy of `type`: a scalar when n is 0, else an array of
 * n values.  Returns the status of the write. */
herr_t write_attribute(hid_t handle, const char *attribute_name, hid_t type, hsize_t n, const void *buf)
{
  hid_t hdf5_type = my_hdf5_checked(H5Tcopy(type));
  hid_t hdf5_space = my_hdf5_checked(n == 0 ? H5Screate(H5S_SCALAR) : H5Screate_simple(1, &n, NULL));
  hid_t hdf5_attribute = my_hdf5_checked(H5Acreate1(handle, attribute_name, hdf5_type, hdf5_space, H5P_DEFAULT));
  herr_t status = my_hdf5_checked(H5Awrite(hdf5_attribute, hdf5_type, buf));
  my_hdf5_checked(H5Aclose(hdf5_attribute));
  my_hdf5_checked(H5Sclose(hdf5_space));
  my_hdf5_checked(H5Tclose(hdf5_type));
  return status;
}

/* A zero-terminated string type of fixed size; readers rely on the bytes
 * after the terminator being zero. */
hid_t text_type(size_t size)
{
  hid_t hdf5_type = my_hdf5_checked(H5Tcopy(H5T_C_S1));
  my_hdf5_checked(H5Tset_size(hdf5_type, size));
  return hdf5_type;
}

void write_double_attribute(hid_t handle, const char *attribute_name, double value)
{
  write_attribute(handle, attribute_name, H5T_NATIVE_DOUBLE, 0, &value);
}

void write_int_attribute(hid_t handle, const char *attribute_name, int value)
{
  write_attribute(handle, attribute_name, H5T_NATIVE_INT, 0, &value);
}

void write_float_attribute(hid_t handle, const char *attribute_name, float value)
{
  write_attribute(handle, attribute_name, H5T_NATIVE_FLOAT, 0, &value);
}

struct named_constant {
  const char *name;
  double value;
};

/* Stored with the short value of pi that the files have always carried. */
constexpr named_constant HeaderConstants[] = {
    {"PI", 3.1415927},
    {"GAMMA", GAMMA},
    {"GRAVITY", GRAVITY},
    {"SOLAR_MASS", SOLAR_MASS},
    {"SOLAR_LUM", SOLAR_LUM},
    {"RAD_CONST", RAD_CONST},
    {"AVOGADRO", AVOGADRO},
    {"BOLTZMANN", BOLTZMANN},
    {"GAS_CONST", GAS_CONST},
    {"C", C},
    {"PLANCK", PLANCK},
    {"CM_PER_MPC", CM_PER_MPC},
    {"PROTONMASS", PROTONMASS},
    {"ELECTRONMASS", ELECTRONMASS},
    {"ELECTRONCHARGE", ELECTRONCHARGE},
    {"HUBBLE", HUBBLE},
    {"T_CMB0", T_CMB0},
    {"SEC_PER_MEGAYEAR", SEC_PER_MEGAYEAR},
    {"SEC_PER_YEAR", SEC_PER_YEAR},
    {"STEFAN", STEFAN},
    {"THOMPSON", THOMPSON},
    {"EV_TO_ERG", EV_TO_ERG},
    {"Z_Solar", Z_Solar},
};

}  // namespace

/* The four attributes that turn a stored value into cgs: value times factor
 * times h^h_scaling times a^aexp_scaling. */
void write_unit_attributes(hid_t dataset, double units, float h_scaling, float aexp_scaling, const char *description)
{
  write_double_attribute(dataset, "CGSConversionFactor", units);
  write_float_attribute(dataset, "h-scale-exponent", h_scaling);
  write_float_attribute(dataset, "aexp-scale-exponent", aexp_scaling);
  write_text_attribute_in_hdf5(dataset, "VarDescription", description);
}

/* A text attribute of HDF5_TEXT_LENGTH bytes, zero-padded; a longer text
 * keeps its first HDF5_TEXT_LENGTH - 1 characters and the terminator. */
void write_text_attribute_in_hdf5(hid_t handle, const char *attribute_name, const char *text)
{
  char buf[HDF5_TEXT_LENGTH];
  memset(buf, 0, sizeof(buf));
  memcpy(buf, text, strnlen(text, HDF5_TEXT_LENGTH - 1));

  hid_t hdf5_type = text_type(HDF5_TEXT_LENGTH);
  write_attribute(handle, attribute_name, hdf5_type, 0, buf);
  my_hdf5_checked(H5Tclose(hdf5_type));
}

void write_header_attributes_in_hdf5(hid_t handle)
{
  write_attribute(handle, "NumPart_ThisFile", H5T_NATIVE_INT, PARTTYPE_COUNT, header.npart);
  write_attribute(handle, "NumPart_Total", H5T_NATIVE_UINT, PARTTYPE_COUNT, header.npartTotal);
  write_attribute(handle, "NumPart_Total_HighWord", H5T_NATIVE_UINT, PARTTYPE_COUNT, header.npartTotalHighWord);
  write_attribute(handle, "MassTable", H5T_NATIVE_DOUBLE, PARTTYPE_COUNT, header.mass);
  write_double_attribute(handle, "Time", header.time);
  write_double_attribute(handle, "ExpansionFactor", header.time);

  /* RunLabel is a settings field and need not be terminated within it */
  char run_label[sizeof(All.RunLabel) + 1];
  memcpy(run_label, All.RunLabel, sizeof(All.RunLabel));
  run_label[sizeof(All.RunLabel)] = 0;
  write_text_attribute_in_hdf5(handle, "RunLabel", run_label);

  write_double_attribute(handle, "Redshift", header.redshift);
  write_double_attribute(handle, "BoxSize", header.BoxSize);
  write_int_attribute(handle, "NumFilesPerSnapshot", header.num_files);
  write_double_attribute(handle, "Omega0", header.Omega0);
  write_double_attribute(handle, "OmegaLambda", header.OmegaLambda);
  write_double_attribute(handle, "OmegaBaryon", header.OmegaBaryon);
  write_double_attribute(handle, "HubbleParam", header.HubbleParam);
  write_double_attribute(handle, "E(z)", All.cf_Ez);
  write_double_attribute(handle, "H(z)", All.cf_Hz);
  write_int_attribute(handle, "Flag_Sfr", header.flag_sfr);
  write_int_attribute(handle, "Flag_Cooling", header.flag_cooling);
  write_int_attribute(handle, "Flag_StellarAge", header.flag_stellarage);
  write_int_attribute(handle, "Flag_Metals", header.flag_metals);
  write_int_attribute(handle, "Flag_Feedback", header.flag_feedback);
  write_int_attribute(handle, "Flag_DoublePrecision", header.flag_doubleprecision);
  write_int_attribute(handle, "Flag_IC_Info", header.flag_ic_info);
}

void write_units_attributes_in_hdf5(hid_t handle)
{
  write_double_attribute(handle, "UnitLength_in_cm", All.UnitLength_in_cm);
  write_double_attribute(handle, "UnitMass_in_g", All.UnitMass_in_g);
  write_double_attribute(handle, "UnitVelocity_in_cm_per_s", All.UnitVelocity_in_cm_per_s);
  write_double_attribute(handle, "UnitDensity_in_cgs", All.UnitDensity_in_cgs);
  write_double_attribute(handle, "UnitEnergy_in_cgs", All.UnitEnergy_in_cgs);
  write_double_attribute(handle, "UnitPressure_in_cgs", All.UnitPressure_in_cgs);
  write_double_attribute(handle, "UnitTime_in_s", All.UnitTime_in_s);
}

void write_constants_attributes_in_hdf5(hid_t handle)
{
  for(const named_constant &constant : HeaderConstants)
    write_double_attribute(handle, constant.name, constant.value);
}

/* The element set of the run and the solar abundances of the cooling tables
 * (none before the cooling tables are read). */
void write_parameters_attributes_in_hdf5(hid_t handle)
{
  hid_t group = my_hdf5_checked(H5Gcreate1(handle, "ChemicalElements", 0));

  write_int_attribute(group, "BG_NELEMENTS", BG_NELEMENTS);

  char names[BG_NELEMENTS][ELEMENT_NAME_LENGTH];
  memset(names, 0, sizeof(names));
  for(int k = 0; k < BG_NELEMENTS; k++)
    memcpy(names[k], ElementNames[k], strnlen(ElementNames[k], ELEMENT_NAME_LENGTH - 1));
  hid_t name_type = text_type(ELEMENT_NAME_LENGTH);
  write_attribute(group, "ElementNames", name_type, BG_NELEMENTS, names);
  my_hdf5_checked(H5Tclose(name_type));

  write_double_attribute(group, "InitAbundance_Hydrogen", All.InitAbundance_Hydrogen);
  write_double_attribute(group, "InitAbundance_Helium", All.InitAbundance_Helium);
  write_double_attribute(group, "InitAbundance_Carbon", All.InitAbundance_Carbon);
  write_double_attribute(group, "InitAbundance_Nitrogen", All.InitAbundance_Nitrogen);
  write_double_attribute(group, "InitAbundance_Oxygen", All.InitAbundance_Oxygen);
  write_double_attribute(group, "InitAbundance_Neon", All.InitAbundance_Neon);
  write_double_attribute(group, "InitAbundance_Magnesium", All.InitAbundance_Magnesium);
  write_double_attribute(group, "InitAbundance_Silicon", All.InitAbundance_Silicon);
  write_double_attribute(group, "InitAbundance_Iron", All.InitAbundance_Iron);
  write_double_attribute(group, "CalciumOverSilicon", All.CalciumOverSilicon);
  write_double_attribute(group, "SulphurOverSilicon", All.SulphurOverSilicon);

  for(int i = 0; i < cooling_N_SolarAbundances; i++)
    {
      char attribute_name[sizeof("SolarAbundance_") + ELEMENT_NAME_LENGTH];
      snprintf(attribute_name, sizeof(attribute_name), "SolarAbundance_%.*s", ELEMENT_NAME_LENGTH - 1,
               cooling_SolarAbundanceNames[i]);
      write_double_attribute(group, attribute_name, cooling_SolarAbundances[i]);
    }
  write_double_attribute(group, "SolarAbundance", SolarMetallicity);

  my_hdf5_checked(H5Gclose(group));
}

void write_attributes_in_hdf5(enum iofields blocknr, hid_t dataset)
{
  char description[IO_BLOCK_TEXT_LENGTH];
  get_var_description(blocknr, description);
  write_unit_attributes(dataset, get_units(blocknr), get_h_scaling(blocknr), get_aexp_scaling(blocknr),
                        description);
}

void write_sub_attributes_in_hdf5(enum siofields blocknr, hid_t dataset)
{
  char description[HDF5_TEXT_LENGTH];
  get_IO_Description_HDF5_sub(blocknr, description);
  write_unit_attributes(dataset, get_IO_units_HDF5_sub(blocknr), get_IO_h_scaling_HDF5_sub(blocknr),
                        get_IO_a_scaling_HDF5_sub(blocknr), description);
}

/* Chunks of at most MAX_CHUNK_EXTENT per axis; shuffling the bytes before
 * deflating packs the slowly varying high bytes of floats together. */
hid_t velta_H5Dcreate_compressed(hid_t handle, const char *dataset_name, hid_t hdf5_datatype, hid_t dataspace_id,
                                 int rank, const hsize_t *dims)
{
  myassert(rank >= 1 && rank <= 2);

  hsize_t chunk[2];
  for(int i = 0; i < rank; i++)
    chunk[i] = std::min(dims[i], MAX_CHUNK_EXTENT);

  hid_t plist = my_hdf5_checked(H5Pcreate(H5P_DATASET_CREATE));
  my_hdf5_checked(H5Pset_shuffle(plist));
  my_hdf5_checked(H5Pset_deflate(plist, 8));
  my_hdf5_checked(H5Pset_chunk(plist, rank, chunk));
  hid_t dataset = my_hdf5_checked(H5Dcreate1(handle, dataset_name, hdf5_datatype, dataspace_id, plist));
  my_hdf5_checked(H5Pclose(plist));
  return dataset;
}

herr_t velta_H5Awrite(const char *attribute_name, const void *buf, enum my_hdf5_types variable_type,
                      hid_t hdf5_variable_handle)
{
  hid_t native_type = native_type_of(variable_type);
  if(native_type < 0)
    {
      printf("Not a valid data type in velta_H5Awrite()!\n");
      fflush(stdout);
      endrun(9181);
    }
  return write_attribute(hdf5_variable_handle, attribute_name, native_type, 0, buf);
}

namespace {

/* Writes a whole array held in memory as one compressed dataset, which
 * attach_units gives its unit attributes; an empty array leaves no
 * dataset, since HDF5 refuses chunks of extent 0. */
template <typename AttachUnits>
herr_t write_whole_dataset(const char *dataset_name, const void *buf, enum my_hdf5_types variable_type, int rank,
                           const hsize_t *dims, hid_t hdf5_group_handle, AttachUnits attach_units)
{
  hsize_t nelements = dims[0];
  if(rank >= 2)
    nelements *= dims[1];
  if(nelements == 0)
    return 0;

  hid_t native_type = native_type_of(variable_type);
  if(native_type < 0)
    {
      printf("Not a valid data type in velta_H5Dwrite()!\n");
      fflush(stdout);
      endrun(9181);
    }

  hid_t hdf5_type = my_hdf5_checked(H5Tcopy(native_type));
  hid_t dataspace = my_hdf5_checked(H5Screate_simple(rank, dims, NULL));
  hid_t dataset = velta_H5Dcreate_compressed(hdf5_group_handle, dataset_name, hdf5_type, dataspace, rank, dims);
  herr_t status = my_hdf5_checked(H5Dwrite(dataset, hdf5_type, H5S_ALL, H5S_ALL, H5P_DEFAULT, buf));
  attach_units(dataset);
  my_hdf5_checked(H5Tclose(hdf5_type));
  my_hdf5_checked(H5Sclose(dataspace));
  my_hdf5_checked(H5Dclose(dataset));
  return status;
}

}  // namespace

/* A dataset with the unit attributes of a particle output block. */
herr_t velta_H5Dwrite(const char *dataset_name, const void *buf, enum my_hdf5_types variable_type, int rank,
                      const hsize_t *dims, hid_t hdf5_group_handle, enum iofields blocknr)
{
  return write_whole_dataset(dataset_name, buf, variable_type, rank, dims, hdf5_group_handle,
                             [blocknr](hid_t dataset) { write_attributes_in_hdf5(blocknr, dataset); });
}

/* A dataset with the unit attributes of a field of the subhalo catalogue,
 * for a group quantity that no particle block describes (a stellar age in
 * Gyr). */
herr_t velta_H5Dwrite(const char *dataset_name, const void *buf, enum my_hdf5_types variable_type, int rank,
                      const hsize_t *dims, hid_t hdf5_group_handle, enum siofields field)
{
  return write_whole_dataset(dataset_name, buf, variable_type, rank, dims, hdf5_group_handle,
                             [field](hid_t dataset) { write_sub_attributes_in_hdf5(field, dataset); });
}
