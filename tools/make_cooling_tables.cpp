/* Generator of small cooling tables for tests and examples, in the layout
 * the run reads: the index "redshifts.dat", one HDF5 file per redshift
 * "z_%1.3f.hdf5" (the one of redshift 0 carries the header that serves all
 * tables), the no-Compton table "z_8.989nocompton.hdf5" and the collisional
 * table "z_photodis.hdf5".  The rates come from simple analytic models
 * written here, physically plausible but not accurate:
 *
 * - ionisation: hydrogen, and helium once and twice, ionised collisionally
 *   above about 1.5e4, 2.5e4 and 7e4 K (steep power-law switches), and
 *   photo-ionised by a background below a self-shielding density of about
 *   1e-2 cm^-3, whose strength falls off above redshift 7 and is absent in
 *   the collisional table;
 * - electron densities n_e/n_H from those fractions, for the metal-free gas
 *   of each helium mass fraction and for gas of solar composition;
 * - hydrogen and helium: bremsstrahlung and collisional excitation of
 *   neutral hydrogen and of singly ionised helium, minus photo-heating of
 *   the photo-ionised gas, which keeps it near 1e4 K;
 * - metals: one Gaussian line bump in log T per element, scaled by its solar
 *   abundance and by n_e/n_H;
 * - temperatures from specific energies through a mean molecular weight
 *   that moves from neutral to ionised with the temperature.
 *
 *   make_cooling_tables --out DIR [--redshifts Z0,Z1,...] [--nT N] [--nnH N]
 *                       [--nHe N]
 *
 * DIR is created when missing.  The default redshifts are those of a
 * production set cut to a few: 0, 0.5, 1, 2, 3, 4, 6, 8.989.  Temperatures
 * run from 10^2 to 10^9 K, hydrogen densities from 10^-8 to 10^2 cm^-3 (both
 * uniform in log10), helium mass fractions from 0.2 to 0.3, energies
 * uniformly in log10 from that of neutral gas at 10^2 K to that of ionised
 * gas at 10^9 K. */
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <hdf5.h>

