/* Generator of small synthetic yield and lifetime tables for tests and
 * examples, from the analytic model of yield_model.h:
 *
 *   make_yield_tables --out DIR [--proportional] [--omit CHANNEL:SPECIES]...
 *
 * writes DIR/SNIa.hdf5, DIR/SNII.hdf5, DIR/AGB.hdf5 and DIR/Lifetimes.hdf5.
 * --proportional makes every per-star quantity proportional to the stellar
 * mass; --omit leaves a species out of one file (CHANNEL is SNIa, SNII or
 * AGB).  The files hold counts as one-element integer datasets, names as
 * variable-length strings and one group per metallicity under /Yields,
 * named in "Yield_names" in the order of "Metallicities". */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <hdf5.h>

#include "yield_model.h"

namespace {

using namespace yield_model;

// Writes four HDF5 tables from the yield_model data: SNIa yields per species, SNII and AGB yields
// per species, mass and metallicity, and stellar lifetimes on a metallicity-by-mass grid.
// write_dataset creates a dataspace and a dataset, writes the buffer and closes both; write_int,
// write_doubles and write_strings shape their inputs for it. Any negative result passed through
// checked ends the program with status 1 via fail. main reads the arguments, then calls the four
// writers in turn, each truncating and filling its own file. The --omit entries reach the SNIa,
// SNII and AGB writers through kept_species, so an omitted species is missing from the count, the
// names and the yield rows alike.
[[noreturn]] void fail(const std::string &what)
{
  fprintf(stderr, "make_yield_tables: %s\n", what.c_str());
  exit(1);
}

hid_t checked(hid_t id, const char *what)
{
  if(id < 0)
    fail(std::string("HDF5 call failed: ") + what);
  return id;
}

void write_dataset(hid_t loc, const char *name, hid_t type, int rank, const hsize_t *dims, const void *data)
{
  hid_t space = checked(H5Screate_simple(rank, dims, nullptr), "H5Screate_simple");
  hid_t d = checked(H5Dcreate2(loc, name, type, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), name);
  // H5Dwrite returns an herr_t status, not an id, but checked treats any negative value the same
  // way.
  checked(H5Dwrite(d, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, data), name);
  H5Dclose(d);
  H5Sclose(space);
}

void write_int(hid_t loc, const char *name, int value)
{
  const hsize_t one = 1;
  write_dataset(loc, name, H5T_NATIVE_INT, 1, &one, &value);
}

void write_doubles(hid_t loc, const char *name, const std::vector<double> &values)
{
  const hsize_t n = values.size();
  write_dataset(loc, name, H5T_NATIVE_DOUBLE, 1, &n, values.data());
}

void write_strings(hid_t loc, const char *name, const std::vector<std::string> &values)
{
  // The pointers refer to the caller's strings, so they stay valid only while values lives, which
  // covers the write below.
  std::vector<const char *> ptrs;
  for(const std::string &s : values)
    ptrs.push_back(s.c_str());
  hid_t type = checked(H5Tcopy(H5T_C_S1), "H5Tcopy");
  // A variable-length string type makes HDF5 read one char pointer per element, so the buffer
  // passed on is the pointer array, not the characters.
  H5Tset_size(type, H5T_VARIABLE);
  const hsize_t n = ptrs.size();
  write_dataset(loc, name, type, 1, &n, ptrs.data());
  H5Tclose(type);
}

hid_t create_file(const std::string &dir, const char *name)
{
  std::string path = dir + "/" + name;
  return checked(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT), path.c_str());
}

/* the species of a file, without those the command line omits */
std::vector<int> kept_species(const std::vector<std::string> &omit, const char *channel_name)
{
  std::vector<int> kept;
  for(int k = 0; k < (int) species.size(); k++)
    {
      bool omitted = false;
      // A species is left out only when an --omit entry equals "CHANNEL:NAME" exactly; an entry
      // that matches no species, or names another channel, changes nothing here.
      for(const std::string &o : omit)
        omitted |= o == std::string(channel_name) + ":" + species[k];
      if(!omitted)
        kept.push_back(k);
    }
  return kept;
}

std::vector<std::string> names_of(const std::vector<int> &kept)
{
  std::vector<std::string> names;
  for(int k : kept)
    names.push_back(species[k]);
  return names;
}

void write_snia(const std::string &dir, const std::vector<std::string> &omit)
{
  std::vector<int> kept = kept_species(omit, "SNIa");
  std::vector<double> yield;
  for(int k : kept)
    yield.push_back(snia_yield[k]);
  hid_t f = create_file(dir, "SNIa.hdf5");
  // The size_t count is narrowed to int to fit the one-element integer dataset.
  write_int(f, "Number_of_species", kept.size());
  write_strings(f, "Species_names", names_of(kept));
  write_doubles(f, "Yield", yield);
  write_doubles(f, "Total_Metals", {snia_total_metals});
  H5Fclose(f);
}

