/* Friends-of-friends groups: the records of the group finder, its global
 * arrays and counts, and its entry points. */
#ifndef PCX_FOF_H
#define PCX_FOF_H

#include <cstdint>
#include <cstdio>
#include <type_traits>

#include "allvars.h"

/* a progress line of the group and subhalo finders, printed by task 0 */
inline void print_task0(const char *text)
{
  if(ThisTask == 0)
    {
      printf("%s", text);
      fflush(stdout);
    }
}

template <typename... Args>
void printf_task0(const char *format, Args... args)
{
  if(ThisTask == 0)
    {
      printf(format, args...);
      fflush(stdout);
    }
}

/* -1, 0 or 1 as key a sorts before, with or after key b in ascending
 * order; a descending key passes its two keys swapped.  The comparisons of
 * the group and subhalo finders' sorts are chains of these. */
template <typename T>
inline int finder_compare_keys(const T &a, const T &b)
{
  return a < b ? -1 : (a > b ? 1 : 0);
}

/* One per local particle once every particle carries its group label:
 * sorted by label, a group's particles on this task form one run. */
struct fof_particle_list {
  MyIDType MinID;
  MyIDType MinIDTask;
  int Pindex;
};
static_assert(sizeof(struct fof_particle_list) == 24, "fof_particle_list is a 24-byte record");

/* One per group label present on a task; travels raw between tasks. */
struct fof_group_list {
  MyIDType MinID;
  MyIDType MinIDTask;
  int LocCount;   /* particles on the owning task */
  int ExtCount;   /* particles on all other tasks */
  int LocDMCount; /* primaries on the owning task */
  int ExtDMCount; /* primaries on all other tasks */
  int GrNr;
};
static_assert(sizeof(struct fof_group_list) == 40, "fof_group_list is a 40-byte record");
static_assert(std::is_trivially_copyable<fof_group_list>::value, "fof_group_list travels as raw bytes");

/* Properties of a group.  Mass, velocity, element and phase sums of the
 * fragments are added on the owning task and divided there at the end;
 * the subhalo finder and the catalogue code fill the later fields. */
struct group_properties {
  int Len;
  unsigned int Offset;
  MyIDType MinID;
  MyIDType MinIDTask;
  int GrNr;
  int LenType[PARTTYPE_COUNT];
  unsigned int OffsetType[PARTTYPE_COUNT];
  MyDouble MassType[PARTTYPE_COUNT];
  MyDouble Mass;
  MyDouble CM[3];
  MyDouble Vel[3];
  MyDouble FirstPos[3];
  MyDouble BH_Mass;
  MyDouble BH_Mdot;
  MyDouble MaxDens;
  int index_maxdens;
  int task_maxdens;
  int Nsubs;
  int FirstSub;
  MyDouble Pos[3];
  MyDouble M_Mean200, R_Mean200;
  MyDouble M_Crit200, R_Crit200;
  MyDouble M_TopHat200, R_TopHat200;
  MyDouble M_Mean500, R_Mean500;
  MyDouble M_Crit500, R_Crit500;
  MyDouble M_Mean2500, R_Mean2500;
  MyDouble M_Crit2500, R_Crit2500;
  int ContaminationLen;
  MyDouble ContaminationMass;
  MyDouble Sfr;
  MyDouble MassWeightedTemperature_nsf;
  MyDouble MassWeightedTemperature_sf;
  MyDouble MassWeightedEntropy_nsf;
  MyDouble MassWeightedEntropy_sf;
  MyDouble SFMass;
  MyDouble NSFMass;
  MyDouble StarMass;
  MyDouble InitialMassWeightedStellarAge;
  MyDouble InitialMassWeightedStellarBirthZ;
  MyDouble SFMetals[BG_NELEMENTS];
  MyDouble NSFMetals[BG_NELEMENTS];
  MyDouble StarMetals[BG_NELEMENTS];
  MyDouble SFMetalMass;
  MyDouble NSFMetalMass;
  MyDouble StarMetalMass;
  MyDouble StarInitialMass;
  MyDouble SFMetalsSmoothed[BG_NELEMENTS];
  MyDouble NSFMetalsSmoothed[BG_NELEMENTS];
  MyDouble StarMetalsSmoothed[BG_NELEMENTS];
  MyDouble SFMetalMassSmoothed;
  MyDouble NSFMetalMassSmoothed;
  MyDouble StarMetalMassSmoothed;
  MyDouble SFIronFromSNIaSmoothed;
  MyDouble NSFIronFromSNIaSmoothed;
  MyDouble StarIronFromSNIaSmoothed;
  MyDouble SFIronFromSNIa;
  MyDouble NSFIronFromSNIa;
  MyDouble StarIronFromSNIa;
  MyDouble MassWeightedMaxTemp_sf, MassWeightedMaxTempAExp_sf;
  MyDouble MassWeightedMaxTemp_nsf, MassWeightedMaxTempAExp_nsf;
  MyDouble MassWeightedMaxTemp_stars, MassWeightedMaxTempAExp_stars;
  MyDouble MassWeightedPotential_sf, MassWeightedPotential_nsf, MassWeightedPotential_stars;
};
static_assert(sizeof(struct group_properties) == 1088, "group_properties layout changed");
static_assert(std::is_trivially_copyable<group_properties>::value, "group_properties travels as raw bytes");

