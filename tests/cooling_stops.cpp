/* The cooling tables at start-up and while the bracket moves, run as
 * separate jobs: the files read for a falling redshift (one per step down,
 * two after a jump, none on a repeat; a file that need not be read may be
 * gone), and every way a table directory stops the run, each with its
 * message and error code.  Tables come from tools/make_cooling_tables and
 * are damaged here with HDF5. */
#include <gtest/gtest.h>
#include <hdf5.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

using Lines = std::vector<std::pair<std::string, std::string>>;

// The trailing newline keeps codes apart that share a prefix: code 10 gives "...level of 10\n",
// which cannot match inside the line for 105.
std::string endrun_line(int code) { return "endrun called with an error level of " + std::to_string(code) + "\n"; }

/* A fresh copy of the fixture tables in dir/tables/, and a parameter file
 * that reads them. */
std::string prepare(const std::string &dir, Lines *lines_out = nullptr)
{
  // The output directory has to exist before the parameter file points the program at it.
  std::filesystem::create_directories(dir + "/out");
  std::string tables = dir + "/tables/";
  // Each test gets its own recursive copy of the fixture tables, so the damage done below never
  // reaches the shared fixture or another case.
  std::filesystem::copy(fixture_cooling_tables(), tables, std::filesystem::copy_options::recursive);
  Lines lines = fixture_parameters(dir + "/out/");
  // The path keeps its trailing separator, because the program appends the table file names to it
  // directly; the no_trailing_slash case relies on that.
  set_parameter(lines, "CoolTablePath", tables);
  write_parameter_file(dir + "/param.txt", lines);
  // Callers that alter parameters receive the lines here and must write the parameter file again
  // themselves.
  if(lines_out)
    *lines_out = lines;
  return tables;
}

// The actions follow "param.txt" on the command line, and the driver runs in dir, so the relative
// parameter file name resolves there.
ProcessResult run_driver(const std::string &dir, int ntask, const std::vector<std::string> &actions)
{
  std::vector<std::string> argv = {DRIVER, "param.txt"};
  argv.insert(argv.end(), actions.begin(), actions.end());
  return run_mpi(ntask, argv, dir);
}

/* ---- damage done with HDF5 ---- */

