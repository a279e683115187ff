/* The sphere tests and the sphere walk of the finder's searches about a
 * centre: the contamination, the spherical-overdensity masses and the
 * tagging of particles inside them, and the searches of the local tree.
 * Separations are taken in the nearest periodic image. */
#ifndef PCX_LUMTRAK_WALK_H
#define PCX_LUMTRAK_WALK_H

#include <cmath>

#include "allvars.h"
#include "export_import.h"
#include "proto.h"
#include "sph_pair.h"

/* Whether pos lies within h of c along every axis (bounds inclusive); if
 * so, *r2 is its squared distance from c.  The callers decide whether the
 * sphere's own bound counts. */
inline bool lumtrak_within_cube(const MyDouble *pos, const MyDouble *c, double h, double *r2)
{
  double d[3];
  for(int k = 0; k < 3; k++)
    {
      d[k] = sph_nearest_image(pos[k] - c[k]);
      if(d[k] < -h || d[k] > h)
        return false;
    }
  *r2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
  return true;
}

/* Whether a node's cube, or the sphere about its centre through its
 * corners, misses the sphere of radius R about c; *r2 is the squared
 * distance of the node's centre from c. */
inline bool lumtrak_node_missed(const struct NODE *node, const MyDouble *c, double R, double *r2)
{
  double reach = R + 0.5 * node->len;
  double dx = sph_nearest_image(node->center[0] - c[0]);
  double dy = sph_nearest_image(node->center[1] - c[1]);
  double dz = sph_nearest_image(node->center[2] - c[2]);
  *r2 = dx * dx + dy * dy + dz * dz;
  if(std::fabs(dx) > reach || std::fabs(dy) > reach || std::fabs(dz) > reach)
    return true;
  double outer = reach + 0.366025403785 * node->len;
  return *r2 > outer * outer;
}

/* One walk of the gravity tree below *startnode for the sphere of radius R
 * about c.  Every particle inside the sphere (bounds inclusive) goes to
 * particle(p); every node the sphere meets goes to whole(node, r2) first,
 * with r2 the squared distance of its centre, which returns true when it
 * took the node's content without opening it.  Mode 0 records the pseudo
 * particles of other tasks for export (rollback form), mode 1 (an imported
 * sphere) stops at the first top-level node.  Returns 0 with *startnode
 * -1, or -1 when the export table is full. */
template <typename Particle, typename Whole>
int lumtrak_sphere_walk(const MyDouble *c, double R, int target, int *startnode, int mode, int *nexport,
                        int *nsend_local, Particle particle, Whole whole)
{
  int nexport_saved = mode == 0 ? *nexport : 0;
  int no = *startnode;

  while(no >= 0)
    {
      if(no < All.MaxPart)
        {
          int p = no;
          no = Nextnode[p];
          double r2;
          if(lumtrak_within_cube(P[p].Pos, c, R, &r2) && r2 <= R * R)
            particle(p);
        }
      else if(no < All.MaxPart + MaxNodes)
        {
          const struct NODE *node = &Nodes[no];
          if(mode == 1 && (node->u.d.bitflags & BITFLAG_TOPLEVEL))
            break;

          double r2;
          if(lumtrak_node_missed(node, c, R, &r2) || whole(node, r2))
            no = node->u.d.sibling;
          else
            no = node->u.d.nextnode;
        }
      else
        {
          if(mode == 1)
            endrun(12312);

          if(export_record_rollback(target, no, nexport, nsend_local, nexport_saved, 13005) < 0)
            return -1;

          no = Nextnode[no - MaxNodes];
        }
    }

  *startnode = -1;
  return 0;
}

#endif