namespace {

constexpr double BOLTZMANN_CGS = 1.38066e-16;
constexpr double PROTONMASS_CGS = 1.6726e-24;
constexpr int NAMELEN = 20;

/* the table elements and the solar abundance list (mass fractions) */
const char *const metal_names[] = {"Carbon",    "Nitrogen", "Oxygen",  "Neon",   "Magnesium",
                                   "Silicon",   "Sulphur",  "Calcium", "Iron"};
constexpr int N_METALS = sizeof(metal_names) / sizeof(metal_names[0]);
/* log10 of the temperature at which each element's lines peak, and their height */
const double metal_peak_logT[N_METALS] = {5.0, 5.2, 5.4, 5.7, 5.5, 6.2, 6.3, 6.6, 6.0};
const double metal_peak_rate[N_METALS] = {1.0e-22, 3.0e-23, 2.0e-22, 5.0e-23, 4.0e-23,
                                          6.0e-23, 3.0e-23, 1.0e-23, 1.5e-22};

const char *const solar_names[] = {"Hydrogen", "Helium",  "Carbon",  "Nitrogen", "Oxygen",   "Neon",
                                   "Magnesium", "Silicon", "Sulphur", "Calcium",  "Iron"};
const float solar_fractions[] = {0.7065f, 0.2806f, 0.0021f, 0.0006f, 0.0055f, 0.0014f,
                                 0.0007f, 0.0007f, 0.0004f, 0.00006f, 0.0013f};
constexpr int N_SOLAR = sizeof(solar_names) / sizeof(solar_names[0]);

constexpr double LOGT_MIN = 2, LOGT_MAX = 9;
constexpr double LOGNH_MIN = -8, LOGNH_MAX = 2;
constexpr double HE_MIN = 0.2, HE_MAX = 0.3;

struct options {
  std::string out;
  std::vector<double> redshifts = {0, 0.5, 1, 2, 3, 4, 6, 8.989};
  int nT = 36, nnH = 11, nHe = 3;
};

/* Which background a table holds: its strength (0 collisional) */
struct table_kind {
  double background;
};

[[noreturn]] void fail(const std::string &msg)
{
  fprintf(stderr, "make_cooling_tables: %s\n", msg.c_str());
  exit(1);
}

double node(double lo, double hi, int k, int n) { return lo + (hi - lo) * k / (n - 1); }

/* strength of the photo-ionising background at redshift z, 1 at low z */
double background_strength(double z) { return 1 / (1 + exp((z - 7) / 0.5)); }

struct ionisation {
  double x_h;    /* ionised fraction of hydrogen */
  double e_he;   /* electrons per helium atom (0 to 2) */
  double x_he2;  /* doubly ionised fraction of helium */
};

double switch_on(double temp, double t_half) { return 1 / (1 + pow(t_half / temp, 8)); }

ionisation ionisation_state(double temp, double n_h, double background)
{
  double photo = background / (1 + n_h / 1e-2);
  ionisation s;
  s.x_h = std::max(switch_on(temp, 1.5e4), photo);
  double x_he1 = std::max(switch_on(temp, 2.5e4), photo);
  s.x_he2 = std::min(x_he1, switch_on(temp, 7e4));
  s.e_he = x_he1 + s.x_he2;
  return s;
}

/* n_e/n_H for hydrogen mass fraction x and helium mass fraction y */
double electrons_per_hydrogen(const ionisation &s, double x, double y) { return s.x_h + s.e_he * y / (4 * x); }

/* net cooling of hydrogen and helium over n_H^2 (erg cm^3 s^-1, positive for cooling) */
double metal_free_net_cooling(double temp, double n_h, double y, double background)
{
  double x = 1 - y;
  ionisation s = ionisation_state(temp, n_h, background);
  double ne = electrons_per_hydrogen(s, x, y);
  double he_per_h = y / (4 * x);
  double damp = 1 + sqrt(temp / 1e5);

  double bremsstrahlung = 1.42e-27 * sqrt(temp) * ne * (s.x_h + he_per_h * (s.e_he + 2 * s.x_he2));
  double h_excitation = 7.5e-19 * exp(-118348 / temp) / damp * ne * (1 - s.x_h);
  double he_excitation = 5.54e-17 * pow(temp, -0.397) * exp(-473638 / temp) / damp * ne * he_per_h *
                         (s.e_he - 2 * s.x_he2 > 0 ? s.e_he - 2 * s.x_he2 : 0);
  /* the excess energy of each photo-ionisation, deposited at the rate of recombinations */
  double photo_heating = background * 1.3e-24 * pow(temp / 1e4, -0.7) * ne * s.x_h;

  return bremsstrahlung + h_excitation + he_excitation - photo_heating;
}

/* one element's lines at solar abundance, over n_H^2 */
double metal_net_cooling(int e, double temp, double ne_over_nh)
{
  double d = (log10(temp) - metal_peak_logT[e]) / 0.35;
  return metal_peak_rate[e] * exp(-0.5 * d * d) * ne_over_nh / 1.2;
}

/* specific energy (erg/g) of gas at temperature temp */
double specific_energy(double temp, double n_h, double y, double background)
{
  double x = 1 - y;
  ionisation s = ionisation_state(temp, n_h, background);
  double mu = 1 / (x * (1 + s.x_h) + y / 4 * (1 + s.e_he));
  return 1.5 * BOLTZMANN_CGS * temp / (mu * PROTONMASS_CGS);
}

/* the temperature of specific energy u: u(T) rises with T, so bisect in log T */
double temperature_of_energy(double u, double n_h, double y, double background)
{
  double lo = 0, hi = 11;
  for(int it = 0; it < 200; it++)
    {
      double mid = 0.5 * (lo + hi);
      if(specific_energy(pow(10, mid), n_h, y, background) < u)
        lo = mid;
      else
        hi = mid;
    }
  return pow(10, 0.5 * (lo + hi));
}

/* ---- HDF5 writing ---- */

hid_t check(hid_t id, const char *what)
{
  if(id < 0)
    fail(std::string("HDF5 call failed: ") + what);
  return id;
}

void write_floats(hid_t file, const std::string &name, const std::vector<hsize_t> &dims, const std::vector<float> &v)
{
  hid_t lcpl = check(H5Pcreate(H5P_LINK_CREATE), "link property");
  check(H5Pset_create_intermediate_group(lcpl, 1), "intermediate groups");
  hid_t space = check(H5Screate_simple((int) dims.size(), dims.data(), NULL), "dataspace");
  hid_t dset =
      check(H5Dcreate2(file, name.c_str(), H5T_NATIVE_FLOAT, space, lcpl, H5P_DEFAULT, H5P_DEFAULT), name.c_str());
  check(H5Dwrite(dset, H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, v.data()), name.c_str());
  H5Dclose(dset);
  H5Sclose(space);
  H5Pclose(lcpl);
}

void write_int(hid_t file, const std::string &name, int value)
{
  hid_t lcpl = check(H5Pcreate(H5P_LINK_CREATE), "link property");
  check(H5Pset_create_intermediate_group(lcpl, 1), "intermediate groups");
  hid_t space = check(H5Screate(H5S_SCALAR), "dataspace");
  hid_t dset =
      check(H5Dcreate2(file, name.c_str(), H5T_NATIVE_INT, space, lcpl, H5P_DEFAULT, H5P_DEFAULT), name.c_str());
  check(H5Dwrite(dset, H5T_NATIVE_INT, H5S_ALL, H5S_ALL, H5P_DEFAULT, &value), name.c_str());
  H5Dclose(dset);
  H5Sclose(space);
  H5Pclose(lcpl);
}

void write_names(hid_t file, const std::string &name, const char *const *names, int n)
{
  std::vector<char> buf((size_t) n * NAMELEN, 0);
  for(int k = 0; k < n; k++)
    strncpy(&buf[(size_t) k * NAMELEN], names[k], NAMELEN - 1);
  hid_t lcpl = check(H5Pcreate(H5P_LINK_CREATE), "link property");
  check(H5Pset_create_intermediate_group(lcpl, 1), "intermediate groups");
  hid_t type = check(H5Tcopy(H5T_C_S1), "string type");
  H5Tset_size(type, NAMELEN);
  hsize_t dims[1] = {(hsize_t) n};
  hid_t space = check(H5Screate_simple(1, dims, NULL), "dataspace");
  hid_t dset = check(H5Dcreate2(file, name.c_str(), type, space, lcpl, H5P_DEFAULT, H5P_DEFAULT), name.c_str());
  check(H5Dwrite(dset, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, buf.data()), name.c_str());
  H5Dclose(dset);
  H5Sclose(space);
  H5Tclose(type);
  H5Pclose(lcpl);
}

/* One table file: the header datasets and the rates of one background. */
void write_table(const options &opt, const std::string &fname, double background)
{
  const int nT = opt.nT, nD = opt.nnH, nHe = opt.nHe;
  std::vector<double> temp(nT), n_h(nD), y(nHe), energy(nT);
  for(int t = 0; t < nT; t++)
    temp[t] = pow(10, node(LOGT_MIN, LOGT_MAX, t, nT));
  for(int n = 0; n < nD; n++)
    n_h[n] = pow(10, node(LOGNH_MIN, LOGNH_MAX, n, nD));
  for(int h = 0; h < nHe; h++)
    y[h] = node(HE_MIN, HE_MAX, h, nHe);
  const double log_u_min = log10(1.5 * BOLTZMANN_CGS * pow(10, LOGT_MIN) / (1.2 * PROTONMASS_CGS));
  const double log_u_max = log10(1.5 * BOLTZMANN_CGS * pow(10, LOGT_MAX) / (0.59 * PROTONMASS_CGS));
  for(int t = 0; t < nT; t++)
    energy[t] = pow(10, node(log_u_min, log_u_max, t, nT));

  hid_t file = check(H5Fcreate(fname.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT), fname.c_str());

  write_int(file, "/Header/Number_of_density_bins", nD);
  write_int(file, "/Header/Number_of_temperature_bins", nT);
  write_int(file, "/Header/Number_of_helium_fractions", nHe);
  write_int(file, "/Header/Number_of_metals", N_METALS);
  write_int(file, "/Header/Abundances/Number_of_abundances", N_SOLAR);
  write_names(file, "/Header/Metal_names", metal_names, N_METALS);
  write_names(file, "/Header/Abundances/Abund_names", solar_names, N_SOLAR);
  write_floats(file, "/Header/Abundances/Solar_mass_fractions", {(hsize_t) N_SOLAR},
               std::vector<float>(solar_fractions, solar_fractions + N_SOLAR));
  write_floats(file, "/Solar/Temperature_bins", {(hsize_t) nT}, std::vector<float>(temp.begin(), temp.end()));
  write_floats(file, "/Solar/Hydrogen_density_bins", {(hsize_t) nD}, std::vector<float>(n_h.begin(), n_h.end()));
  write_floats(file, "/Metal_free/Temperature/Energy_density_bins", {(hsize_t) nT},
               std::vector<float>(energy.begin(), energy.end()));
  write_floats(file, "/Metal_free/Helium_mass_fraction_bins", {(hsize_t) nHe}, std::vector<float>(y.begin(), y.end()));

  /* file order: temperature (or energy) before density */
  std::vector<float> solar_ne((size_t) nT * nD);
  for(int t = 0; t < nT; t++)
    for(int n = 0; n < nD; n++)
      solar_ne[(size_t) t * nD + n] = (float) electrons_per_hydrogen(ionisation_state(temp[t], n_h[n], background),
                                                                     solar_fractions[0], solar_fractions[1]);
  write_floats(file, "/Solar/Electron_density_over_n_h", {(hsize_t) nT, (hsize_t) nD}, solar_ne);

  for(int e = 0; e < N_METALS; e++)
    {
      std::vector<float> v((size_t) nT * nD);
      for(int t = 0; t < nT; t++)
        for(int n = 0; n < nD; n++)
          v[(size_t) t * nD + n] = (float) metal_net_cooling(e, temp[t], solar_ne[(size_t) t * nD + n]);
      write_floats(file, std::string("/") + metal_names[e] + "/Net_Cooling", {(hsize_t) nT, (hsize_t) nD}, v);
    }

  std::vector<float> net((size_t) nHe * nT * nD), ne((size_t) nHe * nT * nD), t_of_u((size_t) nHe * nT * nD);
  for(int h = 0; h < nHe; h++)
    for(int t = 0; t < nT; t++)
      for(int n = 0; n < nD; n++)
        {
          size_t k = ((size_t) h * nT + t) * nD + n;
          net[k] = (float) metal_free_net_cooling(temp[t], n_h[n], y[h], background);
          ne[k] = (float) electrons_per_hydrogen(ionisation_state(temp[t], n_h[n], background), 1 - y[h], y[h]);
          t_of_u[k] = (float) temperature_of_energy(energy[t], n_h[n], y[h], background);
        }
  std::vector<hsize_t> dims3 = {(hsize_t) nHe, (hsize_t) nT, (hsize_t) nD};
  write_floats(file, "/Metal_free/Net_Cooling", dims3, net);
  write_floats(file, "/Metal_free/Electron_density_over_n_h", dims3, ne);
  write_floats(file, "/Metal_free/Temperature/Temperature", dims3, t_of_u);

  check(H5Fclose(file), fname.c_str());
}

std::vector<double> parse_list(const std::string &s)
{
  std::vector<double> v;
  size_t pos = 0;
  while(pos <= s.size())
    {
      size_t end = s.find(',', pos);
      if(end == std::string::npos)
        end = s.size();
      char *stop;
      std::string item = s.substr(pos, end - pos);
      double x = strtod(item.c_str(), &stop);
      if(item.empty() || *stop)
        fail("not a number in the redshift list: '" + item + "'");
      v.push_back(x);
      pos = end + 1;
    }
  return v;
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
      if(a == "--out")
        opt.out = v;
      else if(a == "--redshifts")
        opt.redshifts = parse_list(v);
      else if(a == "--nT")
        opt.nT = atoi(v.c_str());
      else if(a == "--nnH")
        opt.nnH = atoi(v.c_str());
      else if(a == "--nHe")
        opt.nHe = atoi(v.c_str());
      else
        fail("unknown option " + a);
    }
  if(opt.out.empty())
    fail("usage: make_cooling_tables --out DIR [--redshifts Z0,Z1,...] [--nT N] [--nnH N] [--nHe N]");
  if(opt.nT < 2 || opt.nnH < 2 || opt.nHe < 2)
    fail("every axis needs at least two nodes");
  if(opt.redshifts.size() < 2 || opt.redshifts[0] != 0)
    fail("the redshift list needs at least two redshifts, the first of them 0");
  for(size_t k = 1; k < opt.redshifts.size(); k++)
    if(opt.redshifts[k] <= opt.redshifts[k - 1])
      fail("the redshifts must increase");
  return opt;
}

}  // namespace

int main(int argc, char **argv)
{
  options opt = parse_options(argc, argv);
  std::filesystem::create_directories(opt.out);
  std::string dir = opt.out + "/";

  FILE *fd = fopen((dir + "redshifts.dat").c_str(), "w");
  if(!fd)
    fail("cannot write " + dir + "redshifts.dat");
  fprintf(fd, "%d\n", (int) opt.redshifts.size());
  for(double z : opt.redshifts)
    fprintf(fd, "%.3f\n", z);
  fclose(fd);

  char name[64];
  for(double z : opt.redshifts)
    {
      snprintf(name, sizeof name, "z_%1.3f.hdf5", z);
      write_table(opt, dir + name, background_strength(z));
    }
  write_table(opt, dir + "z_8.989nocompton.hdf5", background_strength(8.989));
  write_table(opt, dir + "z_photodis.hdf5", 0);
  return 0;
}
