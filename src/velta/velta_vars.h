/* Shared pieces of the galaxy-formation model: element and aperture name
 * tables, model units and the virial-temperature formulas. */
#ifndef PCX_VELTA_VARS_H
#define PCX_VELTA_VARS_H

#include "../allvars.h"

constexpr int ELEMENT_NAME_LENGTH = 20;
constexpr int NUM_APERTURES = 10;
constexpr int APERTURE_NAME_LENGTH = 20;

/* names of the tracked elements, in the order of every per-element array */
extern char ElementNames[BG_NELEMENTS][ELEMENT_NAME_LENGTH];
/* labels of the catalogue apertures, smallest radius first */
extern char ApertureNames[NUM_APERTURES][APERTURE_NAME_LENGTH];

void set_velta_units(void);
void velta_init_chemistry(void);
void velta_initialize_aperturenames(void);
int element_index(const char *name);
int element_present(const char *name);
int get_element_index(const char *const *table, int size, const char *name);
void velta_calculate_original_gas_mass(void);
double velta_compute_tvir_from_veldisp(double HostHaloVelDisp_cgs);
double velta_compute_tvir_from_halomass(double HostHaloMass_cgs, double Hz);
double temp_to_u_cgs_primordial(void);
void velta_tag_particles_with_halo_mass(void);
void velta_fof_save_local_catalogue(int num, char *fname);

#endif