void with_file(const std::string &fname, const std::function<void(hid_t)> &f)
{
  // The file is opened read-write because every caller changes it in place; if it cannot be
  // opened, the assertion returns from with_file before f is called.
  hid_t file = H5Fopen(fname.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
  ASSERT_GE(file, 0) << fname;
  f(file);
  H5Fclose(file);
}

// The dataset is unlinked first, since H5Dcreate2 cannot create over an existing name; its
// replacement holds 1.0 everywhere with the given dims, so only its shape differs from what the
// header announces.
void replace_floats(hid_t file, const char *name, const std::vector<hsize_t> &dims)
{
  H5Ldelete(file, name, H5P_DEFAULT);
  // n is the product of the dims: {nd, nt} gives nd*nt values.
  hsize_t n = 1;
  for(hsize_t d : dims)
    n *= d;
  std::vector<float> v(n, 1.0f);
  hid_t space = H5Screate_simple((int) dims.size(), dims.data(), NULL);
  hid_t dset = H5Dcreate2(file, name, H5T_NATIVE_FLOAT, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
  H5Dwrite(dset, H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, v.data());
  H5Dclose(dset);
  H5Sclose(space);
}

/* Rewrites the values of a dataset in place, same shape, after edit. */
void edit_floats(hid_t file, const char *name, const std::function<void(std::vector<float> &)> &edit)
{
  hid_t dset = H5Dopen2(file, name, H5P_DEFAULT);
  ASSERT_GE(dset, 0) << name;
  hid_t space = H5Dget_space(dset);
  // The buffer is sized from the dataspace's point count, so datasets of any rank fit; HDF5
  // converts the stored values to native float on read and back on write.
  std::vector<float> v((size_t) H5Sget_simple_extent_npoints(space));
  H5Sclose(space);
  H5Dread(dset, H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, v.data());
  edit(v);
  H5Dwrite(dset, H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, v.data());
  H5Dclose(dset);
}

// Reads one int from a scalar header dataset into n, which starts at 0.
int read_count(hid_t file, const char *name)
{
  int n = 0;
  hid_t dset = H5Dopen2(file, name, H5P_DEFAULT);
  H5Dread(dset, H5T_NATIVE_INT, H5S_ALL, H5S_ALL, H5P_DEFAULT, &n);
  H5Dclose(dset);
  return n;
}

/* the metal names in a wider field, one of them 20 characters or longer */
void write_long_metal_name(hid_t file)
{
  int n = read_count(file, "/Header/Number_of_metals");
  // Each name gets 32 zero-filled bytes, wider than the file's own field, so each name stays
  // NUL-terminated in its slot.
  const int width = 32;
  std::vector<char> buf((size_t) n * width, 0);
  for(int k = 0; k < n; k++)
    snprintf(&buf[(size_t) k * width], width, "%s", k == 2 ? "OxygenAndSomeMoreXX" "Y" : "Carbon");
  // The old names dataset is removed so that it can be recreated with the wider string type.
  H5Ldelete(file, "/Header/Metal_names", H5P_DEFAULT);
  hid_t type = H5Tcopy(H5T_C_S1);
  H5Tset_size(type, width);
  hsize_t dims[1] = {(hsize_t) n};
  hid_t space = H5Screate_simple(1, dims, NULL);
  hid_t dset = H5Dcreate2(file, "/Header/Metal_names", type, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
  H5Dwrite(dset, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, buf.data());
  H5Dclose(dset);
  H5Sclose(space);
  H5Tclose(type);
}

/* ---- the files read for a falling redshift ---- */

TEST(CoolingTables, FallingRedshiftReadsOneFilePerStepDownAndTwoAfterAJump)
{
  std::string dir = make_scratch_dir("cooling_walk");
  // The tables returned end in a separator, and the expected lines below are built from them.
  std::string tables = prepare(dir);

  /* a file that the bracket already holds may be gone when it moves down */
  ProcessResult r = run_driver(dir, 3,
                               {"load", "20", "load", "10", "load", "5", "unlink", "z_4.000.hdf5", "load", "3.5",
                                "load", "3.2", "load", "0.75", "unlink", "z_0.500.hdf5", "load", "0.25"});
  ASSERT_EQ(r.status, 0) << r.output << r.errors;
  EXPECT_NE(r.output.find("cooling driver done"), std::string::npos);

  // Only the table-reading and bracket lines are kept, in order; when the last line has no
  // newline, find gives npos and substr takes the rest of the output.
  std::vector<std::string> lines;
  size_t pos = 0;
  while(pos < r.output.size())
    {
      size_t end = r.output.find('\n', pos);
      std::string line = r.output.substr(pos, end - pos);
      if(line.rfind("GetCoolingTables:", 0) == 0 || line.rfind("GetNoCompTable", 0) == 0 ||
         line.rfind("bracket ", 0) == 0)
        lines.push_back(line);
      pos = end == std::string::npos ? r.output.size() : end + 1;
    }
  // which is the file's role in the line: 1 for the lower redshift of the bracket, 2 for the
  // upper.
  auto file = [&](const char *which, const char *name) {
    return std::string("GetCoolingTables: Redshift ") + which + " " + tables + name;
  };
  // The second kept line is the no-Compton table read at start-up; it is checked on its own and
  // removed, so the rest can be compared in order.
  ASSERT_GE(lines.size(), 2u);
  /* the no-Compton line names its file after the HDF5 identifier */
  EXPECT_EQ(lines[1].rfind("GetNoCompTable Redshift 1 ", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find(tables + "z_8.989nocompton.hdf5"), std::string::npos) << lines[1];
  lines.erase(lines.begin() + 1);
  // Loads at 20 and 10 read no rate file. The jump to 5 reads z_4 and z_6. The step down to 3.5
  // reads z_3 and z_4 and succeeds even though z_4 was unlinked. The repeat at 3.2 reads nothing.
  // The jump to 0.75 reads two files. The step down to 0.25 again succeeds after its upper file,
  // z_0.500, is gone.
  std::vector<std::string> expected = {
      "bracket 20 8 0",
      "bracket 10 9 0",
      file("1", "z_4.000.hdf5"),
      file("2", "z_6.000.hdf5"),
      "bracket 5 5 0.5",
      file("1", "z_3.000.hdf5"),
      file("2", "z_4.000.hdf5"),
      "bracket 3.5 4 0.5",
      "bracket 3.2 4 0.2",
      file("1", "z_0.500.hdf5"),
      file("2", "z_1.000.hdf5"),
      "bracket 0.75 1 0.5",
      file("1", "z_0.000.hdf5"),
      file("2", "z_0.500.hdf5"),
      "bracket 0.25 0 0.5",
  };
  EXPECT_EQ(lines, expected) << r.output;
}

/* ---- stops ---- */

struct StopCase {
  // The name is used for the trace and for the scratch directory.
  const char *name;
  // damage gets the path of the copied tables and may also change the parameters, which are
  // written again afterwards.
  std::function<void(const std::string &tables, Lines &params)> damage;
  // actions are the driver's arguments after "param.txt"; when they are empty, the failure happens
  // at start-up.
  std::vector<std::string> actions;
  // code is the level expected in the endrun line; it is negative only for the in-memory order
  // check.
  int code;
  // Some messages are only a prefix, because the shape or values printed after them are not pinned
  // down.
  std::function<std::string(const std::string &tables)> message;
};

TEST(CoolingTables, DamagedTablesStopWithTheirMessages)
{
  // The first number of the index file is the announced count of redshifts, and the redshifts
  // follow it.
  auto index_file = [](const char *text) {
    return [text](const std::string &t, Lines &) { write_file(t + "redshifts.dat", text); };
  };
  const std::vector<StopCase> cases = {
      {"index_missing",
       [](const std::string &t, Lines &) { std::filesystem::remove(t + "redshifts.dat"); }, {}, 100,
       [](const std::string &) { return std::string("GetCoolingRedshifts can't open a file\n"); }},
      {"index_short", index_file("8\n0 0.5 1\n"), {}, 105,
       [](const std::string &t) { return "GetCoolingRedshifts: fewer redshifts than announced in " + t; }},
      {"index_not_a_number", index_file("3\n0 nan 1\n"), {}, 105,
       [](const std::string &t) {
         return "GetCoolingRedshifts: a redshift that is not a finite number in " + t;
       }},
      {"index_decreasing", index_file("3\n0 1 0.5\n"), {}, 105,
       [](const std::string &t) { return "GetCoolingRedshifts: redshifts not in increasing order in " + t; }},
      {"index_single", index_file("1\n0\n"), {}, 105,
       [](const std::string &t) { return "GetCoolingRedshifts: fewer than two redshifts announced in " + t; }},
      /* the index file takes a separator, the table files do not */
      {"no_trailing_slash",
       [](const std::string &t, Lines &p) { set_parameter(p, "CoolTablePath", t.substr(0, t.size() - 1)); }, {},
       101, [](const std::string &t) { return "[ReadCoolingHeader()]: unable to open file " + t.substr(0, t.size() - 1) + "z_0.000.hdf5\n"; }},
      {"header_shape",
       [](const std::string &t, Lines &) {
         with_file(t + "z_0.000.hdf5", [](hid_t f) {
           int n = read_count(f, "/Header/Number_of_temperature_bins");
           // The temperature axis gets one value more than the header announces, so the header
           // read stops with code 102.
           replace_floats(f, "/Solar/Temperature_bins", {(hsize_t) n + 1});
         });
       },
       {}, 102,
       [](const std::string &t) {
         return "[ReadCoolingHeader()]: file " + t + "z_0.000.hdf5: dataset '/Solar/Temperature_bins' has shape";
       }},
      {"rate_shape",
       [](const std::string &t, Lines &) {
         with_file(t + "z_0.500.hdf5", [](hid_t f) {
           int nt = read_count(f, "/Header/Number_of_temperature_bins");
           int nd = read_count(f, "/Header/Number_of_density_bins");
           // Net_Cooling is rewritten with density before temperature, so the shape check at load
           // time fails when the 0.5 file is first read for z = 0.25.
           replace_floats(f, "/Oxygen/Net_Cooling", {(hsize_t) nd, (hsize_t) nt});
         });
       },
       {"load", "0.25"}, 102,
       [](const std::string &t) {
         return "[GetCoolingTables()]: file " + t + "z_0.500.hdf5: dataset '/Oxygen/Net_Cooling' has shape";
       }},
      {"long_name", [](const std::string &t, Lines &) { with_file(t + "z_0.000.hdf5", write_long_metal_name); }, {},
       104, [](const std::string &t) {
         return "[ReadCoolingHeader()]: file " + t + "z_0.000.hdf5: name 2 of dataset '/Header/Metal_names'";
       }},
      {"missing_dataset",
       [](const std::string &t, Lines &) {
         // A deleted dataset stops the run with the same code as a wrong shape, 102, but with its
         // own "is missing" message.
         with_file(t + "z_0.500.hdf5",
                   [](hid_t f) { H5Ldelete(f, "/Metal_free/Electron_density_over_n_h", H5P_DEFAULT); });
       },
       {"load", "0.25"}, 102,
       [](const std::string &t) {
         return "[GetCoolingTables()]: file " + t + "z_0.500.hdf5: dataset '/Metal_free/Electron_density_over_n_h' is "
                "missing\n";
       }},
      {"rate_file_missing",
       [](const std::string &t, Lines &) { std::filesystem::remove(t + "z_1.000.hdf5"); }, {"load", "0.75"}, 101,
       [](const std::string &t) { return "[GetCoolingTables()]: unable to open file " + t + "z_1.000.hdf5\n"; }},
      {"collisional_file_missing",
       [](const std::string &t, Lines &) { std::filesystem::remove(t + "z_photodis.hdf5"); }, {"load", "20"}, 101,
       [](const std::string &t) { return "[GetCollisTable()]: unable to open file " + t + "z_photodis.hdf5\n"; }},
      {"decreasing_in_memory", [](const std::string &, Lines &) {}, {"decreasing-list", "load", "0.25"}, -4,
       [](const std::string &) { return std::string("[get_redshift_index]: table should be in increasing order\n"); }},
      /* values that no interpolation can use: refused at reading with the
       * first bad index (rates and temperatures in the file's order,
       * temperature before density) */
      {"nan_rates",
       [](const std::string &t, Lines &) {
         with_file(t + "z_0.500.hdf5", [](hid_t f) {
           edit_floats(f, "/Metal_free/Net_Cooling", [](std::vector<float> &v) {
             for(float &x : v)
               x = std::numeric_limits<float>::quiet_NaN();
           });
         });
       },
       {"load", "0.25"}, 103,
       [](const std::string &t) {
         return "[GetCoolingTables()]: file " + t + "z_0.500.hdf5: dataset '/Metal_free/Net_Cooling' holds nan at "
                "index (0, 0, 0); every value must be a finite number\n";
       }},
      {"one_nan_metal_rate",
       [](const std::string &t, Lines &) {
         with_file(t + "z_1.000.hdf5", [](hid_t f) {
           int nd = read_count(f, "/Header/Number_of_density_bins");
           // With density as the fastest axis, flat index 7*nd+3 is element (7, 3), which the
           // message must name.
           edit_floats(f, "/Iron/Net_Cooling",
                       [nd](std::vector<float> &v) { v[7 * nd + 3] = std::numeric_limits<float>::quiet_NaN(); });
         });
       },
       {"load", "0.75"}, 103,
       [](const std::string &t) {
         return "[GetCoolingTables()]: file " + t + "z_1.000.hdf5: dataset '/Iron/Net_Cooling' holds nan at index (7, "
                "3); every value must be a finite number\n";
       }},
      {"zero_temperature",
       [](const std::string &t, Lines &) {
         with_file(t + "z_photodis.hdf5", [](hid_t f) {
           int nd = read_count(f, "/Header/Number_of_density_bins");
           int nt = read_count(f, "/Header/Number_of_temperature_bins");
           // In the three-axis temperature table, flat index (1*nt+2)*nd+3 is element (1, 2, 3); a
           // zero is refused as not positive, not as not finite.
           edit_floats(f, "/Metal_free/Temperature/Temperature",
                       [nd, nt](std::vector<float> &v) { v[((size_t) 1 * nt + 2) * nd + 3] = 0; });
         });
       },
       {"load", "20"}, 103,
       [](const std::string &t) {
         return "[GetCollisTable()]: file " + t + "z_photodis.hdf5: dataset '/Metal_free/Temperature/Temperature' "
                "holds 0 at index (1, 2, 3); every value must be positive\n";
       }},
      {"inf_energy",
       [](const std::string &t, Lines &) {
         with_file(t + "z_0.000.hdf5", [](hid_t f) {
           // The infinity sits at flat index 5 of a one-axis dataset, so the message names index
           // (5).
           edit_floats(f, "/Metal_free/Temperature/Energy_density_bins",
                       [](std::vector<float> &v) { v[5] = std::numeric_limits<float>::infinity(); });
         });
       },
       {}, 103,
       [](const std::string &t) {
         return "[ReadCoolingHeader()]: file " + t + "z_0.000.hdf5: dataset '/Metal_free/Temperature/Energy_density_bins' "
                "holds inf at index (5); every value must be a finite number\n";
       }},
      {"axis_not_increasing",
       [](const std::string &t, Lines &) {
         with_file(t + "z_0.000.hdf5", [](hid_t f) {
           // After swapping values 3 and 4, index 4 is the first one that is not above its
           // predecessor.
           edit_floats(f, "/Solar/Temperature_bins", [](std::vector<float> &v) { std::swap(v[3], v[4]); });
         });
       },
       {}, 103,
       [](const std::string &t) {
         return "[ReadCoolingHeader()]: file " + t + "z_0.000.hdf5: dataset '/Solar/Temperature_bins' is not strictly "
                "increasing in log10 at index 4: ";
       }},
      /* one density node a tenth of a cell off its place (the fixture's
       * nodes are a decade apart) */
      {"axis_not_uniform",
       [](const std::string &t, Lines &) {
         with_file(t + "z_0.000.hdf5", [](hid_t f) {
           // The factor multiplies by 10^0.1, moving log10 of node 5 from -3 to -2.9, the numbers
           // the message quotes.
           edit_floats(f, "/Solar/Hydrogen_density_bins", [](std::vector<float> &v) { v[5] *= 1.2589254f; });
         });
       },
       {}, 103,
       [](const std::string &t) {
         return "[ReadCoolingHeader()]: file " + t + "z_0.000.hdf5: dataset '/Solar/Hydrogen_density_bins' is not "
                "uniformly spaced in log10 at index 5: -2.9 where -3 is expected\n";
       }},
      {"linear_axis_not_uniform",
       [](const std::string &t, Lines &) {
         with_file(t + "z_0.000.hdf5", [](hid_t f) {
           // The helium axis is checked as linear: 0.26 against the 0.25 implied by its
           // neighbours.
           edit_floats(f, "/Metal_free/Helium_mass_fraction_bins", [](std::vector<float> &v) { v[1] = 0.26f; });
         });
       },
       {}, 103,
       [](const std::string &t) {
         return "[ReadCoolingHeader()]: file " + t + "z_0.000.hdf5: dataset '/Metal_free/Helium_mass_fraction_bins' "
                "is not uniformly spaced at index 1: 0.26 where 0.25 is expected\n";
       }},
  };

  for(const StopCase &c : cases)
    {
      SCOPED_TRACE(c.name);
      // Each case runs in its own directory on fresh tables, so earlier damage never carries over.
      std::string dir = make_scratch_dir(std::string("cooling_stop_") + c.name);
      Lines params;
      std::string tables = prepare(dir, &params);
      c.damage(tables, params);
      // The parameter file is written again because damage may have changed the lines, for
      // instance CoolTablePath.
      write_parameter_file(dir + "/param.txt", params);

      ProcessResult r = run_driver(dir, 2, c.actions);
      /* a stop with its code, never a signal */
      EXPECT_NE(r.status, 0);
      // A stop through endrun prints no "signal" text, while a crash under MPI would; the search
      // covers both streams.
      EXPECT_EQ((r.output + r.errors).find("signal"), std::string::npos) << r.errors;
      EXPECT_NE(r.output.find(c.message(tables)), std::string::npos) << r.output << r.errors;
      EXPECT_NE(r.output.find(endrun_line(c.code)), std::string::npos) << r.output;
      // The driver's completion line must be absent, since the stop happens before all actions
      // finish.
      EXPECT_EQ(r.output.find("cooling driver done"), std::string::npos);
    }
}

}  // namespace
