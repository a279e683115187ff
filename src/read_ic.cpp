/* Reading of particle files: initial conditions and stored snapshots or
 * snipshots in plain binary (records framed by length markers), labelled
 * binary (a label record before every record) and HDF5.  One task of each
 * group of tasks opens a file, reads it block by block in chunks of the
 * transfer buffer and sends every chunk to the task that keeps those
 * particles.  After the last file the particles are completed: masses from
 * the mass table, gas twins of the dark matter on a fresh start, the links
 * of stars and black holes to their records, initial energies and metal
 * masses. */
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include <hdf5.h>
#include <mpi.h>

#include "allvars.h"
#include "proto.h"
#include "velta/velta_vars.h"

namespace {

constexpr int HDF5_FILE_FORMAT = 3; /* the ICFormat of HDF5 sets */
constexpr int TAG_HEADER = 11;
constexpr int TAG_DATA = 12;
constexpr int HEADER_BYTES = 256;
constexpr int LABEL_RECORD_MARKER = 8;

/* BOLTZMANN / PROTONMASS / (GAMMA - 1): erg per gram and kelvin for mu = 1 */
constexpr double U_PER_KELVIN_CGS = 123818605.763482;
constexpr double MU_IONISED = 0.5882352941176471; /* 4 / (3 + 5 X), X = 0.76 */
constexpr double MU_NEUTRAL = 1.2195121951219512; /* 4 / (1 + 3 X) */

/* The format of the set being read: ICFormat for initial conditions, HDF5
 * (3) for the run's own snapshots and snipshots. */
int FileFormat;

/* Files this task has read so far in the current read_ic: the first one
 * fixes the totals and the capacities and takes the arrays. */
int FilesReadByTask;

/* Whether the positions in CommBuffer are doubles (else floats) for the
 * block being stored. */
int PositionsInDouble;


/* The file that a reading task has open. */
struct particle_file {
  const char *name;
  FILE *fd;
  hid_t hdf5_file;
  hid_t hdf5_grp[PARTTYPE_COUNT];
  struct hdf5_error_report saved_report;
};

/* The HDF5 datasets of one block and type: one, or the nine element
 * datasets of an element-abundance group. */
struct block_source {
  hid_t group;
  hid_t dataset[BG_NELEMENTS];
  int ndatasets;
};

/* Stored outputs (snapshots, snipshots) hold positions in double precision,
 * initial conditions in single precision. */
int reading_stored_output(void)
{
  return RestartFlag == 2 || RestartFlag == 3 || RestartFlag == 6 || RestartFlag == 20;
}

int never_read(enum iofields blocknr)
{
  switch(blocknr)
    {
      case IO_GRNR:
      case IO_SUBN:
      case IO_GRCN:
      case IO_VELTA_HOST_HALO_TVIR_FROM_MASS:
      case IO_VELTA_HOST_HALO_TVIR_FROM_VELDISP:
      case IO_VELTA_HOST_HALO_VELDISP:
        return 1;
      /* a run finds the black holes' surroundings anew at its first step;
       * the catalogues of a stored output write them into the group-particle
       * files as the output holds them */
      case IO_VELTA_BH_DENSITY:
      case IO_VELTA_BH_WDENSITY:
      case IO_VELTA_BH_CSND:
      case IO_VELTA_BH_PRESSURE:
      case IO_VELTA_BH_GAS_VEL:
        return RestartFlag != 3 && RestartFlag != 6;
      default:
        return 0;
    }
}

/* The blocks a snipshot offers to the group finder of run mode 6: all it
 * stores.  Its gas temperatures stand in for the hydrogen and helium
 * fractions it lacks, and its stars keep their smoothed metallicities and
 * oxygen and iron abundances. */
int read_from_snipshot(enum iofields blocknr)
{
  return blockpresent_smallsnap(blocknr) && !never_read(blocknr);
}

/* Which present blocks the run mode reads; a file must hold every one of
 * them that its particles carry.  A start from initial conditions takes the
 * gas energies as internal energies and never uses entropies, which many
 * initial conditions do not hold.  The power spectrum needs only the
 * particles themselves, and restarts from snapshots take everything but the
 * internal energies, since the stored entropies are what the run continues
 * with.  The catalogues of a stored output take its energies too: with the
 * entropies they give the weighted densities of the output's time. */
int block_is_read(enum iofields blocknr)
{
  if(RestartFlag == 6)
    return read_from_snipshot(blocknr);

  /* a block that no output of this build stores cannot be read back */
  if(!blockpresent(blocknr, 0) || never_read(blocknr))
    return 0;

  switch(RestartFlag)
    {
      case 0:
        return blocknr <= IO_U && blocknr != IO_ENTROPY;
      case 5:
        return blocknr <= IO_MASS;
      case 2:
      case 4:
      case 20:
        return blocknr != IO_U;
      case 3:
        return 1;
      default:
        return 0;
    }
}

/* Blocks whose type-4 values go into the star records MetP. */
int star_record_block(enum iofields blocknr)
{
  switch(blocknr)
    {
      case IO_VELTA_AGE:
      case IO_VELTA_METALS:
      case IO_VELTA_METALS_SMOOTHED:
      case IO_VELTA_METALLICITY:
      case IO_VELTA_METALLICITY_SMOOTHED:
      case IO_VELTA_INITIAL_MASS:
      case IO_VELTA_STAR_GAS_DENSITY:
      case IO_VELTA_STAR_FE:
      case IO_VELTA_IRON_FROM_SNIA:
      case IO_VELTA_IRON_FROM_SNIA_SMOOTHED:
      case IO_VELTA_MAX_TEMPERATURE:
      case IO_VELTA_TIME_MAX_TEMPERATURE:
      case IO_VELTA_Z_WEIGHTED_REDSHIFT:
      case IO_VELTA_HOST_HALO_TVIR:
      case IO_VELTA_MASS_FROM_SNIA:
      case IO_VELTA_METALS_FROM_SNIA:
      case IO_VELTA_MASS_FROM_SNII:
      case IO_VELTA_METALS_FROM_SNII:
      case IO_VELTA_MASS_FROM_AGB:
      case IO_VELTA_METALS_FROM_AGB:
      case IO_VELTA_LASTENRICH:
      case IO_VELTA_ENRICHCOUNTER:
      case IO_VELTA_METALS_SMOOTHED_OXYGEN:
      case IO_VELTA_METALS_SMOOTHED_IRON:
      case IO_VELTA_METALLICITY_SMOOTHED_STARSONLY:
        return 1;
      default:
        return 0;
    }
}

/* Blocks that go into the black-hole records BHP. */
int bh_record_block(enum iofields blocknr)
{
  switch(blocknr)
    {
      case IO_BHMASS:
      case IO_BHMDOT:
      case IO_VELTA_BH_ENERGY:
      case IO_VELTA_BH_DENSITY:
      case IO_VELTA_BH_WDENSITY:
      case IO_VELTA_BH_CSND:
      case IO_VELTA_BH_PRESSURE:
      case IO_VELTA_BH_ACCRMASS:
      case IO_VELTA_BH_NSEEDS:
      case IO_VELTA_BH_AGE:
      case IO_VELTA_BH_GAS_VEL:
      case IO_VELTA_BH_PROGENITOR:
      case IO_VELTA_BH_MERGER_TIME:
        return 1;
      default:
        return 0;
    }
}

/* What particle data can hold of a block's values: every real value stored
 * into the particle records must be a finite number, and a mass, an
 * entropy or an internal energy must not be negative either.  Integer blocks, and the
 * blocks that are read and dropped, are not checked. */
enum value_rule { NOT_CHECKED, FINITE, FINITE_NOT_NEGATIVE };

value_rule value_rule_of(enum iofields blocknr)
{
  switch(blocknr)
    {
      case IO_MASS:
      case IO_SECONDORDERMASS:
      case IO_BHMASS:
      case IO_VELTA_INITIAL_MASS:
      case IO_ENTROPY:
      case IO_U:
        return FINITE_NOT_NEGATIVE;
      case IO_DOUBLE_POS:
      case IO_VEL:
      case IO_RHO:
      case IO_VELTA_SNIP_RHO:
      case IO_HSML:
      case IO_BHMDOT:
      case IO_VELTA_AGE:
      case IO_VELTA_METALS:
      case IO_VELTA_METALS_SMOOTHED:
      case IO_VELTA_METALLICITY:
      case IO_VELTA_METALLICITY_SMOOTHED:
      case IO_VELTA_SFFLAG:
      case IO_VELTA_SFR:
      case IO_VELTA_STAR_GAS_DENSITY:
      case IO_VELTA_STAR_FE:
      case IO_VELTA_IRON_FROM_SNIA:
      case IO_VELTA_IRON_FROM_SNIA_SMOOTHED:
      case IO_VELTA_MAX_TEMPERATURE:
      case IO_VELTA_TIME_MAX_TEMPERATURE:
      case IO_VELTA_Z_WEIGHTED_REDSHIFT:
      case IO_VELTA_HOST_HALO_TVIR:
      case IO_VELTA_MASS_FROM_SNIA:
      case IO_VELTA_METALS_FROM_SNIA:
      case IO_VELTA_MASS_FROM_SNII:
      case IO_VELTA_METALS_FROM_SNII:
      case IO_VELTA_MASS_FROM_AGB:
      case IO_VELTA_METALS_FROM_AGB:
      case IO_VELTA_BH_ENERGY:
      case IO_VELTA_BH_DENSITY:
      case IO_VELTA_BH_WDENSITY:
      case IO_VELTA_BH_CSND:
      case IO_VELTA_BH_PRESSURE:
      case IO_VELTA_BH_ACCRMASS:
      case IO_VELTA_BH_AGE:
      case IO_VELTA_BH_GAS_VEL:
      case IO_VELTA_BH_MERGER_TIME:
      case IO_VELTA_LASTENRICH:
      case IO_VELTA_METALS_SMOOTHED_OXYGEN:
      case IO_VELTA_METALS_SMOOTHED_IRON:
      case IO_VELTA_METALLICITY_SMOOTHED_STARSONLY:
        return FINITE;
      /* kept only from a snipshot, which has no abundances to find it with */
      case IO_VELTA_TEMP:
        return RestartFlag == 6 ? FINITE : NOT_CHECKED;
      default:
        return NOT_CHECKED;
    }
}

/* The first value of this task's share of the file being read that
 * particle data cannot hold.  It is reported once the whole file is
 * stored: positions and velocities come before the IDs that name the
 * particle. */
struct refused_value {
  int found;
  enum iofields blocknr;
  int index;     /* slot in P */
  int component; /* value within the particle's element */
  double value;
};

struct refused_value RefusedValue;

/* Two labels are shared by two blocks each ("EMXT", "BHPR").  A labelled
 * file holds such blocks in block order, so a block is the n-th record of
 * its label, n counting the blocks of smaller number with that label that
 * files hold. */
int label_occurrence(enum iofields blocknr)
{
  char label[4], other[4];
  get_Tab_IO_Label(blocknr, label);

  int n = 0;
  for(int b = 0; b < blocknr; b++)
    if(blockpresent((enum iofields) b, 0))
      {
        memset(other, 0, sizeof(other));
        get_Tab_IO_Label((enum iofields) b, other);
        if(memcmp(label, other, 4) == 0)
          n++;
      }
  return n;
}

int share_of_rank(int count, int rank, int ntask)
{
  return count / ntask + (rank < count % ntask ? 1 : 0);
}

long long type_total(int type)
{
  return (long long) header.npartTotal[type] + (((long long) header.npartTotalHighWord[type]) << 32);
}

size_t comm_buffer_bytes(void)
{
  return (size_t) (All.BufferSize * 1024.0 * 1024.0);
}

std::string numbered_file_name(const char *fname, int filenr)
{
  std::string name = std::string(fname) + "." + std::to_string(filenr);
  if(FileFormat == 3)
    name += ".hdf5";
  return name;
}

std::string single_file_name(const char *fname)
{
  std::string name = fname;
  if(FileFormat == 3)
    name += ".hdf5";
  return name;
}

/* ---- HDF5 ---- */

void read_attribute(hid_t group, const char *name, hid_t memtype, void *buf)
{
  hid_t attribute = my_hdf5_checked(H5Aopen(group, name, H5P_DEFAULT));
  my_hdf5_checked(H5Aread(attribute, memtype, buf));
  my_hdf5_checked(H5Aclose(attribute));
}

/* The counts, masses, time and file count of /Header; every other header
 * field keeps the value it had. */
void read_header_attributes_in_hdf5(hid_t hdf5_file)
{
  hid_t group = my_hdf5_checked(H5Gopen1(hdf5_file, "/Header"));
  read_attribute(group, "NumPart_ThisFile", H5T_NATIVE_INT, header.npart);
  read_attribute(group, "NumPart_Total", H5T_NATIVE_UINT, header.npartTotal);
  read_attribute(group, "NumPart_Total_HighWord", H5T_NATIVE_UINT, header.npartTotalHighWord);
  read_attribute(group, "MassTable", H5T_NATIVE_DOUBLE, header.mass);
  read_attribute(group, "ExpansionFactor", H5T_NATIVE_DOUBLE, &header.time);
  read_attribute(group, "NumFilesPerSnapshot", H5T_NATIVE_INT, &header.num_files);
  my_hdf5_checked(H5Gclose(group));
}


/* A file that does not exist is not an error of HDF5: the candidate names
 * are probed first, and only an existing file is handed to the library, so
 * that a damaged file stops the run instead of passing for a missing one. */
int file_exists(const char *name)
{
  FILE *fd = fopen(name, "r");
  if(!fd)
    return 0;
  fclose(fd);
  return 1;
}

hid_t hdf5_type_of_code(int datatype)
{
  switch(datatype)
    {
      case 0:
        return H5T_NATIVE_UINT;
      case 1:
        return H5T_NATIVE_FLOAT;
      case 2:
        return H5T_NATIVE_ULLONG;
      default:
        return H5T_NATIVE_DOUBLE;
    }
}

[[noreturn]] void wrong_dataset_shape(const struct particle_file *file, const char *name, int type, int rank,
                                      const hsize_t *dims, int expected_rows, int expected_values)
{
  printf("Task=%d: dataset '%s' of particle type %d in file '%s' has %llu rows of %llu values, expected %d rows of "
         "%d values.\n",
         ThisTask, name, type, file->name, (unsigned long long) dims[0],
         (unsigned long long) (rank == 2 ? dims[1] : 1), expected_rows, expected_values);
  fflush(stdout);
  endrun(1892);
}

/* A dataset must have one row per particle of the type that the header
 * announces and one column per value; otherwise the hyperslabs would read
 * short or mix columns. */
void check_dataset_shape(const struct particle_file *file, hid_t dataset, const char *name, int type, int values)
{
  hid_t space = my_hdf5_checked(H5Dget_space(dataset));
  int rank = my_hdf5_checked(H5Sget_simple_extent_ndims(space));
  hsize_t dims[2] = {0, 0};
  if(rank >= 1 && rank <= 2)
    my_hdf5_checked(H5Sget_simple_extent_dims(space, dims, NULL));
  my_hdf5_checked(H5Sclose(space));

  int expected_rank = values == 1 ? 1 : 2;
  if(rank != expected_rank || dims[0] != (hsize_t) header.npart[type] ||
     (rank == 2 && dims[1] != (hsize_t) values))
    wrong_dataset_shape(file, name, type, rank, dims, header.npart[type], values);
}

int is_element_group(const char *dataset_name)
{
  return strcmp(dataset_name, "ElementAbundance") == 0 || strcmp(dataset_name, "SmoothedElementAbundance") == 0;
}

/* A file that lacks data the run mode reads for particles it announces
 * stops the run naming the file, what is missing and whose it is, as all
 * particle data that cannot be used does.  `what` is the dataset or block
 * as the file would name it. */
[[noreturn]] void stop_on_missing_data(const char *fname, const std::string &what, enum iofields blocknr, int type)
{
  const char *whose = blocknr == IO_MASS ? ", whose mass-table entry is 0" : "";
  printf("Task=%d: file `%s' holds no %s for its %d particles of type %d%s; run mode %d needs it, the particle data "
         "cannot be used.\n",
         ThisTask, fname, what.c_str(), header.npart[type], type, whose, RestartFlag);
  if(FileFormat == 1)
    printf("A plain binary file holds one record for each block that the run mode reads, in block order (initial "
           "conditions: positions, velocities, IDs, the masses of the types without a mass-table entry, the "
           "entropies and the internal energies of gas).\n");
  fflush(stdout);
  endrun(1893);
}

/* What the run mode reads must be there: `name` in `group`, which the file
 * calls `path`. */
void require_in_hdf5_file(const struct particle_file *file, hid_t group, const char *name, const std::string &path,
                          enum iofields blocknr, int type)
{
  if(my_hdf5_checked(H5Lexists(group, name, H5P_DEFAULT)) <= 0)
    stop_on_missing_data(file->name, "\"" + path + "\"", blocknr, type);
}

/* The element groups are opened only for the blocks that read them, so that
 * initial conditions need not carry abundances they do not use. */
struct block_source open_block_source(const struct particle_file *file, enum iofields blocknr, int type)
{
  char dataset_name[IO_BLOCK_TEXT_LENGTH];
  get_dataset_name(blocknr, dataset_name);
  int values = get_values_per_blockelement(blocknr);
  std::string path = "PartType" + std::to_string(type) + "/" + dataset_name;
  require_in_hdf5_file(file, file->hdf5_grp[type], dataset_name, path, blocknr, type);

