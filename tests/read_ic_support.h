/* Helpers of the reader tests: source particles, the description that the
 * generator tools/make_ics turns into particle files, and the release of
 * the particle store between cases. */
#ifndef PCX_READ_IC_SUPPORT_H
#define PCX_READ_IC_SUPPORT_H

#include <functional>
#include <string>
#include <vector>

#include "allvars.h"
#include "test_util.h"

/* One particle as the files hold it; every other block value is derived
 * from the particle by the block's own function. */
struct SourceParticle {
  int type;
  MyIDType id;
  double pos[3];
  double vel[3];
  double mass; /* the value of the mass block, for types without a mass-table entry */
};

struct SourceSet {
  double time = 0.0078125;
  double redshift = 127;
  double masstable[PARTTYPE_COUNT] = {0, 0, 0, 0, 0, 0};
  int flag_ic_info = 0;
  int flag_doubleprecision = 0;
  std::vector<SourceParticle> particles; /* in file order: by type, then as listed */

  long long count(int type) const;
};

/* A block of the description: label ('_' for blanks), dataset name, element
 * kind (f4, f8, u4, u8), values per particle and the types that carry it;
 * real or integer gives value k of a particle. */
struct SourceBlock {
  std::string label;
  std::string name;
  std::string kind;
  int values;
  std::vector<int> types;
  std::function<double(const SourceParticle &, int)> real;
  std::function<unsigned long long(const SourceParticle &, int)> integer;
};

/* The description file of make_ics for a set and its blocks. */
std::string describe(const SourceSet &set, const std::vector<SourceBlock> &blocks);

/* Runs the generator with the given arguments; fails the test when it does. */
void run_make_ics(const std::vector<std::string> &args);

/* Writes the description into dir and runs the generator on it. */
void write_particle_files(const std::string &dir, const SourceSet &set, const std::vector<SourceBlock> &blocks,
                          const std::vector<std::string> &args);

/* Gives back the blocks of allocate_memory, newest first, so that the next
 * case starts from the same arena. */
void free_particle_store(void);

/* The part of `count` that rank `rank` of `n` takes: the first ranks one more. */
long long share_of(long long count, int rank, int n);

#endif
