/* Generator of particle files for tests and examples: plain binary (format
 * 1), labelled binary (format 2), HDF5 (format 3) and the zoom-cluster
 * record format (format 4), from arrays given in a description file or from
 * a perturbed lattice of dark matter.  It shares no code with the reader of
 * the run: it lays out the 256-byte header, the records and the HDF5 groups
 * itself, so that a file it writes is an independent check of the reader.
 *
 *   make_ics --format 1|2|3 --out BASE --input DESCRIPTION [--files N]
 *            [--shuffle SEED] [--header-marker N] [--label-marker N]
 *   make_ics --format 1|2|3 --out BASE --lattice N [--files N] [--seed S]
 *            [--wave AMPLITUDE] [--box L] [--time A] [--omega0 X]
 *            [--omegalambda X] [--omegabaryon X] [--hubble H]
 *            [--unit-length CM] [--unit-mass G] [--unit-velocity CMPS]
 *   make_ics --format 4 --out FILE --input DESCRIPTION
 *
 * One file is written as BASE (BASE.hdf5), a set of N files as BASE.0 ..
 * BASE.N-1 (BASE.i.hdf5); the particles of each type are split over the
 * files in consecutive pieces, the first files taking one more when the
 * count does not divide.  --shuffle writes the blocks of a labelled file in
 * a random order (blocks that share a label keep their relative order);
 * --header-marker and --label-marker replace the first header marker and
 * the first marker of every block label record, to make damaged files.
 *
 * The lattice has one dark-matter particle per cell.  By default each is
 * moved at random by up to a fifth of the spacing (--seed) and left at rest:
 * white noise, quickly nonlinear.  With --wave the particles sit at the cell
 * centres q and are displaced by three plane waves at the box's fundamental
 * wave number k = 2 pi / L, one along each axis,
 *     x_d = q_d + (AMPLITUDE / k) sin(k q_d),
 * so that each wave's linear density contrast is -AMPLITUDE cos(k q_d) at
 * the start (0 < AMPLITUDE < 1; below 1 no shells have crossed).  Velocities
 * are those of the growing mode, dx/dt = H(A) f(A) (x - q) with f the
 * logarithmic growth rate of the matter + Lambda + curvature cosmology,
 * written as sqrt(A) dx/dt as in every particle file.  The wave's power
 * then grows as D(a)^2 while it stays linear.
 *
 * Description of formats 1 to 3 (whitespace separated, '#' to end of line):
 *   time A | redshift Z | box L | omega0 X | omegalambda X | omegabaryon X |
 *   hubble H | flag_ic_info N | flag_doubleprecision N |
 *   flag_entropy_instead_u N | masstable M0 .. M5 | counts N0 .. N5
 *   block LABEL NAME KIND VALUES TYPES   followed by the values
 * LABEL has four characters, '_' standing for a blank; KIND is f4, f8, u4
 * or u8; TYPES is a comma-separated list of particle types or "all"; the
 * values follow type by type (ascending), counts[t] rows of VALUES numbers
 * each.  Blocks are written in the order given.  In HDF5 a block named
 * ElementAbundance or SmoothedElementAbundance becomes a group of nine
 * datasets, one per element.
 *
 * Description of format 4:
 *   head_r INDEX VALUE (any entry; 0 and 1 default to the counts)
 *   highres N  followed by N rows "x y z vx vy vz"
 *   lowres N   followed by N rows "x y z vx vy vz m"
 * The particles are written in blocks of at most 1000000, high resolution
 * first, as many blocks as count / 1000000 + 1 for each kind. */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <hdf5.h>

