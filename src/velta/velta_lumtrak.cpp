/* The field table of the subhalo catalogue: for every field whether it is
 * written, which entries it describes, its label, width, type, dataset name,
 * description and units. */
#include <cstdio>
#include <cstring>

#include "../allvars.h"
#include "../proto.h"
#include "velta_io_units.h"

namespace {

// Metadata of one catalogue field. SubFieldTable keeps one row per field at the index given by
// blocknr, and every getter below reads these members unchanged.
struct sub_field_row {
  // Field number, and also the row's index in SubFieldTable; rows_in_place checks that the two
  // agree for every slot.
  enum siofields blocknr;
  // Nonzero when block_in_sub reports the field as part of the catalogue; 0 for fields that are
  // kept in the table but not written.
  int written;
  // Entry kind handed out by get_sub_entrytype_of_block; the phase rows get 5, 6 or 4 from Phases
  // rather than from their own initialiser.
  int entrytype;
  const char *label; /* at most four characters are used */
  // Values per entry, such as 1 for a scalar, 3 for a vector, 6 for one value per particle type, 9
  // for InertiaTensor and 60 for MassAperture; get_values_per_sub answers 1 for an unknown field.
  int values;
  // Type code returned unchanged by get_datatype_in_sub: 0 for counts and offsets, 1 for most
  // quantities and 2 for MBID and PID.
  int datatype;
  // Dataset name copied with its terminator by get_IO_Label_HDF5_sub; the longest,
  // StellarVelDisp_HalfMassProjRad, needs 31 bytes.
  const char *hdf5_name;
  // Power of a in the physical value; the descriptions bear this out, e.g. GPOS has 1 here and -1
  // below, matching "position h^-1 a U_L".
  float a_scaling;
  // Power of h in the physical value, e.g. -1 for masses, -3 for InertiaTensor and -4/3 for the
  // mass-weighted entropies.
  float h_scaling;
  // Unit whose cgs factor get_IO_units_HDF5_sub returns; UNIT_MISSING, set only on SLOB and DUST,
  // makes the scaling and unit getters call endrun.
  enum cgs_unit unit;
  const char *description; /* nullptr: none */
  /* the particles' quantity (as its particle block) that the field sums or
   * averages over the members, where not every output holds it;
   * IO_LASTENTRY for fields of positions, velocities, masses and
   * potentials, which every output determines */
  enum iofields quantity = IO_LASTENTRY;
};

/* Every field but the shared ones of the gas and star phases (PhaseRows
 * below), in the order of the fields. */
constexpr sub_field_row FieldRows[] = {
    {SIO_GLEN, 1, 0, "GLEN", 1, 0, "GroupLength", 0, 0, UNIT_NONE,
     "Number of particles in this group"},
    {SIO_GOFF, 1, 0, "GOFF", 1, 0, "GroupOffset", 0, 0, UNIT_NONE,
     "Offset of IDs of this group, starts at 0"},
    {SIO_MTOT, 1, 0, "MTOT", 1, 1, "GroupMass", 0, -1, UNIT_MASS,
     " Total mass of FoF group. Physical M = Mass h^-1 U_M[g]"},
    {SIO_GPOS, 1, 0, "GPOS", 3, 1, "GroupCentreOfPotential", 1, -1, UNIT_LENGTH,
     " Co-moving position of COM. Physical position = position h^-1 a U_L[cm]"},
    {SIO_MMEA, 1, 0, "MMEA", 1, 1, "Group_M_Mean200", 0, -1, UNIT_MASS,
     "Mass within RMean200. Physical M = Mass h^-1 U_M[g]"},
    {SIO_RMEA, 1, 0, "RMEA", 1, 1, "Group_R_Mean200", 1, -1, UNIT_LENGTH,
     " Co-moving radius within which density is 200 times mean density. Physical radius = radius h^-1 a U_L[cm]"},
    {SIO_MCRI, 1, 0, "MCRI", 1, 1, "Group_M_Crit200", 0, -1, UNIT_MASS,
     " Mass within Rcrit200. Physical M = Mass h^-1 U_M[g]"},
    {SIO_RCRI, 1, 0, "RCRI", 1, 1, "Group_R_Crit200", 1, -1, UNIT_LENGTH,
     "Co-moving radius within which density is 200 times critical density. Physical radius = radius h^-1 a U_L[cm]"},
    {SIO_MTOP, 1, 0, "MTOP", 1, 1, "Group_M_TopHat200", 0, -1, UNIT_MASS,
     "Mass within RTophat200. Physical M = Mass h^-1 U_M[g]"},
    {SIO_RTOP, 1, 0, "RTOP", 1, 1, "Group_R_TopHat200", 1, -1, UNIT_LENGTH,
     " Co-moving radius within which density is 200 times (18 * pi^2 + 82 * (Omega_m(z)-1) - 39 * "
     "(Omega_m(z)-1)^2); Physical radius = radius h^-1 a U_L[cm]"},
    {SIO_DMEA, 0, 0, "DMEA", 1, 1, "Group_VelDisp_Mean200", 0.5f, 0.5f, UNIT_VELOCITY,
     "Velocity dispersion within RMean200.  Physical VelDisp = VelDisp ???"},
    {SIO_DCRI, 0, 0, "DCRI", 1, 1, "Group_VelDisp_Crit200", 0.5f, 0.5f, UNIT_VELOCITY,
     "Velocity dispersion within RCrit200.  Physical VelDisp = VelDisp ???"},
    {SIO_DTOP, 0, 0, "DTOP", 1, 1, "Group_VelDisp_TopHat200", 0.5f, 0.5f, UNIT_VELOCITY,
     "Velocity dispersion within RTophat200.  Physical VelDisp = VelDisp ???"},
    {SIO_MGAS, 0, 0, "MGAS", 3, 1, "MGAS", 0, 0, UNIT_MASS,
     "MGAS"},
    {SIO_MSTR, 0, 0, "MSTR", 3, 1, "MSTR", 0, 0, UNIT_MASS,
     "MSTR"},
    {SIO_TGAS, 0, 0, "TGAS", 3, 1, "TGAS", 0, 0, UNIT_ZERO,
     "TGAS"},
    {SIO_LGAS, 0, 0, "LGAS", 3, 1, "LGAS", 0, 0, UNIT_ZERO,
     "LGAS"},
    {SIO_NCON, 1, 0, "NCON", 1, 0, "ContaminationCount", 0, 0, UNIT_NONE,
     "Number of contaminating particles"},
    {SIO_MCON, 1, 0, "MCON", 1, 1, "ContaminationMass", 0, -1, UNIT_MASS,
     "Contaminating mass. Physical M = Mass h^-1 U_M[g]"},
    {SIO_BGPOS, 0, 3, "BGPO", 3, 1, "BGPO", 1, 1, UNIT_NONE,
     "BGPO"},
    {SIO_BGMTOP, 0, 3, "BGMA", 1, 1, "BGMA", 0, 0, UNIT_MASS,
     "BGMA"},
    {SIO_BGRTOP, 0, 3, "BGRA", 1, 1, "BGRA", 1, 1, UNIT_NONE,
     "BGRA"},
    {SIO_NSUB, 1, 0, "NSUB", 1, 0, "NumOfSubhalos", 0, 0, UNIT_NONE,
     "Number of subhaloes in this FoF group"},
    {SIO_FSUB, 1, 0, "FSUB", 1, 0, "FirstSubhaloID", 0, 0, UNIT_NONE,
     "Index of first sub halo in SubHalo list (starts at 0)"},
    {SIO_SLEN, 1, 1, "SLEN", 1, 0, "SubLength", 0, 0, UNIT_NONE,
     "Number of particles in this subhalo"},
    {SIO_SOFF, 1, 1, "SOFF", 1, 0, "SubOffset", 0, 0, UNIT_NONE,
     "Offset of IDs in this subhalo.  Starts at 0"},
    {SIO_PFOF, 1, 1, "SSUB", 1, 0, "Parent", 0, 0, UNIT_NONE,
     "Parent subhalo of this subhalo. This is the offset relative to the first subhalo in the corresponding "
     "fof group"},
    {SIO_MSUB, 1, 1, "MSUB", 1, 1, "Mass", 0, -1, UNIT_MASS,
     "Total mass of this group. Physical M = Mass h^-1 U_M[g]"},
    {SIO_SPOS, 1, 1, "SPOS", 3, 1, "CentreOfPotential", 1, -1, UNIT_LENGTH,
     "Pos"},
    {SIO_SVEL, 1, 1, "SVEL", 3, 1, "Velocity", 0, 0, UNIT_VELOCITY,
     "Vel"},
    {SIO_SCM, 1, 1, "SCM ", 3, 1, "CentreOfMass", 1, -1, UNIT_LENGTH,
     "Co-moving position of COM. Physical position = position h^-1 a U_L[cm]"},
    {SIO_SPIN, 0, 1, "SPIN", 3, 1, "Spin", 0, 0, UNIT_NONE,
     "Angular momentum per unit mass"},
    {SIO_DSUB, 0, 1, "DSUB", 1, 1, "VelocityDispersion", 0, 0, UNIT_VELOCITY,
     "Velocity dispersion (1d) of dark matter particles in subhalo"},
    {SIO_VMAX, 1, 1, "VMAX", 1, 1, "Vmax", 0, 0, UNIT_VELOCITY,
     "Maximum circular velocity. Physical velocity = Vmax U_V[cm/s]"},
    {SIO_RVMAX, 1, 1, "RMAX", 1, 1, "VmaxRadius", 0, -1, UNIT_LENGTH,
     "Physical radius of the maximum circular velocity. Physical radius = radius h^-1 U_L[cm]"},
    {SIO_RHMS, 1, 1, "RHMS", 6, 1, "HalfMassRad", 0, -1, UNIT_LENGTH,
     "Radius enclosing half of the subhalo mass comprised by each particle type"},
    {SIO_MTRHMS, 1, 1, "MTRH", 6, 1, "MassTwiceHalfMassRad", 0, -1, UNIT_MASS,
     "Mass contained within twice the half mass radius for each particle type"},
    {SIO_MBID, 1, 1, "MBID", 1, 2, "IDMostBound", 0, 0, UNIT_NONE,
     "Particle ID of lowest *total* energy particle"},
    {SIO_GRNR, 1, 1, "GRNR", 1, 0, "GroupNumber", 0, 0, UNIT_NONE,
     "FOF Group Number subhalo belongs to"},
    {SIO_SUBNR, 1, 1, "SUBNR", 1, 0, "SubGroupNumber", 0, 0, UNIT_NONE,
     "SubGroup Number of subhalo, begins at 0 for most massive subhalo within a group"},
    {SIO_SMST, 1, 1, "SMST", 6, 1, "MassType", 0, -1, UNIT_MASS,
     "Total mass of this group for each particle type. Physical M = Mass h^-1 U_M[g]"},
    {SIO_SLUM, 0, 1, "SLUM", 1, 1, "SLUM", 0, 0, UNIT_ZERO,
     "SLUM"},
    {SIO_SLATT, 0, 1, "SLAT", 1, 1, "SLAT", 0, 0, UNIT_ZERO,
     "SLAT"},
    {SIO_SLOBS, 0, 1, "SLOB", 1, 1, "SLOB", 0, 0, UNIT_MISSING,
     nullptr},
    {SIO_DUST, 0, 1, "DUST", 1, 1, "DUST", 0, 0, UNIT_MISSING,
     nullptr},
    {SIO_SAGE, 0, 1, "SAGE", 1, 1, "SAGE", 0, 0, UNIT_ZERO,
     "SAGE"},
    {SIO_SZ, 0, 1, "SZ  ", 1, 1, "SZ  ", 0, 0, UNIT_ZERO,
     "SZ  "},
    {SIO_SSFR, 0, 1, "SSFR", 1, 1, "SSFR", 0, 0, UNIT_ZERO,
     "SSFR"},
    {SIO_PPOS, 0, 2, "PPOS", 3, 1, "PPOS", 0, 0, UNIT_LENGTH,
     "PPOS"},
    {SIO_PVEL, 0, 2, "PVEL", 3, 1, "PVEL", 0.5f, 0, UNIT_VELOCITY,
     "PVEL"},
    {SIO_PTYP, 0, 2, "PTYP", 1, 0, "PTYP", 0, 0, UNIT_ZERO,
     "PTYP"},
    {SIO_PMAS, 0, 2, "PMAS", 1, 1, "PMAS", 0, 0, UNIT_MASS,
     "PMAS"},
    {SIO_PAGE, 0, 2, "PAGE", 1, 1, "PAGE", 0, 0, UNIT_ZERO,
     "PAGE"},
    {SIO_PID, 1, 2, "PID ", 1, 2, "ParticleID", 0, 0, UNIT_NONE,
     "PID"},
    {SIO_SLENTYPE, 1, 1, "SLEN", 6, 0, "SubLengthType", 0, 0, UNIT_NONE,
     "Number of particles of each type in this subhalo"},
    {SIO_VELTA_TOTAL_ENERGY, 1, 1, "STEN", 1, 1, "TotalEnergy", 0, -1, UNIT_ENERGY,
     "Total energy of particles bound to this halo"},
    {SIO_VELTA_KINETIC_ENERGY, 1, 1, "SKEN", 1, 1, "KineticEnergy", 0, -1, UNIT_ENERGY,
     "Total kinetic energy of particles bound to this halo"},
    {SIO_VELTA_THERMAL_ENERGY, 1, 1, "SUEN", 1, 1, "ThermalEnergy", 0, -1, UNIT_ENERGY,
     "Total thermal energy of particles bound to this halo", IO_U},
    {SIO_VELTA_INERTIA_TENSOR, 1, 1, "SUIT", 9, 1, "InertiaTensor", 0, -3, UNIT_INERTIA,
     "Matrix for the second moment of matter distribution."},
    {SIO_VELTA_BH_MASS, 1, 1, "BHMA", 1, 1, "BlackHoleMass", 0, -1, UNIT_MASS,
     "BH mass. Physical m = Mass h^-1 U_M [g]", IO_BHMASS},
    {SIO_VELTA_BH_MDOT, 1, 1, "BHMD", 1, 1, "BlackHoleMassAccretionRate", 0, -1, UNIT_MASS_PER_TIME,
     "BH accretion rate. Physical mdot = BH_Mdot h^-1 U_M /U_T [g/s]", IO_BHMDOT},
    {SIO_VELTA_STELLAR_VEL_DISP, 1, 1, "SVD ", 1, 1, "StellarVelDisp", 0, 0, UNIT_VELOCITY,
     "Stellar velocity dispersion"},
    {SIO_VELTA_STELLAR_VEL_DISP_HALF_PROJ, 1, 1, "SVDH", 1, 1, "StellarVelDisp_HalfMassProjRad", 0, 0, UNIT_VELOCITY,
     "Stellar velocity dispersion within half mass radius"},
    {SIO_VELTA_HALF_MASS_PROJ_RAD, 1, 1, "HMPR", 6, 1, "HalfMassProjRad", 0, -1, UNIT_LENGTH,
     "Projected (av. over 3 axes) radius enclosing half of the subhalo mass comprised by each particle type"},
    {SIO_VELTA_SFR, 1, 1, "SSFR", 1, 1, "StarFormationRate", 0, 0, UNIT_SOLAR_MASS_PER_YEAR,
     "Total gas star formation rate", IO_VELTA_SFR},
    {SIO_VELTA_STELLAR_AGE, 1, 1, "SSA ", 1, 1, "InitialMassWeightedStellarAge", 0, 0, UNIT_GIGAYEAR,
     "Initial mass weighted age of stars in Gyr", IO_VELTA_AGE},
    {SIO_VELTA_STELLAR_BIRTH_Z, 1, 1, "SSBZ", 1, 1, "InitialMassWeightedBirthZ", 0, 0, UNIT_NONE,
     "Initial mass weighted redshift at which the stars were born", IO_VELTA_AGE},
    {SIO_VELTA_INITIAL_MASS, 1, 1, "SSIM", 1, 1, "StellarInitialMass", 0, -1, UNIT_MASS,
     "Stellar initial mass", IO_VELTA_INITIAL_MASS},
    {SIO_VELTA_STAR_SPIN, 1, 4, "SSPI", 3, 1, "Spin", 0, -1, UNIT_SPECIFIC_ANGMOM,
     "Angular momentum per unit mass of star particles"},
    {SIO_VELTA_GAS_SPIN, 1, 1, "GSPI", 3, 1, "GasSpin", 0, -1, UNIT_SPECIFIC_ANGMOM,
     "Angular momentum per unit mass of gas particles"},
    {SIO_VELTA_SF_SPIN, 1, 5, "FSPI", 3, 1, "Spin", 0, -1, UNIT_SPECIFIC_ANGMOM,
     "Angular momentum per unit mass of star-forming gas particles"},
    {SIO_VELTA_SF_MASS, 1, 5, "SFM ", 1, 1, "Mass", 0, -1, UNIT_MASS,
     "Mass"},
    {SIO_VELTA_SF_MASS_WEIGHTED_T, 1, 5, "SFMT", 1, 1, "MassWeightedTemperature", 0, 0, UNIT_NONE,
     "Mass weighted mean temperature of SF gas", IO_VELTA_TEMP},
    {SIO_VELTA_SF_MASS_WEIGHTED_S, 1, 5, "SFME", 1, 1, "MassWeightedEntropy", 0, -4.0f / 3, UNIT_ENTROPY,
     "Mass weighted mean entropy of SF gas", IO_ENTROPY},
    {SIO_VELTA_SF_TOTAL_ENERGY, 1, 5, "SFAE", 1, 1, "TotalEnergy", 0, -1, UNIT_ENERGY,
     "Total energy of SF gas"},
    {SIO_VELTA_SF_KINETIC_ENERGY, 1, 5, "SFKE", 1, 1, "KineticEnergy", 0, -1, UNIT_ENERGY,
     "Kinetic energy of SF gas"},
    {SIO_VELTA_SF_THERMAL_ENERGY, 1, 5, "SFTE", 1, 1, "ThermalEnergy", 0, -1, UNIT_ENERGY,
     "Thermal energy of SF gas", IO_U},
    {SIO_VELTA_SF_METAL_MASS, 1, 5, "SMM ", 1, 1, "Metallicity", 0, 0, UNIT_NONE,
     "Metallicity weighted by mass of star forming gas in subhalos", IO_VELTA_METALLICITY},
    {SIO_VELTA_SF_METAL_MASS_SMOOTHED, 1, 5, "SMMS", 1, 1, "SmoothedMetallicity", 0, 0, UNIT_NONE,
     "Smoothed metallicity weighted by mass of star forming gas in subhalos",
     IO_VELTA_METALLICITY_SMOOTHED},
    {SIO_VELTA_SF_WEIGHTED_METALLICITY, 1, 5, "SFZ ", 1, 1, "SFWeightedMetallicity", 0, 0, UNIT_NONE,
     "Metallicity weighted by star formation rate of star forming gas in subhalos", IO_VELTA_METALLICITY},
    {SIO_VELTA_SF_WEIGHTED_METALLICITY_SMOOTHED, 1, 5, "SFZS", 1, 1, "SmoothedSFWeightedMetallicity", 0, 0, UNIT_NONE,
     "Smoothed metallicity weighted by star formation rate of star forming gas in subhalos",
     IO_VELTA_METALLICITY_SMOOTHED},
    {SIO_VELTA_NSF_SPIN, 1, 6, "NSPI", 3, 1, "Spin", 0, -1, UNIT_SPECIFIC_ANGMOM,
     "Angular momentum per unit mass of non-star-forming gas particles"},
    {SIO_VELTA_NSF_MASS, 1, 6, "NFM ", 1, 1, "Mass", 0, -1, UNIT_MASS,
     "Mass"},
    {SIO_VELTA_NSF_MASS_WEIGHTED_T, 1, 6, "NFMT", 1, 1, "MassWeightedTemperature", 0, 0, UNIT_NONE,
     "Mass weighted mean temperature of NSF gas", IO_VELTA_TEMP},
    {SIO_VELTA_NSF_MASS_WEIGHTED_S, 1, 6, "NFME", 1, 1, "MassWeightedEntropy", 0, -4.0f / 3, UNIT_ENTROPY,
     "Mass weighted mean entropy of NSF gas", IO_ENTROPY},
    {SIO_VELTA_NSF_TOTAL_ENERGY, 1, 6, "NFAE", 1, 1, "TotalEnergy", 0, -1, UNIT_ENERGY,
     "Total energy of NSF gas"},
    {SIO_VELTA_NSF_KINETIC_ENERGY, 1, 6, "NFKE", 1, 1, "KineticEnergy", 0, -1, UNIT_ENERGY,
     "Kinetic energy of NSF gas"},
    {SIO_VELTA_NSF_THERMAL_ENERGY, 1, 6, "NFTE", 1, 1, "ThermalEnergy", 0, -1, UNIT_ENERGY,
     "Thermal energy of NSF gas", IO_U},
    {SIO_VELTA_NSF_METAL_MASS, 1, 6, "SMM ", 1, 1, "Metallicity", 0, 0, UNIT_NONE,
     "Metallicity weighted by mass of non star forming gas in subhalos", IO_VELTA_METALLICITY},
    {SIO_VELTA_NSF_METAL_MASS_SMOOTHED, 1, 6, "SMMS", 1, 1, "SmoothedMetallicity", 0, 0, UNIT_NONE,
     "Smoothed metallicity weighted by mass of non star forming gas in subhalos",
     IO_VELTA_METALLICITY_SMOOTHED},
    {SIO_VELTA_STAR_MASS, 1, 4, "SM  ", 1, 1, "Mass", 0, -1, UNIT_MASS,
     "Mass in stars"},
    {SIO_VELTA_STAR_KINETIC_ENERGY, 1, 4, "SFKE", 1, 1, "KineticEnergy", 0, -1, UNIT_ENERGY,
     "Kinetic energy of stars"},
    {SIO_VELTA_STAR_TOTAL_ENERGY, 1, 4, "SFAE", 1, 1, "TotalEnergy", 0, -1, UNIT_ENERGY,
     "Total energy of stars"},
    {SIO_VELTA_STAR_METAL_MASS, 1, 4, "SMM ", 1, 1, "Metallicity", 0, 0, UNIT_NONE,
     "Metallicity weighted by mass of stars in subhalos", IO_VELTA_METALLICITY},
    {SIO_VELTA_STAR_METAL_MASS_SMOOTHED, 1, 4, "SMMS", 1, 1, "SmoothedMetallicity", 0, 0, UNIT_NONE,
     "Smoothed metallicity weighted by mass of stars in subhalos", IO_VELTA_METALLICITY_SMOOTHED},
    {SIO_VELTA_MMEAN500, 1, 0, "MMe5", 1, 1, "Group_M_Mean500", 0, -1, UNIT_MASS,
     "M_Mean500"},
    {SIO_VELTA_RMEAN500, 1, 0, "RMe5", 1, 1, "Group_R_Mean500", 1, -1, UNIT_LENGTH,
     "R_Mean500"},
    {SIO_VELTA_MCRIT500, 1, 0, "MCr5", 1, 1, "Group_M_Crit500", 0, -1, UNIT_MASS,
     "M_Crit500"},
    {SIO_VELTA_RCRIT500, 1, 0, "RCr5", 1, 1, "Group_R_Crit500", 1, -1, UNIT_LENGTH,
     "R_Crit500"},
    {SIO_VELTA_MMEAN2500, 1, 0, "MMe2", 1, 1, "Group_M_Mean2500", 0, -1, UNIT_MASS,
     "M_Mean2500"},
    {SIO_VELTA_RMEAN2500, 1, 0, "RMe2", 1, 1, "Group_R_Mean2500", 1, -1, UNIT_LENGTH,
     "R_Mean2500"},
    {SIO_VELTA_MCRIT2500, 1, 0, "MCr2", 1, 1, "Group_M_Crit2500", 0, -1, UNIT_MASS,
     "M_Crit2500"},
    {SIO_VELTA_RCRIT2500, 1, 0, "RCr2", 1, 1, "Group_R_Crit2500", 1, -1, UNIT_LENGTH,
     "R_Crit2500"},
    {SIO_VELTA_MASSAPERTURE, 1, 7, "MAPT", 60, 1, "MassAperture", 0, -1, UNIT_MASS,
     "Masses within apertures from 1 to 100 kpc (physical) of the centre of potential of the subhalo"},
    {SIO_VELTA_SFRAPERTURE, 1, 8, "SAPT", 10, 1, "SFRAperture", 0, 0, UNIT_SOLAR_MASS_PER_YEAR,
     "Star formation rate within apertures from 1 to 100 kpc (physical) of the centre of potential of the subhalo",
     IO_VELTA_SFR},
    {SIO_VELTA_VDAPERTURE, 1, 9, "VAPT", 10, 1, "StellarVelDispAperture", 0, 0, UNIT_VELOCITY,
     "Stellar velocity dispersion within apertures from 1 to 100 kpc (physical) of the centre of potential of "
     "the subhalo"},
    {SIO_VELTA_BINDING_ENERGY, 1, 2, "BEGY", 1, 1, "Particle_Binding_Energy", 0, 0, UNIT_VELOCITY_SQUARED,
     "Binding energy per unit mass of particles. Physical e_B = BindingEnergy U_V^2 [(cm/s)^2]"},
};

/* The rows that the star-forming gas (entry kind 5), the non-star-forming gas
 * (6) and the stars (4) share: the same label, width, type, name, units and
 * description.  Written here as the star-forming gas's; each phase holds the
 * potential at its own field and the element and enrichment fields, in this
 * order, from its own iron field on. */
constexpr sub_field_row PhaseRows[] = {
    /* the particles' Potential is the co-moving potential G m / x: the physical
     * one is a^-1 times it, in every phase */
    {SIO_VELTA_SF_MASS_WEIGHTED_POT, 1, 5, "SMWP", 1, 1, "MassWeightedPotential", -1, 0, UNIT_VELOCITY_SQUARED,
     "Mass weighted gravitational potential (co-moving). Physical phi = Potential a^-1 U_V^2 [(cm/s)^2]"},
    {SIO_VELTA_SF_SNIA_IRON, 1, 5, "SSIA", 1, 1, "IronFromSNIa", 0, 0, UNIT_NONE,
     "Iron from SNIa", IO_VELTA_IRON_FROM_SNIA},
    {SIO_VELTA_SF_SNIA_IRON_SMOOTHED, 1, 5, "SIAS", 1, 1, "IronFromSNIaSmoothed", 0, 0, UNIT_NONE,
     "Smoothed iron from SNIa", IO_VELTA_IRON_FROM_SNIA_SMOOTHED},
    {SIO_VELTA_SF_METALS, 1, 5, "SMET", 9, 1, "ElementAbundance", 0, 0, UNIT_NONE,
     "ElementAbundances", IO_VELTA_METALS},
    {SIO_VELTA_SF_METALS_SMOOTHED, 1, 5, "SMTS", 9, 1, "SmoothedElementAbundance", 0, 0, UNIT_NONE,
     "SmoothedElementAbundances", IO_VELTA_METALS_SMOOTHED},
    {SIO_VELTA_SF_MASS_FROM_SNIA, 1, 5, "MF1 ", 1, 1, "MassFromSNIa", 0, -1, UNIT_MASS,
     "Mass from SNIa", IO_VELTA_MASS_FROM_SNIA},
    {SIO_VELTA_SF_METALS_FROM_SNIA, 1, 5, "MeF1", 1, 1, "MetalsFromSNIa", 0, -1, UNIT_MASS,
     "Mass in metals from SNIa", IO_VELTA_METALS_FROM_SNIA},
    {SIO_VELTA_SF_MASS_FROM_SNII, 1, 5, "MF2 ", 1, 1, "MassFromSNII", 0, -1, UNIT_MASS,
     "Mass from SNII", IO_VELTA_MASS_FROM_SNII},
    {SIO_VELTA_SF_METALS_FROM_SNII, 1, 5, "MeF2", 1, 1, "MetalsFromSNII", 0, -1, UNIT_MASS,
     "Mass in metals from SNII", IO_VELTA_METALS_FROM_SNII},
    {SIO_VELTA_SF_MASS_FROM_AGB, 1, 5, "MFA ", 1, 1, "MassFromAGB", 0, -1, UNIT_MASS,
     "Mass from AGB", IO_VELTA_MASS_FROM_AGB},
    {SIO_VELTA_SF_METALS_FROM_AGB, 1, 5, "MeFA", 1, 1, "MetalsFromAGB", 0, -1, UNIT_MASS,
     "Mass in metals from AGB", IO_VELTA_METALS_FROM_AGB},
};

/* Per phase: its entry kind, its potential field and its iron field, the
 * first of its element and enrichment fields. */
struct phase_fields {
  // Entry kind written into each of this phase's eleven copied rows, overriding the 5 stored in
  // PhaseRows.
  int entrytype;
  // The potential slot takes the first PhaseRows row; iron is the base that the other ten rows are
  // offset from, in the order the static_assert below checks.
  enum siofields potential, iron;
};

// Each phase fills its own eleven slots, so the three entries can come in any order; the
// star-forming one maps every row onto itself.
constexpr phase_fields Phases[] = {
    {5, SIO_VELTA_SF_MASS_WEIGHTED_POT, SIO_VELTA_SF_SNIA_IRON},
    {6, SIO_VELTA_NSF_MASS_WEIGHTED_POT, SIO_VELTA_NSF_SNIA_IRON},
    {4, SIO_VELTA_STAR_MASS_WEIGHTED_POT, SIO_VELTA_STAR_SNIA_IRON},
};

// Wrapper that lets the per-field array be built and returned by value in a constexpr function.
struct sub_field_table {
  // Indexed by field number; a slot that no row reaches keeps the zeroed row made by
  // value-initialisation.
  sub_field_row row[SIO_LASTENTRY];
};

// Builds the full table during compilation: FieldRows are copied as they are, and PhaseRows three
// times, once re-targeted to each phase.
constexpr sub_field_table make_sub_field_table(void)
{
  // The braces zero every slot, so a field with no row is left with a null label, which
  // rows_in_place then rejects.
  sub_field_table table{};
  // Placement goes by blocknr, so the order of FieldRows does not affect where a row lands; an
  // index of SIO_LASTENTRY or more would stop compilation, since constant evaluation rejects an
  // out-of-bounds write.
  for(const sub_field_row &row : FieldRows)
    table.row[row.blocknr] = row;
  // The row is taken by value, so re-targeting changes only the copy and PhaseRows keeps the
  // star-forming numbers for the next phase.
  for(const phase_fields &phase : Phases)
    for(sub_field_row row : PhaseRows)
      {
        // The potential row goes to the phase's own potential field; every other row keeps its
        // distance from the star-forming iron field. For example, ElementAbundance is iron+2, so
        // for the non-star-forming gas it lands at SIO_VELTA_NSF_SNIA_IRON + 2.
        row.blocknr = row.blocknr == SIO_VELTA_SF_MASS_WEIGHTED_POT
                          ? phase.potential
                          : (enum siofields) (phase.iron + (row.blocknr - SIO_VELTA_SF_SNIA_IRON));
        // Without this step every copy would keep entry kind 5 from PhaseRows.
        row.entrytype = phase.entrytype;
        // Writing into the slot just computed keeps blocknr equal to the index, which
        // rows_in_place relies on.
        table.row[row.blocknr] = row;
      }
  /* the star-forming gas's MassFromSNII has always been reported as MF */
  table.row[SIO_VELTA_SF_MASS_FROM_SNII].label = "MF";
  // The table is a literal value here; SubFieldTable stores it as a compile-time constant.
  return table;
}

// Static constant storage, so the row pointers handed out by sub_field_row_of stay valid for the
// whole run.
constexpr sub_field_table SubFieldTable = make_sub_field_table();

/* With as many rows as fields, a row at every place means one row per field. */
static_assert(sizeof(FieldRows) / sizeof(FieldRows[0]) + 3 * sizeof(PhaseRows) / sizeof(PhaseRows[0]) ==
                  SIO_LASTENTRY,
              "one row per catalogue field");
// Checks only the span of ten fields from iron to MetalsFromAGB in each phase; the offset
// arithmetic at 316 also needs each phase's fields in the same order.
static_assert(SIO_VELTA_SF_METALS_FROM_AGB - SIO_VELTA_SF_SNIA_IRON == 9 &&
                  SIO_VELTA_NSF_METALS_FROM_AGB - SIO_VELTA_NSF_SNIA_IRON == 9 &&
                  SIO_VELTA_STAR_METALS_FROM_AGB - SIO_VELTA_STAR_SNIA_IRON == 9,
              "every phase holds its element and enrichment fields in the same order");

// Together with the count check above, a filled slot for every field means no two rows share a
// slot, since 33 phase rows plus FieldRows exactly equal SIO_LASTENTRY.
constexpr bool rows_in_place(void)
{
  // A zeroed slot fails on its null label even when its blocknr of 0 happens to equal r.
  for(int r = 0; r < SIO_LASTENTRY; r++)
    if(SubFieldTable.row[r].blocknr != r || !SubFieldTable.row[r].label)
      return false;
  // Reached only if every slot is filled and sits at its own number.
  return true;
}
// Evaluated at compile time, so a missing or misplaced row stops the build rather than showing up
// at run time.
static_assert(rows_in_place(), "row r of the table is field r");

// The single lookup used by every getter below: returns the field's row, or nullptr for a number
// outside 0..SIO_LASTENTRY-1.
const sub_field_row *sub_field_row_of(enum siofields blocknr)
{
  // The enum is cast-checked against both ends, so a negative or too-large value never indexes the
  // array.
  if(blocknr < 0 || blocknr >= SIO_LASTENTRY)
    return nullptr;
  // The returned pointer is into constant storage; callers must not write through it.
  return &SubFieldTable.row[blocknr];
}

}  // namespace