/* Export record of the linking (label of the exporting fragment) and of the
 * nearest-primary search (search radius in Hsml). */
struct fofdata_in {
  MyDouble Pos[3];
  MyDouble Hsml;
  MyIDType MinID;
  MyIDType MinIDTask;
  int NodeList[EXPORT_NODE_SLOTS];
};
static_assert(sizeof(struct fofdata_in) == 80, "fofdata_in is an 80-byte record");

/* Result of a nearest-primary search on another task. */
struct fofdata_out {
  MyDouble Distance;
  MyIDType MinID;
  MyIDType MinIDTask;
};
static_assert(sizeof(struct fofdata_out) == 24, "fofdata_out is a 24-byte record");

/* the fewest primary particles a group may have; every group has at least
 * this many particles */
constexpr int GROUP_MIN_LEN = 32;

/* link-type masks and the minimum number of primaries of a group, set at
 * the start of every pass */
extern int MyFOF_PRIMARY_LINK_TYPES, MyFOF_SECONDARY_LINK_TYPES, MyFOF_GROUP_MIN_LEN;

extern double LinkL; /* comoving linking length of the last pass */

extern int Ngroups, NgroupsExt, Nids, TotNgroups;
extern long long TotNids;

extern struct fof_particle_list *FOF_PList;
extern struct fof_group_list *FOF_GList;
extern struct group_properties *Group, *get_Group;

void fof_fof(int num, int output_mode);
void fof_save_groups(int num, int mode);
void fof_pack_snipshot_catalogue(int num, int mode);
void fof_save_local_catalogue(int num, int mode);

/* the two halves of fof_fof around what follows once the groups are known:
 * the groups with their properties (the particle list, the group list and
 * Group left allocated), and the release of those arrays with the new
 * decomposition and the full tree */
void fof_find_groups_and_properties(void);
void fof_release_groups(void);

void fof_find_groups(void);
int fof_find_dmparticles_evaluate(int target, int mode, int *nexport, int *nsend_local);
void fof_find_nearest_dmparticle(void);
int fof_find_nearest_dmparticle_evaluate(int target, int mode, int *nexport, int *nsend_local);

void fof_compile_catalogue(void);
void fof_compute_group_properties(int gr, int start, int len);
void fof_exchange_group_data(void);
/* The local record that imported record get_Group[i] adds to: the imports
 * are sorted by label like the local records, and each goes to the first
 * local record from *start on whose label is not smaller (*start moves
 * there).  An import without one stops the run. */
int fof_import_target(int i, int *start);
void fof_finish_group_properties(void);

void velta_fof_compute_group_properties(int gr, int start, int len);
void velta_add_imported(int nimport);
void velta_finish_group_properties(void);

void fof_make_black_holes(void);

int fof_compare_FOF_PList_MinID(const void *a, const void *b);
int fof_compare_FOF_GList_MinID(const void *a, const void *b);
int fof_compare_FOF_GList_MinIDTask(const void *a, const void *b);
int fof_compare_FOF_GList_LocCountTaskDiffMinID(const void *a, const void *b);
int fof_compare_FOF_GList_ExtCountMinID(const void *a, const void *b);
int fof_compare_Group_MinID(const void *a, const void *b);
int fof_compare_Group_MinIDTask(const void *a, const void *b);
int fof_compare_Group_GrNr(const void *a, const void *b);
int fof_compare_ID_list_GrNrID(const void *a, const void *b);

#endif
