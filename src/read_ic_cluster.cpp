/* Initial conditions of zoom simulations in the record format of the
 * outside initial-condition program: a high-resolution region of
 * equal-mass dark matter inside low-resolution particles of individual
 * masses, no gas.  Task 0 reads the single file and deals every block out
 * in consecutive portions; every task then converts its particles to
 * internal units and splits the low-resolution ones by their distance from
 * the centre of the high-resolution region. */
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include <mpi.h>

#include "allvars.h"
#include "proto.h"

namespace {

// A task sends its own count to task 0 under TAG_COUNT, then receives its values under TAG_DATA,
// so the two kinds of message of the same block never match each other.
constexpr int TAG_COUNT = 10;
constexpr int TAG_DATA = 12;
constexpr int NTEXTS = 16;
constexpr int TEXT_LENGTH = 120;
constexpr int NHEAD_R = 64;
// Each read and each send moves at most this many particles, so the buffer of 3 * CHUNK_PARTICLES
// floats holds one chunk of any field.
constexpr int CHUNK_PARTICLES = 10000;
constexpr int PARTICLES_PER_BLOCK = 1000000;

const char *const HASHES = "##########################################################";

// Both arrays must have exactly the sizes of the file's two header records, because read_record
// reads sizeof of each and later records would otherwise be read out of place.
struct cluster_headers {
  char head_c[NTEXTS][TEXT_LENGTH];
  double head_r[NHEAD_R];
};

/* One record: length marker, data, length marker; the markers are not
 * checked. */
void read_record(FILE *fd, void *data, size_t bytes)
{
  // The two markers land in the same scratch int; bytes must equal the record's length, or every
  // following read is shifted.
  int blksize;
  my_fread(&blksize, sizeof(int), 1, fd);
  my_fread(data, bytes, 1, fd);
  my_fread(&blksize, sizeof(int), 1, fd);
}

FILE *open_cluster_file(const char *fname)
{
  FILE *fd = fopen(fname, "r");
  if(!fd)
    {
      printf("can't open file `%s'.\n", fname);
      fflush(stdout);
      endrun(123);
    }
  return fd;
}

void read_cluster_headers(FILE *fd, struct cluster_headers *h, int verbose)
{
  read_record(fd, h->head_c, sizeof(h->head_c));
  read_record(fd, h->head_r, sizeof(h->head_r));
  if(!verbose)
    return;

  for(int j = 0; j < NTEXTS; j++)
    {
      // The header texts carry no terminating zero, so each one is copied into a buffer one char
      // longer and closed there before printing.
      char text[TEXT_LENGTH + 1];
      memcpy(text, h->head_c[j], TEXT_LENGTH);
      text[TEXT_LENGTH] = 0;
      printf("j, head_c[j]= %i  %s\n", j, text);
    }
  for(int j = 0; j < NHEAD_R; j++)
    printf("j, head_r[j]= %i  %f\n", j, h->head_r[j]);
}

/* A particle number of the header truncated to int; one that is no count
 * would size the arrays wrongly. */
int particle_number(double value, const char *what)
{
  // The negated test also stops on NaN, because every comparison with NaN is false.
  if(!(value >= 0 && value < INT_MAX))
    {
      printf("The zoom-cluster header gives %g %s particles, which is not a particle count.\n", value, what);
      fflush(stdout);
      endrun(893);
    }
  return (int) value;
}

/* The first value of this task's share of the file that particle data
 * cannot hold; the run stops on it once the file is read, before any
 * value is converted. */
struct refused_value {
  // found turns 1 at the first refused value and stays so; read_field stops checking once it is
  // set, so only that first value is reported.
  int found;
  int block, field, component;
  int index; /* slot in P */
  double value;
};

const char *const FIELD_NAMES[3] = {"position", "velocity", "mass"};

void stop_on_refused_value(const char *fname, const refused_value &r)
{
  if(!r.found)
    return;

  // The slot already has its Type and ID, since the position field, which sets both, is read first
  // in every block.
  const particle_data &p = P[r.index];
  std::string block = std::to_string(r.block) + (p.Type == 1 ? " (high resolution), " : " (low resolution), ") +
                      FIELD_NAMES[r.field];
  // Only position and velocity have three components; a mass has one, so it gets no component
  // number.
  if(r.field < 2)
    block += " component " + std::to_string(r.component);
  stop_on_refused_particle_value(fname, block.c_str(), p.ID, p.Type, r.value, "mass");
}

int share_of_task(int count, int task)
{
  // Example: count 10 on 4 tasks gives 3, 3, 2, 2; the shares add up to count and lie in the file
  // in task order.
  return count / NTask + (task < count % NTask ? 1 : 0);
}

/* One field of a block: task 0 reads the portions of all tasks in file
 * order and passes each in chunks to its task, which stores it from its
 * first new particle on.  The ID counter runs on through the file. */
void read_field(FILE *fd, int block, int field, int nvalues, int type, int n_for_this_task, float *buffer,
                MyIDType *id, refused_value *refused)
{
  // Task 0 alone reads the file; these two reads skip the markers around the whole field record.
  int blksize;
  if(ThisTask == 0)
    my_fread(&blksize, sizeof(int), 1, fd);

  for(int task = 0; task < NTask; task++)
    {
      // Task 0 already knows its own share; the share of every other task is sent to it first.
      int n_task = n_for_this_task;
      if(task > 0)
        {
          if(ThisTask == task)
            MPI_Send(&n_for_this_task, 1, MPI_INT, 0, TAG_COUNT, MPI_COMM_WORLD);
          if(ThisTask == 0)
            MPI_Recv(&n_task, 1, MPI_INT, task, TAG_COUNT, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
        }

      // Only task 0 and the receiving task take part in a portion; all other tasks wait at the
      // barrier below.
      if(ThisTask == 0 || ThisTask == task)
        for(int done = 0; done < n_task;)
          {
            int pc = n_task - done < CHUNK_PARTICLES ? n_task - done : CHUNK_PARTICLES;
            if(ThisTask == 0)
              {
                // The file position is right only because tasks are served from 0 upwards, each
                // portion following the previous one in the file.
                my_fread(buffer, sizeof(float) * nvalues, pc, fd);
                if(task > 0)
                  MPI_Ssend(buffer, pc * nvalues, MPI_FLOAT, task, TAG_DATA, MPI_COMM_WORLD);
              }
            if(ThisTask == task)
              {
                if(task > 0)
                  MPI_Recv(buffer, pc * nvalues, MPI_FLOAT, 0, TAG_DATA, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
                for(int n = 0; n < pc; n++)
                  {
                    // NumPart is advanced only after every field of the block, so velocities and
                    // masses land in the same slots as their positions.
                    struct particle_data *p = &P[NumPart + done + n];
                    for(int k = 0; k < nvalues && !refused->found; k++)
                      if(particle_value_refused(buffer[nvalues * n + k], field == 2))
                        *refused = {1, block, field, k, NumPart + done + n, buffer[nvalues * n + k]};
                    if(field == 0)
                      {
                        for(int k = 0; k < 3; k++)
                          p->Pos[k] = buffer[3 * n + k];
                        p->Type = type;
                        // Example: with portions of 3 and 2 particles, task 0 gives IDs 1 to 3
                        // and, after the broadcast, task 1 gives 4 and 5.
                        p->ID = (*id)++;
                      }
                    else if(field == 1)
                      for(int k = 0; k < 3; k++)
                        p->Vel[k] = buffer[3 * n + k];
                    else
                      p->Mass = buffer[n];
                  }
              }
            done += pc;
          }

      MPI_Barrier(MPI_COMM_WORLD);
      // The owner of the portion passes its advanced counter to all tasks, so every task continues
      // the numbering from there; velocity and mass fields leave it unchanged.
      MPI_Bcast(id, 1, MPI_UNSIGNED_LONG_LONG, task, MPI_COMM_WORLD);
    }

  if(ThisTask == 0)
    my_fread(&blksize, sizeof(int), 1, fd);
}

}  // namespace

// The file is opened twice: first by task 0 for the header alone, to find the conversion factors
// and totals, then again for the particle blocks.
void read_ic_cluster(const char *fname)
{
  // The other tasks keep these zeros only until the broadcasts after task 0's block.
  double posfac = 0, velfac = 0, massfac = 0;
  float rcut = 0, xcm = 0, ycm = 0, zcm = 0;
  struct cluster_headers h;

  if(ThisTask == 0)
    {
      for(int type = 0; type <= 4; type++)
        All.MassTable[type] = 0;

      FILE *fd = open_cluster_file(fname);
      printf("READING FILE '%s'....\n", fname);
      read_cluster_headers(fd, &h, 1);

      int nhr = particle_number(h.head_r[0], "high-resolution");
      int nlr = particle_number(h.head_r[1], "low-resolution");

      /* the file's units: lengths in head_r[4] Mpc, velocities in 100 km/s
       * times that, masses in head_r[6] solar masses */
      posfac = h.head_r[4] * 1000 * 3.085678e21 / All.UnitLength_in_cm;
      velfac = h.head_r[4] * 100 * 100000 / All.UnitVelocity_in_cm_per_s;
      massfac = h.head_r[6] / 1e10 * 1.989e43 / All.UnitMass_in_g;
      // The radius is given in the header as the reciprocal head_r[17]; dividing 1 by it gives
      // file lengths, which posfac turns into internal ones.
      rcut = 1 / h.head_r[17] * posfac;
      xcm = ycm = zcm = 0.5 * All.BoxSize;

      printf(">>>>>>>>>>>>> Rufo: from Tav header I read: \n");
      printf("massfac = %g\n", massfac);
      printf("posfac  = %g\n", posfac);
      printf("velfac  = %g\n", velfac);
      printf("rcut    = %g\n", rcut);
      printf("nhr     = %i\n", nhr);
      printf("nlr     = %i\n", nlr);
      printf(">>>>>>>>>>>>> end Rufo \n");

      // A value above 0.5 replaces the box-centre default and rcut with the fixed centre and
      // radius below, in file lengths scaled by posfac.
      if(h.head_r[33] > 0.5)
        {
          printf("%s\n%s\n", HASHES, HASHES);
          printf(" This run is a twolevel run! The HR box is NOT centered on\n");
          printf(" zero anymore. Have to use values SET BY HAND IN THE CODE!\n");
          printf(" For later runs: add center of HR box into tav.dat file!!!\n");
          printf("%s\n%s\n", HASHES, HASHES);
          xcm = -0.01546277106 * posfac;
          ycm = -0.02029071748 * posfac;
          zcm = 0.002206191421 * posfac;
          rcut = 0.02202007362551224 * posfac;
          printf("%s\n", HASHES);
          printf(" xcm = %e \n ycm = %e \n zcm = %e \n rcut = %e\n", xcm, ycm, zcm, rcut);
          printf("%s\n", HASHES);
        }

      printf("%s\n%s\n", HASHES, HASHES);
      printf("Blocksize set to 10000000 for HR and 1000000 for LR !!!!!!\n");
      printf("%s\n%s\n", HASHES, HASHES);

      /* the mass of every high-resolution particle: a mass like theirs */
      if(particle_value_refused(h.head_r[3], true))
        stop_on_refused_header_value(fname, "head_r[3] (the mass of every high-resolution particle)", h.head_r[3],
                                     "mass");
      // Every type 1 particle later takes this one mass instead of a value from the file.
      All.MassTable[1] = (float) h.head_r[3] * massfac;
      printf("All.MassTable[1]=%g\n", All.MassTable[1]);
      printf("file contains %d HR and %d LR particles.\n", nhr, nlr);

      All.TotN_gas = 0;
      // The sum is taken in long long, so two counts near INT_MAX cannot overflow it.
      All.TotNumPart = (long long) nhr + nlr;
      printf("\nN_sph: %d\nN_halo: %d\nN_disk: %d\n\n", 0, nhr, nlr);
      fflush(stdout);
      fclose(fd);
    }

  MPI_Bcast(&posfac, 1, MPI_DOUBLE, 0, MPI_COMM_WORLD);
  MPI_Bcast(&velfac, 1, MPI_DOUBLE, 0, MPI_COMM_WORLD);
  MPI_Bcast(&massfac, 1, MPI_DOUBLE, 0, MPI_COMM_WORLD);
  MPI_Bcast(&rcut, 1, MPI_FLOAT, 0, MPI_COMM_WORLD);
  MPI_Bcast(&xcm, 1, MPI_FLOAT, 0, MPI_COMM_WORLD);
  MPI_Bcast(&ycm, 1, MPI_FLOAT, 0, MPI_COMM_WORLD);
  MPI_Bcast(&zcm, 1, MPI_FLOAT, 0, MPI_COMM_WORLD);
  // Task 0's whole All, with MassTable and the totals it set above, overwrites All on every other
  // task byte for byte.
  MPI_Bcast(&All, sizeof(All), MPI_BYTE, 0, MPI_COMM_WORLD);

  /* only particles of the dark types: the other arrays keep their (zero)
   * capacities */
  All.MaxPart = (int) ((double) (All.TotNumPart / NTask) * All.PartAllocFactor);
  allocate_memory();
  NumPart = N_gas = N_stars = N_BHs = 0;
  MyIDType id = 1;

  float *buffer = (float *) mymalloc("buffer", 3 * CHUNK_PARTICLES * sizeof(float));

  refused_value refused = {0, 0, 0, 0, 0, 0};
  FILE *fd = nullptr;
  int nhr_blocks = 0, nlr_blocks = 0;
  if(ThisTask == 0)
    {
      fd = open_cluster_file(fname);
      read_cluster_headers(fd, &h, 0);
      // Example: 2,500,000 high-resolution particles give 2 + 1 = 3 blocks.
      nhr_blocks = (int) h.head_r[0] / PARTICLES_PER_BLOCK + 1;
      nlr_blocks = (int) h.head_r[1] / PARTICLES_PER_BLOCK + 1;
    }
  MPI_Bcast(&nhr_blocks, 1, MPI_INT, 0, MPI_COMM_WORLD);
  MPI_Bcast(&nlr_blocks, 1, MPI_INT, 0, MPI_COMM_WORLD);

  // The high-resolution blocks come first in the file; task 0 derives each block's type from its
  // index and broadcasts it.
  for(int block = 0; block < nhr_blocks + nlr_blocks; block++)
    {
      int count = 0, type = 0;
      if(ThisTask == 0)
        {
          read_record(fd, &count, sizeof(int));
          type = block < nhr_blocks ? 1 : 2;
        }
      MPI_Bcast(&count, 1, MPI_INT, 0, MPI_COMM_WORLD);
      MPI_Bcast(&type, 1, MPI_INT, 0, MPI_COMM_WORLD);

      // The count is tested after the broadcast, so every task sees it and all stop together.
      if(count < 0)
        {
          if(ThisTask == 0)
            {
              printf("Block %d of file `%s' announces %d particles.\n", block, fname, count);
              fflush(stdout);
            }
          endrun_collective(893);
        }

      int n_for_this_task = share_of_task(count, ThisTask);
      // Each task tests only its own room, so this stop happens on that task alone.
      if(NumPart + n_for_this_task > All.MaxPart)
        {
          printf("Not enough space on task=%d (space for %d, need at least %d)\n", ThisTask, All.MaxPart,
                 NumPart + n_for_this_task);
          fflush(stdout);
          endrun(173);
        }
      // Zeroing leaves every value the file does not give, such as the mass of type 1 particles,
      // at zero.
      if(n_for_this_task > 0)
        memset(&P[NumPart], 0, (size_t) n_for_this_task * sizeof(struct particle_data));

      /* positions and velocities; the low-resolution blocks add masses */
      read_field(fd, block, 0, 3, type, n_for_this_task, buffer, &id, &refused);
      read_field(fd, block, 1, 3, type, n_for_this_task, buffer, &id, &refused);
      if(type == 2)
        read_field(fd, block, 2, 1, type, n_for_this_task, buffer, &id, &refused);

      // Only now do the next block's particles move past this block's.
      NumPart += n_for_this_task;
    }

  if(ThisTask == 0)
    fclose(fd);
  myfree(buffer);

  // A refused value is reported only once all tasks have finished reading, before anything is
  // converted.
  MPI_Barrier(MPI_COMM_WORLD);
  if(ThisTask == 0)
    {
      printf("\nreading done.\n");
      fflush(stdout);
    }
  stop_on_refused_value(fname, refused);

  int ntype2 = 0, ntype3 = 0;
  for(int i = 0; i < NumPart; i++)
    {
      for(int k = 0; k < 3; k++)
        {
          P[i].Pos[k] *= posfac;
          P[i].Vel[k] *= velfac;
          // Velocities get velfac and then the factor sqrt(All.Time).
          P[i].Vel[k] *= sqrt(All.Time);
        }

      if(P[i].Type == 1)
        P[i].Mass = All.MassTable[1];
      else
        {
          P[i].Mass *= massfac;
          double dx = P[i].Pos[0] - xcm, dy = P[i].Pos[1] - ycm, dz = P[i].Pos[2] - zcm;
          // Example: with rcut 5, a low-resolution particle at distance 6 from the centre becomes
          // type 3, and one at distance 4 stays type 2.
          if(sqrt(dx * dx + dy * dy + dz * dz) > rcut)
            P[i].Type = 3;
        }

      if(P[i].Type == 2)
        ntype2++;
      if(P[i].Type == 3)
        ntype3++;
    }

  printf("Task: %d has %d particles, and %d of type 3\n", ThisTask, NumPart, ntype3);
  fflush(stdout);

  int counts[2] = {ntype2, ntype3}, totals[2];
  MPI_Allreduce(counts, totals, 2, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
  int numpart_total;
  MPI_Allreduce(&NumPart, &numpart_total, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
  // TotNumPart becomes the count actually loaded, the sum of the counts the blocks announced, no
  // longer the header's sum.
  All.TotNumPart = numpart_total;

  if(ThisTask == 0)
    {
      printf("particles loaded: %d \n\n", numpart_total);
      printf("particles of type 2: %d \n", totals[0]);
      printf("particles of type 3: %d  (together %d)  \n\n", totals[1], totals[0] + totals[1]);
      printf("\n");
      printf("Collisionless particles   :  %d\n", (int) (All.TotNumPart - All.TotN_gas));
      printf("Baryonic particles        :  %d\n", (int) All.TotN_gas);
      printf("                             ---------\n");
      printf("Total number of particles :  %d\n\n", (int) All.TotNumPart);
      fflush(stdout);
    }
}
