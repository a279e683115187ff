/* A file written with every shared HDF5 routine, read back with the HDF5
 * command-line tools (h5dump, h5ls): group and attribute names, stored types,
 * values, chunking and filters, and the zero padding of text attributes. */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <hdf5.h>

#include "allvars.h"
#include "proto.h"
#include "test_util.h"
#include "velta/velta_vars.h"

namespace {

// One attribute taken from the text of "h5dump -A", with each part normalised so that tests can
// compare exact strings.
struct Attribute {
  std::string datatype;  /* the DATATYPE text, blanks collapsed */
  std::string dataspace; /* the DATASPACE text */
  std::string data;      /* the values without their index prefixes */
};

// Turns every run of whitespace into a single space and drops leading and trailing blanks. For
// example, "  a \n b " becomes "a b", because a blank is kept only when the previous kept
// character is not already a blank.
std::string collapse_blanks(const std::string &s)
{
  std::string out;
  for(char c : s)
    if(!isspace((unsigned char) c) || (!out.empty() && out.back() != ' '))
      out += isspace((unsigned char) c) ? ' ' : c;
  while(!out.empty() && out.back() == ' ')
    out.pop_back();
  return out;
}

/* Attributes of an "h5dump -A" listing, keyed by "/group/object@name". */
std::map<std::string, Attribute> parse_attributes(const std::string &dump)
{
  std::map<std::string, Attribute> attributes;
  // Kept in step with the brace nesting of the dump, so that a closing brace pops the name of the
  // group or dataset it closes.
  std::vector<std::string> path; /* one entry per open brace; "" for braces that are not objects */
  std::istringstream in(dump);
  std::string line;
  std::smatch m;
  // Matches a line holding only an object header with its opening brace, for example GROUP
  // "Header" {.
  const std::regex open_object(R"re(^\s*(GROUP|DATASET|ATTRIBUTE) "([^"]*)" \{\s*$)re");
  // Matches the element indices that h5dump puts before values, for example "(0): " or "(2,1): ".
  const std::regex index_prefix(R"re(\(\d+(,\d+)*\): )re");

  while(std::getline(in, line))
    {
      // The whole attribute block is read inside this branch, so its braces never reach the path
      // stack.
      if(std::regex_match(line, m, open_object) && m[1] == "ATTRIBUTE")
        {
          // Joins the open object names, skipping "" and "/". For example, the path {"/",
          // "Parameters", "ChemicalElements"} gives "/Parameters/ChemicalElements"; attributes of
          // the root get an empty owner.
          std::string owner;
          for(const std::string &p : path)
            if(!p.empty() && p != "/")
              owner += "/" + p;
          std::string block, l;
          // Starts at 1 for the brace on the ATTRIBUTE line. The count is per line, not per brace,
          // so a line holding both braces leaves the depth unchanged.
          int depth = 1;
          while(depth > 0 && std::getline(in, l))
            {
              if(l.find('{') != std::string::npos)
                depth++;
              if(l.find('}') != std::string::npos)
                depth--;
              block += l + "\n";
            }
          Attribute a;
          // The offsets 8, 9 and 6 below are the lengths of "DATATYPE", "DATASPACE" and "DATA {".
          // The datatype is the text between the first two keywords, and the dataspace runs to the
          // end of its line.
          size_t t = block.find("DATATYPE"), s = block.find("DATASPACE"), d = block.find("DATA {");
          a.datatype = collapse_blanks(block.substr(t + 8, s - t - 8));
          size_t s_end = block.find('\n', s);
          a.dataspace = collapse_blanks(block.substr(s + 9, s_end - s - 9));
          if(d != std::string::npos)
            {
              // The last '}' closes the attribute and the one before it closes the DATA block. The
              // values lie between "DATA {" and that second brace.
              size_t d_end = block.rfind('}');
              d_end = block.rfind('}', d_end - 1);
              a.data = collapse_blanks(std::regex_replace(block.substr(d + 6, d_end - d - 6), index_prefix, ""));
            }
          attributes[owner + "@" + std::string(m[2])] = a;
        }
      else if(std::regex_match(line, m, open_object))
        path.push_back(m[2]);
      else
        {
          // Any other line pushes an empty entry for each '{' and pops one for each '}'. This
          // keeps the stack aligned for braces such as those of DATATYPE blocks.
          for(char c : line)
            {
              if(c == '{')
                path.push_back("");
              else if(c == '}' && !path.empty())
                path.pop_back();
            }
        }
    }
  return attributes;
}

// Counts only direct attributes: the key must continue with '@' right after the owner. So
// "/Parameters" does not count "/Parameters/ChemicalElements@BG_NELEMENTS".
int count_attributes_of(const std::map<std::string, Attribute> &attributes, const std::string &owner)
{
  int n = 0;
  for(const auto &kv : attributes)
    if(kv.first.compare(0, owner.size() + 1, owner + "@") == 0)
      n++;
  return n;
}

// Uses the same %.17g format that the fixture passes to h5dump with -m, so expected doubles are
// spelled exactly as the dump prints them; 0.1 becomes "0.10000000000000001".
std::string g17(double x)
{
  char buf[64];
  snprintf(buf, sizeof(buf), "%.17g", x);
  return buf;
}

// h5dump prints string values inside double quotes.
std::string quoted(const std::string &s) { return "\"" + s + "\""; }

// The DATATYPE text of a fixed 200-byte, null-terminated ASCII string, after collapse_blanks;
// STRING20 is the same for 20 bytes.
const char *const STRING200 = "H5T_STRING { STRSIZE 200; STRPAD H5T_STR_NULLTERM; CSET H5T_CSET_ASCII; CTYPE H5T_C_S1; }";
const char *const STRING20 = "H5T_STRING { STRSIZE 20; STRPAD H5T_STR_NULLTERM; CSET H5T_CSET_ASCII; CTYPE H5T_C_S1; }";

// 99 characters, so the label keeps a terminator and the stored 200-byte attribute ends in 101
// zero bytes.
const std::string RunLabel99(99, 'r');

// Three cooling-table names and values. set_run_state points the global cooling table pointers at
// these arrays, so they must outlive every write.
char SolarNameStore[3][ELEMENT_NAME_LENGTH] = {"Hydrogen", "Helium", "Iron"};
char *SolarNames[3] = {SolarNameStore[0], SolarNameStore[1], SolarNameStore[2]};
float SolarValues[3] = {0.7065f, 0.2806f, 0.00129f};

// Sets the global state that the attribute writers read: units, cosmology factors, abundances,
// cooling tables and the snapshot header. Every test calls it before writing a file, and it does
// not touch RunLabel.
void set_run_state(void)
{
  All.UnitLength_in_cm = 3.085678e24;
  All.UnitMass_in_g = 1.989e43;
  All.UnitVelocity_in_cm_per_s = 1e5;
  All.UnitTime_in_s = 3.085678e19;
  All.UnitDensity_in_cgs = 6.769911178294543e-31;
  All.UnitPressure_in_cgs = 6.769911178294542e-21;
  All.UnitEnergy_in_cgs = 1.989e53;
  All.cf_Ez = 1.75;
  All.cf_Hz = 4.25e-18;
  All.InitAbundance_Hydrogen = 0.752;
  All.InitAbundance_Helium = 0.248;
  All.InitAbundance_Iron = 1e-9;
  All.CalciumOverSilicon = 0.0941736;
  All.SulphurOverSilicon = 0.6054160;
  velta_init_chemistry();

  cooling_N_SolarAbundances = 3;
  cooling_SolarAbundanceNames = SolarNames;
  cooling_SolarAbundances = SolarValues;
  // Computed in single precision (1 - 0.7065f - 0.2806f), matching the float expression used for
  // the expected SolarAbundance value.
  SolarMetallicity = 1 - 0.7065f - 0.2806f;

  // Zeroing first leaves every header field that is not set below at 0.
  memset(&header, 0, sizeof(header));
  const int npart[6] = {100, 200, 0, 0, 50, 3};
  for(int t = 0; t < 6; t++)
    {
      header.npart[t] = npart[t];
      // Gives 1000, 2000, …, 6000. Types 1 and 2 are overwritten next, so the stored list is 1000,
      // 705032704, 4000000000, 4000, 5000, 6000.
      header.npartTotal[t] = 1000u * (t + 1);
      header.mass[t] = 0.25 * t;
    }
  // 5000000000 = 1 × 4294967296 + 705032704, so the high word is 1 and the low word is 705032704.
  header.npartTotal[1] = 705032704u; /* 5000000000 particles: low word */
  header.npartTotalHighWord[1] = 1;
  header.npartTotal[2] = 4000000000u; /* beyond a signed int */
  header.time = 0.5;
  header.redshift = 1.0;
  header.BoxSize = 25;
  header.num_files = 16;
  header.Omega0 = 0.307;
  header.OmegaLambda = 0.693;
  header.OmegaBaryon = 0.0482519;
  header.HubbleParam = 0.6777;
  header.flag_sfr = 1;
  header.flag_cooling = 2;
  header.flag_stellarage = 3;
  header.flag_metals = 4;
  header.flag_feedback = 5;
  header.flag_doubleprecision = 6;
  header.flag_ic_info = 3;
}

hid_t create_group(hid_t handle, const char *name) { return H5Gcreate1(handle, name, 0); }

/* Every routine once; returns the statuses of the typed writers. */
std::vector<herr_t> write_test_file(const std::string &fname)
{
  std::vector<herr_t> statuses;
  // H5F_ACC_TRUNC replaces any earlier file of the same name.
  hid_t file = H5Fcreate(fname.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);

  hid_t group = create_group(file, "/Header");
  write_header_attributes_in_hdf5(group);
  H5Gclose(group);
  group = create_group(file, "/Config");
  write_config_settings_in_hdf5(group);
  H5Gclose(group);
  group = create_group(file, "/Parameters");
  write_parameters_attributes_in_hdf5(group);
  H5Gclose(group);
  group = create_group(file, "/Units");
  write_units_attributes_in_hdf5(group);
  H5Gclose(group);
  group = create_group(file, "/Constants");
  write_constants_attributes_in_hdf5(group);
  H5Gclose(group);

  group = create_group(file, "/Typed");
  int i32 = -7;
  long i64 = 5000000000L;
  float f32 = 0.1f;
  double f64 = 0.1;
  statuses.push_back(velta_H5Awrite("int", &i32, my_hdf5_int, group));
  statuses.push_back(velta_H5Awrite("long", &i64, my_hdf5_long, group));
  statuses.push_back(velta_H5Awrite("float", &f32, my_hdf5_float, group));
  statuses.push_back(velta_H5Awrite("double", &f64, my_hdf5_double, group));
  H5Gclose(group);

  group = create_group(file, "/Data");
  // 100000 rows of 3 floats holding 0, 1, …, 299999. Row 99999 therefore holds 299997, 299998 and
  // 299999.
  std::vector<float> big(100000 * 3);
  for(size_t k = 0; k < big.size(); k++)
    big[k] = (float) k;
  hsize_t big_dims[2] = {100000, 3};
  statuses.push_back(velta_H5Dwrite("Big", big.data(), my_hdf5_float, 2, big_dims, group, IO_DOUBLE_POS));

  int small[10] = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3};
  hsize_t small_dims[1] = {10};
  statuses.push_back(velta_H5Dwrite("Small", small, my_hdf5_int, 1, small_dims, group, IO_GRNR));

  double entropy[4] = {1, 2, 3, 4};
  hsize_t entropy_dims[1] = {4};
  statuses.push_back(velta_H5Dwrite("Entropy", entropy, my_hdf5_double, 1, entropy_dims, group, IO_ENTROPY));

  long ids[2] = {1L << 40, 2};
  hsize_t id_dims[1] = {2};
  // A block value of -1 matches no field; the unit test expects neutral attributes and the generic
  // description for it.
  statuses.push_back(velta_H5Dwrite("NoBlock", ids, my_hdf5_long, 1, id_dims, group, (enum iofields) - 1));

  hsize_t empty_dims[1] = {0};
  // A zero-length array and a 5 × 0 array both have zero elements. The tests expect status 0 and
  // no dataset for either.
  statuses.push_back(velta_H5Dwrite("Empty", small, my_hdf5_int, 1, empty_dims, group, IO_GRNR));
  hsize_t empty_columns[2] = {5, 0};
  statuses.push_back(velta_H5Dwrite("EmptyColumns", small, my_hdf5_int, 2, empty_columns, group, IO_GRNR));

  hsize_t sub_dims[1] = {3};
  float sub_values[3] = {1, 2, 3};
  hid_t space = H5Screate_simple(1, sub_dims, NULL);
  // Created directly rather than through velta_H5Dwrite, so the dataset stays open for the data
  // write and the catalogue attributes before it is closed here.
  hid_t dataset = velta_H5Dcreate_compressed(group, "SubField", H5T_NATIVE_FLOAT, space, 1, sub_dims);
  H5Dwrite(dataset, H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, sub_values);
  write_sub_attributes_in_hdf5(SIO_VELTA_SF_MASS_WEIGHTED_S, dataset);
  H5Dclose(dataset);
  H5Sclose(space);
  H5Gclose(group);

  H5Fclose(file);
  return statuses;
}

/* The stored bytes of a text attribute, read with the attribute's own type so
 * that nothing is converted or trimmed. */
std::string raw_text_attribute(const std::string &fname, const std::string &object, const std::string &name)
{
  hid_t file = H5Fopen(fname.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  hid_t attribute = H5Aopen_by_name(file, object.c_str(), name.c_str(), H5P_DEFAULT, H5P_DEFAULT);
  hid_t type = H5Aget_type(attribute);
  hid_t space = H5Aget_space(attribute);
  // Element size times element count; for example, 9 names of 20 bytes give 180 bytes.
  size_t bytes = H5Tget_size(type) * H5Sget_simple_extent_npoints(space);
  // The buffer is pre-filled with 0xAA, so any byte the read does not store cannot pass for zero
  // padding.
  std::string raw(bytes, '\xAA');
  H5Aread(attribute, type, &raw[0]);
  H5Sclose(space);
  H5Tclose(type);
  H5Aclose(attribute);
  H5Fclose(file);
  return raw;
}

// Writes one file per test suite and parses its attribute dump once. The tests share it through
// the static pointers, which are created in SetUpTestSuite and freed in TearDownTestSuite.
class HDF5File : public testing::Test {
 protected:
  static void SetUpTestSuite()
  {
    dir = new std::string(make_scratch_dir("io_hdf5_file"));
    set_run_state();
    // Zeroed before the 99 characters are copied, so the label is terminated inside its field.
    memset(All.RunLabel, 0, sizeof(All.RunLabel));
    memcpy(All.RunLabel, RunLabel99.data(), 99);
    fname = new std::string(*dir + "/all_routines.hdf5");
    statuses = new std::vector<herr_t>(write_test_file(*fname));

    ProcessResult dump = run_process({"h5dump", "-A", "-m", "%.17g", *fname});
    ASSERT_EQ(dump.status, 0) << dump.output;
    attributes = new std::map<std::string, Attribute>(parse_attributes(dump.output));
  }
  static void TearDownTestSuite()
  {
    delete attributes;
    delete statuses;
    delete fname;
    delete dir;
  }

  // A missing key records a failure and returns a static empty Attribute, so the caller's
  // expectations fail on empty strings instead of reading past the map's end.
  const Attribute &attr(const std::string &key)
  {
    auto it = attributes->find(key);
    if(it == attributes->end())
      {
        ADD_FAILURE() << "no attribute " << key;
        static Attribute none;
        return none;
      }
    return it->second;
  }

  void expect_scalar(const std::string &key, const std::string &datatype, const std::string &data)
  {
    const Attribute &a = attr(key);
    EXPECT_EQ(a.datatype, datatype) << key;
    EXPECT_EQ(a.dataspace, "SCALAR") << key;
    EXPECT_EQ(a.data, data) << key;
  }

  static std::string *dir, *fname;
  static std::vector<herr_t> *statuses;
  static std::map<std::string, Attribute> *attributes;
};

std::string *HDF5File::dir, *HDF5File::fname;
std::vector<herr_t> *HDF5File::statuses;
std::map<std::string, Attribute> *HDF5File::attributes;

TEST_F(HDF5File, HeaderGroup)
{
  // 4 arrays, 12 scalars and 7 flags make 23, so the file may hold no header attribute beyond
  // those checked below.
  EXPECT_EQ(count_attributes_of(*attributes, "/Header"), 23);

  const Attribute &thisfile = attr("/Header@NumPart_ThisFile");
  EXPECT_EQ(thisfile.datatype, "H5T_STD_I32LE");
  EXPECT_EQ(thisfile.dataspace, "SIMPLE { ( 6 ) / ( 6 ) }");
  EXPECT_EQ(thisfile.data, "100, 200, 0, 0, 50, 3");

  const Attribute &total = attr("/Header@NumPart_Total");
  EXPECT_EQ(total.datatype, "H5T_STD_U32LE");
  EXPECT_EQ(total.data, "1000, 705032704, 4000000000, 4000, 5000, 6000");
  const Attribute &highword = attr("/Header@NumPart_Total_HighWord");
  EXPECT_EQ(highword.datatype, "H5T_STD_U32LE");
  EXPECT_EQ(highword.data, "0, 1, 0, 0, 0, 0");

  const Attribute &masses = attr("/Header@MassTable");
  EXPECT_EQ(masses.datatype, "H5T_IEEE_F64LE");
  EXPECT_EQ(masses.data, "0, 0.25, 0.5, 0.75, 1, 1.25");

  expect_scalar("/Header@Time", "H5T_IEEE_F64LE", "0.5");
  expect_scalar("/Header@ExpansionFactor", "H5T_IEEE_F64LE", "0.5");
  expect_scalar("/Header@Redshift", "H5T_IEEE_F64LE", "1");
  expect_scalar("/Header@BoxSize", "H5T_IEEE_F64LE", "25");
  expect_scalar("/Header@NumFilesPerSnapshot", "H5T_STD_I32LE", "16");
  expect_scalar("/Header@Omega0", "H5T_IEEE_F64LE", g17(0.307));
  expect_scalar("/Header@OmegaLambda", "H5T_IEEE_F64LE", g17(0.693));
  expect_scalar("/Header@OmegaBaryon", "H5T_IEEE_F64LE", g17(0.0482519));
  expect_scalar("/Header@HubbleParam", "H5T_IEEE_F64LE", g17(0.6777));
  expect_scalar("/Header@E(z)", "H5T_IEEE_F64LE", "1.75");
  expect_scalar("/Header@H(z)", "H5T_IEEE_F64LE", g17(4.25e-18));
  // The label is stored as a 200-byte string, and all 99 characters survive.
  expect_scalar("/Header@RunLabel", STRING200, quoted(RunLabel99));

  const char *flags[] = {"Flag_Sfr",    "Flag_Cooling",         "Flag_StellarAge", "Flag_Metals",
                         "Flag_Feedback", "Flag_DoublePrecision", "Flag_IC_Info"};
  const char *values[] = {"1", "2", "3", "4", "5", "6", "3"};
  for(int k = 0; k < 7; k++)
    expect_scalar(std::string("/Header@") + flags[k], "H5T_STD_I32LE", values[k]);
}

TEST_F(HDF5File, UnitsAndConstants)
{
  EXPECT_EQ(count_attributes_of(*attributes, "/Units"), 7);
  expect_scalar("/Units@UnitLength_in_cm", "H5T_IEEE_F64LE", g17(3.085678e24));
  expect_scalar("/Units@UnitMass_in_g", "H5T_IEEE_F64LE", g17(1.989e43));
  expect_scalar("/Units@UnitVelocity_in_cm_per_s", "H5T_IEEE_F64LE", "100000");
  expect_scalar("/Units@UnitDensity_in_cgs", "H5T_IEEE_F64LE", g17(6.769911178294543e-31));
  expect_scalar("/Units@UnitEnergy_in_cgs", "H5T_IEEE_F64LE", g17(1.989e53));
  expect_scalar("/Units@UnitPressure_in_cgs", "H5T_IEEE_F64LE", g17(6.769911178294542e-21));
  expect_scalar("/Units@UnitTime_in_s", "H5T_IEEE_F64LE", g17(3.085678e19));

  /* the published list of constants: 23 entries */
  const std::vector<std::pair<const char *, double>> constants = {
      {"PI", 3.1415927},        {"GAMMA", 5.0 / 3.0},        {"GRAVITY", 6.672e-8},
      {"SOLAR_MASS", 1.989e33}, {"SOLAR_LUM", 3.826e33},     {"RAD_CONST", 7.565e-15},
      {"AVOGADRO", 6.0222e23},  {"BOLTZMANN", 1.38066e-16},  {"GAS_CONST", 8.31425e7},
      {"C", 2.9979e10},         {"PLANCK", 6.6262e-27},      {"CM_PER_MPC", 3.085678e24},
      {"PROTONMASS", 1.6726e-24}, {"ELECTRONMASS", 9.10953e-28}, {"ELECTRONCHARGE", 4.8032e-10},
      {"HUBBLE", 3.2407789e-18}, {"T_CMB0", 2.728},          {"SEC_PER_MEGAYEAR", 3.155e13},
      {"SEC_PER_YEAR", 3.155e7}, {"STEFAN", 7.5657e-15},     {"THOMPSON", 6.65245e-25},
      {"EV_TO_ERG", 1.60217646e-12}, {"Z_Solar", 0.012663729}};
  EXPECT_EQ(count_attributes_of(*attributes, "/Constants"), 23);
  for(const auto &c : constants)
    expect_scalar(std::string("/Constants@") + c.first, "H5T_IEEE_F64LE", g17(c.second));
}

TEST_F(HDF5File, ChemicalElements)
{
  const std::string group = "/Parameters/ChemicalElements";
  // The writer puts nothing directly on /Parameters; everything goes into its ChemicalElements
  // subgroup.
  EXPECT_EQ(count_attributes_of(*attributes, "/Parameters"), 0);
  // 14 fixed attributes, plus one SolarAbundance_<name> for each of the three cooling-table
  // entries. The empty-table test below checks the 14 alone.
  EXPECT_EQ(count_attributes_of(*attributes, group), 14 + 3);

  expect_scalar(group + "@BG_NELEMENTS", "H5T_STD_I32LE", "9");
  const Attribute &names = attr(group + "@ElementNames");
  EXPECT_EQ(names.datatype, STRING20);
  EXPECT_EQ(names.dataspace, "SIMPLE { ( 9 ) / ( 9 ) }");
  EXPECT_EQ(names.data, "\"Hydrogen\", \"Helium\", \"Carbon\", \"Nitrogen\", \"Oxygen\", \"Neon\", \"Magnesium\", "
                        "\"Silicon\", \"Iron\"");

  expect_scalar(group + "@InitAbundance_Hydrogen", "H5T_IEEE_F64LE", g17(0.752));
  expect_scalar(group + "@InitAbundance_Iron", "H5T_IEEE_F64LE", g17(1e-9));
  // set_run_state never sets a neon abundance, and the stored value is expected to be 0.
  expect_scalar(group + "@InitAbundance_Neon", "H5T_IEEE_F64LE", "0");
  expect_scalar(group + "@CalciumOverSilicon", "H5T_IEEE_F64LE", g17(0.0941736));
  expect_scalar(group + "@SulphurOverSilicon", "H5T_IEEE_F64LE", g17(0.6054160));

  /* the cooling tables hold single precision; the files widen it */
  expect_scalar(group + "@SolarAbundance_Hydrogen", "H5T_IEEE_F64LE", g17((double) 0.7065f));
  expect_scalar(group + "@SolarAbundance_Helium", "H5T_IEEE_F64LE", g17((double) 0.2806f));
  expect_scalar(group + "@SolarAbundance_Iron", "H5T_IEEE_F64LE", g17((double) 0.00129f));
  expect_scalar(group + "@SolarAbundance", "H5T_IEEE_F64LE", g17(1 - 0.7065f - 0.2806f));

  /* element names are zero-padded to 20 bytes each */
  std::string raw = raw_text_attribute(*fname, group, "ElementNames");
  ASSERT_EQ(raw.size(), 9u * 20);
  // Carbon is the third name, so it starts at byte 2 × 20 = 40 and is followed by 14 zero bytes.
  EXPECT_EQ(raw.substr(40, 20), std::string("Carbon") + std::string(14, '\0'));
}

TEST_F(HDF5File, ConfigGroup)
{
  // Options 000 to 066 plus SVN_Version give 68; the next line confirms that no option 067 exists.
  EXPECT_EQ(count_attributes_of(*attributes, "/Config"), 68);
  // An option without a value is stored as its name followed by a single space.
  expect_scalar("/Config@Config_option_000", STRING200, "\"PERIODIC \"");
  expect_scalar("/Config@Config_option_002", STRING200, quoted("PMGRID " + std::to_string(PMGRID)));
  expect_scalar("/Config@Config_option_003", STRING200, "\"ASMTH 1.25\"");
  expect_scalar("/Config@Config_option_007", STRING200, quoted("MULTIPLEDOMAINS " + std::to_string(MULTIPLEDOMAINS)));
  expect_scalar("/Config@Config_option_036", STRING200, "\"VELTA_BH \"");
  expect_scalar("/Config@Config_option_037", STRING200, "\"VELTA_BH_ACCRETION \"");
  expect_scalar("/Config@Config_option_047", STRING200, "\"FOF \"");
  expect_scalar("/Config@Config_option_048", STRING200, "\"FOF_PRIMARY_LINK_TYPES 2\"");
  expect_scalar("/Config@Config_option_049", STRING200, "\"FOF_SECONDARY_LINK_TYPES 1+16+32\"");
  expect_scalar("/Config@Config_option_060", STRING200, "\"FERDANO_SPH \"");
  expect_scalar("/Config@Config_option_066", STRING200, "\"QJ_FREE_FILENUM \"");
  expect_scalar("/Config@SVN_Version", STRING200, "\"exported\"");
  EXPECT_EQ(attributes->count("/Config@Config_option_067"), 0u);
  // These names must not appear in the data of any Config attribute.
  for(const char *printed_only : {"BLACK_HOLES", "BONDI", "MyMaxLosBuffer", "OUTPUTLINEOFSIGHT_PARTICLES"})
    for(const auto &kv : *attributes)
      {
        if(kv.first.rfind("/Config@", 0) == 0)
          {
            EXPECT_EQ(kv.second.data.find(printed_only), std::string::npos) << kv.first;
          }
      }
}

TEST_F(HDF5File, TypedScalarAttributes)
{
  for(herr_t status : *statuses)
    EXPECT_GE(status, 0);
  expect_scalar("/Typed@int", "H5T_STD_I32LE", "-7");
  expect_scalar("/Typed@long", "H5T_STD_I64LE", "5000000000");
  expect_scalar("/Typed@float", "H5T_IEEE_F32LE", g17((double) 0.1f));
  expect_scalar("/Typed@double", "H5T_IEEE_F64LE", "0.10000000000000001");
}

TEST_F(HDF5File, DatasetsChunksAndFilters)
{
  ProcessResult ls = run_process({"h5ls", "-r", *fname});
  ASSERT_EQ(ls.status, 0) << ls.output;
  EXPECT_NE(ls.output.find("/Data/Big                Dataset {100000, 3}"), std::string::npos) << ls.output;
  EXPECT_NE(ls.output.find("/Data/Small              Dataset {10}"), std::string::npos) << ls.output;
  // An empty array leaves no dataset, even though its write returned 0.
  EXPECT_EQ(ls.output.find("/Data/Empty"), std::string::npos) << "an empty array leaves no dataset";
  EXPECT_EQ(ls.output.find("/Data/EmptyColumns"), std::string::npos);
  for(const char *g : {"/Header ", "/Config ", "/Parameters ", "/Parameters/ChemicalElements ", "/Units ",
                       "/Constants "})
    EXPECT_NE(ls.output.find(std::string(g)), std::string::npos) << g;

  /* empty arrays return 0 */
  ASSERT_EQ(statuses->size(), 10u);
  EXPECT_EQ((*statuses)[8], 0);
  EXPECT_EQ((*statuses)[9], 0);

  struct Case {
    const char *dataset, *type, *chunks;
  };
  // Big is chunked in rows of 8192, while the smaller datasets use their full length as a single
  // chunk.
  const Case cases[] = {{"/Data/Big", "H5T_IEEE_F32LE", "CHUNKED ( 8192, 3 )"},
                        {"/Data/Small", "H5T_STD_I32LE", "CHUNKED ( 10 )"},
                        {"/Data/Entropy", "H5T_IEEE_F64LE", "CHUNKED ( 4 )"},
                        {"/Data/NoBlock", "H5T_STD_I64LE", "CHUNKED ( 2 )"},
                        {"/Data/SubField", "H5T_IEEE_F32LE", "CHUNKED ( 3 )"}};
  for(const Case &c : cases)
    {
      ProcessResult props = run_process({"h5dump", "-p", "-H", "-d", c.dataset, *fname});
      ASSERT_EQ(props.status, 0) << props.output;
      std::string text = collapse_blanks(props.output);
      EXPECT_NE(text.find(std::string("DATATYPE ") + c.type), std::string::npos) << c.dataset << text;
      EXPECT_NE(text.find(c.chunks), std::string::npos) << c.dataset << text;
      // Every dataset, including the directly created SubField, must have shuffle followed by
      // deflate at level 8.
      EXPECT_NE(text.find("FILTERS { PREPROCESSING SHUFFLE COMPRESSION DEFLATE { LEVEL 8 } }"), std::string::npos)
          << c.dataset << text;
    }

  ProcessResult data = run_process({"h5dump", "-d", "/Data/Small", "-y", "-w", "0", *fname});
  EXPECT_NE(collapse_blanks(data.output).find("3, 1, 4, 1, 5, 9, 2, 6, 5, 3"), std::string::npos) << data.output;
  // A start of 99999,0 with a count of 1,3 selects the last row: 3 × 99999 = 299997 and the two
  // values after it.
  data = run_process({"h5dump", "-d", "/Data/Big", "-s", "99999,0", "-c", "1,3", "-y", "-w", "0", *fname});
  EXPECT_NE(collapse_blanks(data.output).find("299997, 299998, 299999"), std::string::npos) << data.output;
}

TEST_F(HDF5File, UnitAttributesOfDatasets)
{
  expect_scalar("/Data/Big@CGSConversionFactor", "H5T_IEEE_F64LE", g17(3.085678e24));
  expect_scalar("/Data/Big@h-scale-exponent", "H5T_IEEE_F32LE", "-1");
  expect_scalar("/Data/Big@aexp-scale-exponent", "H5T_IEEE_F32LE", "1");
  expect_scalar("/Data/Big@VarDescription", STRING200,
                "\"Co-moving coordinates. Physical: r = a x = Coordinates h^-1 a U_L [cm]\"");

  expect_scalar("/Data/Small@CGSConversionFactor", "H5T_IEEE_F64LE", "1");
  expect_scalar("/Data/Small@VarDescription", STRING200, "\"FoF group number particle is in\"");

  /* -4/3 in single precision */
  expect_scalar("/Data/Entropy@h-scale-exponent", "H5T_IEEE_F32LE", g17((double) (-4.0f / 3.0f)));
  expect_scalar("/Data/Entropy@aexp-scale-exponent", "H5T_IEEE_F32LE", "0");
  expect_scalar("/Data/Entropy@CGSConversionFactor", "H5T_IEEE_F64LE",
                g17(6.769911178294542e-21 * std::pow(6.769911178294543e-31, -5.0 / 3.0)));

  /* no block: neutral attributes */
  expect_scalar("/Data/NoBlock@CGSConversionFactor", "H5T_IEEE_F64LE", "1");
  expect_scalar("/Data/NoBlock@h-scale-exponent", "H5T_IEEE_F32LE", "0");
  expect_scalar("/Data/NoBlock@aexp-scale-exponent", "H5T_IEEE_F32LE", "0");
  expect_scalar("/Data/NoBlock@VarDescription", STRING200, "\"Meaning of this variable has not yet been defined.\"");

  /* a catalogue field */
  expect_scalar("/Data/SubField@h-scale-exponent", "H5T_IEEE_F32LE", g17((double) (-4.0f / 3.0f)));
  expect_scalar("/Data/SubField@aexp-scale-exponent", "H5T_IEEE_F32LE", "0");
  expect_scalar("/Data/SubField@VarDescription", STRING200, "\"Mass weighted mean entropy of SF gas\"");
  // Each dataset carries exactly four attributes: the conversion factor, the two scale exponents
  // and the description.
  EXPECT_EQ(count_attributes_of(*attributes, "/Data/SubField"), 4);
  EXPECT_EQ(count_attributes_of(*attributes, "/Data/Big"), 4);
}

TEST_F(HDF5File, TextAttributesAreZeroPadded)
{
  std::string label = raw_text_attribute(*fname, "/Header", "RunLabel");
  // 99 label bytes and 101 zero bytes fill the 200-byte string.
  EXPECT_EQ(label, RunLabel99 + std::string(101, '\0'));

  std::string description = raw_text_attribute(*fname, "/Data/Small", "VarDescription");
  std::string text = "FoF group number particle is in";
  EXPECT_EQ(description, text + std::string(200 - text.size(), '\0'));
}

/* A routine that leaves a group, dataset or attribute open keeps the file
 * from being closed and leaks the identifier for the rest of the run. */
TEST(HDF5Routines, EveryRoutineClosesWhatItOpens)
{
  std::string dir = make_scratch_dir("io_hdf5_identifiers");
  set_run_state();
  hid_t file = H5Fcreate((dir + "/ids.hdf5").c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
  // With H5F_OBJ_ALL the count includes the file identifier itself, hence 1 when nothing else is
  // open.
  auto open_objects = [file]() { return H5Fget_obj_count(file, H5F_OBJ_ALL); };
  ssize_t only_the_file = open_objects();
  ASSERT_EQ(only_the_file, 1);

  int value = 1;
  float values[6] = {1, 2, 3, 4, 5, 6};
  hsize_t dims[2] = {3, 2};
  write_header_attributes_in_hdf5(file);
  write_units_attributes_in_hdf5(file);
  write_constants_attributes_in_hdf5(file);
  write_parameters_attributes_in_hdf5(file);
  write_config_settings_in_hdf5(file);
  velta_H5Awrite("value", &value, my_hdf5_int, file);
  velta_H5Dwrite("values", values, my_hdf5_float, 2, dims, file, IO_VEL);
  EXPECT_EQ(open_objects(), only_the_file);

  hid_t space = H5Screate_simple(2, dims, NULL);
  hid_t first = velta_H5Dcreate_compressed(file, "first", H5T_NATIVE_FLOAT, space, 2, dims);
  hid_t second = velta_H5Dcreate_compressed(file, "second", H5T_NATIVE_FLOAT, space, 2, dims);
  // The created datasets stay open until the caller closes them; the attribute writers must add no
  // further open objects.
  EXPECT_EQ(open_objects(), only_the_file + 2) << "the created datasets stay open for the caller";
  write_attributes_in_hdf5(IO_VEL, first);
  write_sub_attributes_in_hdf5(SIO_SPOS, second);
  EXPECT_EQ(open_objects(), only_the_file + 2);
  H5Dclose(first);
  H5Dclose(second);
  H5Sclose(space);
  EXPECT_EQ(open_objects(), only_the_file);
  H5Fclose(file);
}

/* An empty run label and no cooling tables yet: a label of zero bytes and
 * only the fourteen fixed element attributes. */
TEST(HDF5FileEmpty, EmptyLabelAndNoSolarAbundances)
{
  std::string dir = make_scratch_dir("io_hdf5_empty");
  set_run_state();
  // The field is filled with 'x' and then only the first byte is zeroed. An all-zero attribute
  // shows that nothing after the terminator is copied.
  memset(All.RunLabel, 'x', sizeof(All.RunLabel)); /* not terminated within the field */
  All.RunLabel[0] = 0;
  cooling_N_SolarAbundances = 0;
  cooling_SolarAbundanceNames = nullptr;
  cooling_SolarAbundances = nullptr;
  std::string fname = dir + "/empty.hdf5";
  // The statuses are not checked here; this test looks only at the label and the element
  // attributes.
  write_test_file(fname);

  EXPECT_EQ(raw_text_attribute(fname, "/Header", "RunLabel"), std::string(200, '\0'));

  ProcessResult dump = run_process({"h5dump", "-A", fname});
  ASSERT_EQ(dump.status, 0);
  std::map<std::string, Attribute> attributes = parse_attributes(dump.output);
  // With no cooling-table entries, only the 14 fixed attributes remain, SolarAbundance among them.
  EXPECT_EQ(count_attributes_of(attributes, "/Parameters/ChemicalElements"), 14);
  EXPECT_EQ(attributes.count("/Parameters/ChemicalElements@SolarAbundance"), 1u);

  /* a label that fills its whole field is cut at the field, never read beyond */
  memset(All.RunLabel, 'y', sizeof(All.RunLabel));
  fname = dir + "/full_label.hdf5";
  write_test_file(fname);
  std::string raw = raw_text_attribute(fname, "/Header", "RunLabel");
  EXPECT_EQ(raw, std::string(sizeof(All.RunLabel), 'y') + std::string(200 - sizeof(All.RunLabel), '\0'));
}

}  // namespace
