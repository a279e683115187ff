/* Declarations of the functions shared between source files. */
#ifndef PCX_PROTO_H
#define PCX_PROTO_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "allvars.h"

/* start-up and termination */
void begrun(void);
void set_units(void);
void output_compile_time_options(void);
[[noreturn]] void endrun(int ierr);
[[noreturn]] void endrun_collective(int ierr);
/* Keeps a text that this task prints at a stop that every task reaches
 * together (endrun_collective, endrun_settings_error): task 0 prints the
 * texts of all tasks there, in task order, after its own reason. */
__attribute__((format(printf, 1, 2))) void printf_at_collective_stop(const char *fmt, ...);
[[noreturn]] void endrun_settings_error(void);
[[noreturn]] void wait_for_endrun_elsewhere(void);
[[noreturn]] void terminate_assertion(const char *cond, const char *func, const char *file, int line);

#define myassert(cond)                                                  \
  do {                                                                  \
    if(!(cond))                                                         \
      terminate_assertion(#cond, __func__, __FILE__, __LINE__);         \
  } while(0)

/* parameter file */
void read_parameter_file(const char *fname);
int parameter_retaken_on_resume(const char *tag);
void retake_parameters_on_resume(const struct global_data_all_processes *from_parameterfile);
void check_parameter_ranges(void);
/* the ranges that depend on the particles, once the particle files are read */
void check_parameter_ranges_of_particles(void);
int find_parameter_range_errors(std::string *report, int *code, const long long *type_totals = nullptr);
int parameter_range_entries(const char *tag);
int read_outputlist(const char *fname);
int read_smalloutputlist(const char *fname);
int read_fofoutputlist(const char *fname);
integertime find_next_fofoutputtime(integertime ti_curr);

/* memory arena */
void mymalloc_init(void);
void *mymalloc_fullinfo(const char *varname, size_t n, const char *func, const char *file, int line);
void *myrealloc_fullinfo(void *p, size_t n, const char *func, const char *file, int line);
void myfree_fullinfo(void *p, const char *func, const char *file, int line);
char *mystrdup(const char *s);
void dump_memory_table(void);
void report_detailed_memory_usage_of_largest_task(size_t *OldHighMarkBytes, const char *label, const char *func,
                                                  const char *file, int line);

#define mymalloc(name, n) mymalloc_fullinfo(name, n, __func__, __FILE__, __LINE__)
#define myrealloc(p, n) myrealloc_fullinfo(p, n, __func__, __FILE__, __LINE__)
#define myfree(p) myfree_fullinfo(p, __func__, __FILE__, __LINE__)

/* system services */
void set_task_numbers(void);
__attribute__((format(printf, 1, 2))) std::string string_printf(const char *fmt, ...);
std::string string_vprintf(const char *fmt, va_list args);
double second(void);
double timediff(double t0, double t1);
double measure_time(void);
void sumup_large_ints(int n, int *src, long long *res);
void sumup_longs(int n, long long *src, long long *res);
size_t sizemax(size_t a, size_t b);
void set_random_numbers(void);
double get_random_number(MyIDType id);
void mpi_report_comittable_memory(long long BaseMem);

/* restart files */
void restart(int modus);
void resume_from_restart_files(void);

/* particle store, model units and timeline */
void compute_particle_capacities(void);
void allocate_memory(void);
double hubble_function(double a);
void set_cosmo_factors_for_current_time(void);
double drift_integ(double a, void *param);
double gravkick_integ(double a, void *param);
double hydrokick_integ(double a, void *param);
void init_drift_table(void);
double get_drift_factor(integertime time0, integertime time1);
double get_gravkick_factor(integertime time0, integertime time1);
double get_hydrokick_factor(integertime time0, integertime time1);
void make_list_of_active_particles(void);
void reconstruct_timebins(void);

/* main loop and logs */
double time_of_tick(integertime ti);
integertime tick_of_time(double t);
void complete_startup(void);
void run(void);
integertime find_next_outputtime(integertime ti_curr);
/* The entry of an output-time list (snapshots, snipshots, group outputs)
 * whose tick is the first at or after ti_curr, among the times within
 * TimeBegin..TimeMax, in any order; its tick goes to *ti_next.  -1 when no
 * entry is left (*ti_next untouched). */
int next_output_list_entry(const double *times, int length, integertime ti_curr, integertime *ti_next);
void find_next_sync_point_and_drift(void);
void output_due(int num, int mode);
void readjust_timebase(double TimeMax_old, double TimeMax_new);
void open_outputfiles(void);
void close_outputfiles(void);
void output_log_messages(void);
void velta_print_timeofday(void);
void write_cpu_log(void);
void velta_write_cpu_logfile(void);
void put_symbol(double t0, double t1, char c);
void compute_statistics(void);
void compute_global_quantities_of_system(void);
void energy_statistics(void);
void compute_grav_accelerations(void);
void velta_set_non_standard_physics_for_current_time(void);
void velta_calculate_non_standard_physics(void);
void velta_compute_extra_arrays(void);

/* cell search and multilinear interpolation in the model's tables */
void get_index_1d(const float *table, int ntable, double x, int *i, float *dx);
float interpol_1d(const float *table, int i, float dx);
double interpol_1d_dbl(const double *table, int i, float dx);
float interpol_2d(float **table, int i, int j, float dx, float dy);
double interpol_2d_dbl(double **table, int i, int j, double dx, double dy);
float interpol_3d(float ***table, int i, int j, int k, float dx, float dy, float dz);
float interpol_4d(float ****table, int i, int ip, int j, int jp, int k, int kp, int l, int lp, float dx, float dy,
                  float dz, float dw);

/* kicks, drift and timesteps */
/* the integration weights of an interval of ticks */
struct kick_factors {
  double gravkick, hydrokick, entr;
};
kick_factors get_kick_factors(integertime t0, integertime t1);
void drift_particle(int i, integertime time1);
void move_particles(integertime time1);
void do_box_wrapping(void);
double get_pressure(int i);
void check_particle_for_temperature_minimum(int i);
void do_first_halfstep_kick(void);
void do_second_halfstep_kick(void);
kick_factors get_kick_factors_to_current_time(int i);
void get_velocity_at_current_time(int i, double *v);
void find_timesteps(void);
integertime get_timestep(int p);
int get_timestep_bin(integertime ti_step);
int find_new_timebin(int p, integertime ti_step);
void timebin_move_particle(int p, int bin_old, int bin_new);
double velta_get_SPHparticle_elapsed_time(int i);
void set_softenings(void);

/* keys and parallel sort */
#include <mpi.h>
peanokey peano_hilbert_key(int x, int y, int z, int bits);
peanokey peano_and_morton_key(int x, int y, int z, int bits, peanokey *morton_key);
void peano_hilbert_order(void);
void msort_peano_with_tmp(struct peano_hilbert_data *b, size_t n, struct peano_hilbert_data *t);
double parallel_sort(void *base, size_t nmemb, size_t size, int (*compar)(const void *, const void *));
double parallel_sort_comm(void *base, size_t nmemb, size_t size, int (*compar)(const void *, const void *),
                          MPI_Comm comm);
void msort_serial_with_tmp(char *base, size_t n, size_t size, int (*compar)(const void *, const void *), char *t);
void radix_sort_by_key(char *base, size_t n, size_t size, size_t key_offset, char *tmp);

/* domain decomposition */
void domain_Decomposition(int UseAllTimeBins, int SaveKeys);
void domain_allocate(void);
void domain_free(void);
void domain_free_trick(void);
void domain_allocate_trick(void);
void rearrange_particle_sequence(void);

/* tree and export/import loop */
void force_treeallocate(int maxnodes, int maxpart);
void force_treefree(void);
int force_treebuild(int npart, struct unbind_data *mp);
int force_treebuild_single(int npart, struct unbind_data *mp);
void force_create_empty_nodes(int no, int topnode, int bits, int x, int y, int z, int *nodecount, int *nextfree);
void force_insert_pseudo_particles(void);
void force_update_node_recursive(int no, int sib, int father);
void force_flag_localnodes(void);
void force_exchange_pseudodata(void);
void force_treeupdate_pseudos(int no);
void force_add_star_to_tree(int igas, int istar);
void dump_particles(void);
void mysort_dataindex(void *b, size_t n, size_t s, int (*cmp)(const void *, const void *));
void msort_dataindex_with_tmp(struct data_index *b, size_t n, struct data_index *t);
int data_index_compare(const void *a, const void *b);

/* short-range gravity, gravity work accounting and Ewald tables */
int gravity_tree(int velta_iter);
int force_treeevaluate_shortrange(int target, int mode, int *exportflag, int *exportnodecount, int *exportindex);
int force_treeevaluate(int target, int mode, int *exportflag, int *exportnodecount, int *exportindex);
int force_treeevaluate_ewald_correction(int target, int mode, int *exportflag, int *exportnodecount,
                                        int *exportindex);
int force_treeevaluate_potential(int target, int mode, int *nexport, int *nsend_local);
int force_treeevaluate_potential_shortrange(int target, int mode, int *nexport, int *nsend_local);
int lumtrak_force_treeevaluate_potential(int target, int mode, int *nexport, int *nsend_local);
void sum_top_level_node_costfactors(void);
void ewald_init(void);
void ewald_force(int iii, int jjj, int kkk, const double x[3], double force[3]);
double ewald_psi(const double x[3]);
double ewald_pot_corr(double dx, double dy, double dz);
void ewald_corr(double dx, double dy, double dz, double fper[3]);

/* run preparation and second-order initial conditions */
void init(void);
void check_omega(void);
int compare_IDs(const void *a, const void *b);
void test_id_uniqueness(void);
int find_snipshot_directory(int num, int *zint, int *zdec);
int snapshot_number_of_file_name(const char *fname, int *number);
void set_dark_matter_particle_mass(void);
bool dm_masses_agree(double m1, double m2);
double F1_Omega(double a);
double F2_Omega(double a);
double second_order_true_mass(int i);
void apply_second_order_displacement(void);
void second_order_ics(void);

/* dynamic tree update, neighbour searches and timestep limiter */
void force_drift_node(int no, integertime time1);
void force_update_tree(void);
void force_kick_node(int i, MyDouble *dp);
void force_finish_kick_nodes(void);
void force_update_hmax(void);
int ngb_treefind_variable_threads(const MyDouble *searchcenter, MyFloat hsml, int target, int *startnode, int mode,
                                  int *exportflag, int *exportnodecount, int *exportindex, int *ngblist);
int ngb_treefind_pairs_threads(const MyDouble *searchcenter, MyFloat hsml, int target, int *startnode, int mode,
                               int *exportflag, int *exportnodecount, int *exportindex, int *ngblist);
int ngb_treefind_variable_stopcodes(const MyDouble *searchcenter, MyFloat hsml, int target, int *startnode, int mode,
                                    int *nexport, int *nsend_local, int table_stop_code, int pseudo_stop_code);
int ngb_treefind_variable(const MyDouble *searchcenter, MyFloat hsml, int target, int *startnode, int mode,
                          int *nexport, int *nsend_local);
int ngb_treefind_pairs(const MyDouble *searchcenter, MyFloat hsml, int target, int *startnode, int mode,
                       int *nexport, int *nsend_local);
int ngb_treefind_veldisp(const MyDouble *searchcenter, MyFloat hsml, int target, int *startnode, int mode,
                         int *nexport, int *nsend_local);
int ngb_treefind_fof_primary(const MyDouble *searchcenter, MyFloat hsml, int target, int *startnode, int mode,
                             int *nexport, int *nsend_local, int MyFOF_PRIMARY_LINK_TYPES,
                             bool (*nothing_to_link)(int p) = nullptr);
int ngb_treefind_fof_nearest(const MyDouble *searchcenter, MyFloat hsml, int target, int *startnode, int mode,
                             int *nexport, int *nsend_local, int MyFOF_PRIMARY_LINK_TYPES);
int ngb_treefind_blackhole(const MyDouble *searchcenter, MyFloat hsml, int target, int *startnode, int mode,
                           int *nexport, int *nsend_local);
void ngb_treebuild(void);
void timestep_limiter(void);
void limiter_kick(int j, integertime t_kicked, integertime t_kicked_new);

/* SPH: density and smoothing lengths, switches, hydrodynamic force, energy
 * injection and signal velocities */
void compute_densities(void);
void compute_hydro_accelerations(void);
void density(void);
int density_evaluate(int target, int mode, int *exportflag, int *exportnodecount, int *exportindex, int *ngblist);
/* One step of the smoothing-length iteration of particle i (gas, or a black
 * hole in its own density pass): decides whether it holds ndes +- dev
 * neighbours and, when not, picks its next smoothing length (never above
 * h_cap) inside its bracket *left..*right.  Returns 1 when the particle must
 * be walked again; a converged particle is marked done (its time bin
 * complemented until the pass ends).  dhsml is the particle's density
 * derivative factor, iter the pass's iteration count; a lost bracket stops
 * the run naming `pass`. */
int density_update_smoothing_length(int i, double ndes, double dev, double dhsml, int iter, double h_cap,
                                    MyFloat *left, MyFloat *right, const char *pass);

void velta_blackhole_density(void);
int bhdensity_evaluate(int target, int mode, int *exportflag, int *exportnodecount, int *exportindex, int *ngblist);

/* the black-hole step: accretion, swallowing and mergers, heating */
void velta_blackhole(void);
void blackhole_accretion(void);
int blackhole_evaluate(int target, int mode, int *nexport, int *nSend_local);
int blackhole_evaluate_swallow(int target, int mode, int *nexport, int *nSend_local);
void blackhole_mark_and_swallow(void);
void blackhole_reposition(void);
double velta_bh_feedback_temperature(double BH_Mass, double HaloTvir, double BH_Mdot);
double velta_bh_feedback_probability(double BH_Energy, double BH_Mass, double HaloTvir, double BH_Mdot, double NumNgb,
                                     double NgbMassSum, double *Delta_u, int verbose);
void velta_bh_ngbmass(void);
int velta_bh_ngbmass_evaluate(int target, int mode, int *nexport, int *nsend_local);
int velta_bh_thermal_feedback_ngb_treefind(const MyDouble *searchcenter, MyFloat hsml, int target, int *startnode,
                                           int mode, int *nexport, int *nsend_local);
int velta_bh_thermal_feedback_evaluate(int target, int mode, int *nexport, int *nsend_local);
void velta_bh_thermal_feedback(double *bh_energy_received, double *bh_energy_lost);
void viscosity_and_diffusion(void);
int viscosity_and_diffusion_evaluate(int target, int mode, int *exportflag, int *exportnodecount, int *exportindex,
                                     int *ngblist);
void viscosity_and_diffusion_coefficients(void);
int hydro_force(int iter);
int hydro_evaluate(int target, int mode, int *exportflag, int *exportnodecount, int *exportindex, int *ngblist);
void ferdano_energy_injection(int i, double injected_energy);
void ferdano_energy_injection_begin(void);
void ferdano_energy_injection_end(void);
void velta_sigvel(void);
int sigvel_evaluate(int target, int mode, int *exportflag, int *exportnodecount, int *exportindex, int *ngblist);

/* particle input and output */
#include <hdf5.h>

int get_bytes_per_blockelement(enum iofields blocknr, int mode);
int get_datatype_in_block(enum iofields blocknr, int mode);
int get_values_per_blockelement(enum iofields blocknr);
int get_particles_in_block(enum iofields blocknr, int *typelist);
int blockpresent(enum iofields blocknr, int mode);
int blockpresent_smallsnap(enum iofields blocknr);
int output_determines_block(enum iofields blocknr);
void get_Tab_IO_Label(enum iofields blocknr, char *label);
void get_dataset_name(enum iofields blocknr, char *buf);
struct velta_io_block get_velta_io_block_info(enum iofields bnr, int mode);
void velta_block_consistency_check(const struct velta_io_block *io_block);
double get_units(enum iofields blocknr);
float get_h_scaling(enum iofields blocknr);
float get_aexp_scaling(enum iofields blocknr);
void get_var_description(enum iofields blocknr, char *buf);

int block_in_sub(enum siofields blocknr, int mode);
int block_determined_in_sub(enum siofields blocknr);
int get_sub_entrytype_of_block(enum siofields blocknr);
void get_IO_Label_sub(enum siofields blocknr, char *label);
int get_values_per_sub(enum siofields blocknr);
void get_IO_Label_HDF5_sub(enum siofields blocknr, char *label);
void get_IO_Description_HDF5_sub(enum siofields blocknr, char *descr);
float get_IO_a_scaling_HDF5_sub(enum siofields blocknr);
float get_IO_h_scaling_HDF5_sub(enum siofields blocknr);
double get_IO_units_HDF5_sub(enum siofields blocknr);
int get_datatype_in_sub(enum siofields blocknr);

void write_header_attributes_in_hdf5(hid_t handle);
void fill_header_from_run(void);
void write_units_attributes_in_hdf5(hid_t handle);
void write_constants_attributes_in_hdf5(hid_t handle);
void write_parameters_attributes_in_hdf5(hid_t handle);
void write_config_settings_in_hdf5(hid_t handle);
void write_attributes_in_hdf5(enum iofields blocknr, hid_t dataset);
void write_sub_attributes_in_hdf5(enum siofields blocknr, hid_t dataset);
void write_unit_attributes(hid_t dataset, double units, float h_scaling, float aexp_scaling, const char *description);
void write_text_attribute_in_hdf5(hid_t handle, const char *attribute_name, const char *text);
hid_t velta_H5Dcreate_compressed(hid_t handle, const char *dataset_name, hid_t hdf5_datatype, hid_t dataspace_id,
                                 int rank, const hsize_t *dims);
herr_t velta_H5Awrite(const char *attribute_name, const void *buf, enum my_hdf5_types variable_type,
                      hid_t hdf5_variable_handle);
herr_t velta_H5Dwrite(const char *dataset_name, const void *buf, enum my_hdf5_types variable_type, int rank,
                      const hsize_t *dims, hid_t hdf5_group_handle, enum iofields blocknr);
herr_t velta_H5Dwrite(const char *dataset_name, const void *buf, enum my_hdf5_types variable_type, int rank,
                      const hsize_t *dims, hid_t hdf5_group_handle, enum siofields field);
[[noreturn]] herr_t my_hdf5_error_handler(void *unused);
hid_t my_hdf5_checked(hid_t result);

/* The automatic HDF5 error report in force before a file routine installs
 * the stopping handler, in either of the library's two forms. */
struct hdf5_error_report {
  unsigned is_v2;
  H5E_auto1_t func1;
  H5E_auto2_t func2;
  void *data;
};
void install_hdf5_error_handler(struct hdf5_error_report *saved);
void restore_hdf5_error_report(const struct hdf5_error_report *saved);

/* Checked reading of the model's HDF5 table files (yields, cooling): every
 * dataset is read whole after its presence, type class and shape have been
 * checked against what the reader expects; a mismatch stops the run with a
 * message naming the file and the dataset (code 102), any other HDF5 failure
 * with code 124.  Every number read must be finite and within the range its
 * reader states, and an interpolation axis must rise strictly and evenly;
 * a value that is not stops the run with the dataset and the first bad
 * index named (code 103).  A fixed-length name too long for its field stops
 * with code 104. */
struct table_file {
  hid_t file;
  std::string name;   /* full path, for the messages */
  const char *reader; /* message prefix, e.g. "[read_yield_tables()]" */
  struct hdf5_error_report saved;
};
enum table_value_range { TABLE_ANY_FINITE, TABLE_NON_NEGATIVE, TABLE_POSITIVE };
int table_file_open(struct table_file *t, const char *reader, const std::string &fname);
void table_file_close(struct table_file *t);
[[noreturn]] void table_file_error(const struct table_file *t, const std::string &message);
[[noreturn]] void table_value_error(const struct table_file *t, const char *dataset, const std::string &message);
void table_read_doubles(const struct table_file *t, const char *dataset, int rank, const hsize_t *dims, double *buf,
                        enum table_value_range range = TABLE_ANY_FINITE);
void table_read_floats(const struct table_file *t, const char *dataset, int rank, const hsize_t *dims, float *buf,
                       enum table_value_range range = TABLE_ANY_FINITE);
/* scale names the axis' values in the messages: "" or " in log10" */
void table_check_uniform_axis(const struct table_file *t, const char *dataset, const float *axis, int n,
                              const char *scale);
int table_read_count(const struct table_file *t, const char *dataset, int min_value);
std::vector<std::string> table_read_strings(const struct table_file *t, const char *dataset, hsize_t n);
void table_read_fixed_names(const struct table_file *t, const char *dataset, int n, int namelen, char *const *names);
size_t my_fwrite(const void *ptr, size_t size, size_t nmemb, FILE *stream);
size_t my_fread(void *ptr, size_t size, size_t nmemb, FILE *stream);

/* initial-condition and snapshot reader */
void read_ic(const char *fname);
void read_stored_output(const char *fname);
void read_file(const char *fname, int readTask, int lastTask);
void distribute_file(int nfiles, int firstfile, int firsttask, int lasttask, int *filenr, int *master, int *last);
void empty_read_buffer(enum iofields blocknr, int offset, int pc, int type);
void read_ic_cluster(const char *fname);
/* A value read for a particle that particle data cannot hold: not a finite
 * number, or a negative one of a quantity that cannot be negative (a mass,
 * an internal energy). */
bool particle_value_refused(double value, bool not_negative);
/* Stops the run (code 1893) naming the file, the block and the particle by
 * its ID in the file; quantity names what a negative value is of. */
[[noreturn]] void stop_on_refused_particle_value(const char *fname, const char *block, MyIDType id, int type,
                                                 double value, const char *quantity);
/* The same for a field of a file's header, which belongs to no particle. */
[[noreturn]] void stop_on_refused_header_value(const char *fname, const char *field, double value,
                                               const char *quantity);

/* snapshot output */
void savepositions(int num, int mode);
void check_snapshot_settings(void);
integertime find_next_smalloutputtime(integertime ti_curr);
void get_redshift_tag(double z, int *zint, int *zdec);
void set_output_redshift(double time);
void fill_write_buffer(enum iofields blocknr, int *startindex, int pc, int type);
void write_file(const char *fname, int writeTask, int lastTask, int mode);
double velta_wrap_into_box(double x);
VeltaPHKey velta_get_ph_key(const MyDouble *pos);
void velta_ph_key_sort(void);
void velta_ph_key_restore_order(void);
void velta_fetch_elements(void *base, size_t size, int nfetch, struct sort_info *si, int which_index);
void velta_send_elements(void *base, size_t size, int nsend, struct sort_info *si, int nrecv, int which_index);
void velta_calculate_hash_table(int *n_type, int filenr);
void velta_output_hash_table(hid_t hdf5_file, int writeTask, int lastTask, long long *ntot_type_all);
void velta_deallocate_hash_table(int *n_type);
int velta_compare_index_peano(const void *a, const void *b);
int velta_compare_indexed_value(const void *a, const void *b);

/* particle mesh */

/* The slab machinery shared by the periodic and the isolated mesh, generic
 * over the width of the global cell index (instantiated for uint32_t and
 * int64_t).  Calling order of one computation: pm_slab_build_cells,
 * pm_slab_sort_records of part_sortindex, pm_slab_distinct_cells, pm_slab_deposit;
 * after the transforms pm_slab_fetch and pm_slab_interpolate per quantity;
 * pm_slab_free_cells at the end.  All of them are collective. */
void pm_slab_check_size(int N, int N2);
template <typename large_array_offset>
void pm_slab_setup(struct pm_slab_mesh<large_array_offset> *mesh, int *slab_to_task_table, int nslab_x,
                   int slabstart_x, int nslab_y, int slabstart_y, int fftsize);
template <typename large_array_offset>
void pm_slab_build_cells(struct pm_slab_mesh<large_array_offset> *mesh, const int *typelist);
template <typename large_array_offset>
void pm_slab_sort_records(const struct pm_slab_mesh<large_array_offset> *mesh, int *b, size_t n, int *t);
template <typename large_array_offset>
void pm_slab_distinct_cells(struct pm_slab_mesh<large_array_offset> *mesh);
template <typename large_array_offset>
void pm_slab_deposit(struct pm_slab_mesh<large_array_offset> *mesh, float *field);
template <typename large_array_offset>
void pm_slab_fetch(struct pm_slab_mesh<large_array_offset> *mesh, const float *field);
template <typename large_array_offset>
double pm_slab_interpolate(const struct pm_slab_mesh<large_array_offset> *mesh, int i, int *cursor);
template <typename large_array_offset>
void pm_slab_free_cells(struct pm_slab_mesh<large_array_offset> *mesh);
template <typename large_array_offset>
void pm_slab_transposeA(const struct pm_slab_mesh<large_array_offset> *mesh, float *field, float *scratch);
template <typename large_array_offset>
void pm_slab_transposeB(const struct pm_slab_mesh<large_array_offset> *mesh, float *field, float *scratch);
double pm_wrap_into_box(double x);
void *pm_take(const char *varname, size_t bytes, const char *label);

/* the two-point correlation function of run mode 5 */
void twopoint(void);
int twopoint_count_local(int target, int mode, int *nexport, int *nsend_local);
int twopoint_ngb_treefind_variable(const MyDouble *searchcenter, MyFloat rsearch, int target, int *startnode,
                                   int mode, int *nexport, int *nsend_local);
void twopoint_save(void);

/* the mass-distribution grid and the particle sightlines */
double find_next_diagnostic_outputtime(double ti_curr, double first, double spacing, const char *spacing_name,
                                       const char *file_label, const char *search_label,
                                       const char *further_label);
double find_next_gridoutputtime(double ti_curr);
int velta_grid_bin_index(double x, double lower, double upper, int nsep);
std::string velta_grid_file_name(void);
void velta_write_grid(double (*temperature_of)(int i));
void velta_outputgridfile(void);
double find_next_losoutputtime(double ti_curr);
double los_periodic(double x);
std::string velta_los_file_name(void);
void los_check_datasets(const hid_t *dset);
void write_los_properties_in_hdf5(hid_t group, long long count_total);
void write_hdf5_lineofsight_particles(const void *records, int pc, long long pcsum, long long count_total,
                                      const hid_t *hdf5_dset);
void find_particles_and_save_them(int num);
void velta_write_los(double (*temperature_of)(double u_cgs, double n_h, double helium));
void velta_outputlosfile(void);

/* the periodic long-range mesh and the power spectrum */
void pm_init_periodic(void);
void pm_init_periodic_allocate(void);
void pm_init_periodic_free(void);
void pmforce_periodic(int mode, int *typelist);
void pm_periodic_transposeA(float *field, float *scratch);
void pm_periodic_transposeB(float *field, float *scratch);
void mysort_pmperiodic(int *b, size_t n, size_t s);
void calculate_power_spectra(int num, long long *ntot_type_all);
void foldonitself(int *typelist);
void powerspec(int flag, int *typeflag);
void powerspec_save(void);
double PowerSpec_Efstathiou(double k);
void pmpotential_periodic(void);

/* the isolated mesh of the high-resolution region and the long-range entry points */
void long_range_init(void);
void long_range_init_regionsize(void);
void long_range_force(void);
int pmforce_is_particle_high_res(int type, const MyDouble *Pos);
void pm_init_nonperiodic(void);
void pm_init_regionsize(void);
void pm_setup_nonperiodic_kernel(void);
void pm_init_nonperiodic_allocate(void);
void pm_init_nonperiodic_free(void);
int pmforce_nonperiodic(int grnr);
int pmpotential_nonperiodic(int grnr);
void pm_nonperiodic_transposeA(float *field, float *scratch);
void pm_nonperiodic_transposeB(float *field, float *scratch);
void mysort_pmnonperiodic(int *b, size_t n, size_t s);

#endif
