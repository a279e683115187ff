/* Checked reading of the model's HDF5 table files (cooling rates, yields,
 * lifetimes).  Tables come from outside the program, so a reader states what
 * it expects of every dataset (type class and shape, from counts it read
 * before) and nothing is read into the tables that does not match.  Every
 * number read must be finite: the interpolations spread one bad value over
 * whole cells of the tables, and the stellar model turns it into particle
 * masses, so a damaged table stops the run here, with the file, the dataset
 * and the first bad index named. */
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <hdf5.h>

#include "../allvars.h"
#include "../proto.h"

namespace {

constexpr int TABLE_FORMAT_ERROR = 102; /* a dataset missing, unreadable or of another type or shape */
constexpr int TABLE_VALUE_ERROR = 103;  /* a value that is not finite, out of its range, or a bad axis */
constexpr int TABLE_NAME_ERROR = 104;   /* a name does not fit its fixed-length field */

/* What a dataset must hold. */
enum dataset_kind { NUMBERS, VARIABLE_STRINGS, FIXED_STRINGS };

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
hid_t open_checked(const struct table_file *t, const char *dataset, dataset_kind kind, int rank, const hsize_t *dims)
{
  require_dataset(t, dataset);
  hid_t d = my_hdf5_checked(H5Dopen1(t->file, dataset));

  hid_t type = my_hdf5_checked(H5Dget_type(d));
  H5T_class_t found_class = H5Tget_class(type);
  int variable = found_class == H5T_STRING ? H5Tis_variable_str(type) : 0;
  my_hdf5_checked(H5Tclose(type));
  if(kind == VARIABLE_STRINGS && (found_class != H5T_STRING || variable <= 0))
    table_file_error(t, "dataset '" + std::string(dataset) + "' does not hold variable-length strings");
  if(kind == FIXED_STRINGS && (found_class != H5T_STRING || variable != 0))
    table_file_error(t, "dataset '" + std::string(dataset) + "' does not hold fixed-length strings");
  if(kind == NUMBERS && found_class != H5T_INTEGER && found_class != H5T_FLOAT)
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

/* The position of element k of a dataset of the given shape, as "(i, j)". */
std::string index_text(size_t k, int rank, const hsize_t *dims)
{
  std::vector<size_t> index(rank, 0);
  for(int r = rank - 1; r >= 0; r--)
    {
      index[r] = k % dims[r];
      k /= dims[r];
    }
  std::string s = "(";
  for(size_t r = 0; r < index.size(); r++)
    s += (r ? ", " : "") + std::to_string(index[r]);
  return s + ")";
}

std::string value_text(double v)
{
  char buf[32];
  snprintf(buf, sizeof buf, "%.7g", v);
  return buf;
}

/* Every value finite and within its range; the first one that is not stops
 * the run. */
template <typename T>
void check_values(const struct table_file *t, const char *dataset, int rank, const hsize_t *dims, const T *buf,
                  enum table_value_range range)
{
  size_t n = 1;
  for(int r = 0; r < rank; r++)
    n *= dims[r];
  for(size_t k = 0; k < n; k++)
    {
      const double v = buf[k];
      const char *need = nullptr;
      if(!std::isfinite(v))
        need = "every value must be a finite number";
      else if(range == TABLE_POSITIVE && !(v > 0))
        need = "every value must be positive";
      else if(range == TABLE_NON_NEGATIVE && v < 0)
        need = "no value may be negative";
      if(need)
        table_value_error(t, dataset, "holds " + value_text(v) + " at index " + index_text(k, rank, dims) + "; " + need);
    }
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

void table_value_error(const struct table_file *t, const char *dataset, const std::string &message)
{
  printf("%s: file %s: dataset '%s' %s\n", t->reader, t->name.c_str(), dataset, message.c_str());
  fflush(stdout);
  endrun(TABLE_VALUE_ERROR);
}

void table_read_doubles(const struct table_file *t, const char *dataset, int rank, const hsize_t *dims, double *buf,
                        enum table_value_range range)
{
  hid_t d = open_checked(t, dataset, NUMBERS, rank, dims);
  my_hdf5_checked(H5Dread(d, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, buf));
  my_hdf5_checked(H5Dclose(d));
  check_values(t, dataset, rank, dims, buf, range);
}

/* The cooling tables are held in single precision; the values are checked
 * as they are held. */
void table_read_floats(const struct table_file *t, const char *dataset, int rank, const hsize_t *dims, float *buf,
                       enum table_value_range range)
{
  hid_t d = open_checked(t, dataset, NUMBERS, rank, dims);
  my_hdf5_checked(H5Dread(d, H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, buf));
  my_hdf5_checked(H5Dclose(d));
  check_values(t, dataset, rank, dims, buf, range);
}

/* The cell search of the interpolation finds a cell from the first and the
 * last node alone, so an axis must rise strictly and evenly.  Evenly means
 * to single precision: every node lies within a few dozen float roundings
 * (of the axis' largest magnitude) of its place on the straight line from
 * the first to the last node, which covers the rounding of values stored as
 * floats and converted to log10, and nothing that moves a node by a
 * noticeable part of a cell. */
void table_check_uniform_axis(const struct table_file *t, const char *dataset, const float *axis, int n,
                              const char *scale)
{
  for(int k = 1; k < n; k++)
    if(!(axis[k] > axis[k - 1]))
      table_value_error(t, dataset, std::string("is not strictly increasing") + scale + " at index " +
                                        std::to_string(k) + ": " + value_text(axis[k]) + " follows " +
                                        value_text(axis[k - 1]));

  const double first = axis[0], last = axis[n - 1], spacing = (last - first) / (n - 1);
  const double tolerance = 64 * FLT_EPSILON * std::max(std::max(fabs(first), fabs(last)), spacing);
  for(int k = 1; k < n - 1; k++)
    {
      double expected = first + k * spacing;
      if(fabs(axis[k] - expected) > tolerance)
        table_value_error(t, dataset, std::string("is not uniformly spaced") + scale + " at index " +
                                          std::to_string(k) + ": " + value_text(axis[k]) + " where " +
                                          value_text(expected) + " is expected");
    }
}

/* A count that sizes the tables: one integer, at least min_value. */
int table_read_count(const struct table_file *t, const char *dataset, int min_value)
{
  const hsize_t one = 1;
  hid_t d = open_checked(t, dataset, NUMBERS, 1, &one);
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
  hid_t d = open_checked(t, dataset, VARIABLE_STRINGS, 1, &n);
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

/* Fixed-length names are read in the file's own length and must end within
 * namelen - 1 characters, so that every copy is a terminated string; a name
 * that would fill the field is refused rather than cut (two cut names could
 * become equal and map to the wrong element). */
void table_read_fixed_names(const struct table_file *t, const char *dataset, int n, int namelen, char *const *names)
{
  const hsize_t dims[1] = {(hsize_t) n};
  hid_t d = open_checked(t, dataset, FIXED_STRINGS, 1, dims);
  hid_t filetype = my_hdf5_checked(H5Dget_type(d));
  size_t file_len = H5Tget_size(filetype);
  my_hdf5_checked(H5Tclose(filetype));

  std::vector<char> buf((size_t) n * file_len + 1, 0);
  hid_t memtype = my_hdf5_checked(H5Tcopy(H5T_C_S1));
  my_hdf5_checked(H5Tset_size(memtype, file_len));
  my_hdf5_checked(H5Tset_strpad(memtype, H5T_STR_NULLPAD));
  if(n > 0)
    my_hdf5_checked(H5Dread(d, memtype, H5S_ALL, H5S_ALL, H5P_DEFAULT, buf.data()));
  my_hdf5_checked(H5Tclose(memtype));
  my_hdf5_checked(H5Dclose(d));

  for(int k = 0; k < n; k++)
    {
      const char *name = &buf[(size_t) k * file_len];
      size_t len = strnlen(name, file_len);
      if(len >= (size_t) namelen)
        {
          printf("%s: file %s: name %d of dataset '%s' is %zu characters or longer; at most %d fit.\n", t->reader,
                 t->name.c_str(), k, dataset, len, namelen - 1);
          fflush(stdout);
          endrun(TABLE_NAME_ERROR);
        }
      memset(names[k], 0, namelen);
      memcpy(names[k], name, len);
    }
}
