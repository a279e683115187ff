/* The build options, printed at start-up and stored in every output file. */
#include <cstdio>

#include <hdf5.h>

#include "proto.h"

// Two macro levels are needed so that the argument is macro-expanded before # turns it into text.
// The entry then holds the macro's value rather than its name. If the macro is not defined, the
// name itself becomes the text.
#define PCX_STRINGIFY_VALUE(x) #x
#define PCX_STRINGIFY(x) PCX_STRINGIFY_VALUE(x)

namespace {

// Chooses whether an entry reaches only the start-up text or also the numbered /Config attributes
// written by write_config_settings_in_hdf5.
enum option_use { PRINTED_AND_STORED, PRINTED_ONLY };

// Each entry is read by both output functions in array order, so the array's order fixes both the
// printed order and the stored numbering.
struct compile_time_option {
  const char *name;
  const char *value; /* nullptr: a plain switch */
  // Only PRINTED_AND_STORED entries get an index in the files.
  enum option_use use;
};

/* One list for the start-up text and the /Config group of the particle files.
 * A few switches are only printed: the files have never listed them, and
 * readers count the stored options by index. */
constexpr compile_time_option CompileTimeOptions[] = {
    {"PERIODIC", nullptr, PRINTED_AND_STORED},
    {"UNEQUALSOFTENINGS", nullptr, PRINTED_AND_STORED},
    {"PMGRID", PCX_STRINGIFY(PCX_PMGRID), PRINTED_AND_STORED},
    {"ASMTH", "1.25", PRINTED_AND_STORED},
    {"RCUT", "4.5", PRINTED_AND_STORED},
    {"PLACEHIGHRESREGION", "1+2+16", PRINTED_AND_STORED},
    {"ENLARGEREGION", "1.2", PRINTED_AND_STORED},
    {"MULTIPLEDOMAINS", PCX_STRINGIFY(PCX_MULTIPLEDOMAINS), PRINTED_AND_STORED},
    {"PEANOHILBERT", nullptr, PRINTED_AND_STORED},
    {"WALLCLOCK", nullptr, PRINTED_AND_STORED},
    {"MYSORT", nullptr, PRINTED_AND_STORED},
    {"DOUBLEPRECISION", nullptr, PRINTED_AND_STORED},
    {"LUMTRAK", nullptr, PRINTED_AND_STORED},
    {"DENSITY_SPLIT_BY_TYPE", "1+2+16+32", PRINTED_AND_STORED},
    {"NO_ISEND_IRECV_IN_DOMAIN", nullptr, PRINTED_AND_STORED},
    {"FIX_PATHSCALE_MPI_STATUS_IGNORE_BUG", nullptr, PRINTED_AND_STORED},
    {"NOSTOP_WHEN_BELOW_MINTIMESTEP", nullptr, PRINTED_AND_STORED},
    {"OVERRIDE_STOP_FOR_SUBOPTIMUM_DOMAINS", nullptr, PRINTED_AND_STORED},
    {"LONGIDS", nullptr, PRINTED_AND_STORED},
    {"GENERATE_GAS_IN_ICS", nullptr, PRINTED_AND_STORED},
    {"HAVE_HDF5", nullptr, PRINTED_AND_STORED},
    {"VELTA", nullptr, PRINTED_AND_STORED},
    {"VELTA_COOLING", nullptr, PRINTED_AND_STORED},
    {"VELTA_SFR", nullptr, PRINTED_AND_STORED},
    {"VELTA_STELLAR_FEEDBACK", nullptr, PRINTED_AND_STORED},
    {"VELTA_STELLAR_FEEDBACK_METALS", nullptr, PRINTED_AND_STORED},
    {"VELTA_TIMESTEP", nullptr, PRINTED_AND_STORED},
    {"VELTA_TIMESTEP_LIMITER", nullptr, PRINTED_AND_STORED},
    {"VELTA_BH_TIMESTEP", nullptr, PRINTED_AND_STORED},
    {"VELTA_SFR_METALLICITY_DEPENDENT_SF_THRESHOLD", nullptr, PRINTED_AND_STORED},
    {"VELTA_METALSMOOTHING", nullptr, PRINTED_AND_STORED},
    {"VELTA_SNIA_IRON", nullptr, PRINTED_AND_STORED},
    {"VELTA_TRACK_SNIA_MASS", nullptr, PRINTED_AND_STORED},
    {"VELTA_TRACK_SNII_MASS", nullptr, PRINTED_AND_STORED},
    {"VELTA_TRACK_AGB_MASS", nullptr, PRINTED_AND_STORED},
    {"VELTA_SAMPLE_STELLAREVOLUTION", nullptr, PRINTED_AND_STORED},
    {"VELTA_BH", nullptr, PRINTED_AND_STORED},
    {"BLACK_HOLES", nullptr, PRINTED_ONLY},
    {"DETACH_BLACK_HOLES", nullptr, PRINTED_ONLY},
    {"FOF", nullptr, PRINTED_ONLY},
    {"FOF_PRIMARY_LINK_TYPES", "2", PRINTED_ONLY},
    {"VELTA_BH_ACCRETION", nullptr, PRINTED_AND_STORED},
    {"ENFORCE_EDDINGTON_LIMIT", nullptr, PRINTED_ONLY},
    {"BONDI", nullptr, PRINTED_ONLY},
    {"SWALLOWGAS", nullptr, PRINTED_ONLY},
    {"EVALPOTENTIAL", nullptr, PRINTED_ONLY},
    {"REPOSITION_ON_POTMIN", nullptr, PRINTED_ONLY},
    {"BH_USE_GASVEL_IN_BONDI", nullptr, PRINTED_ONLY},
    {"VELTA_BH_THERMALFEEDBACK", nullptr, PRINTED_AND_STORED},
    {"VELTA_BH_KOLV_MERGERS", nullptr, PRINTED_AND_STORED},
    {"VELTA_BH_MAX_MERGING_DISTANCE", nullptr, PRINTED_AND_STORED},
    {"VELTA_BH_MAX_REPOSITION_DISTANCE", nullptr, PRINTED_AND_STORED},
    {"BH_ANG_MOM_ACCRETION", nullptr, PRINTED_AND_STORED},
    {"KVQ_VELTA_FEEDBACK", nullptr, PRINTED_AND_STORED},
    {"VELTA_Z_DEP_FEEDBACK", nullptr, PRINTED_AND_STORED},
    {"VELTA_DETACH_BH_DENSITY", nullptr, PRINTED_AND_STORED},
    {"VELTA_PE_AGN_FIX_XW", nullptr, PRINTED_AND_STORED},
    {"FOF", nullptr, PRINTED_AND_STORED},
    {"FOF_PRIMARY_LINK_TYPES", "2", PRINTED_AND_STORED},
    {"FOF_SECONDARY_LINK_TYPES", "1+16+32", PRINTED_AND_STORED},
    {"VELTA_ASSIGN_HOSTHALO_MASS", nullptr, PRINTED_AND_STORED},
    {"VELTA_IO", nullptr, PRINTED_AND_STORED},
    {"VELTA_KOLV_SNAPSHOT", nullptr, PRINTED_AND_STORED},
    {"VELTA_HDF5_COMPRESSED_SNAPSHOT", nullptr, PRINTED_AND_STORED},
    {"VELTA_EXTRA_ARRAYS", nullptr, PRINTED_AND_STORED},
    {"VELTA_SNIPSHOTS", nullptr, PRINTED_AND_STORED},
    {"VELTA_SORT_OUTPUT", nullptr, PRINTED_AND_STORED},
    {"VELTA_SUPPRESS_MEMORY_TABLE_DUMP", nullptr, PRINTED_AND_STORED},
    {"VELTA_OUTPUT_GRID", nullptr, PRINTED_AND_STORED},
    {"VELTA_OUTPUT_LOS", nullptr, PRINTED_AND_STORED},
    {"MyMaxLosBuffer", PCX_STRINGIFY(PCX_MYMAXLOSBUFFER), PRINTED_ONLY},
    {"OUTPUTLINEOFSIGHT_PARTICLES", nullptr, PRINTED_ONLY},
    {"FERDANO_SPH", nullptr, PRINTED_AND_STORED},
    {"FERDANO_SPH_PRESSURE_ENTROPY", nullptr, PRINTED_AND_STORED},
    {"SPH_KERNEL_C2", nullptr, PRINTED_AND_STORED},
    {"CALDRIMON_REDUCED_SNIPSHOT_CONTENT", nullptr, PRINTED_AND_STORED},
    {"CALDRIMON_SUPPRESS_HASH_IN_SNIPSHOTS", nullptr, PRINTED_AND_STORED},
    {"QJ_FIX_RR_IN_LUMTRAK", nullptr, PRINTED_AND_STORED},
    {"QJ_FREE_FILENUM", nullptr, PRINTED_AND_STORED},
};

// Printed after the option list and stored as the SVN_Version attribute, so both outputs carry the
// same text.
constexpr const char *SVN_VERSION = "exported";

}  // namespace