/* mode (0 binary, 1 HDF5 writer) does not change the answer: both formats
 * hold the same fields. */
int block_in_sub(enum siofields blocknr, int mode)
{
  (void) mode;
  // mode is ignored, so both formats see the same written flag.
  const sub_field_row *row = sub_field_row_of(blocknr);
  // An out-of-range field counts as not written.
  return row ? row->written : 0;
}

/* Whether the particles that the catalogue describes determine the field
 * (a snipshot holds fewer quantities than a snapshot). */
int block_determined_in_sub(enum siofields blocknr)
{
  // Unknown fields are reported as not determined.
  const sub_field_row *row = sub_field_row_of(blocknr);
  // Rows without a particle quantity always count as determined; otherwise output_determines_block
  // decides. For example, StarFormationRate depends on whether IO_VELTA_SFR is determined.
  return row && (row->quantity == IO_LASTENTRY || output_determines_block(row->quantity));
}

int get_sub_entrytype_of_block(enum siofields blocknr)
{
  // The lookup falls back to 0 instead of calling endrun.
  const sub_field_row *row = sub_field_row_of(blocknr);
  // An out-of-range field gets entry kind 0.
  return row ? row->entrytype : 0;
}

/* Four bytes, no terminator; a shorter label is padded with zero bytes. */
void get_IO_Label_sub(enum siofields blocknr, char *label)
{
  // Unlike the numeric getters, the label getters have no fallback value for an unknown field.
  const sub_field_row *row = sub_field_row_of(blocknr);
  // An unknown field goes to endrun with its own code before any row is read.
  if(!row)
    endrun(987457);
  // strncpy copies at most four bytes and zero-fills the rest, e.g. "MF" becomes M, F, 0, 0 and
  // "SUBNR" gives SUBN; label therefore needs room for four bytes only.
  strncpy(label, row->label, 4);
}

