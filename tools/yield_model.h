/* The analytic stellar model behind the synthetic yield tables of
 * make_yield_tables.  The tests evaluate the same formulas to know what the
 * tables hold, independently of the program's reader.
 *
 * Per star of initial mass m (solar masses) and metallicity Z:
 *   ejecta E = m - remnant mass;
 *   net metal yield Y_Z, split over the metal species by fixed shares;
 *   net helium yield y_He; net hydrogen yield y_H = -(Y_Z + y_He),
 * so that the net yields of all species sum to zero and a star that ejects
 * E returns exactly E: hydrogen, helium and metals of its own composition
 * plus the net yields.  The "proportional" model makes every per-star
 * quantity proportional to m.  Lifetimes are close to a power law in m,
 * longer at higher metallicity. */
#ifndef PCX_TOOLS_YIELD_MODEL_H
#define PCX_TOOLS_YIELD_MODEL_H

#include <cmath>
#include <vector>

namespace yield_model {

enum channel { SNII, AGB };

/* species of every file: the nine tracked elements and two more */
const std::vector<const char *> species = {"Hydrogen", "Helium",  "Carbon",  "Nitrogen", "Oxygen", "Neon",
                                           "Magnesium", "Silicon", "Sulphur", "Calcium",  "Iron"};
constexpr int HYDROGEN = 0, HELIUM = 1;

/* share of each species in the net metal yield (zero for hydrogen, helium) */
const double snii_metal_share[] = {0, 0, 0.12, 0.02, 0.50, 0.09, 0.06, 0.09, 0.04, 0.01, 0.07};
const double agb_metal_share[] = {0, 0, 0.60, 0.30, 0.05, 0.02, 0.01, 0.01, 0.005, 0.005, 0.0};

/* type Ia yield of each species per supernova, and the metal total */
const double snia_yield[] = {0, 0, 0.05, 0.0, 0.14, 0.005, 0.009, 0.15, 0.08, 0.012, 0.74};
constexpr double snia_total_metals = 1.186;

const std::vector<double> snii_masses = {6, 8, 12, 20, 30, 40, 60, 100};
const std::vector<double> snii_metallicities = {0, 0.004, 0.02, 0.05};
const std::vector<double> agb_masses = {0.8, 1, 1.5, 2, 3, 4, 5, 6, 7};
const std::vector<double> agb_metallicities = {0.0004, 0.004, 0.019};
const std::vector<double> lifetime_masses = {0.6, 0.8, 1, 1.5, 2, 3, 5, 8, 12, 20, 40, 60, 100, 120};
const std::vector<double> lifetime_metallicities = {0.0004, 0.004, 0.008, 0.02, 0.05};

inline double ejecta(channel c, double m, bool proportional)
{
  if(proportional)
    return (c == SNII ? 0.9 : 0.5) * m;
  return c == SNII ? m - (1.2 + 0.08 * (m - 6)) : m - (0.45 + 0.11 * m);
}

inline double metal_yield(channel c, double m, double z, bool proportional)
{
  if(c == SNII)
    return (proportional ? 0.1 * m : 0.1 * (m - 5)) * (1 + 4 * z);
  return (proportional ? 0.01 * m : 0.01 * (m - 0.7)) * (1 - 10 * z);
}

inline double helium_yield(channel c, double m, bool proportional)
{
  if(c == SNII)
    return 0.04 * m;
  return proportional ? 0.02 * m : 0.02 * (m - 0.7);
}

/* net yield of species k */
inline double species_yield(channel c, int k, double m, double z, bool proportional)
{
  if(k == HELIUM)
    return helium_yield(c, m, proportional);
  if(k == HYDROGEN)
    return -(metal_yield(c, m, z, proportional) + helium_yield(c, m, proportional));
  return (c == SNII ? snii_metal_share[k] : agb_metal_share[k]) * metal_yield(c, m, z, proportional);
}

inline double lifetime_yr(double m, double z)
{
  return 1.1e10 * pow(m, -2.5) * (1 + 10 * z) + 3e6;
}

}  // namespace yield_model

#endif
