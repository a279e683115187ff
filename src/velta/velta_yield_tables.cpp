/* The yield and lifetime tables: task 0 reads the four HDF5 files of
 * YieldTablePath, and two packed broadcasts (the counts, then the tables)
 * give every task the same tables.  Every table row is one contiguous array
 * in the memory arena; a table of two or three indices is an array of row
 * pointers, metallicity first, then species, then mass. */
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <mpi.h>

#include "../allvars.h"
#include "../proto.h"
#include "velta_yields.h"

// Table definitions shared across the program: task 0 fills them in read_yield_tables, and the
// other tasks receive the same counts and values through bcast_yield_table_dim and
// bcast_yield_tables.
struct YieldTypeIa yieldsSNIa;
struct YieldTypeII_and_AGB yieldsSNII, yieldsAGB;
struct Lifetime_Table Lifetimes;

namespace {

const char *const READER = "[read_yield_tables()]";

std::string table_path(const char *file_name)
{
  // Joins YieldTablePath and the file name with one '/', so a path that already ends in '/' gives
  // a doubled separator, which the file system accepts.
  return std::string(All.YieldTablePath) + "/" + file_name;
}

void open_yield_file(struct table_file *t, const char *file_name)
{
  const std::string path = table_path(file_name);
  // A file that will not open ends the run with code 101; the flush makes the message appear
  // before endrun.
  if(table_file_open(t, READER, path) != 0)
    {
      printf("[read_yield_tables()]: unable to open file %s\n", path.c_str());
      fflush(stdout);
      endrun(101);
    }
}

/* Tasks other than 0 receive each species name into a buffer of
 * ELEMENT_NAME_LENGTH bytes (task 0 holds the names it read). */
void allocate_name_buffers(const char *name, char **names, int n)
{
  // Task 0 returns at once because read_species_names overwrites each pointer with a mystrdup
  // copy, while the other tasks need fixed buffers for MPI_Unpack to write into.
  if(ThisTask == 0)
    return;
  // One block of n fields with names[k] pointing at field k; the unpacked names need no terminator
  // of their own because each packed field is zero-padded.
  char *buffers = (char *) mymalloc(name, (size_t) n * ELEMENT_NAME_LENGTH);
  for(int k = 0; k < n; k++)
    names[k] = buffers + (size_t) k * ELEMENT_NAME_LENGTH;
}

/* Species names travel in fields of ELEMENT_NAME_LENGTH bytes. */
void read_species_names(const struct table_file *t, int n, char **names)
{
  std::vector<std::string> read = table_read_strings(t, "Species_names", n);
  for(int k = 0; k < n; k++)
    {
      // A name must fit with its terminating NUL in one ELEMENT_NAME_LENGTH field, as
      // transfer_names sends it, so at most ELEMENT_NAME_LENGTH - 1 characters; an empty name is
      // also rejected.
      if(read[k].empty() || read[k].size() >= (size_t) ELEMENT_NAME_LENGTH)
        table_file_error(t, "species name '" + read[k] + "' must have 1 to " +
                                std::to_string(ELEMENT_NAME_LENGTH - 1) + " characters");
      names[k] = mystrdup(read[k].c_str());
    }
}

/* Masses must be positive and increasing (they are interpolated in log10),
 * metallicities not decreasing (columns are searched in order). */
void check_axis(const struct table_file *t, const char *dataset, const double *values, int n, bool masses)
{
  for(int k = 0; k < n; k++)
    {
      // For masses, !(v > 0) also rejects NaN, and equal neighbours fail, so {1, 1, 2} stops at k
      // = 1; for metallicities only NaN and a decrease fail, so {0, 0, 0.02} passes.
      bool bad = masses ? (!(values[k] > 0) || (k > 0 && !(values[k] > values[k - 1])))
                        : (std::isnan(values[k]) || (k > 0 && values[k] < values[k - 1]));
      if(bad)
        table_file_error(t, std::string("dataset '") + dataset + "' must be " +
                                (masses ? "positive and increasing" : "not decreasing"));
    }
}

void read_type_ii_and_agb_counts(const char *file_name, struct YieldTypeII_and_AGB *table)
{
  struct table_file t;
  open_yield_file(&t, file_name);
  // The last argument of table_read_count is the smallest count accepted, as the two-mass minimum
  // below relies on.
  table->N_ELEMENTS = table_read_count(&t, "Number_of_species", 1);
  /* the resampling interpolates between at least two masses */
  table->N_MASS = table_read_count(&t, "Number_of_masses", 2);
  table->N_Z = table_read_count(&t, "Number_of_metallicities", 1);
  // Only counts are read in this pass; the file is reopened after allocate_yield_tables has sized
  // the arrays from these counts.
  table_file_close(&t);
}

void read_type_ii_and_agb_data(const char *file_name, struct YieldTypeII_and_AGB *table)
{
  struct table_file t;
  open_yield_file(&t, file_name);
  read_species_names(&t, table->N_ELEMENTS, table->ElementName);

  // Copies as hsize_t because table_read_doubles takes the dataset's dimensions through a pointer.
  hsize_t nmass = table->N_MASS, nz = table->N_Z;
  table_read_doubles(&t, "Masses", 1, &nmass, table->Mass);
  check_axis(&t, "Masses", table->Mass, table->N_MASS, true);
  table_read_doubles(&t, "Metallicities", 1, &nz, table->Metallicity);
  check_axis(&t, "Metallicities", table->Metallicity, table->N_Z, false);

  // One group name per metallicity, naming the group under /Yields that holds that metallicity's
  // three datasets.
  std::vector<std::string> groups = table_read_strings(&t, "Yield_names", nz);
  for(int i = 0; i < table->N_Z; i++)
    {
      // A '/' would open a nested HDF5 path once the name is joined to "/Yields/", so it is
      // refused along with an empty name.
      if(groups[i].empty() || groups[i].find('/') != std::string::npos)
        table_file_error(&t, "yield group name '" + groups[i] + "' must be non-empty and without '/'");
      const std::string group = "/Yields/" + groups[i];
      hsize_t dims[2] = {(hsize_t) table->N_ELEMENTS, nmass};
      // Reading the whole species-by-mass dataset into Yield[i][0] works because
      // allocate_table_row_sets lays the N_ELEMENTS rows of set i one after another.
      table_read_doubles(&t, (group + "/Yield").c_str(), 2, dims, table->Yield[i][0]);
      table_read_doubles(&t, (group + "/Ejected_mass").c_str(), 1, &nmass, table->Ejecta[i], TABLE_NON_NEGATIVE);
      table_read_doubles(&t, (group + "/Total_Metals").c_str(), 1, &nmass, table->TotalMetals[i]);
    }
  table_file_close(&t);
}

/* Packs on task 0, unpacks on the others, or only measures the packed size;
 * one routine walks the tables for all three, so that the order of the
 * message is written down once. */
enum transfer_mode { MEASURE, PACK, UNPACK };

// size is the running byte total in MEASURE and the buffer length in PACK and UNPACK; position is
// the MPI cursor that each PACK or UNPACK call advances from 0.
struct packed_buffer {
  transfer_mode mode;
  char *buf;
  int size;
  int position;
};

void transfer(packed_buffer *pb, void *data, int count, MPI_Datatype type)
{
  switch(pb->mode)
    {
      case MEASURE:
        {
          int bytes;
          // MPI_Pack_size gives an upper bound, so the summed bounds are always enough for the
          // packed data.
          MPI_Pack_size(count, type, MPI_COMM_WORLD, &bytes);
          pb->size += bytes;
        }
        break;
      case PACK:
        MPI_Pack(data, count, type, pb->buf, pb->size, &pb->position, MPI_COMM_WORLD);
        break;
      case UNPACK:
        MPI_Unpack(pb->buf, pb->size, &pb->position, data, count, type, MPI_COMM_WORLD);
        break;
    }
}

void transfer_names(packed_buffer *pb, char **names, int n)
{
  for(int k = 0; k < n; k++)
    {
      // The field is zeroed and strncpy copies at most ELEMENT_NAME_LENGTH - 1 bytes, so every
      // packed name ends in NUL; in MEASURE the field only supplies the size.
      char field[ELEMENT_NAME_LENGTH] = {0};
      if(pb->mode == PACK)
        strncpy(field, names[k], ELEMENT_NAME_LENGTH - 1);
      // On UNPACK the bytes go straight into names[k], an ELEMENT_NAME_LENGTH buffer from
      // allocate_name_buffers.
      transfer(pb, pb->mode == UNPACK ? names[k] : field, ELEMENT_NAME_LENGTH, MPI_CHAR);
    }
}

// The counts are not in this message: they must already match on every task, since they set the
// length of each item in all three modes.
void transfer_type_ii_and_agb(packed_buffer *pb, struct YieldTypeII_and_AGB *table)
{
  transfer_names(pb, table->ElementName, table->N_ELEMENTS);
  transfer(pb, table->Mass, table->N_MASS, MPI_DOUBLE);
  transfer(pb, table->Metallicity, table->N_Z, MPI_DOUBLE);
  for(int i = 0; i < table->N_Z; i++)
    {
      transfer(pb, table->Ejecta[i], table->N_MASS, MPI_DOUBLE);
      transfer(pb, table->TotalMetals[i], table->N_MASS, MPI_DOUBLE);
      for(int k = 0; k < table->N_ELEMENTS; k++)
        transfer(pb, table->Yield[i][k], table->N_MASS, MPI_DOUBLE);
    }
}

// The order here is the order of the message, and every mode walks it in the same way; UNPACK
// writes into the arrays, so on the other tasks allocate_yield_tables must already have run with
// the broadcast counts.
void transfer_tables(packed_buffer *pb)
{
  transfer_names(pb, yieldsSNIa.ElementName, yieldsSNIa.N_ELEMENTS);
  transfer(pb, yieldsSNIa.Yield, yieldsSNIa.N_ELEMENTS, MPI_DOUBLE);
  transfer(pb, &yieldsSNIa.TotalMetals_SPH, 1, MPI_DOUBLE);
  transfer_type_ii_and_agb(pb, &yieldsSNII);
  transfer_type_ii_and_agb(pb, &yieldsAGB);
  transfer(pb, Lifetimes.Mass, Lifetimes.N_MASS, MPI_DOUBLE);
  transfer(pb, Lifetimes.Metallicity, Lifetimes.N_Z, MPI_DOUBLE);
  for(int i = 0; i < Lifetimes.N_Z; i++)
    transfer(pb, Lifetimes.Dyingtime[i], Lifetimes.N_MASS, MPI_DOUBLE);
}

void allocate_type_ii_and_agb(struct YieldTypeII_and_AGB *table, const char *names, const char *masses,
                              const char *metallicities, const char *yields, const char *ejecta,
                              const char *total_metals)
{
  table->ElementName = (char **) mymalloc(names, table->N_ELEMENTS * sizeof(char *));
  allocate_name_buffers(names, table->ElementName, table->N_ELEMENTS);
  table->Mass = (double *) mymalloc(masses, table->N_MASS * sizeof(double));
  table->Metallicity = (double *) mymalloc(metallicities, table->N_Z * sizeof(double));
  table->Yield = allocate_table_row_sets(yields, table->N_Z, table->N_ELEMENTS, table->N_MASS);
  table->Ejecta = allocate_table_rows(ejecta, table->N_Z, table->N_MASS);
  table->TotalMetals = allocate_table_rows(total_metals, table->N_Z, table->N_MASS);
}

}  // namespace

