/* Declarations of the functions shared between source files. */
#ifndef PCX_PROTO_H
#define PCX_PROTO_H

#include <cstddef>
#include <cstdint>

#include "allvars.h"

/* start-up and termination */
void begrun(void);
void set_units(void);
void output_compile_time_options(void);
[[noreturn]] void endrun(int ierr);
[[noreturn]] void endrun_settings_error(void);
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
int read_outputlist(const char *fname);
int read_smalloutputlist(const char *fname);
int read_fofoutputlist(const char *fname);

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
double second(void);
double timediff(double t0, double t1);
double measure_time(void);
void sumup_large_ints(int n, int *src, long long *res);
void sumup_longs(int n, long long *src, long long *res);
size_t sizemax(size_t a, size_t b);
void set_random_numbers(void);
double get_random_number(MyIDType id);
void mpi_report_comittable_memory(long long BaseMem);

/* particle store, model units and timeline */

/* keys and parallel sort */

/* domain decomposition */

/* particle input and output */

#endif