void write_type_ii_or_agb(const std::string &dir, channel c, bool proportional, const std::vector<std::string> &omit)
{
  const char *channel_name = c == SNII ? "SNII" : "AGB";
  const std::vector<double> &masses = c == SNII ? snii_masses : agb_masses;
  const std::vector<double> &metallicities = c == SNII ? snii_metallicities : agb_metallicities;
  std::vector<int> kept = kept_species(omit, channel_name);

  hid_t f = create_file(dir, (std::string(channel_name) + ".hdf5").c_str());
  write_int(f, "Number_of_species", kept.size());
  write_int(f, "Number_of_masses", masses.size());
  write_int(f, "Number_of_metallicities", metallicities.size());
  write_strings(f, "Species_names", names_of(kept));
  write_doubles(f, "Masses", masses);
  write_doubles(f, "Metallicities", metallicities);

  std::vector<std::string> groups;
  for(double z : metallicities)
    {
      char name[64];
      // With "%.4f", z = 0.02 gives "SNII_Z0.0200"; two metallicities that round to the same four
      // decimals would give one name twice, and the second H5Gcreate2 would fail and exit.
      snprintf(name, sizeof name, "%s_Z%.4f", channel_name, z);
      groups.push_back(name);
    }
  write_strings(f, "Yield_names", groups);

  hid_t yields = checked(H5Gcreate2(f, "Yields", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), "Yields");
  for(size_t i = 0; i < metallicities.size(); i++)
    {
      const double z = metallicities[i];
      hid_t g = checked(H5Gcreate2(yields, groups[i].c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), "group");
      std::vector<double> yield, ejected, metals;
      // The loop runs species outer and mass inner, so the value for kept species s and mass j
      // sits at s * masses.size() + j, matching the row-major dims {kept, masses} below.
      for(int k : kept)
        for(double m : masses)
          yield.push_back(species_yield(c, k, m, z, proportional));
      // Ejected mass and total metals depend only on mass and metallicity, one value per mass, so
      // they are unaffected by --omit.
      for(double m : masses)
        {
          ejected.push_back(ejecta(c, m, proportional));
          metals.push_back(metal_yield(c, m, z, proportional));
        }
      const hsize_t dims[2] = {kept.size(), masses.size()};
      write_dataset(g, "Yield", H5T_NATIVE_DOUBLE, 2, dims, yield.data());
      write_doubles(g, "Ejected_mass", ejected);
      write_doubles(g, "Total_Metals", metals);
      H5Gclose(g);
    }
  H5Gclose(yields);
  H5Fclose(f);
}

void write_lifetimes(const std::string &dir)
{
  hid_t f = create_file(dir, "Lifetimes.hdf5");
  write_int(f, "Number_of_masses", lifetime_masses.size());
  write_int(f, "Number_of_metallicities", lifetime_metallicities.size());
  write_doubles(f, "Masses", lifetime_masses);
  write_doubles(f, "Metallicities", lifetime_metallicities);
  std::vector<double> lifetimes;
  // Metallicity is the outer loop, so each row holds one metallicity across all masses, in the
  // order of the dims {metallicities, masses}.
  for(double z : lifetime_metallicities)
    for(double m : lifetime_masses)
      lifetimes.push_back(lifetime_yr(m, z));
  const hsize_t dims[2] = {lifetime_metallicities.size(), lifetime_masses.size()};
  write_dataset(f, "Lifetimes", H5T_NATIVE_DOUBLE, 2, dims, lifetimes.data());
  H5Fclose(f);
}

}  // namespace

int main(int argc, char **argv)
{
  std::string out;
  bool proportional = false;
  std::vector<std::string> omit;
  for(int i = 1; i < argc; i++)
    {
      std::string arg = argv[i];
      // --out and --omit need a following argument; given last, they fall through to the usage
      // failure. A repeated --out replaces the earlier value.
      if(arg == "--out" && i + 1 < argc)
        out = argv[++i];
      else if(arg == "--proportional")
        proportional = true;
      else if(arg == "--omit" && i + 1 < argc)
        omit.push_back(argv[++i]);
      else
        fail("usage: make_yield_tables --out DIR [--proportional] [--omit CHANNEL:SPECIES]...");
    }
  if(out.empty())
    fail("usage: make_yield_tables --out DIR [--proportional] [--omit CHANNEL:SPECIES]...");

  // H5Fcreate does not create DIR, so a missing directory makes the first file fail and nothing is
  // written.
  write_snia(out, omit);
  write_type_ii_or_agb(out, SNII, proportional, omit);
  write_type_ii_or_agb(out, AGB, proportional, omit);
  write_lifetimes(out);
  return 0;
}