/* One arena block for a table of rows: the row pointers first, then the
 * rows, each row contiguous and the rows one after another, all zero. */
double **allocate_table_rows(const char *name, int nrows, int ncols)
{
  // Example with nrows = 2 and ncols = 3: two row pointers come first, then six zeroed doubles,
  // with rows[1] = data + 3.
  size_t pointer_bytes = nrows * sizeof(double *), data_bytes = (size_t) nrows * ncols * sizeof(double);
  char *block = (char *) mymalloc(name, pointer_bytes + data_bytes);
  // Only the values are zeroed; the loop below sets every pointer.
  memset(block + pointer_bytes, 0, data_bytes);
  double **rows = (double **) block;
  double *data = (double *) (block + pointer_bytes);
  for(int r = 0; r < nrows; r++)
    rows[r] = data + (size_t) r * ncols;
  return rows;
}

/* The same for a table of three indices: nsets sets of nrows rows. */
double ***allocate_table_row_sets(const char *name, int nsets, int nrows, int ncols)
{
  // Example with nsets = 2, nrows = 3 and ncols = 4: two set pointers, six row pointers and 24
  // doubles, with sets[1][2] = data + (1*3 + 2)*4 = data + 20.
  size_t set_bytes = nsets * sizeof(double **), row_bytes = (size_t) nsets * nrows * sizeof(double *),
         data_bytes = (size_t) nsets * nrows * ncols * sizeof(double);
  char *block = (char *) mymalloc(name, set_bytes + row_bytes + data_bytes);
  memset(block + set_bytes + row_bytes, 0, data_bytes);
  double ***sets = (double ***) block;
  double **rows = (double **) (block + set_bytes);
  double *data = (double *) (block + set_bytes + row_bytes);
  for(int s = 0; s < nsets; s++)
    {
      sets[s] = rows + (size_t) s * nrows;
      for(int r = 0; r < nrows; r++)
        sets[s][r] = data + ((size_t) s * nrows + r) * ncols;
    }
  return sets;
}