  struct block_source src;
  src.group = -1;
  if(is_element_group(dataset_name))
    {
      src.group = my_hdf5_checked(H5Gopen1(file->hdf5_grp[type], dataset_name));
      src.ndatasets = BG_NELEMENTS;
      for(int k = 0; k < BG_NELEMENTS; k++)
        {
          require_in_hdf5_file(file, src.group, ElementNames[k], path + "/" + ElementNames[k], blocknr, type);
          src.dataset[k] = my_hdf5_checked(H5Dopen1(src.group, ElementNames[k]));
          check_dataset_shape(file, src.dataset[k], ElementNames[k], type, 1);
        }
    }
  else
    {
      src.ndatasets = 1;
      src.dataset[0] = my_hdf5_checked(H5Dopen1(file->hdf5_grp[type], dataset_name));
      check_dataset_shape(file, src.dataset[0], dataset_name, type, values);
    }
  return src;
}

void close_block_source(struct block_source *src)
{
  for(int k = 0; k < src->ndatasets; k++)
    my_hdf5_checked(H5Dclose(src->dataset[k]));
  if(src->group >= 0)
    my_hdf5_checked(H5Gclose(src->group));
}

/* Rows first_row .. first_row + pc - 1 into CommBuffer as pc x values
 * elements of the memory type; HDF5 converts from the type in the file.
 * The nine element datasets fill one column each. */
void read_chunk_hdf5(const struct block_source *src, hsize_t first_row, int pc, int values, hid_t memtype)
{
  if(src->ndatasets == 1)
    {
      hsize_t start[2] = {first_row, 0}, count[2] = {(hsize_t) pc, (hsize_t) values};
      int rank = values == 1 ? 1 : 2;
      hid_t filespace = my_hdf5_checked(H5Dget_space(src->dataset[0]));
      my_hdf5_checked(H5Sselect_hyperslab(filespace, H5S_SELECT_SET, start, NULL, count, NULL));
      hid_t memspace = my_hdf5_checked(H5Screate_simple(rank, count, NULL));
      my_hdf5_checked(H5Dread(src->dataset[0], memtype, memspace, filespace, H5P_DEFAULT, CommBuffer));
      my_hdf5_checked(H5Sclose(memspace));
      my_hdf5_checked(H5Sclose(filespace));
      return;
    }

  hsize_t mem_dims[2] = {(hsize_t) pc, (hsize_t) src->ndatasets};
  hid_t memspace = my_hdf5_checked(H5Screate_simple(2, mem_dims, NULL));
  for(int k = 0; k < src->ndatasets; k++)
    {
      hsize_t file_start[1] = {first_row}, file_count[1] = {(hsize_t) pc};
      hid_t filespace = my_hdf5_checked(H5Dget_space(src->dataset[k]));
      my_hdf5_checked(H5Sselect_hyperslab(filespace, H5S_SELECT_SET, file_start, NULL, file_count, NULL));
      hsize_t mem_start[2] = {0, (hsize_t) k}, mem_count[2] = {(hsize_t) pc, 1};
      my_hdf5_checked(H5Sselect_hyperslab(memspace, H5S_SELECT_SET, mem_start, NULL, mem_count, NULL));
      my_hdf5_checked(H5Dread(src->dataset[k], memtype, memspace, filespace, H5P_DEFAULT, CommBuffer));
      my_hdf5_checked(H5Sclose(filespace));
    }
  my_hdf5_checked(H5Sclose(memspace));
}

/* ---- binary files ---- */

/* Finds the n-th label record with the given label (n = occurrence,
 * counted from 0) and leaves the file at the record that follows it. */
void find_block(const char *label, int occurrence, FILE *fd)
{
  rewind(fd);

  int found = 0;
  while(1)
    {
      int blksize;
      if(fread(&blksize, sizeof(int), 1, fd) != 1)
        break;

      if(blksize != LABEL_RECORD_MARKER)
        {
          printf("Incorrect Format (blksize=%u)!\n", (unsigned int) blksize);
          fflush(stdout);
          endrun(1891);
        }

      char blocklabel[4];
      int nextblock, blksize2;
      my_fread(blocklabel, 4, 1, fd);
      my_fread(&nextblock, sizeof(int), 1, fd);
      my_fread(&blksize2, sizeof(int), 1, fd);

      if(memcmp(blocklabel, label, 4) == 0 && found++ == occurrence)
        return;

      /* a record is at least its two markers long; anything shorter would
       * not move the file forward */
      if(nextblock < 8)
        {
          printf("Incorrect Format (record size %d after label '%c%c%c%c')!\n", nextblock, blocklabel[0],
                 blocklabel[1], blocklabel[2], blocklabel[3]);
          fflush(stdout);
          endrun(1891);
        }
      fseek(fd, nextblock, SEEK_CUR);
    }

  printf("Block '%c%c%c%c' not found !\n", label[0], label[1], label[2], label[3]);
  fflush(stdout);
  endrun(1890);
}

/* The header record of a binary file: marker, 256 bytes, marker.  Format 2
 * puts a label record in front. */
void read_binary_header(FILE *fd, int *blksize1, int *blksize2)
{
  my_fread(blksize1, sizeof(int), 1, fd);
  my_fread(&header, HEADER_BYTES, 1, fd);
  my_fread(blksize2, sizeof(int), 1, fd);
}

/* ---- the steps of read_ic ---- */

/* Task 0 reads the header of a candidate name without checks; returns
 * whether the file opened. */
int probe_header(const std::string &name)
{
  if(FileFormat == 3)
    {
      if(!file_exists(name.c_str()))
        return 0;
      struct hdf5_error_report saved_report;
      install_hdf5_error_handler(&saved_report);
      hid_t hdf5_file = my_hdf5_checked(H5Fopen(name.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT));
      read_header_attributes_in_hdf5(hdf5_file);
      my_hdf5_checked(H5Fclose(hdf5_file));
      restore_hdf5_error_report(&saved_report);
      return 1;
    }

  FILE *fd = fopen(name.c_str(), "r");
  if(!fd)
    return 0;
  if(FileFormat == 2)
    {
      char label_record[16];
      my_fread(label_record, sizeof(label_record), 1, fd);
    }
  int blksize1, blksize2;
  read_binary_header(fd, &blksize1, &blksize2);
  fclose(fd);
  return 1;
}

/* Finds the set: numbered files first, then a single file under the plain
 * name.  Returns 1 when the set is that single file.  Nothing to read ends
 * the run on every task with a failure status. */
int find_files(const char *fname)
{
  std::string first_name = numbered_file_name(fname, 0);
  std::string single_name = single_file_name(fname);

  header.num_files = 0;
  if(ThisTask == 0)
    probe_header(first_name);

  MPI_Barrier(MPI_COMM_WORLD);
  MPI_Bcast(&header, sizeof(header), MPI_BYTE, 0, MPI_COMM_WORLD);
  MPI_Barrier(MPI_COMM_WORLD);

  if(header.num_files > 0)
    return 0;

  if(ThisTask == 0)
    if(probe_header(single_name))
      header.num_files = 1;

  MPI_Barrier(MPI_COMM_WORLD);
  MPI_Bcast(&header, sizeof(header), MPI_BYTE, 0, MPI_COMM_WORLD);
  MPI_Barrier(MPI_COMM_WORLD);

  if(header.num_files > 0)
    return 1;

  if(ThisTask == 0)
    {
      printf("\nCan't find initial conditions file.\n");
      printf("neither as '%s'\nnor as '%s'\n", first_name.c_str(), single_name.c_str());
      fflush(stdout);
    }
  endrun_settings_error();
}

/* Initial conditions must start where the run starts. */
void check_ics_redshift(void)
{
  if(fabs(header.time - All.TimeBegin) <= 0.001)
    return;

  printf_at_collective_stop("%d: Redshift error, %g v. %g\n", ThisTask, header.time, All.TimeBegin);
  if(ThisTask == 0)
    {
      printf_at_collective_stop("\n\nI've found something odd!\n");
      printf_at_collective_stop("The time in the IC file is %g, while the starting time is %g.\n", header.time,
                                All.TimeBegin);
      printf_at_collective_stop("\nI better stop.\n");
    }
  endrun_collective(1);
}

/* Counts of a file that cannot be particle counts stop the run before any
 * of them sizes an array. */
void check_header_counts(const char *fname)
{
  long long sum = 0;
  for(int type = 0; type < PARTTYPE_COUNT; type++)
    {
      if(header.npart[type] < 0)
        {
          printf("Task=%d: file `%s' announces %d particles of type %d.\n", ThisTask, fname, header.npart[type], type);
          fflush(stdout);
          endrun(891);
        }
      sum += header.npart[type];
    }
  if(sum > INT_MAX)
    {
      printf("Task=%d: file `%s' announces %lld particles, more than one task can hold.\n", ThisTask, fname, sum);
      fflush(stdout);
      endrun(891);
    }
}

/* A mass-table entry is the mass of every particle of its type that the
 * file holds: it must be a mass like theirs.  Every task of the file's
 * group has the header and stops with the same words. */
void check_header_masses(const char *fname)
{
  for(int type = 0; type < PARTTYPE_COUNT; type++)
    if(particle_value_refused(header.mass[type], true))
      {
        std::string field = "MassTable[" + std::to_string(type) + "] (the mass of every particle of type " +
                            std::to_string(type) + ")";
        stop_on_refused_header_value(fname, field.c_str(), header.mass[type], "mass");
      }
}

/* The first file that a task reads fixes the totals, the mass table and
 * the capacities and takes the particle arrays and the transfer buffer. */
void set_totals_and_allocate(void)
{
  if(header.num_files <= 1)
    for(int type = 0; type < PARTTYPE_COUNT; type++)
      header.npartTotal[type] = header.npart[type];

  All.TotNumPart = 0;
  for(int type = 0; type < PARTTYPE_COUNT; type++)
    All.TotNumPart += type_total(type);
  All.TotN_gas = type_total(PARTTYPE_GAS);
  All.TotN_stars = type_total(PARTTYPE_STAR);

  /* one gas particle will be generated for every dark-matter particle */
  if(RestartFlag == 0)
    {
      All.TotN_gas += type_total(PARTTYPE_DM);
      All.TotNumPart += type_total(PARTTYPE_DM);
    }

  for(int type = 0; type < PARTTYPE_COUNT; type++)
    All.MassTable[type] = header.mass[type];

  /* A stored output may hold black holes; their records need room as well
   * as those that seeding will add. */
  long long total_bhs = type_total(PARTTYPE_BH);
  All.TotBHs = total_bhs > INT_MAX ? INT_MAX : (int) total_bhs;

  compute_particle_capacities();
  allocate_memory();

  size_t nbytes = comm_buffer_bytes();
  CommBuffer = mymalloc("CommBuffer", nbytes);

  if(RestartFlag >= 2)
    {
      All.TimeBegin = All.Time = header.time;
      set_cosmo_factors_for_current_time();
    }
}

void print_file_summary(const char *fname, int readTask, int lastTask)
{
  int nall = 0;
  for(int type = 0; type < PARTTYPE_COUNT; type++)
    nall += header.npart[type];

  long long tot[PARTTYPE_COUNT];
  for(int type = 0; type < PARTTYPE_COUNT; type++)
    tot[type] = type_total(type);

  printf("\nreading file `%s' on task=%d (contains %d particles.)\n"
         "distributing this file to tasks %d-%d\n"
         "Type 0 (gas):   %8d  (tot=%6d%09d) masstab=%g\n"
         "Type 1 (halo):  %8d  (tot=%6d%09d) masstab=%g\n"
         "Type 2 (disk):  %8d  (tot=%6d%09d) masstab=%g\n"
         "Type 3 (bulge): %8d  (tot=%6d%09d) masstab=%g\n"
         "Type 4 (stars): %8d  (tot=%6d%09d) masstab=%g\n"
         "Type 5 (bndry): %8d  (tot=%6d%09d) masstab=%g\n\n",
         fname, ThisTask, nall, readTask, lastTask, header.npart[0], (int) (tot[0] / 1000000000),
         (int) (tot[0] % 1000000000), All.MassTable[0], header.npart[1], (int) (tot[1] / 1000000000),
         (int) (tot[1] % 1000000000), All.MassTable[1], header.npart[2], (int) (tot[2] / 1000000000),
         (int) (tot[2] % 1000000000), All.MassTable[2], header.npart[3], (int) (tot[3] / 1000000000),
         (int) (tot[3] % 1000000000), All.MassTable[3], header.npart[4], (int) (tot[4] / 1000000000),
         (int) (tot[4] % 1000000000), All.MassTable[4], header.npart[5], (int) (tot[5] / 1000000000),
         (int) (tot[5] % 1000000000), All.MassTable[5]);
  fflush(stdout);
}

[[noreturn]] void not_enough_space(const char *what, int space, int need, int code)
{
  printf("Not enough space on task=%d%s (space for %d, need at least %d)\n", ThisTask, what, space, need);
  fflush(stdout);
  endrun(code);
}

/* Every array that the file's share will fill must have room for it. */
void check_capacities(const int *n, int ntotal)
{
  if(N_gas + n[PARTTYPE_GAS] > All.MaxPartSph)
    not_enough_space(" for SPH particles", All.MaxPartSph, N_gas + n[PARTTYPE_GAS], 172);
  if(NumPart + ntotal > All.MaxPart)
    not_enough_space("", All.MaxPart, NumPart + ntotal, 173);
  if(N_stars + n[PARTTYPE_STAR] > All.MaxPartMet)
    not_enough_space(" for star particles", All.MaxPartMet, N_stars + n[PARTTYPE_STAR], 174);
  if(N_BHs + n[PARTTYPE_BH] > All.MaxPartBH)
    not_enough_space(" for black-hole particles", All.MaxPartBH, N_BHs + n[PARTTYPE_BH], 175);
}

/* The new gas extends the gas block (records SphP at the same places); the
 * other new particles go behind the particles of earlier files, so that the
 * star and black-hole particles stand in the order of their records, which
 * are appended file by file.  New slots start out zeroed. */
void make_room(const int *n, int ntotal)
{
  int ngas = n[PARTTYPE_GAS];
  if(ngas > 0 && NumPart > N_gas)
    memmove(&P[N_gas + ngas], &P[N_gas], (size_t) (NumPart - N_gas) * sizeof(struct particle_data));

  if(ngas > 0)
    {
      memset(&P[N_gas], 0, (size_t) ngas * sizeof(struct particle_data));
      memset(&SphP[N_gas], 0, (size_t) ngas * sizeof(struct sph_particle_data));
    }
  if(ntotal > ngas)
    memset(&P[NumPart + ngas], 0, (size_t) (ntotal - ngas) * sizeof(struct particle_data));
  if(n[PARTTYPE_STAR] > 0)
    memset(&MetP[N_stars], 0, (size_t) n[PARTTYPE_STAR] * sizeof(struct met_particle_data));
  if(n[PARTTYPE_BH] > 0)
    memset(&BHP[N_BHs], 0, (size_t) n[PARTTYPE_BH] * sizeof(struct bh_particle_data));
}

/* The leading length marker of a block's record in a binary file (format 2
 * finds the record by its label first).  A plain file that ends where the
 * record should stand does not hold the block. */
int read_leading_marker(struct particle_file *file, enum iofields blocknr, const int *typelist)
{
  char label[5] = {0, 0, 0, 0, 0};
  get_Tab_IO_Label(blocknr, label);
  if(FileFormat == 2)
    find_block(label, label_occurrence(blocknr), file->fd);

  int next = fgetc(file->fd);
  if(next == EOF && feof(file->fd))
    {
      char dataset_name[IO_BLOCK_TEXT_LENGTH];
      get_dataset_name(blocknr, dataset_name);
      int type = 0;
      while(!typelist[type])
        type++;
      stop_on_missing_data(file->name, std::string("block '") + label + "' (\"" + dataset_name + "\")", blocknr, type);
    }
  ungetc(next, file->fd);

  int blksize1;
  my_fread(&blksize1, sizeof(int), 1, file->fd);
  return blksize1;
}

void read_trailing_marker(struct particle_file *file, enum iofields blocknr, int blksize1)
{
  int blksize2;
  my_fread(&blksize2, sizeof(int), 1, file->fd);
  if(blksize1 != blksize2)
    {
      printf("incorrect block-sizes detected!\n");
      printf("Task=%d   blocknr=%d  blksize1=%d  blksize2=%d\n", ThisTask, (int) blocknr, blksize1, blksize2);
      if(blocknr == IO_ID)
        printf("Possible mismatch of 32bit and 64bit ID's in IC file and CORVEX compilation !\n");
      fflush(stdout);
      endrun(1889);
    }
}

/* Reads one block of the open file on readTask and hands every member of
 * the group its share of each type, chunk by chunk. */
void read_block(struct particle_file *file, enum iofields blocknr, int readTask, int lastTask, const int *n,
                int ngas_before, int numpart_before)
{
  int typelist[PARTTYPE_COUNT];
  if(get_particles_in_block(blocknr, typelist) == 0)
    return;

  int hdf5 = FileFormat == 3;
  int values = get_values_per_blockelement(blocknr);
  int bytes_per_blockelement;
  hid_t memtype = -1;
  PositionsInDouble = hdf5 || reading_stored_output();
  if(hdf5)
    {
      /* HDF5 converts on reading: positions always come in double precision,
       * so that a stored snapshot loses nothing in any run mode */
      int datatype = blocknr == IO_DOUBLE_POS ? 3 : get_datatype_in_block(blocknr, 1);
      memtype = hdf5_type_of_code(datatype);
      bytes_per_blockelement = values * (int) H5Tget_size(memtype);
    }
  else
    bytes_per_blockelement = get_bytes_per_blockelement(blocknr, reading_stored_output() ? 0 : 1);

  size_t blockmaxlen = comm_buffer_bytes() / bytes_per_blockelement;
  if(blockmaxlen < 1)
    {
      printf("Task=%d: BufferSize=%g MB cannot hold one element of block %d (%d bytes).\n", ThisTask, All.BufferSize,
             (int) blocknr, bytes_per_blockelement);
      fflush(stdout);
      endrun(2);
    }

  int blksize1 = 0;
  if(ThisTask == readTask && !hdf5)
    blksize1 = read_leading_marker(file, blocknr, typelist);

  int ntask = lastTask - readTask + 1;
  int offset = 0;
  for(int type = 0; type < PARTTYPE_COUNT; type++)
    {
      if(!typelist[type])
        {
          offset += n[type];
          continue;
        }

      struct block_source src = {};
      if(ThisTask == readTask && hdf5)
        src = open_block_source(file, blocknr, type);

      /* gas extends the gas block, the other types follow the particles of
       * earlier files */
      int base = type == PARTTYPE_GAS ? ngas_before : numpart_before;
      hsize_t pcsum = 0;
      for(int task = readTask; task <= lastTask; task++)
        {
          if(star_record_block(blocknr))
            N_star_idx = N_stars;
          if(bh_record_block(blocknr))
            N_BH_idx = N_BHs;

          int left = share_of_rank(header.npart[type], task - readTask, ntask);
          while(left > 0)
            {
              int pc = left < (long long) blockmaxlen ? left : (int) blockmaxlen;
              int nbytes = pc * bytes_per_blockelement;

              if(ThisTask == readTask)
                {
                  if(hdf5)
                    read_chunk_hdf5(&src, pcsum, pc, values, memtype);
                  else
                    my_fread(CommBuffer, bytes_per_blockelement, pc, file->fd);
                  if(task != readTask)
                    MPI_Ssend(CommBuffer, nbytes, MPI_BYTE, task, TAG_DATA, MPI_COMM_WORLD);
                }

              if(ThisTask == task)
                {
                  if(task != readTask)
                    MPI_Recv(CommBuffer, nbytes, MPI_BYTE, readTask, TAG_DATA, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
                  empty_read_buffer(blocknr, base + offset, pc, type);
                  offset += pc;
                }

              pcsum += pc;
              left -= pc;
            }
        }

      if(ThisTask == readTask && hdf5)
        close_block_source(&src);
    }

  if(ThisTask == readTask && !hdf5)
    read_trailing_marker(file, blocknr, blksize1);
}

/* A plain file holds its records one after another in block order, the
 * entropies of initial conditions among them: a start passes over that
 * record without storing or checking values that it never uses. */
int record_passed_over(enum iofields blocknr)
{
  return FileFormat == 1 && RestartFlag == 0 && blocknr == IO_ENTROPY;
}

void pass_over_record(struct particle_file *file, enum iofields blocknr)
{
  int typelist[PARTTYPE_COUNT];
  long count = get_particles_in_block(blocknr, typelist);
  if(count == 0)
    return;

  int blksize1 = read_leading_marker(file, blocknr, typelist);
  fseek(file->fd, count * get_bytes_per_blockelement(blocknr, 1), SEEK_CUR);
  read_trailing_marker(file, blocknr, blksize1);
}

/* Opens the file on readTask and reads its header. */
void open_particle_file(struct particle_file *file, const char *fname)
{
  file->name = fname;
  file->fd = nullptr;
  file->hdf5_file = -1;
  for(int type = 0; type < PARTTYPE_COUNT; type++)
    file->hdf5_grp[type] = -1;

  if(FileFormat == 3)
    {
      if(!file_exists(fname))
        {
          printf("can't open file `%s' for reading initial conditions.\n", fname);
          fflush(stdout);
          endrun(123);
        }
      install_hdf5_error_handler(&file->saved_report);
      file->hdf5_file = my_hdf5_checked(H5Fopen(fname, H5F_ACC_RDONLY, H5P_DEFAULT));
      read_header_attributes_in_hdf5(file->hdf5_file);
      header.flag_ic_info = 0;
      for(int type = 0; type < PARTTYPE_COUNT; type++)
        if(header.npart[type] > 0)
          {
            /* the group of a type holds its positions first */
            std::string group_name = "PartType" + std::to_string(type);
            require_in_hdf5_file(file, file->hdf5_file, group_name.c_str(), group_name, IO_DOUBLE_POS, type);
            file->hdf5_grp[type] = my_hdf5_checked(H5Gopen1(file->hdf5_file, group_name.c_str()));
          }
      return;
    }

  file->fd = fopen(fname, "r");
  if(!file->fd)
    {
      printf("can't open file `%s' for reading initial conditions.\n", fname);
      fflush(stdout);
      endrun(123);
    }

  if(FileFormat == 2)
    {
      int blksize;
      char label[4];
      int nextblock;
      my_fread(&blksize, sizeof(int), 1, file->fd);
      my_fread(label, 4, 1, file->fd);
      my_fread(&nextblock, sizeof(int), 1, file->fd);
      printf("Reading header => '%c%c%c%c' (%d byte)\n", label[0], label[1], label[2], label[3], nextblock);
      my_fread(&blksize, sizeof(int), 1, file->fd);
    }

  int blksize1, blksize2;
  read_binary_header(file->fd, &blksize1, &blksize2);
  if(blksize1 != HEADER_BYTES || blksize2 != HEADER_BYTES)
    {
      printf("blksize1 = %d, blksize2 = %d\n", blksize1, blksize2);
      printf("incorrect header format\n");
      fflush(stdout);
      endrun(890);
    }
}

void close_particle_file(struct particle_file *file)
{
  if(file->fd)
    fclose(file->fd);
  for(int type = 0; type < PARTTYPE_COUNT; type++)
    if(file->hdf5_grp[type] >= 0)
      my_hdf5_checked(H5Gclose(file->hdf5_grp[type]));
  if(file->hdf5_file >= 0)
    {
      my_hdf5_checked(H5Fclose(file->hdf5_file));
      restore_hdf5_error_report(&file->saved_report);
    }
}

/* ---- completion after the last file ---- */

void assign_masses_from_mass_table(void)
{
  if(header.flag_ic_info == 2)
    return;

  for(int i = 0; i < NumPart; i++)
    if(All.MassTable[P[i].Type] != 0)
      P[i].Mass = All.MassTable[P[i].Type];
}

/* Every dark-matter particle of initial conditions gets a gas twin carrying
 * the baryon fraction of its mass.  The pair is pulled apart along the
 * diagonal by half a mean interparticle spacing, weighted so that its
 * centre of mass stays where the particle was.  IDs were doubled on
 * reading, so the twin's odd ID cannot collide with any other. */
void generate_gas_in_ics(void)
{
  int ndm = 0;
  for(int i = 0; i < NumPart; i++)
    if(P[i].Type == PARTTYPE_DM)
      ndm++;

  if(NumPart + ndm > All.MaxPart)
    {
      printf("Task=%d ends up getting more particles (%d) than allowed (%d)\n", ThisTask, NumPart + ndm, All.MaxPart);
      fflush(stdout);
      endrun(112);
    }
  if(N_gas + ndm > All.MaxPartSph)
    {
      printf("Task=%d ends up getting more SPH particles (%d) than allowed (%d)\n", ThisTask, N_gas + ndm,
             All.MaxPartSph);
      fflush(stdout);
      endrun(111);
    }

  if(ndm > 0)
    {
      memmove(&P[ndm], &P[0], (size_t) NumPart * sizeof(struct particle_data));
      if(N_gas > 0)
        memmove(&SphP[ndm], &SphP[0], (size_t) N_gas * sizeof(struct sph_particle_data));
      /* a twin's gas record starts from zero energy: InitGasTemp fills it */
      memset(&SphP[0], 0, (size_t) ndm * sizeof(struct sph_particle_data));
    }
  NumPart += ndm;
  N_gas += ndm;

  double rho = All.Omega0 * 3 * All.Hubble * All.Hubble / (8 * PI * All.G);
  double fb = All.OmegaBaryon / All.Omega0;
  double dm_fraction = (All.Omega0 - All.OmegaBaryon) / All.Omega0;

  /* Initial conditions for second-order perturbation theory hold the source
   * of the second-order displacement in Mass and keep the true mass aside
   * (the mass table, else OldAcc): the source is shared like a mass, and the
   * true mass too, so that the displacement gives each of the pair its
   * share of it.  The spacing of the pair follows the true mass. */
  bool second_order = header.flag_ic_info == 2;

  int g = 0;
  for(int j = ndm; j < NumPart; j++)
    if(P[j].Type == PARTTYPE_DM)
      {
        double true_mass = second_order ? second_order_true_mass(j) : P[j].Mass;
        double d = cbrt(true_mass / rho);
        P[g] = P[j];
        P[g].Mass *= fb;
        P[g].Type = PARTTYPE_GAS;
        P[g].ID += 1;
        P[j].Mass *= (1 - fb);
        if(second_order)
          {
            P[g].OldAcc = fb * true_mass;
            P[j].OldAcc = (1 - fb) * true_mass;
          }
        for(int k = 0; k < 3; k++)
          {
            P[j].Pos[k] += 0.5 * fb * d;
            P[g].Pos[k] -= 0.5 * dm_fraction * d;
          }
        g++;
      }

  All.MassTable[PARTTYPE_GAS] = 0;
  All.MassTable[PARTTYPE_DM] *= (1 - fb);
}

/* Records were filled in file order at running indices; particles stand in
 * the same order, so the k-th star owns star record k. */
void link_stars_and_black_holes(void)
{
  N_star_idx = 0;
  N_BH_idx = 0;
  for(int i = 0; i < NumPart; i++)
    {
      if(P[i].Type == PARTTYPE_STAR)
        {
          MetP[N_star_idx].PID = i;
          P[i].MetID = N_star_idx++;
        }
      else if(P[i].Type == PARTTYPE_BH)
        {
          BHP[N_BH_idx].PID = i;
          P[i].BHID = N_BH_idx++;
        }
    }
  myassert(N_star_idx == N_stars && N_BH_idx == N_BHs);
}

void set_initial_gas_energy(void)
{
  double mu = All.InitGasTemp > 1.0e4 ? MU_IONISED : MU_NEUTRAL;
  All.InitGasU = All.InitGasTemp * U_PER_KELVIN_CGS * All.UnitMass_in_g / All.UnitEnergy_in_cgs / mu;

  if(RestartFlag != 0 || !(All.InitGasTemp > 0))
    return;

  if(ThisTask == 0 && N_gas > 0 && SphP[0].Entropy == 0)
    {
      printf("Initializing u from InitGasTemp !\n");
      fflush(stdout);
    }

  for(int i = 0; i < N_gas; i++)
    if(SphP[i].Entropy == 0)
      SphP[i].Entropy = All.InitGasU;
}

/* Stored outputs hold element mass fractions; the run works with masses.
 * A star's smoothed abundances refer to its initial mass. */
void convert_abundances_to_metal_masses(void)
{
  if(ThisTask == 0)
    {
      printf(" Converting element abundances to metal masses ... \n");
      fflush(stdout);
    }

  N_gas = 0;
  for(int i = 0; i < NumPart; i++)
    if(P[i].Type == PARTTYPE_GAS)
      N_gas++;

  for(int i = 0; i < N_gas; i++)
    if(P[i].Type == PARTTYPE_GAS)
      for(int k = 0; k < BG_NELEMENTS; k++)
        {
          SphP[i].Metals[k] *= P[i].Mass;
          SphP[i].MetalsSmoothed[k] *= P[i].Mass;
        }

  /* a snipshot stores no initial masses: its stars keep the smoothed
   * abundances it stores as the fractions they are */
  for(int i = 0; i < NumPart; i++)
    if(P[i].Type == PARTTYPE_STAR)
      {
        struct met_particle_data *star = &MetP[P[i].MetID];
        for(int k = 0; k < BG_NELEMENTS; k++)
          {
            star->Metals[k] *= P[i].Mass;
            if(RestartFlag != 6)
              star->MetalsSmoothed[k] *= star->InitialMass;
          }
      }
}

void complete_particles(void)
{
  assign_masses_from_mass_table();

  if(RestartFlag == 0)
    {
      header.flag_entropy_instead_u = 0;
      generate_gas_in_ics();
    }

  velta_calculate_original_gas_mass();

  if(RestartFlag == 0)
    All.MassTable[PARTTYPE_BH] = 0;

  link_stars_and_black_holes();
  set_initial_gas_energy();
  velta_set_non_standard_physics_for_current_time();

  if(RestartFlag == 2 || RestartFlag == 3 || RestartFlag == 6 || RestartFlag == 20)
    convert_abundances_to_metal_masses();

  /* The conversion of a snapshot reads its stored entropies; they must not
   * be taken for thermal energies and converted once more. */
  if(RestartFlag == 4)
    header.flag_entropy_instead_u = 1;
}

/* Looks at the values of a chunk before they are stored and remembers the
 * first one that particle data cannot hold. */
void check_read_values(enum iofields blocknr, int offset, int pc)
{
  value_rule rule = value_rule_of(blocknr);
  if(rule == NOT_CHECKED || RefusedValue.found)
    return;

  const float *fp = (const float *) CommBuffer;
  const double *dp = (const double *) CommBuffer;
  int in_double = blocknr == IO_DOUBLE_POS && PositionsInDouble;
  int values = get_values_per_blockelement(blocknr);
  for(int n = 0; n < pc; n++)
    for(int k = 0; k < values; k++)
      {
        double v = in_double ? dp[(size_t) values * n + k] : fp[(size_t) values * n + k];
        if(!particle_value_refused(v, rule == FINITE_NOT_NEGATIVE))
          continue;
        RefusedValue = {1, blocknr, offset + n, k, v};
        return;
      }
}

/* A task whose share of the file holds a value that particle data cannot
 * hold stops the run before anything is computed or written from it,
 * naming the file, the block and the particle by its ID in the file. */
/* what a negative value of a block that may not hold one would be */
const char *negative_quantity_of(enum iofields blocknr)
{
  switch(blocknr)
    {
      case IO_ENTROPY:
        return "entropy";
      case IO_U:
        return "internal energy";
      default:
        return "mass";
    }
}

void stop_on_refused_value(const char *fname)
{
  if(!RefusedValue.found)
    return;

  const refused_value &r = RefusedValue;
  char label[5] = {0, 0, 0, 0, 0}, dataset_name[IO_BLOCK_TEXT_LENGTH];
  get_Tab_IO_Label(r.blocknr, label);
  get_dataset_name(r.blocknr, dataset_name);

  std::string block = std::string("'") + label + "' (\"" + dataset_name;
  if(is_element_group(dataset_name))
    block += std::string("/") + ElementNames[r.component];
  block += "\"";
  if(get_values_per_blockelement(r.blocknr) > 1 && !is_element_group(dataset_name))
    block += ", component " + std::to_string(r.component);
  block += ")";

  /* IDs of initial conditions were doubled when they were stored */
  MyIDType id = RestartFlag == 0 ? P[r.index].ID / 2 : P[r.index].ID;
  stop_on_refused_particle_value(fname, block.c_str(), id, P[r.index].Type, r.value,
                                 negative_quantity_of(r.blocknr));
}

}  // namespace

/* Every reader of particle files holds its values to the same rule and
 * stops with the same words, so that a damaged file reads alike whatever
 * its format. */
bool particle_value_refused(double value, bool not_negative)
{
  return !std::isfinite(value) || (not_negative && value < 0);
}

static std::string refusal_reason(double value, const char *quantity)
{
  return std::isfinite(value) ? std::string("a negative ") + quantity : "not a finite number";
}

void stop_on_refused_particle_value(const char *fname, const char *block, MyIDType id, int type, double value,
                                    const char *quantity)
{
  printf("Task=%d: file `%s', block %s: particle ID=%llu (Type=%d) has the value %g, %s; the particle data cannot "
         "be used.\n",
         ThisTask, fname, block, (unsigned long long) id, type, value, refusal_reason(value, quantity).c_str());
  fflush(stdout);
  endrun(1893);
}

void stop_on_refused_header_value(const char *fname, const char *field, double value, const char *quantity)
{
  printf("Task=%d: file `%s', header field %s has the value %g, %s; the particle data cannot be used.\n", ThisTask,
         fname, field, value, refusal_reason(value, quantity).c_str());
  fflush(stdout);
  endrun(1893);
}

/* Assigns files firstfile .. firstfile + nfiles - 1 to the tasks firsttask
 * .. lasttask: the tasks are halved and the files split in proportion, until
 * every group of tasks has one file; the first task of a group opens it. */
void distribute_file(int nfiles, int firstfile, int firsttask, int lasttask, int *filenr, int *master, int *last)
{
  while(nfiles > 1)
    {
      int ntask = lasttask - firsttask + 1;
      int tasksleft = ntask / 2;
      int filesleft = (int) (((double) tasksleft) / ntask * nfiles);
      if(filesleft <= 0)
        filesleft = 1;
      if(filesleft > nfiles - 1)
        filesleft = nfiles - 1;
      int filesright = nfiles - filesleft;

      distribute_file(filesleft, firstfile, firsttask, firsttask + tasksleft - 1, filenr, master, last);

      nfiles = filesright;
      firstfile += filesleft;
      firsttask += tasksleft;
    }

  if(ThisTask >= firsttask && ThisTask <= lasttask)
    {
      *filenr = firstfile;
      *master = firsttask;
      *last = lasttask;
    }
}

void read_file(const char *fname, int readTask, int lastTask)
{
  struct particle_file file = {};
  if(ThisTask == readTask)
    {
      open_particle_file(&file, fname);
      for(int task = readTask + 1; task <= lastTask; task++)
        MPI_Ssend(&header, sizeof(header), MPI_BYTE, task, TAG_HEADER, MPI_COMM_WORLD);
    }
  else
    MPI_Recv(&header, sizeof(header), MPI_BYTE, readTask, TAG_HEADER, MPI_COMM_WORLD, MPI_STATUS_IGNORE);

  if(header.flag_doubleprecision)
    {
      if(ThisTask == readTask)
        {
          printf("\nProblem: Code not compiled with INPUT_IN_DOUBLEPRECISION, but input files are in double "
                 "precision!\n");
          fflush(stdout);
          endrun(10);
        }
      wait_for_endrun_elsewhere();
    }

  check_header_counts(fname);
  check_header_masses(fname);

  if(FilesReadByTask == 0)
    set_totals_and_allocate();
  FilesReadByTask++;

  if(ThisTask == readTask)
    print_file_summary(fname, readTask, lastTask);

  int ntask = lastTask - readTask + 1;
  int n[PARTTYPE_COUNT], ntotal = 0;
  for(int type = 0; type < PARTTYPE_COUNT; type++)
    {
      n[type] = share_of_rank(header.npart[type], ThisTask - readTask, ntask);
      ntotal += n[type];
    }

  check_capacities(n, ntotal);
  make_room(n, ntotal);

  int ngas_before = N_gas, numpart_before = NumPart;
  RefusedValue.found = 0;
  for(int bnr = 0; bnr < IO_LASTENTRY; bnr++)
    if(block_is_read((enum iofields) bnr))
      read_block(&file, (enum iofields) bnr, readTask, lastTask, n, ngas_before, numpart_before);
    else if(record_passed_over((enum iofields) bnr) && ThisTask == readTask)
      pass_over_record(&file, (enum iofields) bnr);
  stop_on_refused_value(fname);

  N_gas += n[PARTTYPE_GAS];
  N_stars += n[PARTTYPE_STAR];
  N_BHs += n[PARTTYPE_BH];
  NumPart += ntotal;

  if(ThisTask == readTask)
    close_particle_file(&file);
}

/* Stores pc elements of a block from CommBuffer; the first belongs to
 * particle `offset`.  Star and black-hole records are filled at the running
 * indices N_star_idx and N_BH_idx instead. */
void empty_read_buffer(enum iofields blocknr, int offset, int pc, int type)
{
  const float *fp = (const float *) CommBuffer;
  const double *dp = (const double *) CommBuffer;
  const MyIDType *ip = (const MyIDType *) CommBuffer;
  const unsigned int *up = (const unsigned int *) CommBuffer;

  check_read_values(blocknr, offset, pc);

  /* a value of a block carried by gas and stars: gas record or next star record */
  auto store_gas_star = [&](MyFloat sph_particle_data::*gas_field, MyFloat met_particle_data::*star_field) {
    if(type == PARTTYPE_GAS)
      for(int n = 0; n < pc; n++)
        SphP[offset + n].*gas_field = fp[n];
    else if(type == PARTTYPE_STAR)
      {
        for(int n = 0; n < pc; n++)
          MetP[N_star_idx + n].*star_field = fp[n];
        N_star_idx += pc;
      }
  };
  auto store_gas_star_elements = [&](MyFloat(sph_particle_data::*gas_field)[BG_NELEMENTS],
                                     MyFloat(met_particle_data::*star_field)[BG_NELEMENTS]) {
    if(type == PARTTYPE_GAS)
      for(int n = 0; n < pc; n++)
        for(int k = 0; k < BG_NELEMENTS; k++)
          (SphP[offset + n].*gas_field)[k] = fp[BG_NELEMENTS * n + k];
    else if(type == PARTTYPE_STAR)
      {
        for(int n = 0; n < pc; n++)
          for(int k = 0; k < BG_NELEMENTS; k++)
            (MetP[N_star_idx + n].*star_field)[k] = fp[BG_NELEMENTS * n + k];
        N_star_idx += pc;
      }
  };
  auto store_gas = [&](MyFloat sph_particle_data::*gas_field) {
    if(type == PARTTYPE_GAS)
      for(int n = 0; n < pc; n++)
        SphP[offset + n].*gas_field = fp[n];
  };
  /* values of a star or black-hole block (fp, or up and ip for its integer
   * blocks) into the next star or black-hole records */
  auto store_star = [&](auto met_particle_data::*star_field, const auto *values) {
    if(type == PARTTYPE_STAR)
      {
        for(int n = 0; n < pc; n++)
          MetP[N_star_idx + n].*star_field = values[n];
        N_star_idx += pc;
      }
  };
  auto store_bh = [&](auto bh_particle_data::*bh_field, const auto *values) {
    if(type == PARTTYPE_BH)
      {
        for(int n = 0; n < pc; n++)
          BHP[N_BH_idx + n].*bh_field = values[n];
        N_BH_idx += pc;
      }
  };

  switch(blocknr)
    {
      case IO_DOUBLE_POS:
        for(int n = 0; n < pc; n++)
          {
            for(int k = 0; k < 3; k++)
              P[offset + n].Pos[k] = PositionsInDouble ? dp[3 * n + k] : fp[3 * n + k];
            P[offset + n].Type = type;
          }
        break;

      case IO_VEL:
        for(int n = 0; n < pc; n++)
          for(int k = 0; k < 3; k++)
            P[offset + n].Vel[k] = fp[3 * n + k];
        break;

      case IO_ID:
        /* doubled on a fresh start: the gas twins take the odd numbers */
        for(int n = 0; n < pc; n++)
          P[offset + n].ID = RestartFlag == 0 ? 2 * ip[n] : ip[n];
        break;

      case IO_MASS:
        for(int n = 0; n < pc; n++)
          P[offset + n].Mass = fp[n];
        break;

      case IO_SECONDORDERMASS:
        for(int n = 0; n < pc; n++)
          {
            P[offset + n].OldAcc = P[offset + n].Mass;
            P[offset + n].Mass = fp[n];
          }
        break;

      case IO_ENTROPY:
        store_gas(&sph_particle_data::Entropy);
        break;

      case IO_U:
        /* the catalogues of a stored output keep its entropies; the energy
         * waits in the weighted density until start-up derives that from
         * both */
        if(RestartFlag == 3 || RestartFlag == 6)
          store_gas(&sph_particle_data::WeightedDensity);
        else
          store_gas(&sph_particle_data::Entropy);
        break;

      case IO_RHO:
      case IO_VELTA_SNIP_RHO:
        store_gas(&sph_particle_data::Density);
        break;

      case IO_HSML:
        for(int n = 0; n < pc; n++)
          P[offset + n].Hsml = fp[n];
        break;

      case IO_BHMASS:
        store_bh(&bh_particle_data::BH_Mass, fp);
        break;

      case IO_BHMDOT:
        store_bh(&bh_particle_data::BH_Mdot, fp);
        break;

      case IO_VELTA_AGE:
        store_star(&met_particle_data::StarBirthTime, fp);
        break;

      case IO_VELTA_METALS:
        store_gas_star_elements(&sph_particle_data::Metals, &met_particle_data::Metals);
        break;

      case IO_VELTA_METALS_SMOOTHED:
        store_gas_star_elements(&sph_particle_data::MetalsSmoothed, &met_particle_data::MetalsSmoothed);
        break;

      case IO_VELTA_METALLICITY:
        store_gas_star(&sph_particle_data::Metallicity, &met_particle_data::Metallicity);
        break;

      case IO_VELTA_METALLICITY_SMOOTHED:
        store_gas_star(&sph_particle_data::MetallicitySmoothed, &met_particle_data::MetallicitySmoothed);
        break;

      case IO_VELTA_SFFLAG:
        store_gas(&sph_particle_data::SfFlag);
        break;

      case IO_VELTA_SFR:
        store_gas(&sph_particle_data::Sfr);
        break;

      case IO_VELTA_INITIAL_MASS:
        store_star(&met_particle_data::InitialMass, fp);
        break;

      case IO_VELTA_STAR_GAS_DENSITY:
        store_star(&met_particle_data::BirthDensity, fp);
        break;

      case IO_VELTA_STAR_FE:
        store_star(&met_particle_data::f_E, fp);
        break;

      case IO_VELTA_IRON_FROM_SNIA:
        store_gas_star(&sph_particle_data::IronFromSNIa, &met_particle_data::IronFromSNIa);
        break;

      case IO_VELTA_IRON_FROM_SNIA_SMOOTHED:
        store_gas_star(&sph_particle_data::IronFromSNIaSmoothed, &met_particle_data::IronFromSNIaSmoothed);
        break;

      case IO_VELTA_MAX_TEMPERATURE:
        store_gas_star(&sph_particle_data::MaximumTemperature, &met_particle_data::MaximumTemperature);
        break;

      case IO_VELTA_TIME_MAX_TEMPERATURE:
        store_gas_star(&sph_particle_data::TimeMaximumTemperature, &met_particle_data::TimeMaximumTemperature);
        break;

      case IO_VELTA_Z_WEIGHTED_REDSHIFT:
        store_gas_star(&sph_particle_data::MetallicityWeightedRedshift,
                       &met_particle_data::MetallicityWeightedRedshift);
        break;

      case IO_VELTA_HOST_HALO_TVIR:
        if(type == PARTTYPE_STAR)
          {
            for(int n = 0; n < pc; n++)
              MetP[N_star_idx + n].HostHalo.Tvir = fp[n];
            N_star_idx += pc;
          }
        break;

      case IO_VELTA_MASS_FROM_SNIA:
        store_gas_star(&sph_particle_data::MassFromSNIa, &met_particle_data::MassFromSNIa);
        break;

      case IO_VELTA_METALS_FROM_SNIA:
        store_gas_star(&sph_particle_data::MetalsFromSNIa, &met_particle_data::MetalsFromSNIa);
        break;

      case IO_VELTA_MASS_FROM_SNII:
        store_gas_star(&sph_particle_data::MassFromSNII, &met_particle_data::MassFromSNII);
        break;

      case IO_VELTA_METALS_FROM_SNII:
        store_gas_star(&sph_particle_data::MetalsFromSNII, &met_particle_data::MetalsFromSNII);
        break;

      case IO_VELTA_MASS_FROM_AGB:
        store_gas_star(&sph_particle_data::MassFromAGB, &met_particle_data::MassFromAGB);
        break;

      case IO_VELTA_METALS_FROM_AGB:
        store_gas_star(&sph_particle_data::MetalsFromAGB, &met_particle_data::MetalsFromAGB);
        break;

      case IO_VELTA_BH_ENERGY:
        store_bh(&bh_particle_data::BH_Energy, fp);
        break;

      case IO_VELTA_BH_ACCRMASS:
        store_bh(&bh_particle_data::BH_CumlAccrMass, fp);
        break;

      case IO_VELTA_BH_DENSITY:
        store_bh(&bh_particle_data::BH_Density, fp);
        break;

      case IO_VELTA_BH_WDENSITY:
        store_bh(&bh_particle_data::BH_Weighted_Density, fp);
        break;

      case IO_VELTA_BH_CSND:
        store_bh(&bh_particle_data::BH_SoundSpeed, fp);
        break;

      case IO_VELTA_BH_PRESSURE:
        store_bh(&bh_particle_data::BH_Pressure, fp);
        break;

      case IO_VELTA_BH_GAS_VEL:
        if(type == PARTTYPE_BH)
          {
            for(int n = 0; n < pc; n++)
              for(int k = 0; k < 3; k++)
                BHP[N_BH_idx + n].BH_SurroundingGasVel[k] = fp[3 * n + k];
            N_BH_idx += pc;
          }
        break;

      case IO_VELTA_BH_NSEEDS:
        store_bh(&bh_particle_data::BH_CumlNumSeeds, up);
        break;

      case IO_VELTA_BH_AGE:
        store_bh(&bh_particle_data::BH_BirthTime, fp);
        break;

      case IO_VELTA_BH_PROGENITOR:
        store_bh(&bh_particle_data::BH_MostMassiveProgenitorID, ip);
        break;

      case IO_VELTA_BH_MERGER_TIME:
        store_bh(&bh_particle_data::BH_TimeLastMerger, fp);
        break;

      case IO_VELTA_LASTENRICH:
        store_star(&met_particle_data::LastEnrich_aexp, fp);
        break;

      case IO_VELTA_ENRICHCOUNTER:
        store_star(&met_particle_data::StellarEvolutionCounter, up);
        break;

      case IO_VELTA_METALLICITY_SMOOTHED_STARSONLY:
        store_star(&met_particle_data::MetallicitySmoothed, fp);
        break;

      case IO_VELTA_METALS_SMOOTHED_OXYGEN:
      case IO_VELTA_METALS_SMOOTHED_IRON:
        if(type == PARTTYPE_STAR)
          {
            const int element = element_index(blocknr == IO_VELTA_METALS_SMOOTHED_OXYGEN ? "Oxygen" : "Iron");
            for(int n = 0; n < pc; n++)
              MetP[N_star_idx + n].MetalsSmoothed[element] = fp[n];
            N_star_idx += pc;
          }
        break;

      /* a snapshot's temperatures follow from its abundances and energies;
       * a snipshot has no abundances to find them with */
      case IO_VELTA_TEMP:
        if(RestartFlag == 6)
          store_gas(&sph_particle_data::StoredTemperature);
        break;

      case IO_ACRB:
        break;

      case IO_LASTENTRY:
        endrun(220);

      default:
        break;
    }
}

namespace {

void read_particle_set(const char *fname, int format)
{
  CPU_Step[29] += measure_time();

  FileFormat = format;

  NumPart = N_gas = N_stars = N_BHs = 0;
  N_star_idx = N_BH_idx = 0;
  All.TotNumPart = 0;
  FilesReadByTask = 0;

  int single_file = find_files(fname);

  if(RestartFlag == 0)
    check_ics_redshift();

  auto file_name = [&](int filenr) {
    return single_file ? single_file_name(fname) : numbered_file_name(fname, filenr);
  };

  /* More files than tasks: every task reads whole files on its own, the
   * highest-numbered first, in turns that bound the files open at once. */
  int rest_files = header.num_files;
  while(rest_files > NTask)
    {
      fflush(stdout);
      MPI_Barrier(MPI_COMM_WORLD);

      std::string name = file_name(ThisTask + rest_files - NTask);
      int ngroups = (NTask + All.NumFilesWrittenInParallel - 1) / All.NumFilesWrittenInParallel;
      for(int gr = 0; gr < ngroups; gr++)
        {
          if(ThisTask % ngroups == gr)
            read_file(name.c_str(), ThisTask, ThisTask);
          MPI_Barrier(MPI_COMM_WORLD);
        }
      rest_files -= NTask;
    }

  /* The rest: one file per group of tasks, read by the group's first task. */
  if(rest_files > 0)
    {
      int filenr = 0, masterTask = 0, lastTask = NTask - 1;
      if(rest_files > 1)
        distribute_file(rest_files, 0, 0, NTask - 1, &filenr, &masterTask, &lastTask);

      std::string name = file_name(filenr);
      int ngroups = (rest_files + All.NumFilesWrittenInParallel - 1) / All.NumFilesWrittenInParallel;
      for(int gr = 0; gr < ngroups; gr++)
        {
          if(filenr / All.NumFilesWrittenInParallel == gr)
            read_file(name.c_str(), masterTask, lastTask);
          MPI_Barrier(MPI_COMM_WORLD);
        }
    }

  myfree(CommBuffer);
  CommBuffer = nullptr;

  complete_particles();

  MPI_Barrier(MPI_COMM_WORLD);
  if(ThisTask == 0)
    {
      printf("reading done.\n");
      printf("Total number of particles :  %d%09d\n\n", (int) (All.TotNumPart / 1000000000),
             (int) (All.TotNumPart % 1000000000));
      fflush(stdout);
    }

  CPU_Step[26] += measure_time();
}

}  // namespace

void read_ic(const char *fname)
{
  read_particle_set(fname, All.ICFormat);
}

/* Every snapshot and snipshot of this system is an HDF5 set, whatever
 * SnapFormat says and whatever format the initial conditions had. */
void read_stored_output(const char *fname)
{
  read_particle_set(fname, HDF5_FILE_FORMAT);
}
