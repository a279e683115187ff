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

/* ---- star formation and the stellar-physics step of one step ---- */

/* what an active star does this step */
enum stellar_physics_flag { no_stellar_physics = 0, do_enrich = 1, do_feedback = 2, do_enrich_and_feedback = 3 };

struct stellarphysicsdata {
  enum stellar_physics_flag dostellarphysics;
  double age_of_star_in_Gyr;         /* age now */
  double age_of_star_in_Gyr_begstep; /* age at the last enrichment */
};

/* Per particle slot, taken from the arena for the stellar-physics step only;
 * set for the stars of the active-star chain. */
extern struct stellarphysicsdata *StellarPhysics;
/* The active stars with something to do this step, in active-list order;
 * -1 ends the chain, and FirstActiveStar is -1 outside the step. */
extern int FirstActiveStar, *NextActiveStar;
extern int LocalNActiveStars, TotalNActiveStars;
extern int star_iter; /* completed iterations of the star smoothing-length pass */

/* kernel parameters of one search radius h */
struct smoothing {
  double h2, hinv, hinv3, hinv4;
};

struct smoothing get_smoothing(double h);
/* W(r, h) of particle j at its nearest image from pos; -1 beyond h */
double kernel_weight(const MyDouble *pos, int j, struct smoothing s);
/* nearest-image distance of particle j from pos; -1 when its square exceeds h2 */
double neighbour_distance(const MyDouble *pos, int j, double h2);

/* star formation (velta_sfr.cpp) */
void velta_sfr(void);
int velta_get_eos_flag(int i);
double velta_get_Sf_flag(int i, int eos_flag);
double velta_get_metallicity_dependent_sf_threshold(int i);
double velta_get_star_formation_rate(int i);
void velta_copy_SphP_to_StarP(int gas_index, int star_index);
int velta_generation_bits(void);
void velta_check_generation_ids(void);

/* the stellar-physics step (velta_stellar_physics.cpp) */
void velta_calculate_stellar_physics(void);
void velta_star_isactive(int i);
/* classifies the active stars and links those with something to do into
 * the chain; NextActiveStar and StellarPhysics must be taken */
void velta_select_active_stars(void);
double velta_get_specific_SNe(int i);

/* star smoothing lengths (velta_star_density.cpp) */
void velta_star_density(void);
int star_density_evaluate(int target, int mode, int *exportflag, int *exportnodecount, int *exportindex,
                          int *ngblist);

/* host virial temperature of feedback stars (velta_host_tvir.cpp) */
void velta_stellar_feedback_set_tvir_constant(void);
void velta_stellar_feedback_set_tvir_from_halo_mass(void);
void velta_stellar_feedback_set_tvir_from_dm_velocity_dispersion(void);
int velta_veldisp_evaluate(int target, int mode, int *nexport, int *nSend_local);

/* ---- stellar feedback and enrichment ---- */

/* the mass that weighs the neighbours of a star */
enum VeltaMassWeight { UseOldMass = 0, UseMass = 1 };

/* stellar feedback (velta_stellar_feedback.cpp) */
void velta_stellar_feedback_weight(enum VeltaMassWeight veltamass);
int velta_stellar_feedback_weight_evaluate(enum VeltaMassWeight veltamass, int target, int mode, int *nexport,
                                           int *nsend_local);
void velta_stellar_feedback(void);
void velta_do_stellar_feedback(void);
int velta_do_stellar_feedback_evaluate(int target, int mode, int *nexport, int *nsend_local);
int velta_stellar_feedback_ngb_treefind(const MyDouble *searchcenter, MyFloat hsml, int target, int *startnode,
                                        int mode, int *nexport, int *nsend_local);
double velta_get_Feedback_DeltaT(int ParticleID);
double velta_get_Feedback_EnergyFrac(int target);
/* adds a specific energy (cgs) to gas particle Target_SPH through the energy
 * injection, which holds it until it converges or stops the run */
void velta_do_thermal_feedback(double deltaspecificenergy_cgs, int Target_SPH);
void velta_do_kinetic_feedback(double deltaspecificenergy_cgs, int Target_SPH, const MyDouble *pos, MyIDType id);
void synchronize_particle(int i);
void get_feedback_units_factors(double *factor1, double *factor2);

/* black-hole feedback (velta_blackhole_feedback.cpp): the first black hole
 * of the active chain from element i on, -1 at the chain's end; the
 * feedback and the swallowing walk the black holes with it */
int next_black_hole(int i);

/* enrichment (velta_enrich.cpp) */
void velta_enrich(void);
void velta_do_enrich(void);
int velta_do_enrich_evaluate(int target, int mode, int *nexport, int *nsend_local);
int velta_enrich_ngb_treefind(const MyDouble *searchcenter, MyFloat hsml, int target, int *startnode, int mode,
                              int *nexport, int *nsend_local);
void output_metallicity_data(void);
void output_snia_data(void);
void write_log_files_header(void);

#endif