// Prints every entry, including the PRINTED_ONLY ones, so the printed list is longer than the
// stored one. FOF and FOF_PRIMARY_LINK_TYPES appear in the array twice, once per use, so they are
// printed twice but stored once.
void output_compile_time_options(void)
{
  for(const compile_time_option &option : CompileTimeOptions)
    {
      // Entries with a value print as "NAME=value", for example "ASMTH=1.25". Switches print the
      // bare name.
      if(option.value)
        printf("        %s=%s\n", option.name, option.value);
      else
        printf("        %s\n", option.name);
    }
  // Follows the options and ends with a blank line.
  printf("svn version:%s\n\n", SVN_VERSION);
}

/* Stored as "NAME " for a switch and "NAME value" otherwise, numbered from 0
 * in list order. */
void write_config_settings_in_hdf5(hid_t handle)
{
  // Counts stored entries only, so the numbering has no gaps.
  int index = 0;
  for(const compile_time_option &option : CompileTimeOptions)
    {
      // A skipped entry does not advance index. For example, VELTA_BH is stored as
      // Config_option_036. The PRINTED_ONLY entries after it take no number, so VELTA_BH_ACCRETION
      // is stored as Config_option_037.
      if(option.use != PRINTED_AND_STORED)
        continue;

      // "Config_option_" plus three digits needs 17 characters and a terminator, well inside 32
      // bytes. An index of 1000 or more gives four digits and still fits.
      char attribute_name[32], text[HDF5_TEXT_LENGTH];
      // %03d zero-pads to three digits, for example index 5 gives "Config_option_005". The
      // post-increment uses the current value before advancing.
      snprintf(attribute_name, sizeof(attribute_name), "Config_option_%03d", index++);
      // A switch has no value, so the empty string is used and the text ends in a space, for
      // example "LONGIDS ". A valued entry gives, for example, "RCUT 4.5". snprintf cuts text
      // longer than HDF5_TEXT_LENGTH-1 characters and still terminates it.
      snprintf(text, sizeof(text), "%s %s", option.name, option.value ? option.value : "");
      write_text_attribute_in_hdf5(handle, attribute_name, text);
    }
  // Written after all the numbered options, under a fixed name that is outside the Config_option_
  // sequence.
  write_text_attribute_in_hdf5(handle, "SVN_Version", SVN_VERSION);
}
