/* Radiative cooling from tables: the tables as every task holds them, the
 * start-up that reads them, the redshift bracket and its loading, the
 * entropy floor of the effective equation of state, gas temperatures, the
 * cooling step and reionisation heating.
 *
 * Rate tables are nested arrays of row pointers whose first index is the
 * redshift slot (0: lower redshift of the bracket or a special table,
 * 1: higher redshift); the density axis comes before the temperature (or
 * energy) axis.  Axes hold log10 values, except the linear helium mass
 * fraction. */
#ifndef PCX_VELTA_COOLING_H
#define PCX_VELTA_COOLING_H

#include "velta_vars.h"

/* table counts */
extern int cooling_N_Redshifts, cooling_N_nH, cooling_N_Temp, cooling_N_He, cooling_N_Elements;

/* table redshifts (increasing) and the four axes */
extern float *cooling_Redshifts;
extern float *cooling_nH, *cooling_Temp, *cooling_Therm, *cooling_HeFrac;

/* element names of the rate tables, 20-byte zero-terminated blocks */
extern char **cooling_ElementNames;

/* [slot][element][nH][T]: net heating per element at solar abundance (erg cm^3 s^-1 over n_H^2) */
extern float ****cooling_MetalsNetHeating;
/* [slot][He][nH][T]: net heating of hydrogen and helium */
extern float ****cooling_HplusHeNetHeating;
/* [slot][He][nH][T]: n_e/n_H of hydrogen and helium */
extern float ****cooling_HplusHeElectronAbundance;
/* [slot][He][nH][energy]: log10 temperature as a function of specific energy */
extern float ****cooling_ThermalToTemp;
/* [slot][nH][T]: n_e/n_H of gas of solar composition */
extern float ***cooling_SolarElectronAbundance;

/* per table element: its slot in the model's element arrays (minus the
 * silicon slot for Sulphur and Calcium, -999 when not tracked), and its
 * place in the solar abundance list (-999 when absent) */
extern int *ElementNamePointers, *SolarAbundanceNamePointers;
/* per table element: abundance relative to solar of the particle being
 * cooled, and the inverse solar mass fraction */
extern double *cooling_ElementAbundance_SOLAR, *cooling_ElementAbundance_SOLARM1;

/* helium mass fraction Y/(X+Y) of the particle being cooled, read by the rate */
extern float Hefrac;

/* a table element that the model does not track */
constexpr int COOLING_ELEMENT_UNTRACKED = -999;

/* start-up (velta_init_cool.cpp) */
void velta_init_cool(void);

/* redshift bracket and loading (velta_cool_tables.cpp) */
void get_redshift_index(float z, int *z_index, float *dz);
void LoadCoolingTables(int z_index);
void GetCoolingTables(int highz_table_index, int lowz_table_index);
void GetNoComptTable(void);
void GetCollisTable(void);
void BroadcastCoolingTables(void);
void load_cooling_tables_for_current_time(void);
float cooling_redshift_of_current_time(void);
/* the redshift index whose tables the slots hold (-1 before the first load) */
int loaded_cooling_table_index(void);

/* floor, temperatures and the cooling step (velta_cooling.cpp) */
double velta_get_eos_entropy_floor(int i);
double velta_get_temperature(int i);
double velta_get_temperature_lumtrak_so(int k, int i);
double velta_convert_u_to_temp(float d_z, double u, double inn_h, double inHe);
void velta_cooling(void);
double VeltaCoolingRate(double u, float n_h, double z, float d_z, const double *particle_Z);
double VeltaDoCooling(double u_old, double rho, double dt, double dz, double inz, float d_z, const double *particle_Z);
double velta_helium_reionization_extraheat(double z, double dz);
int set_cooling_SolarAbundances(const double *element_abundance, double *cooling_element_abundance);

/* hydrogen reionisation (velta_reionization.cpp) */
void velta_hydrogen_reionization_extraheat(void);

#endif