// Sizes every array from the counts, so the counts must be set first, from the files on task 0 or
// from bcast_yield_table_dim elsewhere; only yieldsSNIa.Yield is allocated, not its SPH array.
int allocate_yield_tables(void)
{
  yieldsSNIa.ElementName = (char **) mymalloc("SNIa element names", yieldsSNIa.N_ELEMENTS * sizeof(char *));
  allocate_name_buffers("SNIa element names", yieldsSNIa.ElementName, yieldsSNIa.N_ELEMENTS);
  yieldsSNIa.Yield = (double *) mymalloc("SNIa yields", yieldsSNIa.N_ELEMENTS * sizeof(double));

  allocate_type_ii_and_agb(&yieldsSNII, "SNII element names", "SNII masses", "SNII metallicities", "SNII yields",
                           "SNII ejecta", "SNII total metals");
  allocate_type_ii_and_agb(&yieldsAGB, "AGB element names", "AGB masses", "AGB metallicity", "AGB yields",
                           "AGB ejecta", "AGB total metals");

  Lifetimes.Mass = (double *) mymalloc("POPII life-times: masses", Lifetimes.N_MASS * sizeof(double));
  Lifetimes.Metallicity = (double *) mymalloc("POPII life-times: metallicities", Lifetimes.N_Z * sizeof(double));
  Lifetimes.Dyingtime = allocate_table_rows("POPII life-times: dying time", Lifetimes.N_Z, Lifetimes.N_MASS);
  return 0;
}

