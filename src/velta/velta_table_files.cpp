/* Checked reading of the model's HDF5 table files.  Tables come from outside
 * the program, so a reader states what it expects of every dataset (type
 * class and shape, from counts it read before) and nothing is read into the
 * tables that does not match. */
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <hdf5.h>

#include "../allvars.h"
#include "../proto.h"

namespace {

constexpr int TABLE_FORMAT_ERROR = 102;

std::string shape_text(int rank, const hsize_t *dims)
{
  if(rank == 0)
    return "(scalar)";
  std::string s = "(";
  for(int d = 0; d < rank; d++)
    s += (d ? " x " : "") + std::to_string((unsigned long long) dims[d]);
  return s + ")";
}

/* Every group on the way to the dataset must exist before the library is
 * asked for the next link; a missing one is a format error, not an HDF5
 * failure. */
void require_dataset(const struct table_file *t, const char *dataset)
{
  const std::string path = dataset;
  size_t pos = path[0] == '/' ? 1 : 0;
  while(true)
    {
      size_t next = path.find('/', pos);
      std::string prefix = path.substr(0, next);
      if(H5Lexists(t->file, prefix.c_str(), H5P_DEFAULT) <= 0)
        table_file_error(t, "dataset '" + path + "' is missing");
      if(next == std::string::npos)
        break;
      pos = next + 1;
    }
}

/* Opens a dataset whose type class is the expected one and whose shape is
 * exactly dims; a single value may also be stored as a scalar. */
hid_t open_checked(const struct table_file *t, const char *dataset, H5T_class_t cls, int rank, const hsize_t *dims)
{
  require_dataset(t, dataset);
  hid_t d = my_hdf5_checked(H5Dopen1(t->file, dataset));

  hid_t type = my_hdf5_checked(H5Dget_type(d));
  H5T_class_t found_class = H5Tget_class(type);
  int variable = H5Tis_variable_str(type);
  my_hdf5_checked(H5Tclose(type));
  if(cls == H5T_STRING && (found_class != H5T_STRING || variable <= 0))
    table_file_error(t, "dataset '" + std::string(dataset) + "' does not hold variable-length strings");
  if(cls != H5T_STRING && found_class != H5T_INTEGER && found_class != H5T_FLOAT)
    table_file_error(t, "dataset '" + std::string(dataset) + "' does not hold numbers");

  hid_t space = my_hdf5_checked(H5Dget_space(d));
  int found_rank = my_hdf5_checked(H5Sget_simple_extent_ndims(space));
  hsize_t found_dims[H5S_MAX_RANK];
  if(found_rank > 0)
    my_hdf5_checked(H5Sget_simple_extent_dims(space, found_dims, nullptr));
  my_hdf5_checked(H5Sclose(space));

  bool match = found_rank == rank;
  for(int k = 0; match && k < rank; k++)
    match = found_dims[k] == dims[k];
  if(rank == 1 && dims[0] == 1 && found_rank == 0)
    match = true;
  if(!match)
    table_file_error(t, "dataset '" + std::string(dataset) + "' has shape " + shape_text(found_rank, found_dims) +
                            ", expected " + shape_text(rank, dims));
  return d;
}

}  // namespace

/* Returns 0 with the file open and the stopping HDF5 error handler in
 * place, or -1 (quietly) when the file cannot be opened. */
int table_file_open(struct table_file *t, const char *reader, const std::string &fname)
{
  t->name = fname;
  t->reader = reader;
  install_hdf5_error_handler(&t->saved);
  H5Eset_auto1(nullptr, nullptr);
  t->file = H5Fopen(fname.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  if(t->file < 0)
    {
      restore_hdf5_error_report(&t->saved);
      return -1;
    }
  H5Eset_auto1(my_hdf5_error_handler, nullptr);
  return 0;
}

void table_file_close(struct table_file *t)
{
  my_hdf5_checked(H5Fclose(t->file));
  restore_hdf5_error_report(&t->saved);
}

void table_file_error(const struct table_file *t, const std::string &message)
{
  printf("%s: file %s: %s\n", t->reader, t->name.c_str(), message.c_str());
  fflush(stdout);
  endrun(TABLE_FORMAT_ERROR);
}

void table_read_doubles(const struct table_file *t, const char *dataset, int rank, const hsize_t *dims, double *buf)
{
  hid_t d = open_checked(t, dataset, H5T_FLOAT, rank, dims);
  my_hdf5_checked(H5Dread(d, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, buf));
  my_hdf5_checked(H5Dclose(d));
}

/* A count that sizes the tables: one integer, at least min_value. */
int table_read_count(const struct table_file *t, const char *dataset, int min_value)
{
  const hsize_t one = 1;
  hid_t d = open_checked(t, dataset, H5T_INTEGER, 1, &one);
  int value;
  my_hdf5_checked(H5Dread(d, H5T_NATIVE_INT, H5S_ALL, H5S_ALL, H5P_DEFAULT, &value));
  my_hdf5_checked(H5Dclose(d));
  if(value < min_value)
    table_file_error(t, "dataset '" + std::string(dataset) + "' is " + std::to_string(value) + ", at least " +
                            std::to_string(min_value) + " is needed");
  return value;
}

std::vector<std::string> table_read_strings(const struct table_file *t, const char *dataset, hsize_t n)
{
  hid_t d = open_checked(t, dataset, H5T_STRING, 1, &n);
  hid_t type = my_hdf5_checked(H5Tcopy(H5T_C_S1));
  my_hdf5_checked(H5Tset_size(type, H5T_VARIABLE));
  std::vector<char *> raw(n, nullptr);
  my_hdf5_checked(H5Dread(d, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, raw.data()));

  std::vector<std::string> strings;
  for(hsize_t k = 0; k < n; k++)
    strings.emplace_back(raw[k] ? raw[k] : "");

  hid_t space = my_hdf5_checked(H5Dget_space(d));
  my_hdf5_checked(H5Dvlen_reclaim(type, space, H5P_DEFAULT, raw.data()));
  my_hdf5_checked(H5Sclose(space));
  my_hdf5_checked(H5Tclose(type));
  my_hdf5_checked(H5Dclose(d));
  return strings;
}