int get_values_per_sub(enum siofields blocknr)
{
  // Same bounds check as every other getter.
  const sub_field_row *row = sub_field_row_of(blocknr);
  // An unknown field is treated as one value per entry.
  return row ? row->values : 1;
}

void get_IO_Label_HDF5_sub(enum siofields blocknr, char *label)
{
  // The lookup result is checked before use, as in the other name getters.
  const sub_field_row *row = sub_field_row_of(blocknr);
  // Code 987453 marks a failed name lookup, separate from the label and description codes.
  if(!row)
    endrun(987453);
  // Copies the whole name with its terminator; label must hold up to 31 bytes for the names in
  // this table.
  strcpy(label, row->hdf5_name);
}

/* descr holds HDF5_TEXT_LENGTH bytes, enough for every text of the table. */
void get_IO_Description_HDF5_sub(enum siofields blocknr, char *descr)
{
  // Two reasons lead to endrun here: an unknown field, or a row with a null description.
  const sub_field_row *row = sub_field_row_of(blocknr);
  // SLOB and DUST have a null description, so asking for theirs calls endrun instead of copying
  // from a null pointer.
  if(!row || !row->description)
    endrun(987455);
  // Descriptions can be long (the RTOP one is joined from two literals), hence the size rule
  // above.
  strcpy(descr, row->description);
}