// Two passes: counts from all four files, then allocation, then the values, which are checked and
// stored.
int read_yield_tables(void)
{
  struct table_file t;

  open_yield_file(&t, "SNIa.hdf5");
  yieldsSNIa.N_ELEMENTS = table_read_count(&t, "Number_of_species", 1);
  table_file_close(&t);

  read_type_ii_and_agb_counts("SNII.hdf5", &yieldsSNII);
  read_type_ii_and_agb_counts("AGB.hdf5", &yieldsAGB);

  /* the lifetimes of the P98 model are interpolated in both axes */
  const int min_lifetime_count = All.IMF_LifetimeMode == 2 ? 2 : 1;
  open_yield_file(&t, "Lifetimes.hdf5");
  Lifetimes.N_MASS = table_read_count(&t, "Number_of_masses", min_lifetime_count);
  Lifetimes.N_Z = table_read_count(&t, "Number_of_metallicities", min_lifetime_count);
  table_file_close(&t);

  allocate_yield_tables();

  open_yield_file(&t, "SNIa.hdf5");
  read_species_names(&t, yieldsSNIa.N_ELEMENTS, yieldsSNIa.ElementName);
  hsize_t n = yieldsSNIa.N_ELEMENTS, one = 1;
  table_read_doubles(&t, "Yield", 1, &n, yieldsSNIa.Yield);
  table_read_doubles(&t, "Total_Metals", 1, &one, &yieldsSNIa.TotalMetals_SPH);
  table_file_close(&t);

  read_type_ii_and_agb_data("SNII.hdf5", &yieldsSNII);
  read_type_ii_and_agb_data("AGB.hdf5", &yieldsAGB);

  open_yield_file(&t, "Lifetimes.hdf5");
  hsize_t nmass = Lifetimes.N_MASS, nz = Lifetimes.N_Z;
  table_read_doubles(&t, "Masses", 1, &nmass, Lifetimes.Mass);
  check_axis(&t, "Masses", Lifetimes.Mass, Lifetimes.N_MASS, true);
  table_read_doubles(&t, "Metallicities", 1, &nz, Lifetimes.Metallicity);
  check_axis(&t, "Metallicities", Lifetimes.Metallicity, Lifetimes.N_Z, false);
  hsize_t dims[2] = {nz, nmass};
  /* held as log10 */
  table_read_doubles(&t, "Lifetimes", 2, dims, Lifetimes.Dyingtime[0], TABLE_POSITIVE);
  table_file_close(&t);

  // Converts in place, so a lifetime of 1e10 years is held as 10.
  for(int i = 0; i < Lifetimes.N_Z; i++)
    for(int j = 0; j < Lifetimes.N_MASS; j++)
      Lifetimes.Dyingtime[i][j] = log10(Lifetimes.Dyingtime[i][j]);

  return 0;
}

