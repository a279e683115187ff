/*
 * Builds the text description that tools/make_ics turns into particle files, runs that generator
 * and gives back the particle store between reader cases. describe writes the time, redshift,
 * flags, mass table and per-type counts of a set, takes the cosmology from the global All, and
 * then writes each block with one line of values per particle of every type that carries it.
 * write_particle_files stores that text in the case directory and hands it to run_make_ics, with
 * --input ahead of the caller's own options. share_of splits a count over ranks.
 */
#include "read_ic_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "proto.h"

// Counts by scanning every particle; each bool comparison adds 1 or 0.
long long SourceSet::count(int type) const
{
  long long n = 0;
  for(const SourceParticle &p : particles)
    n += p.type == type;
  return n;
}

std::string describe(const SourceSet &set, const std::vector<SourceBlock> &blocks)
{
  std::ostringstream out;
  char buf[64];
  // %.17g prints enough digits for each double to read back as the same value.
  auto real = [&](double v) {
    snprintf(buf, sizeof(buf), "%.17g", v);
    return std::string(buf);
  };

  out << "time " << real(set.time) << "\nredshift " << real(set.redshift) << "\n";
  // These values come from the global All rather than from the set, so they follow the parameters
  // this process has loaded.
  out << "box " << real(All.BoxSize) << "\nomega0 " << real(All.Omega0) << "\nomegalambda " << real(All.OmegaLambda)
      << "\nomegabaryon " << real(All.OmegaBaryon) << "\nhubble " << real(All.HubbleParam) << "\n";
  out << "flag_ic_info " << set.flag_ic_info << "\nflag_doubleprecision " << set.flag_doubleprecision << "\n";
  out << "masstable";
  for(double m : set.masstable)
    out << " " << real(m);
  out << "\ncounts";
  for(int type = 0; type < PARTTYPE_COUNT; type++)
    out << " " << set.count(type);
  out << "\n";

  for(const SourceBlock &b : blocks)
    {
      out << "block " << b.label << " " << b.name << " " << b.kind << " " << b.values << " ";
      for(size_t k = 0; k < b.types.size(); k++)
        out << (k ? "," : "") << b.types[k];
      out << "\n";
      // Rows go out by ascending type whatever the order of b.types, and within a type in particle
      // order.
      for(int type = 0; type < PARTTYPE_COUNT; type++)
        {
          bool carried = false;
          for(int t : b.types)
            carried |= t == type;
          if(!carried)
            continue;
          for(const SourceParticle &p : set.particles)
            if(p.type == type)
              {
                // Kinds starting with 'u' print the integer function and all others the real one;
                // values fixes the row width, so a block with values 2 prints only values 0 and 1.
                for(int k = 0; k < b.values; k++)
                  out << (k ? " " : "") << (b.kind[0] == 'u' ? std::to_string(b.integer(p, k)) : real(b.real(p, k)));
                out << "\n";
              }
        }
    }
  return out.str();
}

void run_make_ics(const std::vector<std::string> &args)
{
  std::vector<std::string> argv = {MAKE_ICS};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessResult r = run_process(argv);
  ASSERT_EQ(r.status, 0) << r.errors;
}

void write_particle_files(const std::string &dir, const SourceSet &set, const std::vector<SourceBlock> &blocks,
                          const std::vector<std::string> &args)
{
  std::string description = dir + "/description.txt";
  write_file(description, describe(set, blocks));
  std::vector<std::string> all_args = {"--input", description};
  all_args.insert(all_args.end(), args.begin(), args.end());
  run_make_ics(all_args);
}

void free_particle_store(void)
{
  // Null entries are skipped; afterwards only the four particle arrays are set back to null.
  void *blocks[] = {BHP, MetP, SphP, P, PrevInTimeBin, NextInTimeBin, NextActiveParticle, ProcessedFlag,
                    Sendcount_matrix, Recv_offset, Recv_count, Send_offset, Send_count, Exportnodecount,
                    Exportindex, Exportflag};
  for(void *b : blocks)
    if(b)
      myfree(b);
  BHP = nullptr;
  MetP = nullptr;
  SphP = nullptr;
  P = nullptr;
}

// For a count of 10 over 3 ranks, 10 / 3 = 3 and 10 % 3 = 1, so rank 0 takes 4 and ranks 1 and 2
// take 3; for any non-negative count the shares add up to the count.
long long share_of(long long count, int rank, int n)
{
  return count / n + (rank < count % n ? 1 : 0);
}
