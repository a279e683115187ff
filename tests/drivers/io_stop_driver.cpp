/* Drives the file routines and the block tables into one of their stops,
 * named on the command line; files go to the working directory. */
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>

#include <hdf5.h>
#include <mpi.h>

#include "allvars.h"
#include "proto.h"

namespace {

// Each task gets its own file name, so tasks running together never truncate each other's file;
// H5F_ACC_TRUNC also overwrites a file left by an earlier run.
hid_t create_file(void)
{
  char name[64];
  snprintf(name, sizeof(name), "stop_%d.hdf5", ThisTask);
  return H5Fcreate(name, H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
}

void fread_past_end(void)
{
  int values[10] = {0};
  // Only nine ints are written, so the ten-int read through my_fread below comes up one element
  // short at end of file.
  FILE *fd = fopen("nine.bin", "w");
  fwrite(values, sizeof(int), 9, fd);
  fclose(fd);
  fd = fopen("nine.bin", "r");
  my_fread(values, sizeof(int), 10, fd);
}

void fread_error(void)
{
  int value = 0;
  // The stream is opened for writing only, so reading from it fails with a stream error rather
  // than at end of file.
  FILE *fd = fopen("writeonly.bin", "w");
  my_fread(&value, sizeof(int), 1, fd);
}

void fwrite_full_disk(void)
{
  int value = 0;
  // On /dev/full every write fails for lack of space; with buffering switched off, the failure
  // shows up at the my_fwrite call itself instead of at a later flush or close.
  FILE *fd = fopen("/dev/full", "w");
  setvbuf(fd, nullptr, _IONBF, 0);
  my_fwrite(&value, sizeof(int), 1, fd);
}

void attribute_twice(bool with_handler)
{
  // With the handler installed, HDF5 errors are reported through my_hdf5_error_handler; without
  // it, the library's default error reporting stays in place.
  if(with_handler)
    H5Eset_auto1(my_hdf5_error_handler, NULL);
  hid_t file = create_file();
  int value = 1;
  velta_H5Awrite("twice", &value, my_hdf5_int, file);
  // The second write reuses the attribute name on the same file, so it collides with the attribute
  // the first call created.
  velta_H5Awrite("twice", &value, my_hdf5_int, file);
}

void element_group_twice(void)
{
  hid_t file = create_file();
  write_parameters_attributes_in_hdf5(file);
  // The second call writes the parameter attributes into a file that already holds them from the
  // first call.
  write_parameters_attributes_in_hdf5(file);
}

void dataset_twice(void)
{
  hid_t file = create_file();
  int values[3] = {1, 2, 3};
  hsize_t dims[1] = {3};
  velta_H5Dwrite("twice", values, my_hdf5_int, 1, dims, file, IO_GRNR);
  // The same dataset name is written twice into one file, so the second creation meets an existing
  // dataset.
  velta_H5Dwrite("twice", values, my_hdf5_int, 1, dims, file, IO_GRNR);
}

void zero_chunk(void)
{
  H5Eset_auto1(my_hdf5_error_handler, NULL);
  hid_t file = create_file();
  hsize_t dims[1] = {0};
  hid_t space = H5Screate_simple(1, dims, NULL);
  // The chunk dimensions are the dataspace's own zero extent, and HDF5 accepts no chunk dimension
  // of zero.
  velta_H5Dcreate_compressed(file, "empty", H5T_NATIVE_FLOAT, space, 1, dims);
}

void bad_attribute_type(void)
{
  hid_t file = create_file();
  int value = 0;
  // A type code that is not a named enumerator is cast into the enum.
  velta_H5Awrite("bad", &value, (enum my_hdf5_types) 4, file);
}

void bad_dataset_type(void)
{
  hid_t file = create_file();
  int values[2] = {0, 0};
  hsize_t dims[1] = {2};
  velta_H5Dwrite("bad", values, (enum my_hdf5_types) 7, 1, dims, file, IO_GRNR);
}

void dataset_of_rank_three(void)
{
  hid_t file = create_file();
  hsize_t dims[3] = {2, 2, 2};
  hid_t space = H5Screate_simple(3, dims, NULL);
  velta_H5Dcreate_compressed(file, "cube", H5T_NATIVE_FLOAT, space, 3, dims);
}

/* Only the last task meets the bad type; the others wait for the abort. */
void bad_attribute_type_on_last_task(void)
{
  if(ThisTask == NTask - 1)
    bad_attribute_type();
  MPI_Barrier(MPI_COMM_WORLD);
}

void record_with_wrong_size(void)
{
  struct velta_io_block block;
  memset(&block, 0, sizeof(block));
  // Only the type, value count, byte size and name are set; the memset leaves every other field
  // zero.
  block.datatype_in_block = 2;
  block.values_per_blockelement = 1;
  block.bytes_per_blockelement = 4;
  strcpy(block.dataset_name, "TestBlock");
  velta_block_consistency_check(&block);
}

void record_with_wrong_count(void)
{
  memset(&header, 0, sizeof(header));
  header.npart[0] = 5;
  header.npart[4] = 7;
  struct velta_io_block block;
  memset(&block, 0, sizeof(block));
  block.datatype_in_block = 1;
  block.values_per_blockelement = 3;
  block.bytes_per_blockelement = 12;
  block.typelist[0] = 1;
  block.typelist[4] = 1;
  // The header gives 5 + 7 = 12 particles for the two marked types 0 and 4, while the block claims
  // 11.
  block.npart = 11;
  velta_block_consistency_check(&block);
}

void particles_of(enum iofields blocknr)
{
  int typelist[PARTTYPE_COUNT];
  // The returned list is left unused; only whether the call stops matters here.
  get_particles_in_block(blocknr, typelist);
}

// Maps each case name to its action; the lambdas wrap calls that need arguments or a local buffer.
const std::map<std::string, std::function<void(void)>> Cases = {
    {"fread_past_end", fread_past_end},
    {"fread_error", fread_error},
    {"fwrite_full_disk", fwrite_full_disk},
    {"attribute_twice_with_handler", [] { attribute_twice(true); }},
    {"attribute_twice_without_handler", [] { attribute_twice(false); }},
    {"element_group_twice", element_group_twice},
    {"dataset_twice", dataset_twice},
    {"zero_chunk", zero_chunk},
    {"bad_attribute_type", bad_attribute_type},
    {"bad_dataset_type", bad_dataset_type},
    {"bad_attribute_type_on_last_task", bad_attribute_type_on_last_task},
    {"dataset_of_rank_three", dataset_of_rank_three},
    {"record_with_wrong_size", record_with_wrong_size},
    {"record_with_wrong_count", record_with_wrong_count},
    {"bytes_of_lastentry", [] { get_bytes_per_blockelement(IO_LASTENTRY, 0); }},
    {"values_of_lastentry", [] { get_values_per_blockelement(IO_LASTENTRY); }},
    {"particles_of_lastentry", [] { particles_of(IO_LASTENTRY); }},
    {"particles_of_catalogue_block", [] { particles_of(IO_SOFF); }},
    {"particles_beyond_table", [] { particles_of((enum iofields) 200); }},
    {"label_of_lastentry", [] {
       char label[4];
       get_Tab_IO_Label(IO_LASTENTRY, label);
     }},
    {"name_of_lastentry", [] {
       char name[IO_BLOCK_TEXT_LENGTH];
       get_dataset_name(IO_LASTENTRY, name);
     }},
    {"sub_units_without_entry", [] { get_IO_units_HDF5_sub(SIO_SLOBS); }},
    {"sub_h_scaling_without_entry", [] { get_IO_h_scaling_HDF5_sub(SIO_DUST); }},
    {"sub_a_scaling_beyond_table", [] { get_IO_a_scaling_HDF5_sub(SIO_LASTENTRY); }},
    {"sub_units_beyond_table", [] { get_IO_units_HDF5_sub((enum siofields) 150); }},
    {"sub_description_without_entry", [] {
       char descr[HDF5_TEXT_LENGTH];
       get_IO_Description_HDF5_sub(SIO_DUST, descr);
     }},
    {"sub_label_beyond_table", [] {
       char label[4];
       get_IO_Label_sub(SIO_LASTENTRY, label);
     }},
    {"sub_name_beyond_table", [] {
       char name[64];
       get_IO_Label_HDF5_sub((enum siofields) 141, name);
     }},
    {"sub_attributes_without_entry", [] {
       hid_t file = create_file();
       write_sub_attributes_in_hdf5(SIO_SLOBS, file);
     }},
};

}  // namespace

int main(int argc, char **argv)
{
  MPI_Init(&argc, &argv);
  MPI_Comm_rank(MPI_COMM_WORLD, &ThisTask);
  MPI_Comm_size(MPI_COMM_WORLD, &NTask);

  // With no argument the lookup uses the empty string, which names no case.
  auto it = Cases.find(argc > 1 ? argv[1] : "");
  if(it == Cases.end())
    {
      printf("unknown case\n");
      MPI_Finalize();
      return 2;
    }
  it->second();
  // Reached only when the case returned, which lets a test tell a stop apart from a normal return.
  printf("returned without a stop\n");
  MPI_Finalize();
  return 0;
}