int bcast_yield_table_dim(void)
{
  // The nine counts, in an order that all three passes share.
  int *counts[] = {&yieldsSNIa.N_ELEMENTS, &yieldsSNII.N_ELEMENTS, &yieldsSNII.N_MASS, &yieldsSNII.N_Z,
                   &yieldsAGB.N_ELEMENTS,  &yieldsAGB.N_MASS,      &yieldsAGB.N_Z,      &Lifetimes.N_MASS,
                   &Lifetimes.N_Z};

  // The measuring pass sizes the buffer before any bytes are packed.
  packed_buffer pb = {MEASURE, nullptr, 0, 0};
  for(int *count : counts)
    transfer(&pb, count, 1, MPI_INT);

  pb.buf = (char *) mymalloc("Yeild tables communication buffer", pb.size);
  pb.mode = ThisTask == 0 ? PACK : UNPACK;
  if(ThisTask == 0)
    for(int *count : counts)
      transfer(&pb, count, 1, MPI_INT);
  // Each task computes the same pb.size from the same nine ints, so the broadcast counts agree
  // across tasks.
  MPI_Bcast(pb.buf, pb.size, MPI_PACKED, 0, MPI_COMM_WORLD);
  if(ThisTask != 0)
    for(int *count : counts)
      transfer(&pb, count, 1, MPI_INT);
  myfree(pb.buf);
  return 0;
}

int bcast_yield_tables(void)
{
  packed_buffer pb = {MEASURE, nullptr, 0, 0};
  // The measured size depends on the counts, which match on every task after
  // bcast_yield_table_dim, so all tasks allocate and broadcast the same number of bytes.
  transfer_tables(&pb);

  pb.buf = (char *) mymalloc("Yield tables communication buffer", pb.size);
  if(ThisTask == 0)
    {
      pb.mode = PACK;
      transfer_tables(&pb);
    }
  // Task 0 has packed and the other tasks unpack only after this call; both cursors start at 0 and
  // advance in the order of transfer_tables.
  MPI_Bcast(pb.buf, pb.size, MPI_PACKED, 0, MPI_COMM_WORLD);
  if(ThisTask != 0)
    {
      pb.mode = UNPACK;
      transfer_tables(&pb);
    }
  myfree(pb.buf);
  return 0;
}