float get_IO_a_scaling_HDF5_sub(enum siofields blocknr)
{
  // Shares code 987454 with the h scaling and unit getters.
  const sub_field_row *row = sub_field_row_of(blocknr);
  // The SLOB and DUST rows have no scaling to report, so asking for one calls endrun.
  if(!row || row->unit == UNIT_MISSING)
    endrun(987454);
  // Returned as stored; the phase rows keep their star-forming values, e.g. -1 for every
  // MassWeightedPotential.
  return row->a_scaling;
}

float get_IO_h_scaling_HDF5_sub(enum siofields blocknr)
{
  // Same lookup and checks as the a scaling getter.
  const sub_field_row *row = sub_field_row_of(blocknr);
  // UNIT_MISSING rows have no scaling to report, so this calls endrun.
  if(!row || row->unit == UNIT_MISSING)
    endrun(987454);
  // May be fractional, e.g. -4/3 for the entropy rows, so it is returned as a float rather than an
  // integer.
  return row->h_scaling;
}

double get_IO_units_HDF5_sub(enum siofields blocknr)
{
  // The unknown-field case and the missing-unit case are checked in two separate steps, both
  // ending in endrun with 987454.
  const sub_field_row *row = sub_field_row_of(blocknr);
  // An unknown field goes to endrun before row is read.
  if(!row)
    endrun(987454);

  // Covers only UNIT_MISSING; UNIT_ZERO and UNIT_NONE rows still go on to cgs_factor.
  if(row->unit == UNIT_MISSING)
    endrun(987454);
  // The factor depends only on the unit, so every field sharing a unit, e.g. all UNIT_MASS rows,
  // gets the same value.
  return cgs_factor(row->unit);
}

int get_datatype_in_sub(enum siofields blocknr)
{
  // Falls back instead of calling endrun, like the other numeric getters.
  const sub_field_row *row = sub_field_row_of(blocknr);
  // An unknown field reports type code 1, the code most rows use.
  return row ? row->datatype : 1;
}