namespace {

constexpr int NTYPES = 6;
constexpr int NELEMENTS = 9;
const char *const ElementDatasetNames[NELEMENTS] = {"Hydrogen", "Helium",    "Carbon",  "Nitrogen", "Oxygen",
                                                    "Neon",     "Magnesium", "Silicon", "Iron"};

/* cgs constants of the lattice's mass */
constexpr double HUBBLE_PER_S = 3.2407789e-18; /* 100 km/s/Mpc in 1/s */
constexpr double GRAVITY_CGS = 6.672e-8;

[[noreturn]] void fail(const std::string &message)
{
  fprintf(stderr, "make_ics: %s\n", message.c_str());
  exit(2);
}

struct described_block {
  std::string label; /* four characters */
  std::string name;
  std::string kind; /* f4 f8 u4 u8 */
  int values = 1;
  bool types[NTYPES] = {false, false, false, false, false, false};
  std::vector<double> real[NTYPES];
  std::vector<unsigned long long> integer[NTYPES];
};

struct described_set {
  double time = 1, redshift = 0, box = 1, omega0 = 0.3, omegalambda = 0.7, omegabaryon = 0.04, hubble = 0.7;
  int flag_ic_info = 0, flag_doubleprecision = 0, flag_entropy_instead_u = 0;
  double masstable[NTYPES] = {0, 0, 0, 0, 0, 0};
  long long counts[NTYPES] = {0, 0, 0, 0, 0, 0};
  std::vector<described_block> blocks;
};

struct options {
  int format = 0;
  std::string out, input;
  int files = 1;
  bool shuffle = false;
  unsigned shuffle_seed = 0;
  bool header_marker_set = false, label_marker_set = false;
  int header_marker = 256, label_marker = 8;
  int lattice = 0;
  unsigned seed = 1;
  bool wave = false;
  double wave_amplitude = 0;
  double box = 12.5, time = 0.0078125, omega0 = 0.307, omegalambda = 0.693, omegabaryon = 0.0482519,
         hubble = 0.6777;
  double unit_length = 3.085678e24, unit_mass = 1.989e43, unit_velocity = 1e5;
};

/* ---- reading the description ---- */

std::vector<std::string> tokens_of(const std::string &path)
{
  std::ifstream in(path);
  if(!in)
    fail("cannot read " + path);
  std::vector<std::string> tokens;
  std::string line;
  while(std::getline(in, line))
    {
      line = line.substr(0, line.find('#'));
      std::istringstream words(line);
      std::string w;
      while(words >> w)
        tokens.push_back(w);
    }
  return tokens;
}

struct token_stream {
  std::vector<std::string> tokens;
  size_t pos = 0;
  bool done() const { return pos >= tokens.size(); }
  std::string next()
  {
    if(done())
      fail("description ends early");
    return tokens[pos++];
  }
  double real() { return std::stod(next()); }
  long long integer() { return std::stoll(next()); }
  unsigned long long unsigned_integer() { return std::stoull(next()); }
};

described_block parse_block(token_stream &ts, const long long *counts)
{
  described_block b;
  b.label = ts.next();
  std::replace(b.label.begin(), b.label.end(), '_', ' ');
  if(b.label.size() != 4)
    fail("a label has four characters: '" + b.label + "'");
  b.name = ts.next();
  b.kind = ts.next();
  if(b.kind != "f4" && b.kind != "f8" && b.kind != "u4" && b.kind != "u8")
    fail("unknown kind " + b.kind);
  b.values = (int) ts.integer();
  std::string types = ts.next();
  if(types == "all")
    std::fill(b.types, b.types + NTYPES, true);
  else
    {
      std::istringstream list(types);
      std::string t;
      while(std::getline(list, t, ','))
        b.types[std::stoi(t)] = true;
    }

  for(int t = 0; t < NTYPES; t++)
    {
      if(!b.types[t])
        continue;
      for(long long i = 0; i < counts[t] * b.values; i++)
        {
          if(b.kind[0] == 'u')
            b.integer[t].push_back(ts.unsigned_integer());
          else
            b.real[t].push_back(ts.real());
        }
    }
  return b;
}

described_set parse_snapshot(const std::string &path)
{
  token_stream ts;
  ts.tokens = tokens_of(path);
  described_set s;
  while(!ts.done())
    {
      std::string key = ts.next();
      if(key == "time")
        s.time = ts.real();
      else if(key == "redshift")
        s.redshift = ts.real();
      else if(key == "box")
        s.box = ts.real();
      else if(key == "omega0")
        s.omega0 = ts.real();
      else if(key == "omegalambda")
        s.omegalambda = ts.real();
      else if(key == "omegabaryon")
        s.omegabaryon = ts.real();
      else if(key == "hubble")
        s.hubble = ts.real();
      else if(key == "flag_ic_info")
        s.flag_ic_info = (int) ts.integer();
      else if(key == "flag_doubleprecision")
        s.flag_doubleprecision = (int) ts.integer();
      else if(key == "flag_entropy_instead_u")
        s.flag_entropy_instead_u = (int) ts.integer();
      else if(key == "masstable")
        for(double &m : s.masstable)
          m = ts.real();
      else if(key == "counts")
        for(long long &n : s.counts)
          n = ts.integer();
      else if(key == "block")
        s.blocks.push_back(parse_block(ts, s.counts));
      else
        fail("unknown key " + key);
    }
  return s;
}

/* ---- the split over files ---- */

long long share(long long count, int file, int nfiles)
{
  return count / nfiles + (file < count % nfiles ? 1 : 0);
}

long long first_of_file(long long count, int file, int nfiles)
{
  long long first = 0;
  for(int f = 0; f < file; f++)
    first += share(count, f, nfiles);
  return first;
}

std::string file_name(const options &opt, int file)
{
  std::string name = opt.out;
  if(opt.files > 1)
    name += "." + std::to_string(file);
  if(opt.format == 3)
    name += ".hdf5";
  return name;
}

int element_bytes(const described_block &b)
{
  return b.kind == "f4" || b.kind == "u4" ? 4 : 8;
}

/* The rows of one type that belong to a file, as raw bytes of the kind. */
void append_rows(std::vector<char> &bytes, const described_block &b, int type, long long first, long long n)
{
  for(long long i = first * b.values; i < (first + n) * b.values; i++)
    {
      if(b.kind == "f4")
        {
          float v = (float) b.real[type][i];
          bytes.insert(bytes.end(), (char *) &v, (char *) &v + 4);
        }
      else if(b.kind == "f8")
        {
          double v = b.real[type][i];
          bytes.insert(bytes.end(), (char *) &v, (char *) &v + 8);
        }
      else if(b.kind == "u4")
        {
          uint32_t v = (uint32_t) b.integer[type][i];
          bytes.insert(bytes.end(), (char *) &v, (char *) &v + 4);
        }
      else
        {
          uint64_t v = b.integer[type][i];
          bytes.insert(bytes.end(), (char *) &v, (char *) &v + 8);
        }
    }
}

/* ---- binary files ---- */

template <typename T>
void put(char *header, int offset, T value)
{
  memcpy(header + offset, &value, sizeof(T));
}

/* The 256-byte header, field by field at its byte offsets. */
void fill_binary_header(char *h, const described_set &s, const long long *npart, int nfiles)
{
  memset(h, 0, 256);
  for(int t = 0; t < NTYPES; t++)
    {
      put<int32_t>(h, 0 + 4 * t, (int32_t) npart[t]);
      put<double>(h, 24 + 8 * t, s.masstable[t]);
      put<uint32_t>(h, 96 + 4 * t, (uint32_t) (s.counts[t] & 0xffffffffLL));
      put<uint32_t>(h, 168 + 4 * t, (uint32_t) (s.counts[t] >> 32));
    }
  put<double>(h, 72, s.time);
  put<double>(h, 80, s.redshift);
  put<int32_t>(h, 124, nfiles);
  put<double>(h, 128, s.box);
  put<double>(h, 136, s.omega0);
  put<double>(h, 144, s.omegalambda);
  put<double>(h, 152, s.hubble);
  put<int32_t>(h, 192, s.flag_entropy_instead_u);
  put<int32_t>(h, 196, s.flag_doubleprecision);
  put<int32_t>(h, 200, s.flag_ic_info);
  put<double>(h, 208, s.omegabaryon);
}

void write_int(FILE *fd, int32_t value)
{
  fwrite(&value, 4, 1, fd);
}

void write_label_record(FILE *fd, const std::string &label, int32_t record_bytes, int32_t marker)
{
  write_int(fd, marker);
  fwrite(label.data(), 1, 4, fd);
  write_int(fd, record_bytes + 8);
  write_int(fd, 8);
}

/* The order of the blocks in a labelled file: shuffled, except that blocks
 * sharing a label keep their order among themselves. */
std::vector<size_t> block_order(const described_set &s, const options &opt)
{
  std::vector<size_t> order(s.blocks.size());
  for(size_t i = 0; i < order.size(); i++)
    order[i] = i;
  if(!opt.shuffle)
    return order;

  std::mt19937 rng(opt.shuffle_seed);
  std::shuffle(order.begin(), order.end(), rng);

  std::map<std::string, std::vector<size_t>> slots;
  for(size_t pos = 0; pos < order.size(); pos++)
    slots[s.blocks[order[pos]].label].push_back(pos);
  for(auto &entry : slots)
    {
      std::vector<size_t> members;
      for(size_t pos : entry.second)
        members.push_back(order[pos]);
      std::sort(members.begin(), members.end());
      for(size_t k = 0; k < entry.second.size(); k++)
        order[entry.second[k]] = members[k];
    }
  return order;
}

void write_binary_file(const described_set &s, const options &opt, int file)
{
  std::string name = file_name(opt, file);
  FILE *fd = fopen(name.c_str(), "wb");
  if(!fd)
    fail("cannot write " + name);

  long long npart[NTYPES], first[NTYPES];
  for(int t = 0; t < NTYPES; t++)
    {
      npart[t] = share(s.counts[t], file, opt.files);
      first[t] = first_of_file(s.counts[t], file, opt.files);
    }

  char header[256];
  fill_binary_header(header, s, npart, opt.files);
  if(opt.format == 2)
    write_label_record(fd, "HEAD", 256, 8);
  write_int(fd, opt.header_marker_set ? opt.header_marker : 256);
  fwrite(header, 1, 256, fd);
  write_int(fd, 256);

  for(size_t index : block_order(s, opt))
    {
      const described_block &b = s.blocks[index];
      std::vector<char> bytes;
      for(int t = 0; t < NTYPES; t++)
        if(b.types[t])
          append_rows(bytes, b, t, first[t], npart[t]);
      if(bytes.empty())
        continue;

      if(opt.format == 2)
        write_label_record(fd, b.label, (int32_t) bytes.size(), opt.label_marker_set ? opt.label_marker : 8);
      write_int(fd, (int32_t) bytes.size());
      fwrite(bytes.data(), 1, bytes.size(), fd);
      write_int(fd, (int32_t) bytes.size());
    }

  if(fclose(fd) != 0)
    fail("cannot write " + name);
}

/* ---- HDF5 files ---- */

void check(herr_t status, const char *what)
{
  if(status < 0)
    fail(std::string("HDF5 call failed: ") + what);
}

hid_t checked(hid_t id, const char *what)
{
  if(id < 0)
    fail(std::string("HDF5 call failed: ") + what);
  return id;
}

void attribute(hid_t loc, const char *name, hid_t type, hsize_t n, const void *data)
{
  hid_t space = checked(n == 0 ? H5Screate(H5S_SCALAR) : H5Screate_simple(1, &n, NULL), "H5Screate");
  hid_t attr = checked(H5Acreate2(loc, name, type, space, H5P_DEFAULT, H5P_DEFAULT), name);
  check(H5Awrite(attr, type, data), name);
  H5Aclose(attr);
  H5Sclose(space);
}

hid_t file_type_of(const described_block &b)
{
  if(b.kind == "f4")
    return H5T_NATIVE_FLOAT;
  if(b.kind == "f8")
    return H5T_NATIVE_DOUBLE;
  if(b.kind == "u4")
    return H5T_NATIVE_UINT32;
  return H5T_NATIVE_UINT64;
}

void dataset(hid_t loc, const char *name, hid_t type, long long rows, int columns, const void *data)
{
  hsize_t dims[2] = {(hsize_t) rows, (hsize_t) columns};
  hid_t space = checked(H5Screate_simple(columns == 1 ? 1 : 2, dims, NULL), "H5Screate_simple");
  hid_t set = checked(H5Dcreate2(loc, name, type, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), name);
  check(H5Dwrite(set, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, data), name);
  H5Dclose(set);
  H5Sclose(space);
}

void write_hdf5_header(hid_t file, const described_set &s, const long long *npart, int nfiles)
{
  hid_t h = checked(H5Gcreate2(file, "/Header", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), "/Header");
  int this_file[NTYPES];
  unsigned int total[NTYPES], high[NTYPES];
  for(int t = 0; t < NTYPES; t++)
    {
      this_file[t] = (int) npart[t];
      total[t] = (unsigned int) (s.counts[t] & 0xffffffffLL);
      high[t] = (unsigned int) (s.counts[t] >> 32);
    }
  attribute(h, "NumPart_ThisFile", H5T_NATIVE_INT, NTYPES, this_file);
  attribute(h, "NumPart_Total", H5T_NATIVE_UINT, NTYPES, total);
  attribute(h, "NumPart_Total_HighWord", H5T_NATIVE_UINT, NTYPES, high);
  attribute(h, "MassTable", H5T_NATIVE_DOUBLE, NTYPES, s.masstable);
  attribute(h, "Time", H5T_NATIVE_DOUBLE, 0, &s.time);
  attribute(h, "ExpansionFactor", H5T_NATIVE_DOUBLE, 0, &s.time);
  attribute(h, "Redshift", H5T_NATIVE_DOUBLE, 0, &s.redshift);
  attribute(h, "BoxSize", H5T_NATIVE_DOUBLE, 0, &s.box);
  attribute(h, "NumFilesPerSnapshot", H5T_NATIVE_INT, 0, &nfiles);
  attribute(h, "Omega0", H5T_NATIVE_DOUBLE, 0, &s.omega0);
  attribute(h, "OmegaLambda", H5T_NATIVE_DOUBLE, 0, &s.omegalambda);
  attribute(h, "OmegaBaryon", H5T_NATIVE_DOUBLE, 0, &s.omegabaryon);
  attribute(h, "HubbleParam", H5T_NATIVE_DOUBLE, 0, &s.hubble);
  attribute(h, "Flag_DoublePrecision", H5T_NATIVE_INT, 0, &s.flag_doubleprecision);
  attribute(h, "Flag_IC_Info", H5T_NATIVE_INT, 0, &s.flag_ic_info);
  H5Gclose(h);
}

void write_hdf5_file(const described_set &s, const options &opt, int file)
{
  std::string name = file_name(opt, file);
  hid_t f = checked(H5Fcreate(name.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT), name.c_str());

  long long npart[NTYPES], first[NTYPES];
  for(int t = 0; t < NTYPES; t++)
    {
      npart[t] = share(s.counts[t], file, opt.files);
      first[t] = first_of_file(s.counts[t], file, opt.files);
    }
  write_hdf5_header(f, s, npart, opt.files);

  for(int t = 0; t < NTYPES; t++)
    {
      if(npart[t] == 0)
        continue;
      std::string group_name = "/PartType" + std::to_string(t);
      hid_t g = checked(H5Gcreate2(f, group_name.c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), "PartType");

      for(const described_block &b : s.blocks)
        {
          if(!b.types[t])
            continue;
          std::vector<char> bytes;
          append_rows(bytes, b, t, first[t], npart[t]);

          bool elements = (b.name == "ElementAbundance" || b.name == "SmoothedElementAbundance") &&
                          b.values == NELEMENTS;
          if(!elements)
            {
              dataset(g, b.name.c_str(), file_type_of(b), npart[t], b.values, bytes.data());
              continue;
            }

          hid_t eg = checked(H5Gcreate2(g, b.name.c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), "element group");
          int size = element_bytes(b);
          for(int k = 0; k < NELEMENTS; k++)
            {
              std::vector<char> column;
              for(long long i = 0; i < npart[t]; i++)
                column.insert(column.end(), bytes.begin() + (i * NELEMENTS + k) * size,
                              bytes.begin() + (i * NELEMENTS + k + 1) * size);
              dataset(eg, ElementDatasetNames[k], file_type_of(b), npart[t], 1, column.data());
            }
          H5Gclose(eg);
        }
      H5Gclose(g);
    }
  H5Fclose(f);
}

void write_snapshot(const described_set &s, const options &opt)
{
  for(const described_block &b : s.blocks)
    for(int t = 0; t < NTYPES; t++)
      if(b.types[t])
        {
          size_t have = b.kind[0] == 'u' ? b.integer[t].size() : b.real[t].size();
          if(have != (size_t) (s.counts[t] * b.values))
            fail("block " + b.name + " has the wrong number of values");
        }

  for(int file = 0; file < opt.files; file++)
    if(opt.format == 3)
      write_hdf5_file(s, opt, file);
    else
      write_binary_file(s, opt, file);
}

/* ---- perturbed lattice ---- */

/* H(a) / H0 of a universe of matter, curvature and a cosmological constant */
double hubble_ratio(const options &opt, double a)
{
  double omegak = 1 - opt.omega0 - opt.omegalambda;
  return sqrt(opt.omega0 / (a * a * a) + omegak / (a * a) + opt.omegalambda);
}

/* The logarithmic growth rate f = d ln D / d ln a of the growing mode
 * D(a) = E(a) I(a), I(a) = integral from 0 to a of (a' E(a'))^-3 da', E = H/H0:
 * f = d ln E / d ln a + a / ((a E)^3 I).  I by Simpson's rule; its integrand
 * goes to zero like a^(3/2) at the origin. */
double growth_rate(const options &opt, double a)
{
  double omegak = 1 - opt.omega0 - opt.omegalambda;
  auto integrand = [&](double x) {
    return x > 0 ? pow(opt.omega0 / x + omegak + opt.omegalambda * x * x, -1.5) : 0.0;
  };
  const int steps = 20000;
  double h = a / steps, sum = 0;
  for(int n = 0; n <= steps; n++)
    sum += integrand(n * h) * (n == 0 || n == steps ? 1 : (n % 2 ? 4 : 2));
  double integral = sum * h / 3;

  double e = hubble_ratio(opt, a);
  double dlne_dlna = -(3 * opt.omega0 / (a * a * a) + 2 * omegak / (a * a)) / (2 * e * e);
  return dlne_dlna + a / (pow(a * e, 3) * integral);
}

/* N^3 dark-matter particles, one per cell of a cubic lattice, either moved
 * at random by up to a fifth of the spacing and at rest, or displaced by the
 * growing-mode plane waves of --wave; their common mass gives the box the
 * mean matter density of Omega0. */
described_set lattice(const options &opt)
{
  described_set s;
  s.time = opt.time;
  s.redshift = 1 / opt.time - 1;
  s.box = opt.box;
  s.omega0 = opt.omega0;
  s.omegalambda = opt.omegalambda;
  s.omegabaryon = opt.omegabaryon;
  s.hubble = opt.hubble;

  long long n = opt.lattice;
  s.counts[1] = n * n * n;

  double unit_time = opt.unit_length / opt.unit_velocity;
  double hubble = HUBBLE_PER_S * unit_time;
  double g = GRAVITY_CGS * opt.unit_mass * unit_time * unit_time / pow(opt.unit_length, 3);
  double rho_crit = 3 * hubble * hubble / (8 * M_PI * g);
  s.masstable[1] = opt.omega0 * rho_crit * pow(opt.box, 3) / (double) s.counts[1];

  described_block pos, vel, ids;
  pos.label = "POS ";
  pos.name = "Coordinates";
  pos.kind = "f4";
  pos.values = 3;
  vel.label = "VEL ";
  vel.name = "Velocity";
  vel.kind = "f4";
  vel.values = 3;
  ids.label = "ID  ";
  ids.name = "ParticleIDs";
  ids.kind = "u8";
  pos.types[1] = vel.types[1] = ids.types[1] = true;

  std::mt19937 rng(opt.seed);
  std::uniform_real_distribution<double> shift(-0.2, 0.2);
  double spacing = opt.box / n;
  double k = 2 * M_PI / opt.box;
  double velocity_per_displacement = 0;
  if(opt.wave)
    velocity_per_displacement = sqrt(opt.time) * hubble * hubble_ratio(opt, opt.time) * growth_rate(opt, opt.time);

  for(long long i = 0; i < n; i++)
    for(long long j = 0; j < n; j++)
      for(long long l = 0; l < n; l++)
        {
          long long cell[3] = {i, j, l};
          for(int d = 0; d < 3; d++)
            {
              double q = (cell[d] + 0.5) * spacing;
              double x, v = 0;
              if(opt.wave)
                {
                  double displacement = opt.wave_amplitude / k * sin(k * q);
                  x = q + displacement;
                  v = velocity_per_displacement * displacement;
                }
              else
                x = (cell[d] + 0.5 + shift(rng)) * spacing;
              pos.real[1].push_back(fmod(x + opt.box, opt.box));
              vel.real[1].push_back(v);
            }
          ids.integer[1].push_back((unsigned long long) ((i * n + j) * n + l + 1));
        }

  s.blocks = {pos, vel, ids};
  return s;
}

/* ---- zoom-cluster files ---- */

void write_record(FILE *fd, const void *data, int32_t bytes)
{
  write_int(fd, bytes);
  if(bytes > 0)
    fwrite(data, 1, bytes, fd);
  write_int(fd, bytes);
}

void write_cluster(const options &opt)
{
  token_stream ts;
  ts.tokens = tokens_of(opt.input);

  double head_r[64] = {0};
  bool head_r_set[64] = {false};
  std::vector<float> rows[2]; /* high and low resolution, 6 or 7 values per particle */
  long long count[2] = {0, 0};
  while(!ts.done())
    {
      std::string key = ts.next();
      if(key == "head_r")
        {
          int index = (int) ts.integer();
          if(index < 0 || index >= 64)
            fail("head_r index out of range");
          head_r[index] = ts.real();
          head_r_set[index] = true;
        }
      else if(key == "highres" || key == "lowres")
        {
          int kind = key == "highres" ? 0 : 1;
          count[kind] = ts.integer();
          for(long long i = 0; i < count[kind] * (kind == 0 ? 6 : 7); i++)
            rows[kind].push_back((float) ts.real());
        }
      else
        fail("unknown key " + key);
    }
  for(int kind = 0; kind < 2; kind++)
    if(!head_r_set[kind])
      head_r[kind] = (double) count[kind];

  FILE *fd = fopen(opt.out.c_str(), "wb");
  if(!fd)
    fail("cannot write " + opt.out);

  char head_c[16][120];
  memset(head_c, ' ', sizeof(head_c));
  for(int j = 0; j < 16; j++)
    {
      char text[121];
      int len = snprintf(text, sizeof(text), "make_ics zoom-cluster test file, text %d", j);
      memcpy(head_c[j], text, len);
    }
  write_record(fd, head_c, sizeof(head_c));
  write_record(fd, head_r, sizeof(head_r));

  for(int kind = 0; kind < 2; kind++)
    {
      int nvalues = kind == 0 ? 6 : 7;
      long long nblocks = count[kind] / 1000000 + 1;
      long long done = 0;
      for(long long block = 0; block < nblocks; block++)
        {
          int32_t n = (int32_t) std::min<long long>(1000000, count[kind] - done);
          write_record(fd, &n, 4);
          std::vector<float> pos, vel, mass;
          for(long long i = done; i < done + n; i++)
            {
              const float *r = &rows[kind][i * nvalues];
              pos.insert(pos.end(), r, r + 3);
              vel.insert(vel.end(), r + 3, r + 6);
              if(kind == 1)
                mass.push_back(r[6]);
            }
          write_record(fd, pos.data(), 12 * n);
          write_record(fd, vel.data(), 12 * n);
          if(kind == 1)
            write_record(fd, mass.data(), 4 * n);
          done += n;
        }
    }

  if(fclose(fd) != 0)
    fail("cannot write " + opt.out);
}

options parse_options(int argc, char **argv)
{
  options opt;
  for(int i = 1; i < argc; i++)
    {
      std::string a = argv[i];
      if(i + 1 >= argc)
        fail("option " + a + " needs a value");
      std::string v = argv[++i];
      if(a == "--format")
        opt.format = std::stoi(v);
      else if(a == "--out")
        opt.out = v;
      else if(a == "--input")
        opt.input = v;
      else if(a == "--files")
        opt.files = std::stoi(v);
      else if(a == "--shuffle")
        {
          opt.shuffle = true;
          opt.shuffle_seed = (unsigned) std::stoul(v);
        }
      else if(a == "--header-marker")
        {
          opt.header_marker_set = true;
          opt.header_marker = std::stoi(v);
        }
      else if(a == "--label-marker")
        {
          opt.label_marker_set = true;
          opt.label_marker = std::stoi(v);
        }
      else if(a == "--lattice")
        opt.lattice = std::stoi(v);
      else if(a == "--seed")
        opt.seed = (unsigned) std::stoul(v);
      else if(a == "--wave")
        {
          opt.wave = true;
          opt.wave_amplitude = std::stod(v);
        }
      else if(a == "--box")
        opt.box = std::stod(v);
      else if(a == "--time")
        opt.time = std::stod(v);
      else if(a == "--omega0")
        opt.omega0 = std::stod(v);
      else if(a == "--omegalambda")
        opt.omegalambda = std::stod(v);
      else if(a == "--omegabaryon")
        opt.omegabaryon = std::stod(v);
      else if(a == "--hubble")
        opt.hubble = std::stod(v);
      else if(a == "--unit-length")
        opt.unit_length = std::stod(v);
      else if(a == "--unit-mass")
        opt.unit_mass = std::stod(v);
      else if(a == "--unit-velocity")
        opt.unit_velocity = std::stod(v);
      else
        fail("unknown option " + a);
    }
  if(opt.format < 1 || opt.format > 4 || opt.out.empty())
    fail("usage: make_ics --format 1|2|3|4 --out BASE (--input DESCRIPTION | --lattice N) [options]");
  if(opt.files < 1)
    fail("--files must be at least 1");
  if(opt.input.empty() && (opt.lattice < 1 || opt.format == 4))
    fail("give a description (--input) or, for formats 1 to 3, a lattice size (--lattice)");
  if(opt.wave && !opt.input.empty())
    fail("--wave displaces the lattice (--lattice), not a description");
  if(opt.wave && !(opt.wave_amplitude > 0 && opt.wave_amplitude < 1))
    fail("--wave needs an amplitude between 0 and 1 (shells cross at 1)");
  if(opt.wave && !(opt.time > 0 && opt.omega0 > 0))
    fail("--wave needs a positive start time and Omega0 for its growing mode");
  return opt;
}

}  // namespace

int main(int argc, char **argv)
{
  try
    {
      options opt = parse_options(argc, argv);
      if(opt.format == 4)
        write_cluster(opt);
      else
        write_snapshot(opt.input.empty() ? lattice(opt) : parse_snapshot(opt.input), opt);
    }
  catch(const std::exception &e)
    {
      fail(std::string("bad description or option: ") + e.what());
    }
  return 0;
}
