/* Working data and steps of the domain decomposition.  The driver and its
 * shared results are declared in allvars.h and proto.h; what is here lives
 * only while one decomposition runs and is visible so that its steps can be
 * checked one by one. */
#ifndef PCX_DOMAIN_H
#define PCX_DOMAIN_H

#include <cstddef>

#include "allvars.h"

/* Node of the working top-level tree.  Travels between tasks as raw bytes
 * when the trees of the tasks are merged. */
struct local_topnode_data {
  peanokey Size;     /* number of keys covered; 2^63 at the root */
  peanokey StartKey; /* first key covered */
  long long Count;   /* particles below, local or merged */
  double Cost;       /* gravity work below */
  double SphCost;
  int Daughter; /* first of eight consecutive daughters in curve order, -1 for a leaf */
  int Leaf;
  int Parent;
  int PIndex; /* first particle of the node in the key-sorted list mp */
};
static_assert(sizeof(struct local_topnode_data) == 56, "local_topnode_data travels as raw bytes");

/* one piece of the curve: a run of consecutive top leaves */
struct domain_segments_data {
  int task, start, end;
  double work;
  double load;
  double load_activesph;
  double normalized_load;
};

struct tasklist_data {
  double work;
  double load;
  double load_activesph;
  int count; /* pieces given to the task so far */
};

/* tasks in ascending order of one quantity, as a doubly linked list */
struct queue_data {
  int first, last;
  int *next;
  int *previous;
  double *value;
};

extern struct local_topnode_data *topNodes;

/* per-leaf sums over all tasks */
extern float *domainWork, *domainWorkSph;
extern int *domainCount, *domainCountSph, *domainCountStars, *domainCountBHs;

/* per-task counts of the division and the exchange */
extern int *toGo, *toGoSph, *toGoStars, *toGoBHs;
extern int *toGet, *toGetSph, *toGetStars, *toGetBHs;
extern int *list_NumPart, *list_N_gas, *list_N_stars, *list_N_BHs;
extern int *list_load, *list_loadsph, *list_loadstars, *list_loadBHs;
extern double *list_work, *list_worksph;

extern int maxLoad, maxLoadsph, maxLoadstars, maxLoadBHs;
extern int UseAllParticles;

/* marks borrowed from the high bits of particle_data.Type during the exchange */
constexpr int DOMAIN_MARK_ELSEWHERE = 0x20; /* belongs to another task */
constexpr int DOMAIN_MARK_SEND = 0x10;      /* chosen for the current step */
constexpr int DOMAIN_TYPE_MASK = 0xf;

/* top-level tree */
int domain_check_for_local_refine(int i, double countlimit, double costlimit);
int domain_recursively_combine_topTree(int start, int ncpu);
void domain_insertnode(struct local_topnode_data *treeA, struct local_topnode_data *treeB, int noA, int noB);
void domain_add_cost(struct local_topnode_data *treeA, int noA, long long count, double cost, double sphcost);
void domain_walktoptree(int no);
int domain_leaf_of_key(peanokey key);
double domain_particle_costfactor(int i);
void mysort_domain(struct peano_hilbert_data *b, size_t n, size_t s);

/* division of the curve */
void domain_findSplit_work_balanced(int ncpu, int ndomain);
void domain_findSplit_load_balanced(int ncpu, int ndomain);
void domain_assign_load_or_work_balanced(int mode, int multipledomains);
int domain_check_memory_bound(int multipledomains);
int domain_sort_load(const void *a, const void *b);
int domain_sort_task(const void *a, const void *b);

/* particle exchange */
void domain_mark_particles(void);
int domain_countToGo(size_t nlimit);
void domain_exchange(void);

#endif
